// Log messages of the foundation library.
//
// One `LogMessage` per log or check statement collects the text in a fixed
// buffer; when the statement ends the text is written to standard error with a
// one-line prefix, handed to the registered sinks, counted and, for a FATAL
// message, turned into a crash with a stack dump. Each line reaches standard
// error in one write, so lines of threads logging at once stay whole.
//
// A process may fork while other threads log: the locks a line takes are
// held across `fork`, so the child starts with all of them free and logs
// like any process (the child's lines carry its own thread id). A line takes
// no lock of the C library's time code: time stamps are broken down in the
// local time zone loaded once (see LogTimeZone in base/local_zone.h).
//
//   LOG(INFO) << "opened " << path;
//   LOG(ERROR).WithErrnoSuffix() << "cannot read " << path;   // or PLOG(ERROR)
//   CHECK(ptr != nullptr) << "no widget";
//   CHECK_EQ(a, b);  CHECK_LT(i, n);  CHECK_STREQ(s1, s2);
//   DCHECK(...), DCHECK_EQ(...): CHECK in debug builds, nothing with NDEBUG.
//   LOG_EVERY_N(WARNING, 100) << ...;  LOG_FIRST_N(INFO, 5) << ...;
//
// Severities are plain integers: INFO 0, WARNING 1, ERROR 2, FATAL 3.

#ifndef ZERIN_BASE_LOGGING_H_
#define ZERIN_BASE_LOGGING_H_

#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/flags/declare.h"
#include "absl/time/time.h"

// The one flag of the log that is defined natively through the flags library.
ABSL_DECLARE_FLAG(int32_t, minloglevel);

namespace zerin {
namespace base {

// Severities. `NUM_SEVERITIES` counts them.
constexpr int INFO = 0;
constexpr int WARNING = 1;
constexpr int ERROR = 2;
constexpr int FATAL = 3;
constexpr int NUM_SEVERITIES = 4;

// "INFO", "WARNING", "ERROR", "FATAL", or "UNKNOWN" for any other value.
const char* LogSeverityName(int severity);

// Below 0 becomes INFO, above FATAL becomes ERROR.
constexpr int NormalizeLogSeverity(int severity) {
  return severity < INFO ? INFO : (severity > FATAL ? ERROR : severity);
}

// The flags of the log (all registered at load; nothing here parses them).
extern bool FLAGS_logtostderr;
extern bool FLAGS_alsologtostderr;
extern int32_t FLAGS_stderrthreshold;
extern std::string FLAGS_log_link;
extern int32_t FLAGS_logbuflevel;
extern bool FLAGS_threaded_logging;
extern bool FLAGS_log_prefix;

// The part of a message that sinks see.
struct LogEntry {
  LogEntry();
  LogEntry(const char* file, int line, int severity, absl::Time timestamp);

  // Sets both file names and returns the base name.
  const char* SetFile(const char* file);
  // Recomputes `tm_time` from `timestamp` (local time).
  void UpdateTmTime();
  // The prefix (with the calling thread's id) followed by the text.
  std::string ToString() const;

  const char* full_filename;
  const char* base_filename;
  int32_t line;
  bool prefix;
  int32_t severity;
  int32_t verbosity;
  absl::Time timestamp;
  struct tm tm_time;
  std::string_view text_message;
};

// The one-line prefix of an entry, e.g. "W0102 03:04:05.678901    4242
// widget.cc:225] ". Empty when `FLAGS_log_prefix` is false, the entry asked
// for no prefix or its line is -1.
std::string FormatPrefix(const LogEntry& entry, uint32_t thread_id);

// The base name rule of log messages: after the last '/', or when there is
// none after the last '\', else the whole path.
const char* LogBasename(const char* file);

// Receives finished messages. A sink must not keep the entry beyond `Send`.
// Sinks are called one at a time (Send, then Flush, under one lock that is
// also held across `fork`); a sink must not register or unregister sinks
// from inside its calls.
class LogSink {
 public:
  virtual ~LogSink();
  virtual void Send(const LogEntry& entry) = 0;
  virtual void Flush();
};

void RegisterLogSink(LogSink* sink);
// Once it returns, the sink is not called any more.
void UnregisterLogSink(LogSink* sink);

// Per severity: the messages logged (those `minloglevel` let through) and the
// bytes of them written to standard error. Read without a lock.
uint64_t GetLogMessageCount(int severity);
uint64_t GetLogByteCount(int severity);

void SetExitOnFatal(bool exit_on_fatal);
bool ExitOnFatal();
// Writes the text of the first FATAL message, if any, to standard error.
void DumpCrashMessage();

struct LogMessageData;

class LogMessage {
 public:
  LogMessage(const char* file, int line, int severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  LogMessage& AtLocation(const char* file, int line);
  LogMessage& NoPrefix();
  LogMessage& WithErrnoSuffix();
  LogMessage& WithVerbosity(int verbosity);
  LogMessage& ToSinkAlso(LogSink* sink);
  LogMessage& ToSinkOnly(LogSink* sink);
  LogMessage& ToSink(LogSink* sink, bool also_send_to_log);
  LogMessage& SetFailQuietly();

  std::ostream& stream() { return stream_; }

  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }
  LogMessage& operator<<(std::ostream& (*manip)(std::ostream&)) {
    stream_ << manip;
    return *this;
  }

