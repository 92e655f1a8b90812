/*
 * Checks each salted wrapper against the published variant it wraps, applying the salt of 91 by
 * hand. The oracles XOR it into unseeded results, add it to 64-bit seeds (1000 becomes 1091) and
 * subtract it from the 32-bit seed (1000 becomes 909). Inputs come from Text, a fixed byte
 * pattern, at lengths chosen on both sides of each path change. Other tests check seed wraparound
 * and the order of the 128-bit default seed.
 */
#include "util/hash/farmhash_salted.h"

#include <string>

#include "gtest/gtest.h"
#include "util/hash/farmhash_variants.h"

namespace zerin::util {
namespace {

// Oracles are the published variant functions themselves, never the
// library's util:: dispatchers (this platform's build adds a debug tweak).

std::string Text(size_t n) {
  std::string s;
  // Byte i is i*7+3 modulo 256. Since 7 is odd, the pattern repeats only every 256 bytes.
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 7 + 3));
  return s;
}

TEST(FarmHashSaltedTest, EmptyInputVector) {
  EXPECT_EQ(farmhashxo::Hash64("", 0), 0x9ae16a3b2f90404fULL);
  // The salted value differs only in its low byte: 0x4f ^ 0x5b (91) = 0x14.
  EXPECT_EQ(FarmHash64Salted("", 0), 0x9ae16a3b2f904014ULL);
}

// Lengths around every change of path inside the 64-bit variant.
TEST(FarmHashSaltedTest, MatchesPublishedFunctionsAcrossPathChanges) {
  for (size_t len : {0, 1, 4, 8, 16, 17, 32, 33, 64, 65, 96, 97, 256, 257, 1000}) {
    SCOPED_TRACE(len);
    const std::string s = Text(len);
    const char* p = s.data();
    EXPECT_EQ(FarmHash64Salted(p, len), farmhashxo::Hash64(p, len) ^ 91);
    EXPECT_EQ(FarmHash64WithSeedSalted(p, len, 1000),
              farmhashna::Hash64WithSeed(p, len, 1091));
    EXPECT_EQ(FarmHash64WithSeedsSalted(p, len, 7, 1000),
              farmhashna::Hash64WithSeeds(p, len, 7, 1091));
    EXPECT_EQ(FarmHash32Salted(p, len), farmhashmk::Hash32(p, len) ^ 91u);
    EXPECT_EQ(FarmHash32WithSeedSalted(p, len, 1000),
              farmhashmk::Hash32WithSeed(p, len, 909));
    // The seeded 128-bit wrapper adds no salt, so it must equal the published function with the
    // same seed.
    EXPECT_EQ(FarmHash128WithSeedSalted(p, len, {1, 2}),
              farmhashcc::CityHash128WithSeed(p, len, {1, 2}));
  }
}

TEST(FarmHashSaltedTest, SeedArithmeticWraps) {
  const std::string s = Text(40);
  // 2^64 - 91 + 91 wraps to seed 0.
  EXPECT_EQ(FarmHash64WithSeedSalted(s.data(), s.size(), ~uint64_t{0} - 90),
            farmhashna::Hash64WithSeed(s.data(), s.size(), 0));
  EXPECT_EQ(FarmHash64WithSeedsSalted(s.data(), s.size(), 5, ~uint64_t{0} - 90),
            farmhashna::Hash64WithSeeds(s.data(), s.size(), 5, 0));
  // Seed 91 minus the salt is 0.
  EXPECT_EQ(FarmHash32WithSeedSalted(s.data(), s.size(), 91),
            farmhashmk::Hash32WithSeed(s.data(), s.size(), 0));
  // 0 - 91 wraps to 2^32 - 91.
  EXPECT_EQ(FarmHash32WithSeedSalted(s.data(), s.size(), 0),
            farmhashmk::Hash32WithSeed(s.data(), s.size(), 0xffffffffu - 90));
}

TEST(FarmHashSaltedTest, Hash128UsesDefaultSeedLowFirst) {
  const std::string s = Text(50);
  FarmHashUint128 v = FarmHash128Salted(s.data(), s.size());
  // Swapping the halves changes the result, which shows the default seed is ordered low 555, high
  // 6.
  EXPECT_EQ(v, FarmHash128WithSeedSalted(s.data(), s.size(), {555, 6}));
  EXPECT_NE(v, FarmHash128WithSeedSalted(s.data(), s.size(), {6, 555}));
}

}  // namespace
}  // namespace zerin::util
