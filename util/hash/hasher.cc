/*
 * Computes a seeded block hash of byte strings in 32- and 64-bit widths, a 64-bit fingerprint
 * built from two 32-bit hashes, and incremental hashers. Input is cut into blocks of 12 bytes
 * (32-bit) or 24 bytes (64-bit). Each block is folded into a by prime multiplication seeded with
 * c, then a, b and c are mixed, and c is the result. The one-shot loops hash a short last block
 * after the loop. The incremental classes keep a partial block in pending_ until Result hashes it.
 */
#include "util/hash/hasher.h"

#include <cstring>

#include "absl/base/internal/raw_logging.h"

namespace zerin {
namespace util {

namespace {

// The 16 smallest primes above 2^16 and above 2^32.
constexpr uint32_t kP16[16] = {65537, 65539, 65543, 65551, 65557, 65563,
                               65579, 65581, 65587, 65599, 65609, 65617,
                               65629, 65633, 65647, 65651};
constexpr uint64_t kP32[16] = {
    4294967311ULL, 4294967357ULL, 4294967371ULL, 4294967377ULL,
    4294967387ULL, 4294967389ULL, 4294967459ULL, 4294967477ULL,
    4294967497ULL, 4294967513ULL, 4294967539ULL, 4294967543ULL,
    4294967549ULL, 4294967561ULL, 4294967563ULL, 4294967569ULL};

constexpr uint32_t kInit32 = 0x12f905ff;
constexpr uint64_t kInit64 = 0x2c2ca38cd0cc731bULL;
// Seeds for the two 32-bit halves of StringFingerprint64.
constexpr uint32_t kFingerprintHighSeed = 2748;
constexpr uint32_t kFingerprintLowSeed = 3567;
constexpr uint64_t kFingerprintMask = 0x130f9bef94a0a928ULL;

// Folds 1 to 12 bytes into h, two bytes (little-endian) at a time.
uint32_t WordMix16(const unsigned char* p, size_t n, uint32_t h) {
  // i and j start half the prime table apart and advance together, so each word is multiplied by a
  // different prime than the running hash.
  size_t i = 0, j = 8;
  for (size_t k = 0; k < n; k += 2) {
    uint32_t w = p[k];
    // An odd last byte forms a word by itself with a zero high byte: bytes 01 02 03 give words
    // 0x0201 and 0x0003.
    if (k + 1 < n) w += 256u * p[k + 1];
    h = (h * kP16[i]) ^ (w * kP16[j]);
    i = (i + 1) % 16;
    j = (j + 1) % 16;
  }
  return h;
}

// Folds 1 to 24 bytes into h, four bytes (little-endian) at a time.
uint64_t WordMix32(const unsigned char* p, size_t n, uint64_t h) {
  size_t i = 0, j = 8;
  for (size_t k = 0; k < n; k += 4) {
    uint64_t w = 0;
    // Fewer than four trailing bytes fill only the low bytes of w.
    for (size_t m = 0; m < 4 && k + m < n; ++m) w |= uint64_t{p[k + m]} << (8 * m);
    h = (h * kP32[i]) ^ (w * kP32[j]);
    i = (i + 1) % 16;
    j = (j + 1) % 16;
  }
  return h;
}

// Nine steps, each subtracting the other two words from one and XORing in a shifted copy of the
// word changed before it. All arithmetic is unsigned and wraps.
void Mix96(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

// Twelve steps of the same pattern on 64-bit words, with their own shift amounts.
void Mix192(uint64_t& a, uint64_t& b, uint64_t& c) {
  a -= b; a -= c; a ^= (c >> 43);
  b -= c; b -= a; b ^= (a << 9);
  c -= a; c -= b; c ^= (b >> 8);
  a -= b; a -= c; a ^= (c >> 38);
  b -= c; b -= a; b ^= (a << 23);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 35);
  b -= c; b -= a; b ^= (a << 49);
  c -= a; c -= b; c ^= (b >> 11);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 18);
  c -= a; c -= b; c ^= (b >> 22);
}

// One block: the previous value of a is overwritten, never read.
inline void Block32(const char* p, size_t n, uint32_t& a, uint32_t& b,
                    uint32_t& c) {
  // c carries the earlier blocks into the word fold, which chains each block to the next.
  a = WordMix16(reinterpret_cast<const unsigned char*>(p), n, c);
  Mix96(a, b, c);
}

inline void Block64(const char* p, size_t n, uint64_t& a, uint64_t& b,
                    uint64_t& c) {
  a = WordMix32(reinterpret_cast<const unsigned char*>(p), n, c);
  Mix192(a, b, c);
}

}  // namespace

// Blocks are taken while more than 12 bytes remain, so the final block holds 1 to 12 bytes and is
// hashed after the loop; 25 bytes give blocks of 12, 12 and 1. Empty input hashes nothing and
// returns the seed unchanged.
uint32_t StringHash32(const char* bytes, size_t length, uint32_t seed) {
  uint32_t a = kInit32, b = kInit32, c = seed;
  while (length > 12) {
    Block32(bytes, 12, a, b, c);
    bytes += 12;
    length -= 12;
  }
  if (length > 0) Block32(bytes, length, a, b, c);
  return c;
}

// Same scheme with 24-byte blocks: 48 bytes give one block in the loop and a full 24-byte block
// after it.
uint64_t StringHash64(const char* bytes, size_t length, uint64_t seed) {
  uint64_t a = kInit64, b = kInit64, c = seed;
  while (length > 24) {
    Block64(bytes, 24, a, b, c);
    bytes += 24;
    length -= 24;
  }
  if (length > 0) Block64(bytes, length, a, b, c);
  return c;
}

namespace hasher_internal {
uint64_t CombineFingerprint(uint32_t high, uint32_t low) {
  uint64_t v = (uint64_t{high} << 32) | low;
  // Only 0 and 1 are changed, by XOR with the mask, so a fingerprint is never 0 or 1. Every other
  // value passes through.
  if (v <= 1) v ^= kFingerprintMask;
  return v;
}
}  // namespace hasher_internal

// Two full passes over the bytes with different seeds; the first forms the high 32 bits and the
// second the low.
uint64_t StringFingerprint64(const char* bytes, size_t length) {
  return hasher_internal::CombineFingerprint(
      StringHash32(bytes, length, kFingerprintHighSeed),
      StringHash32(bytes, length, kFingerprintLowSeed));
}

uint64_t StringFingerprint64(absl::string_view text) {
  return StringFingerprint64(text.data(), text.size());
}

StringHasher32::StringHasher32(uint32_t seed)
    : a_(kInit32), b_(kInit32), c_(seed) {}

void StringHasher32::AddString(const char* bytes, uint32_t length) {
  // Result sets done_, so any later AddString aborts here.
  ABSL_RAW_CHECK(!done_, "Can not call AddString after Result.");
  while (length > 0) {
    // take is what still fits in the current block, capped by what is left of the input.
    size_t take = kBlock - pending_count_;
    if (take > length) take = length;
    if (pending_count_ == 0 && take == kBlock) {
      // A whole block straight from the input, without copying it.
      Block32(bytes, kBlock, a_, b_, c_);
    } else {
      std::memcpy(pending_ + pending_count_, bytes, take);
      pending_count_ += take;
      // A filled buffer is hashed and emptied at once, so pending_count_ stays below kBlock
      // between calls.
      if (pending_count_ == kBlock) {
        Block32(pending_, kBlock, a_, b_, c_);
        pending_count_ = 0;
      }
    }
    bytes += take;
    // take never exceeds length, so the cast keeps its value and length cannot wrap.
    length -= static_cast<uint32_t>(take);
  }
}

uint32_t StringHasher32::Result() {
  // Any partial block is hashed here with its actual length. With nothing pending, c_ is returned
  // as it stands, which is the seed if nothing was added.
  if (pending_count_ > 0) {
    Block32(pending_, pending_count_, a_, b_, c_);
    pending_count_ = 0;
  }
  // Calling Result again returns the same c_, because pending_count_ is now 0.
  done_ = true;
  return c_;
}

uint32_t StringHasher32::ResultAvoidingAllOnes() {
  uint32_t r = Result();
  // Only 0xffffffff is moved, to 0xfffffffe, so those two results collide; every other result
  // passes through.
  return r == 0xffffffffu ? 0xfffffffeu : r;
}

StringHasher64::StringHasher64(uint64_t seed)
    : a_(kInit64), b_(kInit64), c_(seed) {}

// Same buffering as StringHasher32::AddString, with Block64 in place of Block32.
void StringHasher64::AddString(const char* bytes, uint32_t length) {
  ABSL_RAW_CHECK(!done_, "Can not call AddString after Result.");
  while (length > 0) {
    size_t take = kBlock - pending_count_;
    if (take > length) take = length;
    if (pending_count_ == 0 && take == kBlock) {
      Block64(bytes, kBlock, a_, b_, c_);
    } else {
      std::memcpy(pending_ + pending_count_, bytes, take);
      pending_count_ += take;
      if (pending_count_ == kBlock) {
        Block64(pending_, kBlock, a_, b_, c_);
        pending_count_ = 0;
      }
    }
    bytes += take;
    length -= static_cast<uint32_t>(take);
  }
}

uint64_t StringHasher64::Result() {
  if (pending_count_ > 0) {
    Block64(pending_, pending_count_, a_, b_, c_);
    pending_count_ = 0;
  }
  done_ = true;
  return c_;
}

}  // namespace util
}  // namespace zerin
