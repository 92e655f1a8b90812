#include "client/base/instrumentation.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "client/base/clock.h"

namespace zerin {
namespace {

// Room for the prefix, and for the message on the first formatting attempt.
constexpr int kRoom = 1000;

// The prefix of a line; its length is cut to kRoom - 1.
int FormatPrefix(const Location* location, char (&prefix)[kRoom]) {
  const unsigned long long thread_id = CurrentThreadId();
  int length;
  if (location == nullptr) {
    length = snprintf(prefix, kRoom, "[%llu] ", thread_id);
  } else {
    const char* basename = location->basename ? location->basename : "";
    const char* function = location->function ? location->function : "";
    if (location->line != 0) {
      length = snprintf(prefix, kRoom, "[%llu] %s:%i:%s ", thread_id,
                        basename, static_cast<int>(location->line), function);
    } else {
      length =
          snprintf(prefix, kRoom, "[%llu] %s:%s ", thread_id, basename,
                   function);
    }
  }
  if (length < 0) return 0;
  return std::min(length, kRoom - 1);
}

// Formats the message after `prefix_length` bytes of room, masks it and
// copies the prefix in front. Uses a copy of `args`, so the caller's list
// stays usable.
std::unique_ptr<char[]> FormatLine(const char* prefix, int prefix_length,
                                   const char* format, va_list args) {
  if (format == nullptr) format = "";
  va_list first;
  va_copy(first, args);
  std::unique_ptr<char[]> line(new char[prefix_length + kRoom]());
  const int needed = vsnprintf(line.get() + prefix_length, kRoom, format,
                               first);
  va_end(first);
  if (needed < 0) {
    line[prefix_length] = '\0';
  } else if (needed >= kRoom) {
    // One regrowth, with exactly the room the first attempt reported.
    line.reset(new char[static_cast<size_t>(prefix_length) + needed + 1]());
    va_list second;
    va_copy(second, args);
    if (vsnprintf(line.get() + prefix_length,
                  static_cast<size_t>(needed) + 1, format, second) < 0) {
      line[prefix_length] = '\0';
    }
    va_end(second);
  }
  Instrumentation::ScrubSecrets(line.get() + prefix_length);
  memcpy(line.get(), prefix, static_cast<size_t>(prefix_length));
  return line;
}

void WriteToStderr(const char* line) {
  fprintf(stderr, "%s\n", line);
  fflush(stderr);
}

// --- Secret masking -------------------------------------------------------
//
// A hand-written scanner: one pass, constant stack, linear in the text. It
// finds, leftmost first, each of
//   * a key "token=" (which also covers "access_token=", "refresh_token=" and
//     "security_token="), "client_secret=" or "client_id=", found inside
//     longer words too;
//   * an authorization header: "[Aa]uthorization:", white space, "[Bb]earer";
// then skips white space and masks the value: everything up to the first '&'
// or white-space character or the end of the text. A key followed directly by
// '&' or the end masks nothing. It also finds
//   * a JSON member whose name ends in "token" ("token", "security_token",
//     ...): `token"`, white space, ':', white space, then masks the contents
//     of a quoted string value (up to its closing quote, escapes skipped) or
//     a bare value (up to ',', '}', ']', white space or the end).
// The search goes on right after each value.

constexpr char kRedacted[] = "<Redacted>";
constexpr size_t kRedactedLength = sizeof(kRedacted) - 1;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// True when `text` (zero-terminated) begins with `literal`.
template <size_t N>
bool StartsWith(const char* text, const char (&literal)[N]) {
  return strncmp(text, literal, N - 1) == 0;
}

char* SkipSpaces(char* p) {
  while (IsSpace(*p)) ++p;
  return p;
}

void Redact(char* value, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    value[i] = i < kRedactedLength ? kRedacted[i] : ' ';
  }
}

// Masks a `key=`-style value starting at `p` (before the optional white
// space); returns the position just after the value.
char* MaskKeyValue(char* p) {
  p = SkipSpaces(p);
  char* end = p;
  while (*end != '\0' && *end != '&' && !IsSpace(*end)) ++end;
  Redact(p, static_cast<size_t>(end - p));
  return end;
}

// At `p`, just after `token"`: masks a JSON member value when a ':' follows.
// Returns the position to go on from, or null when this is no member.
char* MaskJsonValue(char* p) {
  p = SkipSpaces(p);
  if (*p != ':') return nullptr;
  p = SkipSpaces(p + 1);
  if (*p == '"') {
    char* value = p + 1;
    char* end = value;
    while (*end != '\0' && *end != '"') {
      end += (*end == '\\' && end[1] != '\0') ? 2 : 1;
    }
    Redact(value, static_cast<size_t>(end - value));
    return end;
  }
  char* end = p;
  while (*end != '\0' && *end != ',' && *end != '}' && *end != ']' &&
         !IsSpace(*end)) {
    ++end;
  }
  Redact(p, static_cast<size_t>(end - p));
  return end;
}

// At `p`, the 'A' or 'a' of a possible authorization header: returns the
// position after its bearer word, or null.
char* MatchBearerHeader(char* p) {
  if (!StartsWith(p + 1, "uthorization:")) return nullptr;
  char* q = SkipSpaces(p + 14);
  if ((*q == 'B' || *q == 'b') && StartsWith(q + 1, "earer")) return q + 6;
  return nullptr;
}

}  // namespace