  // Writes the message now; the destructor's flush then does nothing.
  void Flush();
  void SaveFirstFatalText();
  void FinishFatal();

  const LogEntry& entry() const;

 private:
  void SendToSinks();
  void FailIfFatal();

  int saved_errno_;
  std::unique_ptr<LogMessageData> data_;
  std::ostream stream_;
};

// A FATAL message: its destructor never returns.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  // Starts the text with "Check failed: " + condition + " ".
  LogMessageFatal(const char* file, int line, std::string_view condition);
  ABSL_ATTRIBUTE_NORETURN ~LogMessageFatal();
};

// A FATAL message that ends the process with _exit(1), without a stack dump.
class LogMessageQuietlyFatal : public LogMessage {
 public:
  LogMessageQuietlyFatal(const char* file, int line);
  LogMessageQuietlyFatal(const char* file, int line,
                         std::string_view condition);
  ABSL_ATTRIBUTE_NORETURN ~LogMessageQuietlyFatal();
};

// ---------------------------------------------------------------------------
// Check texts. Each returns null when the check holds, else a new string that
// names the failure.

class CheckOpBuilder {
 public:
  explicit CheckOpBuilder(const char* expression);
  std::ostream* ForFirstOperand() { return &stream_; }
  std::ostream* BeforeSecondOperand();
  std::string* NewString();

 private:
  std::ostringstream stream_;
};

template <typename T>
inline void MakeCheckOpValueString(std::ostream* os, const T& value) {
  (*os) << value;
}
void MakeCheckOpValueString(std::ostream* os, char value);
void MakeCheckOpValueString(std::ostream* os, signed char value);
void MakeCheckOpValueString(std::ostream* os, unsigned char value);
void MakeCheckOpValueString(std::ostream* os, std::nullptr_t);

template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2,
                               const char* expression) {
  CheckOpBuilder builder(expression);
  MakeCheckOpValueString(builder.ForFirstOperand(), v1);
  MakeCheckOpValueString(builder.BeforeSecondOperand(), v2);
  return builder.NewString();
}
extern template std::string* MakeCheckOpString<int64_t, int64_t>(
    const int64_t&, const int64_t&, const char*);

#define ZERIN_BASE_DEFINE_CHECK_OP_IMPL(name, op)                         \
  template <typename T1, typename T2>                                     \
  inline std::string* name##Impl(const T1& v1, const T2& v2,              \
                                 const char* expression) {                \
    if (ABSL_PREDICT_TRUE(v1 op v2)) return nullptr;                      \
    return MakeCheckOpString(v1, v2, expression);                         \
  }
ZERIN_BASE_DEFINE_CHECK_OP_IMPL(Check_EQ, ==)
ZERIN_BASE_DEFINE_CHECK_OP_IMPL(Check_NE, !=)
ZERIN_BASE_DEFINE_CHECK_OP_IMPL(Check_LE, <=)
ZERIN_BASE_DEFINE_CHECK_OP_IMPL(Check_LT, <)
ZERIN_BASE_DEFINE_CHECK_OP_IMPL(Check_GE, >=)
ZERIN_BASE_DEFINE_CHECK_OP_IMPL(Check_GT, >)
#undef ZERIN_BASE_DEFINE_CHECK_OP_IMPL

