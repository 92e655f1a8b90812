// The process-wide logger and the host's instrumentation interface.
//
// One `Instrumentation` instance sits behind every log line. It keeps the
// default log level and per-file levels, builds each line as a prefix plus the
// message, masks secrets in the message and hands the line to the host's
// `InstrumentationProvider` while one is alive, else writes it to standard
// error. Logging works before `Initialize`: the first use creates the logger.
//
//   auto provider = std::make_shared<MyProvider>();
//   zerin::Instrumentation::Initialize(provider);  // lines go to provider
//   ZERIN_LOG_INFO("Connected to %s", host.c_str());  // client/base/logging.h
//   zerin::Instrumentation::Cleanup();  // later lines only print a warning
//
// The logger holds the provider by a weak reference: once the host drops its
// provider, lines silently go to standard error again.
//
// A line reads "[<thread id>] <basename>:<line>:<function> <message>"
// ("[<tid>] <basename>:<function> " when the site gave line 0, "[<tid>] "
// without a site). In the message, values after "access_token=",
// "refresh_token=", "client_secret=", "client_id=", "token=",
// "security_token=", after a bearer authorization header, and of JSON members
// whose name ends in "token" are overwritten with "<Redacted>", cut or padded
// with spaces to the value's length.
//
// Threading: `Log` takes no lock and may run on many threads at once; the
// levels are guarded. `Initialize` and `Cleanup` must not race with logging.

#ifndef ZERIN_CLIENT_BASE_INSTRUMENTATION_H_
#define ZERIN_CLIENT_BASE_INSTRUMENTATION_H_

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/base/location.h"
#include "client/base/trace_recorder.h"

namespace zerin {

// An interface which provides low level instrumentation capability: the
// host's sink for log lines, trace events and field events.
class InstrumentationProvider : public TraceRecorder {
 public:
  // Receives one line: its severity (kFine, kInfo or kError) and the whole
  // zero-terminated line (prefix and masked message, no line break).
  // Ownership of the array passes with the call. A failing provider does not
  // lose the line nor fail the code that logged it: an exception thrown here
  // is caught by the logger, and a Python provider's exception by the
  // bindings (which raise it from the host call that logged, or report it as
  // unraisable where none is open); either writes the line to standard error
  // instead.
  virtual void Log(LogLevel level, std::unique_ptr<char[]> line) = 0;
};

// Global instrumentation API.
class Instrumentation {
 public:
  // The instance in the global cell; when there is none (after `Cleanup`),
  // prints the used-after-Cleanup warning to standard error and returns null.
  static Instrumentation* GetInstance();

  // Creates the instance if there is none, then makes it hold `provider` by a
  // weak reference, replacing any earlier provider. A null provider sends
  // lines to standard error.
  static void Initialize(std::shared_ptr<InstrumentationProvider> provider);

  // Destroys the instance; later log calls print only a warning.
  static void Cleanup();

  Instrumentation();
  Instrumentation(const Instrumentation&) = delete;
  Instrumentation& operator=(const Instrumentation&) = delete;

  void SetProvider(std::weak_ptr<InstrumentationProvider> provider);

  // The level of files that no per-file entry matches (initially kInfo).
  void SetLevel(int level);
  int GetLevel() const;

  // Appends a per-file entry; `pattern` is a glob ('*' any run, '?' one
  // character) matched against the whole file stem (the basename up to its
  // first '.'). The last matching entry wins.
  void AddFileLevel(const std::string& pattern, int level);
  // Removes every entry whose pattern equals `pattern`.
  void RemoveFileLevel(const std::string& pattern);
  // The level of the file `name` (a basename or path); null gives the
  // default level.
  int LevelForFile(const char* name) const;

  // Formats and delivers one line. `location` may be null.
  void Log(int level, const Location* location, const char* format,
           va_list args);

  // Masks the secrets of `text` in place; the text keeps its length.
  static void ScrubSecrets(char* text);
  // The same for bytes that may hold zero bytes, which count as ordinary
  // bytes here (a value runs on through them). For bytes from a peer that
  // are escaped or reformatted before they are logged: escaping turns
  // `"token": "…"` into `\"token\": \"…\"`, which the masking of the
  // finished line no longer recognises, so such bytes are masked first.
  static void ScrubSecrets(std::string* text);

 private:
  struct FileLogLevel {
    std::string pattern;
    int level;
  };

  std::weak_ptr<InstrumentationProvider> provider_;
  mutable std::mutex mutex_;  // guards file_levels_
  std::atomic<int> default_level_{static_cast<int>(LogLevel::kInfo)};
  std::vector<FileLogLevel> file_levels_;
};

// The global cell; the first call creates it and the first instance.
std::unique_ptr<Instrumentation>& GetInstrumentationCell();

// Logs one line through the instance (nothing but the used-after-Cleanup
// warning when there is none). Log sites call these after their level test;
// use the macros of client/base/logging.h instead of calling them directly.
void LogPrintf(int level, const Location* location, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogVPrintf(int level, const Location* location, const char* format,
                va_list args) __attribute__((format(printf, 3, 0)));

// The member operations applied to the instance; with none, they print the
// used-after-Cleanup warning and do nothing (`GetLogLevel` returns
// kUnassigned).
void SetLogLevel(int level);
void AddFileLogLevel(const std::string& pattern, int level);
void RemoveFileLogLevel(const std::string& pattern);
int GetLogLevel();

namespace internal {

// Whole-string glob match: '?' matches one character, '*' any run.
bool GlobMatch(const char* pattern, size_t pattern_length, const char* name,
               size_t name_length);

// Prints "WARNING: Zerin <what> is being used after Cleanup!" to standard
// error and flushes it.
void WarnUsedAfterCleanup(const char* what);

}  // namespace internal
}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_INSTRUMENTATION_H_