// --- Instrumentation --------------------------------------------------------

Instrumentation::Instrumentation() = default;

Instrumentation* Instrumentation::GetInstance() {
  Instrumentation* instance = GetInstrumentationCell().get();
  if (instance == nullptr) internal::WarnUsedAfterCleanup("logger");
  return instance;
}

void Instrumentation::Initialize(
    std::shared_ptr<InstrumentationProvider> provider) {
  std::unique_ptr<Instrumentation>& cell = GetInstrumentationCell();
  if (cell == nullptr) cell = std::make_unique<Instrumentation>();
  cell->SetProvider(provider);
}

void Instrumentation::Cleanup() { GetInstrumentationCell().reset(); }

void Instrumentation::SetProvider(
    std::weak_ptr<InstrumentationProvider> provider) {
  provider_ = std::move(provider);
}

void Instrumentation::SetLevel(int level) {
  default_level_.store(level, std::memory_order_relaxed);
}

int Instrumentation::GetLevel() const {
  return default_level_.load(std::memory_order_relaxed);
}

void Instrumentation::AddFileLevel(const std::string& pattern, int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_levels_.push_back(FileLogLevel{pattern, level});
}

void Instrumentation::RemoveFileLevel(const std::string& pattern) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_levels_.erase(
      std::remove_if(file_levels_.begin(), file_levels_.end(),
                     [&](const FileLogLevel& entry) {
                       return entry.pattern == pattern;
                     }),
      file_levels_.end());
}

int Instrumentation::LevelForFile(const char* name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int level = default_level_.load(std::memory_order_relaxed);
  if (name == nullptr) return level;
  const char* dot = strchr(name, '.');
  const size_t stem_length = dot ? static_cast<size_t>(dot - name)
                                 : strlen(name);
  for (const FileLogLevel& entry : file_levels_) {
    if (internal::GlobMatch(entry.pattern.data(), entry.pattern.size(), name,
                            stem_length)) {
      level = entry.level;
    }
  }
  return level;
}

// Without UBSan's null check: the forced unwind caught below (pthread_exit)
// has no exception object, so its handler binds a null reference by design.
__attribute__((no_sanitize("null"))) void Instrumentation::Log(
    int level, const Location* location, const char* format, va_list args) {
  char prefix[kRoom];
  const int prefix_length = FormatPrefix(location, prefix);
  std::unique_ptr<char[]> line =
      FormatLine(prefix, prefix_length, format, args);

  if (std::shared_ptr<InstrumentationProvider> provider = provider_.lock()) {
    // Logging never throws into the code that logs: a provider that fails
    // leaves the line to standard error. The array went to the provider, so
    // the line is built again from the untouched argument list.
    try {
      provider->Log(static_cast<LogLevel>(level), std::move(line));
      return;
    } catch (abi::__forced_unwind&) {
      // The thread is being ended inside the provider: let it end.
      throw;
    } catch (...) {
      line = FormatLine(prefix, prefix_length, format, args);
    }
  }
  WriteToStderr(line.get());
}

