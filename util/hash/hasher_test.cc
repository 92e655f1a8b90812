/*
 * Unit tests for the hashes in util/hash/hasher.h. The one-shot 32- and 64-bit hashes and the
 * fingerprint are compared with fixed values for lengths on either side of the 12- and 24-byte
 * blocks. Empty input must give back the seed, and the incremental hashers must reach the one-shot
 * value under every split tried. Result must repeat its value, the all-ones and 0/1 markers must
 * be avoided, and AddString after Result must end the process with the CHECK message.
 */
#include "util/hash/hasher.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace zerin::util {
namespace {

// Bytes 0, 1, 2, ... in order; each index is cast to char, so past 256 the values wrap around.
std::string Bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Fixed inputs for the golden table. The 515-byte case is two full 0..255 runs plus three letters:
// 515 = 42 * 12 + 11 = 21 * 24 + 11, so it ends in an 11-byte partial block under either block
// size. Any other length falls back to Bytes.
std::string Input(size_t length) {
  if (length == 0) return "";
  if (length == 1) return "a";
  if (length == 2) return "ab";
  if (length == 11) return "hello world";
  if (length == 515) {
    std::string s = Bytes(256) + Bytes(256) + "xyz";
    return s;
  }
  return Bytes(length);
}

// Values from an independent model of the algorithm: a 32-bit hash under
// seed 314159265, 64-bit hashes under two seeds and the fingerprint.
struct Golden {
  size_t length;
  uint32_t hash32;
  uint64_t hash64_seeded;
  uint64_t hash64_zero;
  uint64_t fingerprint;
};
constexpr Golden kGolden[] = {
    {0, 0x12b9b0a1, 0x0123456789abcdef, 0x0000000000000000, 0x00000abc00000def},
    {1, 0x8e0866a1, 0xd6b4ac20d5beecde, 0x2b817435ac7fcc50, 0xe743de5da70ca95f},
    {2, 0x5dd5e1f3, 0xda276014bb2b7396, 0x096add3278e381ad, 0xb702a3a07c50b526},
    {11, 0x5c9f515b, 0x0075c9be2b977654, 0x23acc895bfe02a09, 0x6ecccb7cce2e10dd},
    {12, 0x36dc9113, 0x17d334f808cd64b9, 0xc8366bbb3e4b694b, 0xd8d91773ae9aefa8},
    {13, 0x82e01d3e, 0xae5696361e8611d5, 0xedf69e485886c551, 0x805aefa3ff7245d7},
    {25, 0xc573eb43, 0xd93cc8ee93b652ec, 0x6653120e82c33097, 0xe49682414f498e28},
    {515, 0xfb0e35e8, 0x1f9fd719e01810cf, 0xbd4fc5ef164d4982, 0x520210143d1a635f},
};

TEST(StringHashTest, GoldenValues) {
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.length);
    std::string in = Input(g.length);
    // A wrong-length input would compare the golden row against other bytes, so this check stops
    // the case first.
    ASSERT_EQ(in.size(), g.length);
    EXPECT_EQ(StringHash32(in.data(), in.size(), 314159265), g.hash32);
    EXPECT_EQ(StringHash64(in.data(), in.size(), 0x0123456789abcdefULL),
              g.hash64_seeded);
    EXPECT_EQ(StringHash64(in.data(), in.size(), 0), g.hash64_zero);
    EXPECT_EQ(StringFingerprint64(in.data(), in.size()), g.fingerprint);
    EXPECT_EQ(StringFingerprint64(in), g.fingerprint);
  }
}

TEST(StringHashTest, EmptyInputReturnsSeed) {
  EXPECT_EQ(StringHash32("", 0, 77), 77u);
  EXPECT_EQ(StringHash64("", 0, 78), 78u);
  StringHasher32 h32(79);
  EXPECT_EQ(h32.Result(), 79u);
  StringHasher64 h64(80);
  EXPECT_EQ(h64.Result(), 80u);
}

