// Process initialisation of the foundation library.
//
// A program's main function calls InitVandor once, before it starts other
// threads:
//
//   int main(int argc, char** argv) {
//     zerin::base::InitVandor("Usage: prog [flags] file...", &argc, &argv, true);
//     ...
//
// It installs abseil's process-wide log hooks (base/raw_logging.h: a program
// owns its process, a loaded library does not), parses the command-line
// flags, lets logging and verbose logging take the flag values into account,
// handles --help and its kin, runs every module initializer (see
// base/vandorinit.h), writes a short start-up report to the log and returns. A second call ends the process (FATAL). Nothing in the
// Python extension module calls it: there every flag keeps its default.
//
// The user and root flags (`uid`, `gid`, `chroot`) are only reported: this
// library never changes the process's user, group or root directory.

#ifndef ZERIN_BASE_INIT_VANDOR_H_
#define ZERIN_BASE_INIT_VANDOR_H_

#include <cstdint>
#include <set>
#include <string>

#include "absl/flags/declare.h"
#include "base/commandlineflags.h"

ABSL_DECLARE_FLAG(std::string, chroot);

namespace zerin {
namespace base {

ZERIN_DECLARE_FLAG(string, uid);
ZERIN_DECLARE_FLAG(string, gid);
ZERIN_DECLARE_FLAG(int32, nice_priority_level);
ZERIN_DECLARE_FLAG(bool, silent_init);
ZERIN_DECLARE_FLAG(bool, syslog_on_start);
ZERIN_DECLARE_FLAG(string, data_version);
ZERIN_DECLARE_FLAG(int32, temp_bad_calls_before_init_vandor_returns_action);
ZERIN_DECLARE_FLAG(int32,
                   temp_grandfathered_bad_calls_before_init_vandor_returns_action);

// Initialises the process; `argc` and `argv` as main received them. With
// `remove_flags` the parsed flags are removed from them.
void InitVandor(const char* usage, int* argc, char*** argv, bool remove_flags);
// The same without the user and root step.
void InitVandorExceptChangeRootAndUser(const char* usage, int* argc,
                                       char*** argv, bool remove_flags);

// A function InitVandor calls when it has finished. Null, or a second call,
// is FATAL.
void SetStartupCompletionHook(void (*hook)());

// Reports a call (of the given kind, e.g. "RPC") that happens before
// InitVandor has returned, with the action of the flags above: 0 ignore,
// 1 INFO, 2 ERROR, 3 FATAL. Does nothing once InitVandor has returned.
void CheckCallBeforeInitVandorReturns(const char* kind);
// The own action of the exemption that covers `initializer_name`, or -1.
int GetBadCallAction(const char* kind, const char* initializer_name);

struct KernelVersion {
  std::string text = "<The kernel version is not available on this platform>";
  int32_t major = -1;
  int32_t minor = -1;
  int32_t revision = -1;
  int32_t patch_major = -1;
  int32_t patch_minor = -1;
};
// Reads and parses the first line of a kernel version file, e.g.
// "Linux version 6.1.0-18-amd64 (...) #1 SMP ...". An empty path gives the
// placeholder record; a file that cannot be opened or read is FATAL; a line
// that does not parse keeps its text, all numbers -1, and is logged (ERROR).
KernelVersion ReadKernelVersion(const std::string& path);
// The process's kernel version (the placeholder here: it is read from the
// empty path).
const std::string& GetKernelVersionString();
// Copies the numbers; true when the major version is known.
bool GetKernelVersion(KernelVersion* out);

// The local start time in ctime form, without its newline; empty before
// InitVandor.
const char* GetProgramStartTimeString();
void RecordMainThread();
// True when no main thread was recorded or the caller is it.
bool IsMainThread();
// True once InitVandor has parsed the flags.
bool InitVandorParsedFlags();

// The current directory; false (and `out` unchanged) when it cannot be read.
bool GetCurrentWorkingDirectory(std::string* out);
// "", "all", "none", "startup", "executable", "executable-hot",
// "executable-all".
bool IsKnownModeKeyword(const char* text);

namespace init_vandor_internal {
// The exemption tables of the bad-call guard are empty in this library; tests
// fill them. `table`: the initializer names, the names used for remote calls,
// or function-name fragments looked for in the stack trace.
enum class ExemptionTable { kInitializers, kRemoteCalls, kStackFragments };
void AddBadCallExemption(ExemptionTable table, const char* name,
                         int16_t default_action);
}  // namespace init_vandor_internal

}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_INIT_VANDOR_H_