void Instrumentation::ScrubSecrets(char* text) {
  if (text == nullptr) return;
  char* p = text;
  while (*p != '\0') {
    char* next = nullptr;
    switch (*p) {
      case 't':
        if (StartsWith(p, "token=")) {
          next = MaskKeyValue(p + 6);
        } else if (StartsWith(p, "token\"")) {
          next = MaskJsonValue(p + 6);
        }
        break;
      case 'c':
        if (StartsWith(p, "client_secret=")) {
          next = MaskKeyValue(p + 14);
        } else if (StartsWith(p, "client_id=")) {
          next = MaskKeyValue(p + 10);
        }
        break;
      case 'A':
      case 'a':
        if (char* value = MatchBearerHeader(p)) next = MaskKeyValue(value);
        break;
      default:
        break;
    }
    p = next != nullptr ? next : p + 1;
  }
}

void Instrumentation::ScrubSecrets(std::string* text) {
  if (text == nullptr || text->empty()) return;
  // The scanner stops at a zero byte. Each one stands in as a byte that no
  // rule of the scanner treats specially while it runs, and becomes a zero
  // byte again unless a mask covered it.
  constexpr char kStandIn = '\x01';
  std::vector<size_t> zeros;
  for (size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] == '\0') {
      zeros.push_back(i);
      (*text)[i] = kStandIn;
    }
  }
  ScrubSecrets(&(*text)[0]);
  for (size_t i : zeros) {
    if ((*text)[i] == kStandIn) (*text)[i] = '\0';
  }
}

// --- The global cell and the free forms -------------------------------------

std::unique_ptr<Instrumentation>& GetInstrumentationCell() {
  static std::once_flag once;
  static std::unique_ptr<Instrumentation>* cell = nullptr;
  std::call_once(once, [] {
    cell = new std::unique_ptr<Instrumentation>(new Instrumentation());
  });
  return *cell;
}

void LogPrintf(int level, const Location* location, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogVPrintf(level, location, format, args);
  va_end(args);
}

void LogVPrintf(int level, const Location* location, const char* format,
                va_list args) {
  if (Instrumentation* instance = Instrumentation::GetInstance()) {
    instance->Log(level, location, format, args);
  }
}

void SetLogLevel(int level) {
  if (Instrumentation* instance = Instrumentation::GetInstance()) {
    instance->SetLevel(level);
  }
}

void AddFileLogLevel(const std::string& pattern, int level) {
  if (Instrumentation* instance = Instrumentation::GetInstance()) {
    instance->AddFileLevel(pattern, level);
  }
}

void RemoveFileLogLevel(const std::string& pattern) {
  if (Instrumentation* instance = Instrumentation::GetInstance()) {
    instance->RemoveFileLevel(pattern);
  }
}

int GetLogLevel() {
  Instrumentation* instance = Instrumentation::GetInstance();
  return instance ? instance->GetLevel()
                  : static_cast<int>(LogLevel::kUnassigned);
}

namespace internal {

bool GlobMatch(const char* pattern, size_t pattern_length, const char* name,
               size_t name_length) {
  size_t p = 0, n = 0;
  // After a '*': the pattern index past it and how far into the name it has
  // reached, so that a mismatch lets it absorb one more character.
  bool have_star = false;
  size_t star_pattern = 0, star_name = 0;
  while (n < name_length) {
    if (p < pattern_length && pattern[p] == '*') {
      have_star = true;
      star_pattern = ++p;
      star_name = n;
    } else if (p < pattern_length &&
               (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (have_star) {
      p = star_pattern;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern_length && pattern[p] == '*') ++p;
  return p == pattern_length;
}

void WarnUsedAfterCleanup(const char* what) {
  fprintf(stderr, "WARNING: Zerin %s is being used after Cleanup!\n", what);
  fflush(stderr);
}

}  // namespace internal
}  // namespace zerin
