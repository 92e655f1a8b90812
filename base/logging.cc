#include "base/logging.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <streambuf>

#include "absl/container/inlined_vector.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "absl/time/internal/cctz/src/time_zone_posix.h"
#include "base/absl_bridge.h"
#include "base/commandlineflags.h"
#include "base/examine_stack.h"
#include "base/vlog_is_on.h"

namespace zerin {
namespace base {

// The two environment variables are read once, at load, before the flags are
// registered; a set one becomes both the value and the default of its flag.
ZERIN_DEFINE_FLAG("base/logging", bool, logtostderr,
                  BoolFromEnvironment("VANDOR_LOGTOSTDERR", true),
                  "log messages go to stderr instead of logfiles");
ZERIN_DEFINE_FLAG("base/logging", bool, alsologtostderr,
                  BoolFromEnvironment("VANDOR_ALSOLOGTOSTDERR", false),
                  "log messages go to stderr in addition to logfiles");
ZERIN_DEFINE_FLAG("base/logging", int32, stderrthreshold, 2,
                  "log messages at or above this level are copied to stderr in "
                  "addition to logfiles.  This flag obsoletes "
                  "--alsologtostderr.  ");
// The library writes no log files and starts no logging thread: the next
// three flags are kept for the listings and have no effect.
ZERIN_DEFINE_FLAG("base/logging", string, log_link, "",
                  "Put additional links to the log files in this directory. "
                  "Has limited applicability on non-prod platforms.");
ZERIN_DEFINE_FLAG("base/logging", int32, logbuflevel, 0,
                  "Buffer log messages logged at this level or lower (-1 means "
                  "don't buffer; 0 means buffer INFO only; ...). Has limited "
                  "applicability on non-prod platforms.");
ZERIN_DEFINE_FLAG(
    "base/logging", bool, threaded_logging, true,
    "Move logging into separate thread so that application threads do not get "
    "stuck on slow or busy disks. By default this does not enable threaded "
    "logging for severities above WARNING level. The  flag -logbuflevel can be "
    "used to enable it for those levels as well. Has no effect unless //thread "
    "has been linked into binary. Has limited applicability on non-prod "
    "platforms.");
ZERIN_DEFINE_FLAG("base/logging", bool, log_prefix, true,
                  "Prepend the log prefix to the start of each log line");

namespace {

constexpr size_t kMessageBufferSize = 15000;
constexpr size_t kCrashBufferSize = 512;

const char* const kSeverityNames[NUM_SEVERITIES] = {"INFO", "WARNING", "ERROR",
                                                      "FATAL"};

// The locks of a log line, and the sink list, live as long as the process:
// threads may still log while static destructors run at exit.
//
// A forked child starts with the forking thread alone; a lock that another
// thread held at the fork would stay held in the child for good, and a host
// that forks while threads log (Python's `os.fork`, `multiprocessing`) would
// see children hang on their first line. So every lock a line or a level
// change takes is held across `fork` (see the handlers below). The other
// locks a line passes are the C library's allocator and standard error
// stream locks, which it releases in the child itself. Nothing else on the
// way of a line or a level check locks: the message counters are atomics,
// the time stamp comes straight from the system clock (abseil's clock takes
// a lock of its own now and then) and is broken down in a time zone loaded
// once, by the first line or the first fork's handler (the C library's
// conversions take a lock it never frees in a child), the errno text is
// the C library's untranslated one (translation takes the message
// catalogs' lock), and the verbose patterns are walked without a lock.
//
// Lock order: SinkMutex, then the verbose-level lock (a sink may set levels).
logging_internal::OwnedMutex& SinkMutex() {
  static logging_internal::OwnedMutex mutex;
  return mutex;
}
std::vector<LogSink*>* global_sinks = nullptr;  // guarded by SinkMutex()
// The size of `global_sinks`, read without the lock: a line with no sink to
// send to takes no lock for the sinks at all.
std::atomic<size_t> global_sink_count{0};

std::atomic<uint64_t> message_counts[NUM_SEVERITIES] = {};
std::atomic<uint64_t> byte_counts[NUM_SEVERITIES] = {};

std::atomic<bool> exit_on_fatal{true};
std::atomic<int32_t> fatal_seen{0};
char crash_message[kCrashBufferSize];
std::atomic<bool> logging_initialized{false};

thread_local bool thread_is_flushing = false;

// The thread id is cached per thread (0: not known yet). A forked child
// runs on a copy of the forking thread, cache included, so the child drops
// it and asks again.
thread_local uint32_t cached_thread_id = 0;

uint32_t CurrentThreadId() {
  if (cached_thread_id == 0) {
    cached_thread_id = static_cast<uint32_t>(gettid());
  }
  return cached_thread_id;
}

// Before fork: wait until no other thread is inside a locked part of the
// log or of the verbose levels, and keep it so until the fork is done. A
// fork from inside a sink, or from a signal handler that interrupted this
// thread inside one of them, finds the lock held by its own thread and
// keeps it as it is: no other thread holds it, and the thread releases it on
// its way out in both processes. One set of handlers takes the locks in
// their order.
void LockLogForFork() {
  logging_internal::LoadLogTimeZoneBeforeFork();
  SinkMutex().LockBeforeFork();
  vlog_internal::LockLevelsBeforeFork();
}

void UnlockLogAfterFork() {
  vlog_internal::UnlockLevelsAfterFork(/*in_child=*/false);
  SinkMutex().UnlockAfterForkInParent();
}

void UnlockLogInChild() {
  cached_thread_id = 0;
  vlog_internal::UnlockLevelsAfterFork(/*in_child=*/true);
  SinkMutex().UnlockAfterForkInChild();
}

const bool fork_handlers_registered = [] {
  return pthread_atfork(&LockLogForFork, &UnlockLogAfterFork,
                        &UnlockLogInChild) == 0;
}();

using SinkMutexHolder = std::lock_guard<logging_internal::OwnedMutex>;

// The C library's text for an errno value, untranslated: the translated one
// (strerror) passes through the message catalogs' lock, which a child
// forked while another thread changed the locale would find held.
std::string ErrnoText(int errnum) {
  const char* text = strerrordesc_np(errnum);
  if (text != nullptr) return text;
  return absl::StrCat("Unknown error ", errnum);
}

// A stream buffer over a fixed span: text past its end is dropped.
class SpanStreambuf : public std::streambuf {
 public:
  SpanStreambuf(char* begin, size_t size) { setp(begin, begin + size); }
  ~SpanStreambuf() override = default;

