// The published FarmHash variant functions that the salted family wraps.
//
// libfarmhash exports every variant, but its header declares only the
// dispatching util:: functions (which also carry a debug tweak on this
// platform's build). These declarations match the library's exported
// signatures exactly; the 128-bit value is (low, high).

#ifndef UTIL_HASH_FARMHASH_VARIANTS_H_
#define UTIL_HASH_FARMHASH_VARIANTS_H_

#include <cstddef>
#include <cstdint>
#include <utility>

namespace farmhashxo {
uint64_t Hash64(const char* s, size_t len);
}  // namespace farmhashxo

namespace farmhashna {
uint64_t Hash64WithSeed(const char* s, size_t len, uint64_t seed);
uint64_t Hash64WithSeeds(const char* s, size_t len, uint64_t seed0,
                         uint64_t seed1);
}  // namespace farmhashna

namespace farmhashcc {
std::pair<uint64_t, uint64_t> CityHash128WithSeed(
    const char* s, size_t len, std::pair<uint64_t, uint64_t> seed);
}  // namespace farmhashcc

namespace farmhashmk {
uint32_t Hash32(const char* s, size_t len);
uint32_t Hash32WithSeed(const char* s, size_t len, uint32_t seed);
}  // namespace farmhashmk

#endif  // UTIL_HASH_FARMHASH_VARIANTS_H_
