// Verbose-logging switches: whether VLOG(n) at a given call site is on.
//
//   VLOG(2) << "retrying " << name;
//   if (VLOG_IS_ON(3)) { ...expensive diagnostics... }
//
// A site's level is the level of the first per-module pattern (flag
// `vmodule`, or `SetVlogLevel`) that matches its source file, else the flag
// `v`. Each site caches its level in a 32-bit word of static storage, so a
// disabled VLOG costs a load and two compares and no call:
//   low 16 bits   the generation at which the word was filled;
//   high 16 bits  the level as a signed 16-bit number, or kVlogNoPattern
//                 when no pattern matched (then `v` applies).
// Every `SetVlogLevel` bumps the generation, so each site recomputes its level
// on its next use. The generation is compared on 16 bits only: after 65,536
// changes a word filled that many changes earlier counts as current again.
//
// The flag `vlog_burst` further gates an enabled VLOG by the wall clock: it is
// on only while (Unix time in milliseconds & vlog_burst) == vlog_burst.

#ifndef ZERIN_BASE_VLOG_IS_ON_H_
#define ZERIN_BASE_VLOG_IS_ON_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/commandlineflags.h"
#include "base/logging.h"

namespace zerin {
namespace base {

ZERIN_DECLARE_FLAG(int32, v);
ZERIN_DECLARE_FLAG(uint64, vlog_burst);
ZERIN_DECLARE_FLAG(string, vmodule);

// The level half of a site word when no module pattern matched.
constexpr int32_t kVlogNoPattern = -32768;

using VlogSiteWord = std::atomic<int32_t>;

namespace vlog_internal {
// Starts at 1 (site words start at 0, so every site fills its word once).
extern std::atomic<uint32_t> generation;

inline bool WordIsCurrent(int32_t word) {
  return (static_cast<uint32_t>(word) & 0xffffu) ==
         (generation.load(std::memory_order_relaxed) & 0xffffu);
}
inline int32_t WordLevel(int32_t word) {
  return static_cast<int16_t>(static_cast<uint32_t>(word) >> 16);
}

// The fork handlers' part for the levels (called by the log's handlers, in
// the log's lock order): the level lock is held across `fork`, and a child
// starts with no walk of the patterns counted but the forking thread's own.
void LockLevelsBeforeFork();
void UnlockLevelsAfterFork(bool in_child);

// This process's count of checks walking the patterns (for tests).
int PatternWalkersForTesting();
}  // namespace vlog_internal

// The out-of-line part of the check: fills the site word when it is stale,
// applies `v` and the burst mask.
bool VlogSiteIsOn(VlogSiteWord* site_word, int n, const char* file);

// The level of the first pattern matching `file` (kVlogNoPattern when none
// does); stores it in `site_word` unless another thread changed the word
// meanwhile. errno is left unchanged.
int32_t VlogLevelForFile(VlogSiteWord* site_word, const char* file);

// Sets the level of `module_pattern` and returns the level that applied to
// the pattern before (the value of `v` when no pattern covered it). A pattern
// already covered by a broader pattern in the list (the broader one used as a
// glob over this text) is not added; that pattern's level is returned and
// stays as it was.
int32_t SetVlogLevel(const char* module_pattern, int32_t level);

// (Unix time in milliseconds & vlog_burst) == vlog_burst.
bool VlogBurstIsOn();

// Applies a `vmodule` value: "<glob>=<level>,<glob>=<level>...". A pattern
// runs from the current position to the next '='; an element whose level does
// not read as a number, or as one that fits an int, is skipped. Always
// returns true (the flag's validator).
bool ParseVmoduleFlag(const char* flag_name, const std::string& value);

// The per-module levels as they stand, to be put back after a change of the
// flags that failed (ApplyFlagText restores `vmodule` and these together).
// Restore gives every pattern of the snapshot its level back and drops the
// patterns added since; every site recomputes its level. A dropped pattern
// is freed once no check can be walking it: at once when no check is
// walking the patterns, else at a later Restore or SetVlogLevel. Not for use
// while other threads set levels, and each snapshot is restored at most
// once, the newest first.
class VmoduleLevelsSnapshot {
 public:
  VmoduleLevelsSnapshot();
  VmoduleLevelsSnapshot(const VmoduleLevelsSnapshot&) = delete;
  VmoduleLevelsSnapshot& operator=(const VmoduleLevelsSnapshot&) = delete;
  void Restore() const;

 private:
  void* head_;  // the newest pattern then (opaque here)
  std::vector<std::pair<void*, int32_t>> levels_;
};

// Glob match with '?' (any one character) and '*' (any run, separators
// included); no escapes, no character classes. Takes at most pattern × text
// steps and no memory, whatever the pattern.
bool VlogGlobMatch(const char* pattern, size_t pattern_length,
                   const char* text, size_t text_length);

// The inline part of the check at a call site.
inline bool VlogIsOnAtSite(VlogSiteWord* site_word, int n, const char* file) {
  const int32_t word = site_word->load(std::memory_order_relaxed);
  if (vlog_internal::WordIsCurrent(word)) {
    int32_t level = vlog_internal::WordLevel(word);
    if (level == kVlogNoPattern) level = FLAGS_v;
    if (level < n) return false;
  }
  return VlogSiteIsOn(site_word, n, file);
}

}  // namespace base
}  // namespace zerin

// True when VLOG(n) at this site would write.
#define VLOG_IS_ON(n)                                               \
  ::zerin::base::VlogIsOnAtSite(                                    \
      [] {                                                          \
        static ::zerin::base::VlogSiteWord zerin_vlog_site_word{0}; \
        return &zerin_vlog_site_word;                               \
      }(),                                                          \
      (n), __FILE__)

// An INFO message marked with verbosity n, built only when VLOG_IS_ON(n).
#define VLOG(n)                                                         \
  !VLOG_IS_ON(n) ? (void)0                                              \
                 : ::zerin::base::logging_internal::Voidify() &         \
                       ::zerin::base::LogMessage(__FILE__, __LINE__,    \
                                                 ::zerin::base::INFO)   \
                           .WithVerbosity(n)                            \
                           .stream()

#endif  // ZERIN_BASE_VLOG_IS_ON_H_