  std::string_view contents() const {
    return std::string_view(pbase(), static_cast<size_t>(pptr() - pbase()));
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::streamsize room = epptr() - pptr();
    const std::streamsize count = std::min(n, room);
    if (count > 0) {
      memcpy(pptr(), s, static_cast<size_t>(count));
      pbump(static_cast<int>(count));
    }
    return count;
  }
};

void AppendDigits(std::string* out, uint64_t value, int min_width, char pad) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < min_width; ++i) out->push_back(pad);
  while (n > 0) out->push_back(digits[--n]);
}

}  // namespace

struct LogMessageData {
  LogMessageData(const char* file, int line, int severity, absl::Time now)
      : entry(file, line, severity, now),
        streambuf(message_text, kMessageBufferSize) {}

  LogEntry entry;
  bool has_been_flushed = false;
  bool first_fatal = false;
  bool fail_quietly = false;
  bool append_errno = false;
  absl::InlinedVector<LogSink*, 16> extra_sinks;
  bool sinks_only = false;
  char message_text[kMessageBufferSize];  // never terminated
  SpanStreambuf streambuf;
};

const char* LogSeverityName(int severity) {
  if (severity < 0 || severity >= NUM_SEVERITIES) return "UNKNOWN";
  return kSeverityNames[severity];
}

const char* LogBasename(const char* file) {
  const char* slash = strrchr(file, '/');
  if (slash != nullptr) return slash + 1;
  const char* backslash = strrchr(file, '\\');
  if (backslash != nullptr) return backslash + 1;
  return file;
}

// ---------------------------------------------------------------------------
// LogEntry

LogEntry::LogEntry()
    : full_filename(""),
      base_filename(""),
      line(0),
      prefix(true),
      severity(INFO),
      verbosity(-1),
      timestamp(absl::UnixEpoch()),
      tm_time() {
  tm_time.tm_mday = 1;
}

LogEntry::LogEntry(const char* file, int line_number, int log_severity,
                   absl::Time time)
    : line(line_number),
      prefix(true),
      severity(NormalizeLogSeverity(log_severity)),
      verbosity(-1),
      timestamp(time),
      tm_time() {
  SetFile(file);
  UpdateTmTime();
}

const char* LogEntry::SetFile(const char* file) {
  full_filename = file;
  base_filename = LogBasename(file);
  return base_filename;
}

namespace {

// The last second this thread broke down, and its breakdown: lines come in
// bursts within a second. The second is cleared while the breakdown is
// written, so that a line from a signal handler that interrupted the
// writing breaks its time down itself.
struct TmCache {
  int64_t seconds = std::numeric_limits<int64_t>::min();
  tm value = {};
};
thread_local TmCache tm_cache;

}  // namespace

void LogEntry::UpdateTmTime() {
  const int64_t seconds = absl::ToUnixSeconds(timestamp);
  TmCache& cache = tm_cache;
  if (cache.seconds == seconds) {
    tm_time = cache.value;
    return;
  }
  if (!logging_internal::LogTimeZone().BreakDown(seconds, &tm_time)) return;
  cache.seconds = std::numeric_limits<int64_t>::min();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  cache.value = tm_time;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  cache.seconds = seconds;
}

std::string LogEntry::ToString() const {
  std::string text = FormatPrefix(*this, CurrentThreadId());
  text.append(text_message.data(), text_message.size());
  return text;
}

namespace {

// Appends the prefix of FormatPrefix to `out`.
void AppendPrefix(const LogEntry& entry, uint32_t thread_id, std::string* out) {
  if (!FLAGS_log_prefix || !entry.prefix || entry.line == -1) return;
  out->push_back(LogSeverityName(entry.severity)[0]);
  AppendDigits(out, static_cast<uint64_t>(entry.tm_time.tm_mon + 1), 2, '0');
  AppendDigits(out, static_cast<uint64_t>(entry.tm_time.tm_mday), 2, '0');
  out->push_back(' ');
  AppendDigits(out, static_cast<uint64_t>(entry.tm_time.tm_hour), 2, '0');
  out->push_back(':');
  AppendDigits(out, static_cast<uint64_t>(entry.tm_time.tm_min), 2, '0');
  out->push_back(':');
  AppendDigits(out, static_cast<uint64_t>(entry.tm_time.tm_sec), 2, '0');
  out->push_back('.');
  const timeval tv = absl::ToTimeval(entry.timestamp);
  AppendDigits(out, static_cast<uint64_t>(tv.tv_usec), 6, '0');
  out->push_back(' ');
  AppendDigits(out, thread_id, 7, ' ');
  out->push_back(' ');
  out->append(entry.base_filename);
  out->push_back(':');
  AppendDigits(out, static_cast<uint32_t>(entry.line), 0, '0');
  out->append("] ");
}

}  // namespace

std::string FormatPrefix(const LogEntry& entry, uint32_t thread_id) {
  std::string out;
  out.reserve(strlen(entry.base_filename) + 36);
  AppendPrefix(entry, thread_id, &out);
  return out;
}

LogSink::~LogSink() = default;
void LogSink::Flush() {}

void RegisterLogSink(LogSink* sink) {
  SinkMutexHolder lock(SinkMutex());
  if (global_sinks == nullptr) global_sinks = new std::vector<LogSink*>;
  global_sinks->push_back(sink);
  global_sink_count.store(global_sinks->size(), std::memory_order_release);
}

void UnregisterLogSink(LogSink* sink) {
  SinkMutexHolder lock(SinkMutex());
  if (global_sinks == nullptr) return;
  auto it = std::find(global_sinks->begin(), global_sinks->end(), sink);
  if (it != global_sinks->end()) global_sinks->erase(it);
  global_sink_count.store(global_sinks->size(), std::memory_order_release);
}

uint64_t GetLogMessageCount(int severity) {
  return message_counts[NormalizeLogSeverity(severity)].load(
      std::memory_order_relaxed);
}

