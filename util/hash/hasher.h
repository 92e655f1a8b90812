// String hashes and fingerprints for in-memory hash tables.
//
// StringHash32/StringHash64 hash a byte string under a seed in one call; the
// StringHasher32/StringHasher64 objects compute the same value incrementally,
// whatever the split of the input into AddString calls.
//
// These are table hashes, not checksums: the input length is never mixed in
// and a trailing partial word is zero-padded, so an input and the same input
// with one zero byte appended may hash alike. Never use them (or the
// fingerprint built from them) to decide that two strings are equal.

#ifndef UTIL_HASH_HASHER_H_
#define UTIL_HASH_HASHER_H_

#include <cstddef>
#include <cstdint>

#include "absl/strings/string_view.h"

namespace zerin {
namespace util {

uint32_t StringHash32(const char* bytes, size_t length, uint32_t seed);
uint64_t StringHash64(const char* bytes, size_t length, uint64_t seed);

// Two 32-bit hashes (seeds 2748 and 3567) side by side; never 0 or 1, so
// callers may use those two values as markers.
uint64_t StringFingerprint64(const char* bytes, size_t length);
uint64_t StringFingerprint64(absl::string_view text);

namespace hasher_internal {
// The fingerprint of two 32-bit halves; 0 and 1 are moved out of the way.
uint64_t CombineFingerprint(uint32_t high, uint32_t low);
}  // namespace hasher_internal

class StringHasher32 {
 public:
  explicit StringHasher32(uint32_t seed);

  // Ends the process when called after Result().
  void AddString(const char* bytes, uint32_t length);
  // May be called more than once; returns the same value each time.
  uint32_t Result();
  // Result() with 0xffffffff mapped to 0xfffffffe, for callers that keep the
  // all-ones value as a marker.
  uint32_t ResultAvoidingAllOnes();

 private:
  static constexpr size_t kBlock = 12;
  uint32_t a_, b_, c_;
  char pending_[kBlock];
  size_t pending_count_ = 0;
  bool done_ = false;
};

class StringHasher64 {
 public:
  explicit StringHasher64(uint64_t seed);

  // Ends the process when called after Result().
  void AddString(const char* bytes, uint32_t length);
  uint64_t Result();

 private:
  static constexpr size_t kBlock = 24;
  uint64_t a_, b_, c_;
  char pending_[kBlock];
  size_t pending_count_ = 0;
  bool done_ = false;
};

}  // namespace util
}  // namespace zerin

#endif  // UTIL_HASH_HASHER_H_
