// FarmHash for in-memory hash tables, salted so that its values differ from
// the published ones and no code comes to rely on them matching values
// computed elsewhere. Never persist or exchange these values.

#ifndef UTIL_HASH_FARMHASH_SALTED_H_
#define UTIL_HASH_FARMHASH_SALTED_H_

#include <cstddef>
#include <cstdint>
#include <utility>

namespace zerin {
namespace util {

// A 128-bit value as (low 64 bits, high 64 bits).
using FarmHashUint128 = std::pair<uint64_t, uint64_t>;

inline constexpr uint64_t kFarmHashSalt = 91;
// The seed of FarmHash128Salted: low 555, high 6.
inline constexpr FarmHashUint128 kFarmHash128DefaultSeed{555, 6};

uint64_t FarmHash64Salted(const char* bytes, size_t length);
uint64_t FarmHash64WithSeedSalted(const char* bytes, size_t length,
                                  uint64_t seed);
// seed0 is passed through unchanged; only seed1 is salted.
uint64_t FarmHash64WithSeedsSalted(const char* bytes, size_t length,
                                   uint64_t seed0, uint64_t seed1);
FarmHashUint128 FarmHash128Salted(const char* bytes, size_t length);
FarmHashUint128 FarmHash128WithSeedSalted(const char* bytes, size_t length,
                                          FarmHashUint128 seed);
uint32_t FarmHash32Salted(const char* bytes, size_t length);
// Subtracts the salt from the seed, where the 64-bit members add it.
uint32_t FarmHash32WithSeedSalted(const char* bytes, size_t length,
                                  uint32_t seed);

}  // namespace util
}  // namespace zerin

#endif  // UTIL_HASH_FARMHASH_SALTED_H_
