#include "base/logging.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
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
#include "base/absl_bridge.h"
#include "base/commandlineflags.h"
#include "base/examine_stack.h"
#include "base/local_zone.h"
#include "base/owned_mutex.h"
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

absl::Time WallClockNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return absl::TimeFromTimespec(now);
}

namespace {
// `minloglevel`'s first read goes through abseil's once-lock and the flag's
// mutex: done while the library loads, before any thread of it can fork.
const bool minloglevel_read = (absl::GetFlag(FLAGS_minloglevel), true);
}  // namespace

}  // namespace logging_internal

}  // namespace base
}  // namespace zerin
