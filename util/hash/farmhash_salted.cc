/*
 * Wraps FarmHash variant functions so values computed here differ from the published ones by a
 * fixed salt. The unseeded 64- and 32-bit hashes XOR their result with kFarmHashSalt. The seeded
 * 64-bit ones add the salt to a seed, and the seeded 32-bit one subtracts it. The 128-bit pair
 * adds no salt and differs only through a fixed default seed.
 */
#include "util/hash/farmhash_salted.h"

#include "util/hash/farmhash_variants.h"

namespace zerin {
namespace util {

uint64_t FarmHash64Salted(const char* bytes, size_t length) {
  return farmhashxo::Hash64(bytes, length) ^ kFarmHashSalt;
}

uint64_t FarmHash64WithSeedSalted(const char* bytes, size_t length,
                                  uint64_t seed) {
  return farmhashna::Hash64WithSeed(bytes, length, seed + kFarmHashSalt);
}

uint64_t FarmHash64WithSeedsSalted(const char* bytes, size_t length,
                                   uint64_t seed0, uint64_t seed1) {
  return farmhashna::Hash64WithSeeds(bytes, length, seed0,
                                     seed1 + kFarmHashSalt);
}

FarmHashUint128 FarmHash128Salted(const char* bytes, size_t length) {
  // No salt on the 128-bit path; the result equals the seeded variant called with
  // kFarmHash128DefaultSeed.
  return farmhashcc::CityHash128WithSeed(bytes, length,
                                         kFarmHash128DefaultSeed);
}

FarmHashUint128 FarmHash128WithSeedSalted(const char* bytes, size_t length,
                                          FarmHashUint128 seed) {
  return farmhashcc::CityHash128WithSeed(bytes, length, seed);
}

uint32_t FarmHash32Salted(const char* bytes, size_t length) {
  // The salt is cut to 32 bits before the XOR; 91 fits, so its value is kept.
  return farmhashmk::Hash32(bytes, length) ^ static_cast<uint32_t>(kFarmHashSalt);
}

uint32_t FarmHash32WithSeedSalted(const char* bytes, size_t length,
                                  uint32_t seed) {
  return farmhashmk::Hash32WithSeed(bytes, length,
                                    seed - static_cast<uint32_t>(kFarmHashSalt));
}

}  // namespace util
}  // namespace zerin
