// The foundation library's glue to abseil's raw logging: abseil's
// allocation-free log lines (from inside its mutex and allocator code, for
// instance) get this library's prefix, obey its logging flags and end in a
// stack dump when they are FATAL.
//
// abseil holds one prefix hook, one abort hook and one internal-log function
// for the whole process, and a second, different registration of any of
// them fails an assertion that ends the process. So only the program's
// start-up routine (InitVandor, base/init_vandor.h) installs them: a library
// loaded into a process it does not own (the Python module) leaves them to
// the process, and abseil's own lines there keep abseil's own form.

#ifndef ZERIN_BASE_RAW_LOGGING_H_
#define ZERIN_BASE_RAW_LOGGING_H_

#include <cstdint>

#include "absl/base/log_severity.h"
#include "absl/time/time.h"

namespace zerin {
namespace base {
namespace logging_internal {
class LocalZone;  // base/local_zone.h
}  // namespace logging_internal

// Writes the prefix "<L><MM><DD> <hh>:<mm>:<ss>.<micros> <thread> <file>:<line>]
// RAW: " into the raw-log buffer (advancing `*buffer`, reducing `*size`; a
// prefix that does not fit is left out). Returns whether the message is to be
// written at all.
bool RawLogPrefixHook(absl::LogSeverity severity, const char* file, int line,
                      char** buffer, int* size);
// Dumps the stack to standard error and aborts.
void RawLogAbortHook(const char* file, int line, const char* buf_start,
                     const char* prefix_end, const char* buf_end);
// Registers both hooks. Installing the same hooks again is harmless;
// installing them after someone else's ends the process (abseil's check).
void InstallRawLogHooks();
// Routes abseil's internal log calls into this library's log
// (RouteInternalLog, base/logging.h); the same rule applies. A FATAL call
// through the route always ends the process, whatever the log's filters.
void InstallInternalLogRoute();
// Raw-log prefixes show local dates and times from then on; before it they
// show a zero date and the whole count of seconds since the epoch.
void LoadRawLogTimeZone();
// The flag that silences raw INFO lines during process initialisation, once
// the module that owns it registers it here.
void SetRawLogSilentInitFlag(const bool* silent_init);

// The prefix of a raw log line for the given moment and thread, formatted
// into `buffer` like snprintf (the full length is returned).
int FormatRawLogPrefix(char* buffer, int size, int severity, const char* file,
                       int line, absl::Time now, uint32_t thread_id,
                       const logging_internal::LocalZone* time_zone);

// File routines over plain descriptors; -1 is the invalid handle.
// Creates or truncates the file at `path` (mode 0600).
int OpenFileForWriting(const char* path);
// Writes all bytes; a failing write ends the loop silently.
void WriteToFileHandle(int handle, const char* bytes, size_t count);
void CloseFileHandle(int handle);

}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_RAW_LOGGING_H_