uint64_t GetLogByteCount(int severity) {
  return byte_counts[NormalizeLogSeverity(severity)].load(
      std::memory_order_relaxed);
}

void SetExitOnFatal(bool value) { exit_on_fatal.store(value); }
bool ExitOnFatal() { return exit_on_fatal.load(); }

void DumpCrashMessage() {
  if (crash_message[0] == '\0') return;
  fwrite(crash_message, strlen(crash_message), 1, stderr);
}

// ---------------------------------------------------------------------------
// LogMessage

LogMessage::LogMessage(const char* file, int line, int severity)
    : saved_errno_(errno),
      data_(new LogMessageData(file, line, severity,
                               logging_internal::WallClockNow())),
      stream_(&data_->streambuf) {
  stream_.setf(std::ios_base::boolalpha | std::ios_base::showbase);
  data_->first_fatal = data_->entry.severity == FATAL && exit_on_fatal.load() &&
                       fatal_seen.exchange(1) == 0;
}

LogMessage::~LogMessage() {
  Flush();
  // The stream and the data go before errno is put back, so that nothing they
  // do on the way out can change what the caller sees.
  data_.reset();
  errno = saved_errno_;
}

const LogEntry& LogMessage::entry() const { return data_->entry; }

LogMessage& LogMessage::AtLocation(const char* file, int line) {
  data_->entry.SetFile(file);
  data_->entry.line = line;
  return *this;
}

LogMessage& LogMessage::NoPrefix() {
  data_->entry.prefix = false;
  return *this;
}

LogMessage& LogMessage::WithErrnoSuffix() {
  data_->append_errno = true;
  return *this;
}

LogMessage& LogMessage::WithVerbosity(int verbosity) {
  data_->entry.verbosity = verbosity >= -1 ? verbosity : 0;
  return *this;
}

LogMessage& LogMessage::ToSinkAlso(LogSink* sink) {
  data_->extra_sinks.push_back(sink);
  return *this;
}

LogMessage& LogMessage::ToSinkOnly(LogSink* sink) {
  data_->extra_sinks.clear();
  data_->extra_sinks.push_back(sink);
  data_->sinks_only = true;
  return *this;
}

LogMessage& LogMessage::ToSink(LogSink* sink, bool also_send_to_log) {
  if (!also_send_to_log) {
    data_->extra_sinks.clear();
    data_->sinks_only = true;
  }
  if (sink != nullptr) data_->extra_sinks.push_back(sink);
  return *this;
}

LogMessage& LogMessage::SetFailQuietly() {
  data_->fail_quietly = true;
  return *this;
}

void LogMessage::Flush() {
  LogMessageData& data = *data_;
  if (data.has_been_flushed) return;
  LogEntry& entry = data.entry;
  if (entry.severity < absl::GetFlag(FLAGS_minloglevel)) return;

  if (data.append_errno) {
    stream_ << ": " << ErrnoText(saved_errno_) << " ["
            << saved_errno_ << "]";
  }
  entry.text_message = data.streambuf.contents();

  uint64_t bytes = 0;
  if (!data.sinks_only &&
      (FLAGS_logtostderr || FLAGS_alsologtostderr ||
       entry.severity >= FLAGS_stderrthreshold)) {
    // The whole line goes out in one call: the stream's lock is held across
    // it, so lines from threads logging at once never tear each other.
    std::string line;
    line.reserve(strlen(entry.base_filename) + 36 + entry.text_message.size() +
                 1);
    AppendPrefix(entry, CurrentThreadId(), &line);
    line.append(entry.text_message.data(), entry.text_message.size());
    line.push_back('\n');
    fwrite(line.data(), 1, line.size(), stderr);
    if (entry.severity > INFO) fflush(stderr);
    bytes = line.size();
  }

  if (thread_is_flushing) {
    // A log statement inside a sink or inside the fatal stage: the text goes
    // to descriptor 2 as it is, and nothing else happens.
    if (!data.sinks_only) {
      const char* p = entry.text_message.data();
      size_t left = entry.text_message.size();
      while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    return;
  }
  thread_is_flushing = true;

  SaveFirstFatalText();
  SendToSinks();
  FailIfFatal();

  thread_is_flushing = false;
  message_counts[entry.severity].fetch_add(1, std::memory_order_relaxed);
  byte_counts[entry.severity].fetch_add(bytes, std::memory_order_relaxed);
  data.has_been_flushed = true;
}

void LogMessage::SaveFirstFatalText() {
  const LogMessageData& data = *data_;
  if (data.entry.severity != FATAL || !exit_on_fatal.load() ||
      !data.first_fatal) {
    return;
  }
  const std::string_view text = data.streambuf.contents();
  const size_t n = std::min(text.size(), kCrashBufferSize - 2);
  memcpy(crash_message, text.data(), n);
  size_t end = n;
  if (n == 0 || crash_message[n - 1] != '\n') crash_message[end++] = '\n';
  crash_message[end] = '\0';
}

void LogMessage::FinishFatal() {
  SaveFirstFatalText();
  SendToSinks();
  FailIfFatal();
}

void LogMessage::SendToSinks() {
  LogMessageData& data = *data_;
  const bool to_globals =
      !data.sinks_only &&
      global_sink_count.load(std::memory_order_acquire) > 0;
  if (data.extra_sinks.empty() && !to_globals) return;
  // One lock for the list and the calls: sinks are called one at a time,
  // and a sink is not called any more once UnregisterLogSink has returned.
  SinkMutexHolder lock(SinkMutex());
  const bool globals = to_globals && global_sinks != nullptr;
  for (LogSink* sink : data.extra_sinks) sink->Send(data.entry);
  if (globals) {
    for (LogSink* sink : *global_sinks) sink->Send(data.entry);
  }
  for (LogSink* sink : data.extra_sinks) sink->Flush();
  if (globals) {
    for (LogSink* sink : *global_sinks) sink->Flush();
  }
}

void LogMessage::FailIfFatal() {
  const LogMessageData& data = *data_;
  if (data.entry.severity != FATAL || !exit_on_fatal.load()) return;
  if (data.fail_quietly) _exit(1);
  if (!data.sinks_only) {
    static const char kHeader[] = "*** Check failure stack trace: ***\n";
    if (write(STDERR_FILENO, kHeader, sizeof(kHeader) - 1) < 0) {
      // Nothing more can be done about a failing standard error.
    }
    DumpStackTraceTo(0, &WriteToStderr, nullptr);
  }
  thread_is_flushing = false;
  abort();
}

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, FATAL) {}