// A null string equals only another null string; the failure text is
// names + " (" + s1 + " vs. " + s2 + ")".
std::string* CheckStrEq(const char* s1, const char* s2, const char* names);
std::string* CheckStrNe(const char* s1, const char* s2, const char* names);
std::string* CheckStrCaseEq(const char* s1, const char* s2, const char* names);
std::string* CheckStrCaseNe(const char* s1, const char* s2, const char* names);

// A FATAL "Check failed: '<expression>' Must be non-null " at file:line.
ABSL_ATTRIBUTE_NORETURN void CheckNotNullFailure(const char* file, int line,
                                                 const char* expression);

template <typename T>
T CheckNotNull(const char* file, int line, const char* expression, T&& t) {
  if (ABSL_PREDICT_FALSE(t == nullptr)) CheckNotNullFailure(file, line, expression);
  return std::forward<T>(t);
}

// An ERROR "enum_cast error for value <value>".
void LogEnumCastError(int64_t value);

// ---------------------------------------------------------------------------
// Rate limits. The state lives at the statement's site, zero-initialised.

bool ShouldLogEveryN(uint32_t* counter, uint32_t n);
bool ShouldLogFirstN(uint32_t* counter, uint32_t n);
bool ShouldLogEveryPow2(uint32_t* counter);

// The clock is the system's monotonic one, read without a lock (abseil's
// cycle clock measures its rate once, under a once-lock a forked child could
// find held).
struct EveryNSecState {
  std::atomic<int32_t> occurrences{0};
  std::atomic<int64_t> next_log_time_ns{0};
};
// True at most once per `seconds`. An interval too long for the clock to
// count in nanoseconds, or NaN, lets the first call through and no later
// one; zero or less lets every call through (from any number of threads at
// once; the state is only counted then).
bool ShouldLogEveryNSec(EveryNSecState* state, double seconds);

// ---------------------------------------------------------------------------
// Other operations.

// The temporary directories that exist: $TMPDIR (when set), then /tmp/;
// a directory both name is listed once.
void GetExistingTempDirectories(std::vector<std::string>* list);

// Marks logging initialised (after flag parsing). The returned callback, when
// not empty, runs at the end of process initialisation; it is always empty.
using LoggingInitCallback = void (*)();
LoggingInitCallback LoggingInitAfterFlags();
bool IsLoggingInitialized();

// The route of abseil's internal log calls into `LogMessage`; InitVandor
// installs it (InstallInternalLogRoute, base/raw_logging.h). A FATAL call
// never returns: abseil takes the point after it as unreachable, so it ends
// the process like LOG(FATAL) whatever `minloglevel` and SetExitOnFatal say
// (with the text only when `minloglevel` lets FATAL lines through).
void RouteInternalLog(int severity, const char* file, int line,
                      const std::string& message);

namespace logging_internal {

// The time stamp of log lines, read from the system clock (no lock).
absl::Time WallClockNow();

// Turns the stream of a conditional log statement into void, so that the
// statement can sit in the branch of a conditional expression. `&` binds
// more loosely than `<<` and more tightly than `?:`.
struct Voidify {
  void operator&(std::ostream&) {}
};

// Holds a failed check's text until the fatal message takes it.
struct CheckOpResult {
  explicit CheckOpResult(std::string* s) : str(s) {}
  explicit operator bool() const { return str != nullptr; }
  std::string* str;
};

// A value of an enum, a bit field or a static const member of a class may
// not be bound to a reference without a definition: copy such values.
template <typename T>
inline const T& GetReferenceableValue(const T& t) { return t; }
inline char GetReferenceableValue(char t) { return t; }
inline unsigned char GetReferenceableValue(unsigned char t) { return t; }
inline signed char GetReferenceableValue(signed char t) { return t; }
inline short GetReferenceableValue(short t) { return t; }
inline unsigned short GetReferenceableValue(unsigned short t) { return t; }
inline int GetReferenceableValue(int t) { return t; }
inline unsigned GetReferenceableValue(unsigned t) { return t; }
inline long GetReferenceableValue(long t) { return t; }
inline unsigned long GetReferenceableValue(unsigned long t) { return t; }
inline long long GetReferenceableValue(long long t) { return t; }
inline unsigned long long GetReferenceableValue(unsigned long long t) {
  return t;
}

}  // namespace logging_internal
}  // namespace base
}  // namespace zerin

