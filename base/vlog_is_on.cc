#include "base/vlog_is_on.h"

#include <errno.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include <mutex>

#include "absl/base/internal/raw_logging.h"
#include "base/owned_mutex.h"
#include "base/vandorinit.h"

namespace zerin {
namespace base {

namespace {
constexpr const char kFile[] = "base/vlog_is_on";
}  // namespace

ZERIN_DEFINE_FLAG(kFile, int32, v, 0,
                  "Show all VLOG(m) messages for m <= this. Overridable by "
                  "--vmodule.");
ZERIN_DEFINE_FLAG(
    kFile, uint64, vlog_burst, 0,
    "Vlogging is only on when (ToUnixMillis(absl::Now()) & this_flag) == "
    "this_flag. This property can be used to collect all vlog messages in a "
    "burst and then skip all vlog messages in a burst.  Consequently, we get "
    "an alternation of bursts where one burst collects all vlogs and the "
    "other drops all vlogs. Some common values you might want to set this "
    "to:\n"
    "  0x0    [default] always collect\n"
    "  0x1    Burst for 1ms; drop for 1ms (and so on)\n"
    "  0xf    Burst for 1ms (when t & 0xf == 0xf); drop for 15ms\n"
    "  0xd    Burst for 2ms; drop for 14ms.\n");
ZERIN_DEFINE_FLAG(
    kFile, string, vmodule, "",
    "per-module verbose level. Argument is a comma-separated list of <module "
    "name>=<log level>. <module name> is a glob pattern, matched against the "
    "filename base (that is, name ignoring .cc/.h./-inl.h). A pattern "
    "without slashes matches just the file name portion, otherwise the whole "
    "file path below vandor3 (still without .cc/.h./-inl.h) is matched. ? "
    "and * in the glob pattern match any single or sequence of characters "
    "respectively including slashes. <log level> overrides any value given "
    "by --v.");

namespace vlog_internal {
std::atomic<uint32_t> generation{1};
}  // namespace vlog_internal

namespace {

// Entries are added at the head; readers walk the list without a lock, and
// writers take `vmodule_lock`. Only a snapshot's restore unlinks entries (the
// newest ones, a prefix of the list); they are freed once no reader can be
// walking them (see `walkers`).
struct VmoduleEntry {
  VmoduleEntry(std::string pattern, int32_t level, VmoduleEntry* next_entry)
      : module_pattern(std::move(pattern)), vlog_level(level), next(next_entry) {}
  const std::string module_pattern;
  std::atomic<int32_t> vlog_level;
  VmoduleEntry* const next;
};

std::atomic<VmoduleEntry*> vmodule_list{nullptr};
// Held across fork by the log's fork handlers (base/logging.cc): a child
// forked while another thread was setting a level finds it free.
logging_internal::OwnedMutex vmodule_lock;
using VmoduleLockHolder = std::lock_guard<logging_internal::OwnedMutex>;

// The number of readers walking the list. A reader counts itself before it
// loads the head and uncounts itself after its walk; a writer that unlinked
// entries and then sees no reader (both in one total order with the reader's
// count and head load) knows that every later reader starts from the new
// head, and every earlier one has finished.
std::atomic<int> walkers{0};
// This thread's share of `walkers`. A forked child has the forking thread
// alone, so it starts with that thread's walks counted and no other: one
// interrupted by the signal handler that forked, say. The share is counted
// before the shared count and uncounted after it, so a fork that lands
// between the two counts at worst one walk too many (patterns are then kept,
// never freed under a walk).
thread_local int thread_walks = 0;

// Unlinked entries not yet freed: a reader was walking when they were
// unlinked. Under vmodule_lock.
std::vector<VmoduleEntry*>* unlinked_entries = nullptr;

// Frees the unlinked entries when no reader is walking. Under vmodule_lock,
// after the entries were unlinked.
void FreeUnlinkedEntriesIfUnwalked() {
  if (unlinked_entries == nullptr || unlinked_entries->empty()) return;
  if (walkers.load(std::memory_order_seq_cst) != 0) return;  // next time
  for (VmoduleEntry* entry : *unlinked_entries) delete entry;
  unlinked_entries->clear();
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool GlobMatches(const std::string& pattern, const char* text, size_t length) {
  return VlogGlobMatch(pattern.data(), pattern.size(), text, length);
}

// The word cache holds 16 bits of level; kVlogNoPattern is reserved.
int32_t CacheableLevel(int32_t level) {
  if (level < -32767) return -32767;
  if (level > 32767) return 32767;
  return level;
}

// The level after a '=' as "%d" would read it (leading blanks, a sign,
// digits, anything after them ignored), but refused rather than undefined
// when it does not fit an int.
bool ParseLevel(const char* text, int* level) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    return false;
  }
  *level = static_cast<int>(value);
  return true;
}

void ApplyVmoduleFlag() { ParseVmoduleFlag("vmodule", FLAGS_vmodule); }

// Every later value of the flag is applied the moment it is set.
const bool vmodule_validator_registered =
    RegisterValidateFunction(&FLAGS_vmodule, &ParseVmoduleFlag);

VandorInitializer logging_initializer("module", "logging", &ApplyVmoduleFlag);

}  // namespace

bool VlogGlobMatch(const char* pattern, size_t pattern_length,
                   const char* text, size_t text_length) {
  // Greedy matching that returns only to the latest '*': a '*' that matched
  // up to some point never needs an earlier star to take more, so at most
  // pattern × text steps and no memory.
  size_t p = 0;
  size_t t = 0;
  size_t star = pattern_length;  // the latest '*' seen, none yet
  size_t star_text = 0;          // where the text after that '*' resumes
  while (t < text_length) {
    if (p < pattern_length && pattern[p] == '*') {
      if (p + 1 == pattern_length) return true;  // a last '*' takes the rest
      star = p++;
      star_text = t;
    } else if (p < pattern_length &&
               (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != pattern_length) {
      // The latest '*' takes one more character; retry the rest after it.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern_length && pattern[p] == '*') ++p;
  return p == pattern_length;
}

int32_t VlogLevelForFile(VlogSiteWord* site_word, const char* file) {
  const int saved_errno = errno;
  // Source paths on this platform use '/'; '\' still counts for paths
  // written the other way.
  const char* base = file;
  for (const char* c = file; *c != '\0'; ++c) {
    if (IsSeparator(*c)) base = c + 1;
  }
  const size_t base_length = std::strlen(base);
  const char* dot = static_cast<const char*>(std::memchr(base, '.', base_length));
  size_t module_length =
      dot != nullptr ? static_cast<size_t>(dot - base) : base_length;
  if (module_length >= 4 &&
      std::memcmp(base + module_length - 4, "-inl", 4) == 0) {
    module_length -= 4;
  }
  const size_t path_length = static_cast<size_t>(base - file) + module_length;

  const uint32_t generation =
      vlog_internal::generation.load(std::memory_order_acquire);
  int32_t old_word = site_word->load(std::memory_order_relaxed);

  int32_t level = kVlogNoPattern;
  ++thread_walks;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  walkers.fetch_add(1, std::memory_order_seq_cst);
  for (const VmoduleEntry* entry =
           vmodule_list.load(std::memory_order_seq_cst);
       entry != nullptr; entry = entry->next) {
    const std::string& pattern = entry->module_pattern;
    const bool whole_path =
        pattern.find_first_of("/\\") != std::string::npos;
    const bool matches = whole_path ? GlobMatches(pattern, file, path_length)
                                    : GlobMatches(pattern, base, module_length);
    if (matches) {
      level = CacheableLevel(entry->vlog_level.load(std::memory_order_relaxed));
      break;
    }
  }
  walkers.fetch_sub(1, std::memory_order_release);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  --thread_walks;

  const uint32_t new_word =
      (static_cast<uint32_t>(static_cast<uint16_t>(level)) << 16) |
      (generation & 0xffffu);
  // Another thread may have refilled the word meanwhile: keep its value.
  site_word->compare_exchange_strong(old_word, static_cast<int32_t>(new_word),
                                     std::memory_order_relaxed);
  errno = saved_errno;
  return level;
}

bool VlogSiteIsOn(VlogSiteWord* site_word, int n, const char* file) {
  const int32_t word = site_word->load(std::memory_order_relaxed);
  int32_t level = vlog_internal::WordIsCurrent(word)
                      ? vlog_internal::WordLevel(word)
                      : VlogLevelForFile(site_word, file);
  if (level == kVlogNoPattern) level = FLAGS_v;
  if (level < n) return false;
  return VlogBurstIsOn();
}

bool VlogBurstIsOn() {
  const uint64_t mask = FLAGS_vlog_burst;
  if (mask == 0) return true;
  // The system clock, not abseil's, whose slow path takes a lock.
  const uint64_t now = static_cast<uint64_t>(
      absl::ToUnixMillis(logging_internal::WallClockNow()));
  return (now & mask) == mask;
}

int32_t SetVlogLevel(const char* module_pattern, int32_t level) {
  int32_t result = FLAGS_v;
  VmoduleLockHolder lock(vmodule_lock);
  const size_t pattern_length = std::strlen(module_pattern);
  bool found = false;
  for (VmoduleEntry* entry = vmodule_list.load(std::memory_order_relaxed);
       entry != nullptr; entry = entry->next) {
    if (entry->module_pattern == module_pattern) {
      if (!found) {
        result = entry->vlog_level.load(std::memory_order_relaxed);
        found = true;
      }
      entry->vlog_level.store(level, std::memory_order_relaxed);
    } else if (!found &&
               GlobMatches(entry->module_pattern, module_pattern,
                           pattern_length)) {
      result = entry->vlog_level.load(std::memory_order_relaxed);
      found = true;
    }
  }
  if (!found) {
    vmodule_list.store(
        new VmoduleEntry(module_pattern, level,
                         vmodule_list.load(std::memory_order_relaxed)),
        std::memory_order_release);
  }
  vlog_internal::generation.fetch_add(1, std::memory_order_acq_rel);
  FreeUnlinkedEntriesIfUnwalked();
  if (VLOG_IS_ON(1)) {
    ABSL_RAW_LOG(INFO, "Set VLOG level for \"%s\" to %d", module_pattern,
                 level);
  }
  return result;
}

bool ParseVmoduleFlag(const char* /*flag_name*/, const std::string& value) {
  const int saved_errno = errno;
  const char* text = value.c_str();
  while (true) {
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr) break;
    const std::string pattern(text, static_cast<size_t>(equals - text));
    int level = 0;
    if (ParseLevel(equals + 1, &level)) SetVlogLevel(pattern.c_str(), level);
    const char* comma = std::strchr(equals, ',');
    if (comma == nullptr) break;
    text = comma + 1;
  }
  errno = saved_errno;
  return true;
}

VmoduleLevelsSnapshot::VmoduleLevelsSnapshot() {
  VmoduleLockHolder lock(vmodule_lock);
  VmoduleEntry* head = vmodule_list.load(std::memory_order_relaxed);
  head_ = head;
  for (VmoduleEntry* entry = head; entry != nullptr; entry = entry->next) {
    levels_.emplace_back(entry,
                         entry->vlog_level.load(std::memory_order_relaxed));
  }
}

void VmoduleLevelsSnapshot::Restore() const {
  VmoduleLockHolder lock(vmodule_lock);
  if (unlinked_entries == nullptr) {
    unlinked_entries = new std::vector<VmoduleEntry*>;
  }
  for (VmoduleEntry* entry = vmodule_list.load(std::memory_order_relaxed);
       entry != nullptr && entry != head_; entry = entry->next) {
    unlinked_entries->push_back(entry);
  }
  vmodule_list.store(static_cast<VmoduleEntry*>(head_),
                     std::memory_order_seq_cst);
  for (const auto& [entry, level] : levels_) {
    static_cast<VmoduleEntry*>(entry)
        ->vlog_level.store(level, std::memory_order_relaxed);
  }
  vlog_internal::generation.fetch_add(1, std::memory_order_acq_rel);
  FreeUnlinkedEntriesIfUnwalked();
}

namespace vlog_internal {

void LockLevelsBeforeFork() { vmodule_lock.LockBeforeFork(); }

int PatternWalkersForTesting() {
  return walkers.load(std::memory_order_seq_cst);
}

void UnlockLevelsAfterFork(bool in_child) {
  if (in_child) {
    walkers.store(thread_walks, std::memory_order_relaxed);
    vmodule_lock.UnlockAfterForkInChild();
  } else {
    vmodule_lock.UnlockAfterForkInParent();
  }
}

}  // namespace vlog_internal

}  // namespace base
}  // namespace zerin