LogMessageFatal::LogMessageFatal(const char* file, int line,
                                 std::string_view condition)
    : LogMessage(file, line, FATAL) {
  stream() << "Check failed: " << condition << " ";
}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  abort();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line)
    : LogMessage(file, line, FATAL) {
  SetFailQuietly();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line,
                                               std::string_view condition)
    : LogMessage(file, line, FATAL) {
  SetFailQuietly();
  stream() << "Check failed: " << condition << " ";
}

LogMessageQuietlyFatal::~LogMessageQuietlyFatal() {
  Flush();
  _exit(1);
}

// ---------------------------------------------------------------------------
// Check texts

CheckOpBuilder::CheckOpBuilder(const char* expression) {
  stream_ << expression << " (";
}

std::ostream* CheckOpBuilder::BeforeSecondOperand() {
  stream_ << " vs. ";
  return &stream_;
}

std::string* CheckOpBuilder::NewString() {
  stream_ << ")";
  return new std::string(stream_.str());
}

void MakeCheckOpValueString(std::ostream* os, char value) {
  if (value >= 32 && value <= 126) {
    (*os) << "'" << value << "'";
  } else {
    (*os) << "char value " << static_cast<int>(static_cast<unsigned char>(value));
  }
}

void MakeCheckOpValueString(std::ostream* os, signed char value) {
  if (value >= 32 && value <= 126) {
    (*os) << "'" << static_cast<char>(value) << "'";
  } else {
    (*os) << "signed char value " << static_cast<int>(value);
  }
}

void MakeCheckOpValueString(std::ostream* os, unsigned char value) {
  if (value >= 32 && value <= 126) {
    (*os) << "'" << static_cast<char>(value) << "'";
  } else {
    (*os) << "unsigned char value " << static_cast<int>(value);
  }
}

void MakeCheckOpValueString(std::ostream* os, std::nullptr_t) {
  (*os) << "nullptr";
}

template std::string* MakeCheckOpString<int64_t, int64_t>(const int64_t&,
                                                          const int64_t&,
                                                          const char*);

namespace {

std::string* StrFailure(const char* s1, const char* s2, const char* names) {
  return new std::string(absl::StrCat(names, " (", s1 == nullptr ? "" : s1,
                                      " vs. ", s2 == nullptr ? "" : s2, ")"));
}

bool StrEqual(const char* s1, const char* s2, bool ignore_case) {
  if (s1 == s2) return true;
  if (s1 == nullptr || s2 == nullptr) return false;
  return ignore_case ? strcasecmp(s1, s2) == 0 : strcmp(s1, s2) == 0;
}

}  // namespace

std::string* CheckStrEq(const char* s1, const char* s2, const char* names) {
  if (StrEqual(s1, s2, false)) return nullptr;
  return StrFailure(s1, s2, names);
}

std::string* CheckStrNe(const char* s1, const char* s2, const char* names) {
  if (!StrEqual(s1, s2, false)) return nullptr;
  return StrFailure(s1, s2, names);
}

std::string* CheckStrCaseEq(const char* s1, const char* s2, const char* names) {
  if (StrEqual(s1, s2, true)) return nullptr;
  return StrFailure(s1, s2, names);
}

std::string* CheckStrCaseNe(const char* s1, const char* s2, const char* names) {
  if (!StrEqual(s1, s2, true)) return nullptr;
  return StrFailure(s1, s2, names);
}

void CheckNotNullFailure(const char* file, int line, const char* expression) {
  LogMessageFatal(file, line,
                  absl::StrCat("'", expression, "' Must be non-null"));
}

void LogEnumCastError(int64_t value) {
  LogMessage(__FILE__, __LINE__, ERROR).stream()
      << "enum_cast error for value " << value;
}

// ---------------------------------------------------------------------------
// Rate limits

bool ShouldLogEveryN(uint32_t* counter, uint32_t n) {
  if (n == 0) return false;
  const uint32_t before = (*counter)++;
  return before % n == 0;
}

bool ShouldLogFirstN(uint32_t* counter, uint32_t n) {
  if (*counter >= n) return false;
  ++*counter;
  return true;
}

bool ShouldLogEveryPow2(uint32_t* counter) {
  const uint32_t before = (*counter)++;
  return (before & (before + 1)) == 0;
}

bool ShouldLogEveryNSec(EveryNSecState* state, double seconds) {
  state->occurrences.fetch_add(1, std::memory_order_relaxed);
  // Without an interval every call logs: there is no next time to agree on
  // with other threads (a lost compare-and-swap below would drop the call).
  if (seconds <= 0) return true;
  timespec clock;
  clock_gettime(CLOCK_MONOTONIC, &clock);
  const int64_t now = int64_t{clock.tv_sec} * 1000000000 + clock.tv_nsec;
  int64_t next = state->next_log_time_ns.load(std::memory_order_relaxed);
  if (now <= next) return false;
  // An interval beyond what the clock counts (or no number at all) ends at
  // the clock's last tick: it never elapses.
  constexpr int64_t kLastTick = std::numeric_limits<int64_t>::max();
  const double ticks = seconds * 1e9;
  int64_t new_next;
  if (std::isnan(ticks) || ticks >= static_cast<double>(kLastTick)) {
    new_next = kLastTick;
  } else {
    const int64_t interval = static_cast<int64_t>(ticks);
    new_next = now > 0 && interval > kLastTick - now ? kLastTick : now + interval;
  }
  return state->next_log_time_ns.compare_exchange_strong(
      next, new_next, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Other operations

void GetExistingTempDirectories(std::vector<std::string>* list) {
  list->clear();
  std::vector<std::string> candidates;
  const char* tmpdir = getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] != '\0') {
    std::string dir = tmpdir;
    if (dir.back() != '/') dir.push_back('/');
    candidates.push_back(dir);
  }
  candidates.push_back("/tmp/");
  // A directory named twice (TMPDIR=/tmp, or another spelling of it) is
  // listed once.
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const std::string& dir : candidates) {
    if (access(dir.c_str(), F_OK) != 0) continue;
    struct stat info;
    if (stat(dir.c_str(), &info) == 0) {
      const std::pair<dev_t, ino_t> id(info.st_dev, info.st_ino);
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
    }
    list->push_back(dir);
  }
}

