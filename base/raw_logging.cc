/*
 * Connects abseil's raw logging to the foundation log. A prefix hook formats each raw line with
 * severity, local time, thread id and file, an abort hook dumps the stack before aborting, and
 * abseil's internal log is routed to RouteInternalLog. The time zone and silent-init flag are
 * published later through atomic pointers, so until LoadRawLogTimeZone and SetRawLogSilentInitFlag
 * run, the hooks see nullptr and print zeroed dates with no silencing. Small helpers wrap open,
 * write and close.
 */
#include "base/raw_logging.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/absl_bridge.h"
#include "base/examine_stack.h"
#include "base/local_zone.h"
#include "base/logging.h"

namespace zerin {
namespace base {
namespace {

// Null until LoadRawLogTimeZone runs; the release store and acquire loads make the zone's contents
// visible to hooks on other threads.
std::atomic<const logging_internal::LocalZone*> raw_log_time_zone{nullptr};
std::atomic<const bool*> silent_init_flag{nullptr};

// The hooks may run inside abseil's own locking code (or in a forked child):
// no allocation, no lock (the time comes straight from the system clock, not
// from abseil's, which locks now and then), no thread-local storage (which
// may allocate on first use in a loaded module).
uint32_t RawThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// After the last '/' or '\', whichever comes last.
const char* RawBasename(const char* file) {
  // For "a/b\c.cc" this returns "c.cc"; a name with no separator is returned whole.
  const char* base = file;
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

void InternalLogRoute(absl::LogSeverity severity, const char* file, int line,
                      const std::string& message) {
  RouteInternalLog(static_cast<int>(severity), file, line, message);
}

}  // namespace

int FormatRawLogPrefix(char* buffer, int size, int severity, const char* file,
                       int line, absl::Time now, uint32_t thread_id,
                       const logging_internal::LocalZone* time_zone) {
  const int64_t micros_total = absl::ToUnixMicros(now);
  // Division truncates toward zero, so before 1970 the remainder is negative: -1500000 micros
  // gives -1 s and -500000, corrected to -2 s and 500000.
  int64_t seconds = micros_total / 1000000;
  int64_t micros = micros_total % 1000000;
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  int month = 0, day = 0, hour = 0, minute = 0;
  // Without a zone that breaks the time down, month, day, hour and minute print as zero and the
  // seconds field shows the low 32 bits of the Unix seconds.
  int second = static_cast<int32_t>(static_cast<uint32_t>(seconds));
  tm civil;
  if (time_zone != nullptr && time_zone->BreakDown(seconds, &civil)) {
    month = civil.tm_mon + 1;
    day = civil.tm_mday;
    hour = civil.tm_hour;
    minute = civil.tm_min;
    second = civil.tm_sec;
  }
  // Severities outside 0..3 take the name for -1; only the name's first letter is printed.
  const char* name = severity >= 0 && severity <= 3
                         ? LogSeverityName(severity)
                         : LogSeverityName(-1);
  return snprintf(buffer, static_cast<size_t>(size),
                  "%c%02d%02d %02d:%02d:%02d.%06ld %7u %s:%d] RAW: ", name[0],
                  month, day, hour, minute, second, static_cast<long>(micros),
                  thread_id, RawBasename(file), line);
}

bool RawLogPrefixHook(absl::LogSeverity severity, const char* file, int line,
                      char** buffer, int* size) {
  const int level = static_cast<int>(severity);
  // Returning false drops the line when it is INFO or WARNING, below the stderr threshold, not
  // forced to stderr by either flag, and the log is initialised.
  if (level < FLAGS_stderrthreshold && !FLAGS_logtostderr &&
      !FLAGS_alsologtostderr && level <= WARNING && IsLoggingInitialized()) {
    return false;
  }
  const bool* silent_init = silent_init_flag.load(std::memory_order_acquire);
  // With silent init set, INFO lines are dropped even before the log is initialised.
  if (level <= INFO && silent_init != nullptr && *silent_init) return false;

  const int n = FormatRawLogPrefix(
      *buffer, *size, level, file, line, logging_internal::WallClockNow(),
      RawThreadId(),
      raw_log_time_zone.load(std::memory_order_acquire));
  // The buffer is advanced only when the whole prefix fit; on truncation or error the pointers
  // stay put and the line is still written.
  if (n >= 0 && n < *size) {
    *buffer += n;
    *size -= n;
  }
  return true;
}

void RawLogAbortHook(const char*, int, const char*, const char*, const char*) {
  // The stack goes to stderr through WriteToStderr before abort ends the process.
  DumpStackTraceTo(1, &WriteToStderr, nullptr);
  abort();
}

void InstallRawLogHooks() {
  absl_bridge::RegisterRawLogPrefixHook(&RawLogPrefixHook);
  absl_bridge::RegisterRawLogAbortHook(&RawLogAbortHook);
}

void InstallInternalLogRoute() {
  absl_bridge::RegisterInternalLogFunction(&InternalLogRoute);
}

void LoadRawLogTimeZone() {
  raw_log_time_zone.store(&logging_internal::LogTimeZone(),
                          std::memory_order_release);
}

void SetRawLogSilentInitFlag(const bool* silent_init) {
  silent_init_flag.store(silent_init, std::memory_order_release);
}

int OpenFileForWriting(const char* path) {
  // Creates or truncates the file with owner-only read and write, not inherited across exec;
  // failure returns -1 as open does.
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

void WriteToFileHandle(int handle, const char* bytes, size_t count) {
  // Retries after EINTR and continues after short writes; any other error or a zero-byte write
  // stops silently, leaving the rest unwritten.
  while (count > 0) {
    const ssize_t n = write(handle, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

void CloseFileHandle(int handle) { close(handle); }

}  // namespace base
}  // namespace zerin