// ---------------------------------------------------------------------------
// Statements.

#define ZERIN_BASE_LOG_INFO \
  ::zerin::base::LogMessage(__FILE__, __LINE__, ::zerin::base::INFO)
#define ZERIN_BASE_LOG_WARNING \
  ::zerin::base::LogMessage(__FILE__, __LINE__, ::zerin::base::WARNING)
#define ZERIN_BASE_LOG_ERROR \
  ::zerin::base::LogMessage(__FILE__, __LINE__, ::zerin::base::ERROR)
#define ZERIN_BASE_LOG_FATAL ::zerin::base::LogMessageFatal(__FILE__, __LINE__)
#define ZERIN_BASE_LOG_QFATAL \
  ::zerin::base::LogMessageQuietlyFatal(__FILE__, __LINE__)
#ifdef NDEBUG
#define ZERIN_BASE_LOG_DFATAL ZERIN_BASE_LOG_ERROR
#else
#define ZERIN_BASE_LOG_DFATAL ZERIN_BASE_LOG_FATAL
#endif

// LOG(INFO), LOG(WARNING), LOG(ERROR), LOG(FATAL), LOG(QFATAL), LOG(DFATAL).
#define LOG(severity) ZERIN_BASE_LOG_##severity.stream()
// The message with the text of errno appended: ": <text> [<number>]".
#define PLOG(severity) ZERIN_BASE_LOG_##severity.WithErrnoSuffix().stream()
// A message of a severity held in a variable.
#define LOG_AT_SEVERITY(severity) \
  ::zerin::base::LogMessage(__FILE__, __LINE__, (severity)).stream()

#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::zerin::base::logging_internal::Voidify() & LOG(severity)

#define ZERIN_BASE_LOG_RATE_LIMITED(severity, test) \
  if (!(test)) {                                     \
  } else                                             \
    LOG(severity)

#define LOG_EVERY_N(severity, n)                                              \
  ZERIN_BASE_LOG_RATE_LIMITED(severity, ::zerin::base::ShouldLogEveryN(       \
      [] { static uint32_t c = 0; return &c; }(), (n)))
#define LOG_FIRST_N(severity, n)                                              \
  ZERIN_BASE_LOG_RATE_LIMITED(severity, ::zerin::base::ShouldLogFirstN(       \
      [] { static uint32_t c = 0; return &c; }(), (n)))
#define LOG_EVERY_POW2(severity)                                              \
  ZERIN_BASE_LOG_RATE_LIMITED(severity, ::zerin::base::ShouldLogEveryPow2(    \
      [] { static uint32_t c = 0; return &c; }()))
#define LOG_EVERY_N_SEC(severity, seconds)                                    \
  ZERIN_BASE_LOG_RATE_LIMITED(severity, ::zerin::base::ShouldLogEveryNSec(    \
      [] { static ::zerin::base::EveryNSecState s; return &s; }(), (seconds)))