LoggingInitCallback LoggingInitAfterFlags() {
  logging_initialized.store(true);
  return nullptr;
}

bool IsLoggingInitialized() { return logging_initialized.load(); }

void RouteInternalLog(int severity, const char* file, int line,
                      const std::string& message) {
  const int normalized = NormalizeLogSeverity(severity);
  if (normalized == FATAL) {
    // abseil takes the point after a FATAL internal log as unreachable: the
    // process ends here, whatever minloglevel and SetExitOnFatal say.
    LogMessageFatal(file, line).stream() << message;
  }
  LogMessage message_log(file, line, normalized);
  message_log.stream() << message;
}

namespace logging_internal {

// The form of a rule's changes (a date and a time of day), as abseil's own
// rule reader keeps them.
namespace cctz = absl::time_internal::cctz;

absl::Time WallClockNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return absl::TimeFromTimespec(now);
}

// A POSIX rule with daylight saving time, offsets in seconds east of UTC.
// Also a zone of one offset all year, then `changes` is false and
// `all_year_dst` tells which of the two it is.
struct LocalZone::Rule {
  std::string std_abbr;
  std::string dst_abbr;
  int32_t std_offset = 0;
  int32_t dst_offset = 0;
  bool changes = false;
  bool all_year_dst = false;
  cctz::PosixTransition start = {};  // in standard time
  cctz::PosixTransition end = {};    // in daylight saving time
};