// The length is not mixed in: a final odd byte is a word with a zero high
// byte, so appending one zero byte to an odd-length block changes nothing.
// Callers must not treat equal hashes as equal strings.
TEST(StringHashTest, TrailingZeroByteIsInvisible) {
  std::string odd = "abc";
  std::string padded("abc\0", 4);
  EXPECT_EQ(StringHash32(odd.data(), odd.size(), 1),
            StringHash32(padded.data(), padded.size(), 1));
  EXPECT_EQ(StringFingerprint64(odd), StringFingerprint64(padded));
}

// Feeds `in` to a hasher in pieces of the given sizes (cycled).
template <typename Hasher>
auto HashInPieces(Hasher h, const std::string& in, std::vector<size_t> sizes) {
  // pos walks the input and k picks the sizes in turn, so {5, 7} feeds 5, 7, 5, 7, ... bytes, with
  // the last piece cut to what remains. h is taken by value, so each call starts from a fresh
  // hasher.
  size_t pos = 0, k = 0;
  while (pos < in.size()) {
    size_t n = std::min(sizes[k++ % sizes.size()], in.size() - pos);
    h.AddString(in.data() + pos, static_cast<uint32_t>(n));
    pos += n;
  }
  return h.Result();
}

TEST(StringHasherTest, AnySplitGivesTheOneShotValue) {
  const std::vector<std::vector<size_t>> splits = {
      {1000}, {1}, {5, 7}, {11, 2}, {0, 3}};
  // Lengths around one and two blocks of either hasher, so that pieces straddle block edges.
  for (size_t len : {1, 11, 12, 13, 23, 24, 25, 48, 100}) {
    std::string in = Bytes(len);
    for (const auto& split : splits) {
      SCOPED_TRACE(testing::Message() << "len " << len << " first piece "
                                      << split[0]);
      EXPECT_EQ(HashInPieces(StringHasher32(42), in, split),
                StringHash32(in.data(), in.size(), 42));
      EXPECT_EQ(HashInPieces(StringHasher64(42), in, split),
                StringHash64(in.data(), in.size(), 42));
    }
  }
}

TEST(StringHasherTest, ResultIsStable) {
  StringHasher32 h(5);
  h.AddString("abcdefghijklmnop", 16);
  uint32_t first = h.Result();
  EXPECT_EQ(h.Result(), first);
  EXPECT_EQ(h.ResultAvoidingAllOnes(), first);  // not all ones here
}

TEST(StringHasherTest, ResultAvoidingAllOnes) {
  // With no input the result is the seed itself.
  StringHasher32 all_ones(0xffffffffu);
  EXPECT_EQ(all_ones.ResultAvoidingAllOnes(), 0xfffffffeu);
  StringHasher32 other(0xfffffffeu);
  EXPECT_EQ(other.ResultAvoidingAllOnes(), 0xfffffffeu);
}

TEST(StringFingerprintTest, NeverZeroOrOne) {
  using hasher_internal::CombineFingerprint;
  // (0, 0) and (0, 1) would yield the reserved 0 and 1, so both come out as other values. (0, 2)
  // passes unchanged, and (1, 0) shows the high half landing in the upper 32 bits.
  EXPECT_EQ(CombineFingerprint(0, 0), 0x130f9bef94a0a928ULL);
  EXPECT_EQ(CombineFingerprint(0, 1), 0x130f9bef94a0a929ULL);
  EXPECT_EQ(CombineFingerprint(0, 2), 2u);
  EXPECT_EQ(CombineFingerprint(1, 0), 0x100000000ULL);
}

TEST(StringHasherDeathTest, AddStringAfterResultAborts) {
  EXPECT_DEATH(
      {
        StringHasher32 h(1);
        h.Result();
        h.AddString("x", 1);
      },
      "Check !done_ failed: Can not call AddString after Result.");
  EXPECT_DEATH(
      {
        StringHasher64 h(1);
        h.Result();
        h.AddString("x", 1);
      },
      "Check !done_ failed: Can not call AddString after Result.");
}

}  // namespace
}  // namespace zerin::util