// CHECK(condition) << "more text": a FATAL "Check failed: condition " when the
// condition is false. QCHECK ends the process quietly (_exit(1)).
#define CHECK(condition)                                                 \
  ABSL_PREDICT_TRUE(condition)                                           \
  ? (void)0                                                              \
  : ::zerin::base::logging_internal::Voidify() &                         \
        ::zerin::base::LogMessageFatal(__FILE__, __LINE__, #condition).stream()
#define QCHECK(condition)                                                \
  ABSL_PREDICT_TRUE(condition)                                           \
  ? (void)0                                                              \
  : ::zerin::base::logging_internal::Voidify() &                         \
        ::zerin::base::LogMessageQuietlyFatal(__FILE__, __LINE__, #condition).stream()
// CHECK with the text of errno appended.
#define PCHECK(condition)                                                 \
  ABSL_PREDICT_TRUE(condition)                                            \
  ? (void)0                                                               \
  : ::zerin::base::logging_internal::Voidify() &                          \
        ::zerin::base::LogMessageFatal(__FILE__, __LINE__, #condition)    \
            .WithErrnoSuffix()                                            \
            .stream()

#define ZERIN_BASE_CHECK_OP(name, op, val1, val2)                             \
  while (::zerin::base::logging_internal::CheckOpResult zerin_check_result{  \
      ::zerin::base::name##Impl(                                              \
          ::zerin::base::logging_internal::GetReferenceableValue(val1),      \
          ::zerin::base::logging_internal::GetReferenceableValue(val2),      \
          #val1 " " #op " " #val2)})                                          \
  ::zerin::base::LogMessageFatal(__FILE__, __LINE__, *zerin_check_result.str) \
      .stream()

// "Check failed: a == b (1 vs. 2) ".
#define CHECK_EQ(val1, val2) ZERIN_BASE_CHECK_OP(Check_EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) ZERIN_BASE_CHECK_OP(Check_NE, !=, val1, val2)
#define CHECK_LE(val1, val2) ZERIN_BASE_CHECK_OP(Check_LE, <=, val1, val2)
#define CHECK_LT(val1, val2) ZERIN_BASE_CHECK_OP(Check_LT, <, val1, val2)
#define CHECK_GE(val1, val2) ZERIN_BASE_CHECK_OP(Check_GE, >=, val1, val2)
#define CHECK_GT(val1, val2) ZERIN_BASE_CHECK_OP(Check_GT, >, val1, val2)

#define ZERIN_BASE_CHECK_STROP(func, op, s1, s2)                              \
  while (::zerin::base::logging_internal::CheckOpResult zerin_check_result{  \
      ::zerin::base::func((s1), (s2), #s1 " " #op " " #s2)})                  \
  ::zerin::base::LogMessageFatal(__FILE__, __LINE__, *zerin_check_result.str) \
      .stream()

#define CHECK_STREQ(s1, s2) ZERIN_BASE_CHECK_STROP(CheckStrEq, ==, s1, s2)
#define CHECK_STRNE(s1, s2) ZERIN_BASE_CHECK_STROP(CheckStrNe, !=, s1, s2)
#define CHECK_STRCASEEQ(s1, s2) ZERIN_BASE_CHECK_STROP(CheckStrCaseEq, ==, s1, s2)
#define CHECK_STRCASENE(s1, s2) ZERIN_BASE_CHECK_STROP(CheckStrCaseNe, !=, s1, s2)

// Returns its argument; a null one is a FATAL "'<expr>' Must be non-null".
#define CHECK_NOTNULL(val) \
  ::zerin::base::CheckNotNull(__FILE__, __LINE__, #val, (val))

// Debug-only checks: CHECK in builds without NDEBUG; with NDEBUG the
// condition is compiled (so it stays valid code) but never evaluated.
#ifndef NDEBUG
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(val1, val2) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) CHECK_NE(val1, val2)
#define DCHECK_LE(val1, val2) CHECK_LE(val1, val2)
#define DCHECK_LT(val1, val2) CHECK_LT(val1, val2)
#define DCHECK_GE(val1, val2) CHECK_GE(val1, val2)
#define DCHECK_GT(val1, val2) CHECK_GT(val1, val2)
#define DCHECK_STREQ(s1, s2) CHECK_STREQ(s1, s2)
#define DCHECK_STRNE(s1, s2) CHECK_STRNE(s1, s2)
#define DLOG(severity) LOG(severity)
#else
#define DCHECK(condition) \
  while (false) CHECK(condition)
#define DCHECK_EQ(val1, val2) \
  while (false) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) \
  while (false) CHECK_NE(val1, val2)
#define DCHECK_LE(val1, val2) \
  while (false) CHECK_LE(val1, val2)
#define DCHECK_LT(val1, val2) \
  while (false) CHECK_LT(val1, val2)
#define DCHECK_GE(val1, val2) \
  while (false) CHECK_GE(val1, val2)
#define DCHECK_GT(val1, val2) \
  while (false) CHECK_GT(val1, val2)
#define DCHECK_STREQ(s1, s2) \
  while (false) CHECK_STREQ(s1, s2)
#define DCHECK_STRNE(s1, s2) \
  while (false) CHECK_STRNE(s1, s2)
#define DLOG(severity) \
  while (false) LOG(severity)
#endif

#endif  // ZERIN_BASE_LOGGING_H_