namespace {

constexpr int64_t kSecondsPerDay = 24 * 3600;

bool IsLeapYear(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Seconds from the epoch to 00:00 UTC of the day a rule names in `year`.
// Like the C library, which the log's time stamps follow, a year before 1970
// counts its days from January 1, 1970.
int64_t RuleDay(int64_t year, const cctz::PosixTransition::Date& date) {
  const int64_t jan1 =
      year > 1970 ? absl::CivilDay(year) - absl::CivilDay(1970) : 0;
  switch (date.fmt) {
    case cctz::PosixTransition::J: {  // 1..365, February 29 not counted
      const int64_t day = date.j.day - 1 +
                          (IsLeapYear(year) && date.j.day >= 60 ? 1 : 0);
      return (jan1 + day) * kSecondsPerDay;
    }
    case cctz::PosixTransition::N:  // 0..365
      return (jan1 + date.n.day) * kSecondsPerDay;
    case cctz::PosixTransition::M: {  // weekday d of week w (5: last)
      const absl::CivilDay first(year, date.m.month, 1);
      const int first_weekday =
          (static_cast<int>(absl::GetWeekday(first)) + 1) % 7;
      const int days_in_month = static_cast<int>(
          absl::CivilDay(absl::CivilMonth(first) + 1) - first);
      int day = (date.m.weekday - first_weekday + 7) % 7;
      for (int week = 1; week < date.m.week && day + 7 < days_in_month;
           ++week) {
        day += 7;
      }
      return (jan1 + absl::GetYearDay(first) - 1 + day) * kSecondsPerDay;
    }
  }
  return jan1 * kSecondsPerDay;
}

// Reads the leap-second table of the zone file at `path`: (transition,
// correction) pairs, none when it has none or is no zone file. `types`, when
// given, gets the number of types of local time the file has (0 when it is
// no zone file).
std::vector<std::pair<int64_t, int32_t>> ReadLeapSeconds(
    const std::string& path, size_t* types = nullptr) {
  if (types != nullptr) *types = 0;
  std::vector<std::pair<int64_t, int32_t>> leaps;
  std::string bytes;
  if (FILE* file = fopen(path.c_str(), "rbe")) {
    char chunk[4096];
    size_t n;
    while (bytes.size() < (size_t{1} << 22) &&
           (n = fread(chunk, 1, sizeof(chunk), file)) > 0) {
      bytes.append(chunk, n);
    }
    fclose(file);
  }
  // Big-endian numbers; the caller checks the bounds.
  const auto number = [&bytes](size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    }
    return value;
  };
  // A header: "TZif", the version, 15 reserved bytes, then six counts. A
  // version 2 file or later repeats the data with 64-bit times after the
  // first, 32-bit, block.
  constexpr size_t kHeader = 44;
  size_t header = 0;
  size_t time_width = 4;
  while (true) {
    if (header + kHeader > bytes.size() ||
        bytes.compare(header, 4, "TZif") != 0) {
      return {};
    }
    size_t counts[6];  // UT flags, standard flags, leaps, times, types, chars
    for (size_t i = 0; i < 6; ++i) counts[i] = number(header + 20 + 4 * i, 4);
    const size_t leaps_at = header + kHeader + counts[3] * (time_width + 1) +
                            counts[4] * 6 + counts[5];
    const size_t leap_width = time_width + 4;
    const size_t end = leaps_at + counts[2] * leap_width + counts[1] + counts[0];
    if (end > bytes.size()) return {};
    if (time_width == 4 && bytes[4] >= '2') {
      header = end;
      time_width = 8;
      continue;
    }
    if (types != nullptr) *types = counts[4];
    for (size_t i = 0; i < counts[2]; ++i) {
      const size_t at = leaps_at + i * leap_width;
      const uint64_t when = number(at, time_width);
      leaps.emplace_back(
          time_width == 4 ? int64_t{static_cast<int32_t>(when)}
                          : static_cast<int64_t>(when),
          static_cast<int32_t>(number(at + time_width, 4)));
    }
    return leaps;
  }
}

// The path of the file `name` names, as the C library finds it: as it is
// when it starts with '/', else in the zone directory (TZDIR, if set).
std::string ZoneFilePath(const char* name) {
  if (name[0] == '/') return name;
  const char* dir = getenv("TZDIR");
  return absl::StrCat(
      dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo", "/", name);
}

// The C library's tests, whatever the locale.
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The C library's reading of a rule, on which the log's time stamps depend,
// is narrower than abseil's in the names it takes and wider in the numbers
// and the dates it fills in, so the rule is read here as the C library
// reads it. Each reader advances `p` past what it read.

// A zone name: three or more letters, or three or more letters, digits,
// '+' and '-' between '<' and '>'.
bool ReadRuleName(const char*& p, std::string* name) {
  const char* start = p;
  while (IsAsciiLetter(*p)) ++p;
  if (p - start < 3) {
    p = start;
    if (*p != '<') return false;
    start = ++p;
    while (IsAsciiLetter(*p) || IsAsciiDigit(*p) || *p == '+' || *p == '-') {
      ++p;
    }
    if (*p != '>' || p - start < 3) return false;
    name->assign(start, p++);
    return true;
  }
  name->assign(start, p);
  return true;
}

// A decimal number at `p`, advancing past it: false when `p` is at no digit
// or the number goes beyond `limit`.
bool ReadRuleNumber(const char*& p, int limit, int* value) {
  if (!IsAsciiDigit(*p)) return false;
  *value = 0;
  while (IsAsciiDigit(*p)) {
    *value = *value * 10 + (*p++ - '0');
    if (*value > limit) return false;
  }
  return true;
}

// The largest number the C library reads in a rule; beyond it, it cuts.
constexpr int kLargestRuleNumber = 65535;

// Up to three numbers "h[:m[:s]]", as many as are there (none when `p` is
// at no digit); false for a number beyond 65535, which the C library cuts.
bool ReadRuleNumbers(const char*& p, int numbers[3], int* count) {
  *count = 0;
  while (*count < 3) {
    const char* at = p;
    if (*count > 0 && *at++ != ':') break;
    if (!IsAsciiDigit(*at)) break;
    if (!ReadRuleNumber(at, kLargestRuleNumber, &numbers[*count])) {
      return false;
    }
    ++*count;
    p = at;
  }
  return true;
}

// An offset "[+|-]h[:m[:s]]", west of UTC unless '-': seconds east of UTC,
// hours past 24 counted as 24, minutes and seconds past 59 as 59. A
// standard offset must be there; a missing daylight-saving one is an hour
// ahead of `std_offset`.
bool ReadRuleOffset(const char*& p, const int32_t* std_offset,
                    int32_t* offset) {
  if (std_offset == nullptr && *p != '+' && *p != '-' && !IsAsciiDigit(*p)) {
    return false;
  }
  const int sign = *p == '-' ? 1 : -1;
  if (*p == '+' || *p == '-') ++p;
  int numbers[3] = {0, 0, 0};
  int count = 0;
  if (!ReadRuleNumbers(p, numbers, &count)) return false;
  if (count == 0) {
    if (std_offset == nullptr) return false;
    *offset = *std_offset + 3600;
    return true;
  }
  *offset = sign * (std::min(numbers[0], 24) * 3600 +
                    std::min(numbers[1], 59) * 60 + std::min(numbers[2], 59));
  return true;
}

// A change ",date[/time]": "Jn" (1..365, February 29 not counted), "n"
// (0..365) or "Mm.w.d"; the time of day 2:00 unless given, and may be
// negative or past 24:00. With no date at all, the C library's own: the
// second Sunday of March for the start, the first Sunday of November for
// the end.
bool ReadRuleChange(const char*& p, bool is_end,
                    cctz::PosixTransition* change) {
  if (*p == ',') ++p;
  auto& date = change->date;
  if (*p == 'J' || IsAsciiDigit(*p)) {
    const bool julian = *p == 'J';
    if (julian) ++p;
    int day = 0;
    if (!ReadRuleNumber(p, 365, &day) || (julian && day == 0)) return false;
    date.fmt = julian ? cctz::PosixTransition::J : cctz::PosixTransition::N;
    (julian ? date.j.day : date.n.day) = day;
  } else if (*p == 'M') {
    int numbers[3];
    for (int i = 0; i < 3; ++i) {
      if (*p++ != (i == 0 ? 'M' : '.') ||
          !ReadRuleNumber(p, kLargestRuleNumber, &numbers[i])) {
        return false;
      }
    }
    if (numbers[0] < 1 || numbers[0] > 12 || numbers[1] < 1 ||
        numbers[1] > 5 || numbers[2] > 6) {
      return false;
    }
    date.fmt = cctz::PosixTransition::M;
    date.m.month = static_cast<int_fast8_t>(numbers[0]);
    date.m.week = static_cast<int_fast8_t>(numbers[1]);
    date.m.weekday = static_cast<int_fast8_t>(numbers[2]);
  } else if (*p == '\0') {
    date.fmt = cctz::PosixTransition::M;
    date.m.month = is_end ? 11 : 3;
    date.m.week = is_end ? 1 : 2;
    date.m.weekday = 0;
  } else {
    return false;
  }
  change->time.offset = 2 * 3600;
  if (*p == '/') {
    ++p;
    const int sign = *p == '-' ? -1 : 1;
    if (*p == '-') ++p;
    int numbers[3] = {2, 0, 0};
    int count = 0;
    if (!ReadRuleNumbers(p, numbers, &count) || count == 0) return false;
    change->time.offset =
        sign * (numbers[0] * 3600 + numbers[1] * 60 + numbers[2]);
  }
  return *p == '\0' || *p == ',';
}

}  // namespace

// Reads TZ as a rule as the C library does: false when it refuses it, and
// for daylight saving time with no dates when the C library takes the
// changes from its "posixrules" zone file (moved to the rule's offsets),
// which is not followed here: how it moves them depends on what the process
// read before.
bool LocalZone::ReadRule(const char* p, Rule* rule) {
  if (!ReadRuleName(p, &rule->std_abbr) ||
      !ReadRuleOffset(p, nullptr, &rule->std_offset)) {
    return false;
  }
  if (*p == '\0') return true;
  if (!ReadRuleName(p, &rule->dst_abbr) ||
      !ReadRuleOffset(p, &rule->std_offset, &rule->dst_offset)) {
    return false;
  }
  rule->changes = true;
  if (*p == '\0' || (p[0] == ',' && p[1] == '\0')) {
    // Without the file, or with one of a single type of local time, the C
    // library's own dates apply (see ReadRuleChange).
    size_t types = 0;
    ReadLeapSeconds(ZoneFilePath("posixrules"), &types);
    if (types >= 2) return false;
  }
  if (!ReadRuleChange(p, false, &rule->start) ||
      !ReadRuleChange(p, true, &rule->end) || *p != '\0') {
    return false;
  }
  return true;
}

LocalZone::LocalZone(absl::TimeZone zone) : zone_(zone) {}

LocalZone LocalZone::Load() { return Load("/etc/localtime"); }

LocalZone LocalZone::Load(const char* unset_tz_file) {
  // As the C library reads TZ: a leading colon is dropped; what is left
  // names a zone file if there is one, else it is a rule.
  const char* tz = getenv("TZ");
  if (tz != nullptr && tz[0] == ':') ++tz;
  LocalZone local;
  // A TZ that is set but empty, or ":" alone, is UTC to the C library.
  if (tz != nullptr && tz[0] == '\0') {
    local.zone_ = absl::UTCTimeZone();
    return local;
  }
  // By path: abseil gives names of its own a meaning the C library does not
  // ("localtime" is its own reading of the local zone, UTC when that fails;
  // "Fixed/UTC+05:00").
  std::string path = ZoneFilePath(tz != nullptr ? tz : unset_tz_file);
  if (absl::LoadTimeZone(path, &local.zone_)) return local;

  // A file with leap seconds, which abseil refuses: its twin without them
  // (the same rules; the tz database puts them beside each other) gives the
  // offsets, and the file's table the seconds to take off.
  const std::vector<std::pair<int64_t, int32_t>> leaps = ReadLeapSeconds(path);
  if (!leaps.empty()) {
    // /etc/localtime is usually a link into the zone directory.
    if (char* const real = realpath(path.c_str(), nullptr)) {
      path = real;
      free(real);
    }
    const size_t right = path.rfind("/right/");
    if (right != std::string::npos &&
        absl::LoadTimeZone(absl::StrCat(path.substr(0, right), "/",
                                        path.substr(right + 7)),
                           &local.zone_)) {
      local.kind_ = Kind::kLeapSecondZoneFile;
      for (const auto& [transition, correction] : leaps) {
        local.leaps_.push_back({transition, correction});
      }
      return local;
    }
  }

  // A rule, applied as the C library applies it. An unset TZ is never one.
  auto rule = std::make_shared<Rule>();
  if (tz != nullptr && ReadRule(tz, rule.get())) {
    local.kind_ = Kind::kRule;
    local.rule_ = std::move(rule);
    return local;
  }
  rule = std::make_shared<Rule>();

  // Anything else: the offset and name the C library gives now.
  const time_t now = time(nullptr);
  tm civil;
  local.kind_ = Kind::kFixedAtLoad;
  local.zone_ = absl::UTCTimeZone();
  if (localtime_r(&now, &civil) != nullptr) {
    rule->all_year_dst = civil.tm_isdst > 0;
    std::string& abbr = rule->all_year_dst ? rule->dst_abbr : rule->std_abbr;
    int32_t& offset = rule->all_year_dst ? rule->dst_offset : rule->std_offset;
    abbr = civil.tm_zone != nullptr ? civil.tm_zone : "";
    offset = static_cast<int32_t>(civil.tm_gmtoff);
    local.rule_ = std::move(rule);
  }
  return local;
}

bool LocalZone::BreakDown(int64_t unix_seconds, tm* out) const {
  // A year beyond `tm`'s range leaves it as it was, as localtime_r does.
  const auto year_fits = [](int64_t year) {
    return year >= int64_t{std::numeric_limits<int>::min()} + 1900 &&
           year <= int64_t{std::numeric_limits<int>::max()} + 1900;
  };
  const absl::Time instant = absl::FromUnixSeconds(unix_seconds);
  absl::Time shifted = instant;
  int leap_hit = 0;
  // As the C library does: the last leap second at or before the instant
  // gives the correction; an instant on a positive leap second itself is
  // second 60 of the minute before.
  for (size_t i = leaps_.size(); i-- > 0;) {
    if (unix_seconds < leaps_[i].transition) continue;
    shifted -= absl::Seconds(leaps_[i].correction);
    if (unix_seconds == leaps_[i].transition &&
        leaps_[i].correction > (i == 0 ? 0 : leaps_[i - 1].correction)) {
      leap_hit = 1;
      while (i > 0 && leaps_[i].transition == leaps_[i - 1].transition + 1 &&
             leaps_[i].correction == leaps_[i - 1].correction + 1) {
        ++leap_hit;
        --i;
      }
    }
    break;
  }

  bool is_dst = false;
  int32_t offset = 0;
  const char* abbr = "";
  if (rule_ == nullptr) {
    const absl::TimeZone::CivilInfo civil = zone_.At(shifted);
    is_dst = civil.is_dst;
    offset = civil.offset;
    abbr = civil.zone_abbr;
  } else {
    const Rule& rule = *rule_;
    is_dst = rule.all_year_dst;
    if (rule.changes) {
      // The year of the instant in UTC picks the two changes, as in the C
      // library.
      const int64_t year =
          absl::ToCivilYear(instant, absl::UTCTimeZone()).year();
      if (!year_fits(year)) return false;
      const int64_t start = RuleDay(year, rule.start.date) +
                            rule.start.time.offset - rule.std_offset;
      const int64_t end =
          RuleDay(year, rule.end.date) + rule.end.time.offset - rule.dst_offset;
      is_dst = start > end ? (unix_seconds < end || unix_seconds >= start)
                           : (unix_seconds >= start && unix_seconds < end);
    }
    offset = is_dst ? rule.dst_offset : rule.std_offset;
    abbr = is_dst ? rule.dst_abbr.c_str() : rule.std_abbr.c_str();
  }
  const absl::CivilSecond cs =
      absl::ToCivilSecond(shifted + absl::Seconds(offset), absl::UTCTimeZone());
  if (!year_fits(cs.year())) return false;
  out->tm_sec = cs.second() + leap_hit;
  out->tm_min = cs.minute();
  out->tm_hour = cs.hour();
  out->tm_mday = cs.day();
  out->tm_mon = cs.month() - 1;
  out->tm_year = static_cast<int>(cs.year() - 1900);
  // Weekday: Sunday 0, as `tm` counts.
  out->tm_wday = (static_cast<int>(absl::GetWeekday(cs)) + 1) % 7;
  out->tm_yday = absl::GetYearDay(cs) - 1;
  out->tm_isdst = is_dst ? 1 : 0;
  out->tm_gmtoff = offset;
  out->tm_zone = abbr;
  return true;
}

namespace {

// Loading a zone takes a few hundred microseconds, so it waits for the first
// line, or for the first fork (see LockLogForFork): a child never loads it,
// which would take abseil's zone lock and, for a TZ rule, the C library's
// time lock, either of which another thread of the parent may have held.
std::atomic<const LocalZone*> log_time_zone{nullptr};
OwnedMutex log_time_zone_mutex;

}  // namespace

const LocalZone& LogTimeZone() {
  const LocalZone* zone = log_time_zone.load(std::memory_order_acquire);
  if (ABSL_PREDICT_TRUE(zone != nullptr)) return *zone;
  std::lock_guard<OwnedMutex> lock(log_time_zone_mutex);
  zone = log_time_zone.load(std::memory_order_relaxed);
  if (zone == nullptr) {
    auto* loaded = new LocalZone(LocalZone::Load());
    // The first breakdown sets up what the zone keeps for later ones.
    tm first;
    loaded->BreakDown(0, &first);
    log_time_zone.store(loaded, std::memory_order_release);
    zone = loaded;
  }
  return *zone;
}

void LoadLogTimeZoneBeforeFork() {
  // A fork from a signal handler that interrupted this thread's own load
  // leaves it to the interrupted load, in both processes.
  if (!log_time_zone_mutex.HeldByCurrentThread()) LogTimeZone();
}

namespace {
// `minloglevel`'s first read goes through abseil's once-lock and the flag's
// mutex: done while the library loads, before any thread of it can fork.
const bool minloglevel_read = (absl::GetFlag(FLAGS_minloglevel), true);

uintptr_t CurrentThreadToken() {
  return static_cast<uintptr_t>(pthread_self());
}
}  // namespace

namespace {

// The futex calls wait on and wake the half of the lock word that holds the
// waiters bit: a change of that half is what a sleeper waits for.
uint32_t* FutexHalf(std::atomic<uintptr_t>* word) {
  static_assert(sizeof(uintptr_t) % sizeof(uint32_t) == 0,
                "the lock word is whole 32-bit halves");
  static_assert(sizeof(std::atomic<uintptr_t>) == sizeof(uintptr_t) &&
                    std::atomic<uintptr_t>::is_always_lock_free,
                "the lock word is a plain word the kernel can read");
  uint32_t* const halves = reinterpret_cast<uint32_t*>(word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return halves + sizeof(uintptr_t) / sizeof(uint32_t) - 1;
#else
  return halves;
#endif
}

uint32_t LowHalf(uintptr_t value) { return static_cast<uint32_t>(value); }

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void OwnedMutex::lock() {
  const uintptr_t self = CurrentThreadToken();
  uintptr_t word = 0;
  if (ABSL_PREDICT_TRUE(owner_.compare_exchange_strong(
          word, self, std::memory_order_acquire, std::memory_order_relaxed))) {
    return;
  }
  LockSlow(self);
}

void OwnedMutex::LockSlow(uintptr_t self) {
  // A short spin first: the parts these locks guard are short, and a
  // holder on another CPU is usually gone before a sleep could begin.
  for (int i = 0; i < kSpins; ++i) {
    uintptr_t word = owner_.load(std::memory_order_relaxed);
    if (word == 0 &&
        owner_.compare_exchange_weak(word, self, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
    CpuRelax();
  }
  // Then sleep until the word changes. A thread that takes the lock from
  // here marks it as having waiters, since it cannot tell whether others
  // still sleep; the holder's release wakes one of them. The sleep compares
  // the half of the word that holds the bit, so a release (or a holder that
  // took the lock without the bit) between the look and the sleep ends the
  // sleep at once; a half that still matches carries the bit, and its
  // holder wakes a sleeper on release.
  uintptr_t word = owner_.load(std::memory_order_relaxed);
  while (true) {
    if (word == 0) {
      if (owner_.compare_exchange_weak(word, self | kWaitersBit,
                                       std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if ((word & kWaitersBit) == 0 &&
        !owner_.compare_exchange_weak(word, word | kWaitersBit,
                                      std::memory_order_relaxed,
                                      std::memory_order_relaxed)) {
      continue;
    }
    syscall(SYS_futex, FutexHalf(&owner_), FUTEX_WAIT_PRIVATE,
            LowHalf(word | kWaitersBit), nullptr, nullptr, 0);
    word = owner_.load(std::memory_order_relaxed);
  }
}

void OwnedMutex::unlock() {
  if (ABSL_PREDICT_FALSE(
          (owner_.exchange(0, std::memory_order_release) & kWaitersBit) != 0)) {
    syscall(SYS_futex, FutexHalf(&owner_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
  }
}

bool OwnedMutex::HeldByCurrentThread() const {
  return (owner_.load(std::memory_order_relaxed) & ~kWaitersBit) ==
         CurrentThreadToken();
}

void OwnedMutex::LockBeforeFork() {
  if (HeldByCurrentThread()) return;
  lock();
  taken_for_fork_ = true;
}

void OwnedMutex::UnlockAfterForkInParent() {
  if (!taken_for_fork_) return;
  taken_for_fork_ = false;
  unlock();
}

void OwnedMutex::UnlockAfterForkInChild() {
  // The parent's waiters are threads the child does not have: a lock taken
  // for the fork is simply free, and one the interrupted code still holds
  // has no one to wake on release.
  owner_.fetch_and(~kWaitersBit, std::memory_order_relaxed);
  if (!taken_for_fork_) return;
  taken_for_fork_ = false;
  owner_.store(0, std::memory_order_relaxed);
}

}  // namespace logging_internal

}  // namespace base
}  // namespace zerin
