// The few places where the foundation library calls into abseil's internal
// namespaces (raw-log hooks, the internal log route, errno texts, the
// readable-address probe of stack walks). They are tied to the
// abseil release the module builds against, so they are kept together here
// and nowhere else.

#ifndef ZERIN_BASE_ABSL_BRIDGE_H_
#define ZERIN_BASE_ABSL_BRIDGE_H_

#include <cstdint>
#include <string>

#include "absl/base/internal/fast_type_id.h"
#include "absl/base/log_severity.h"
#include "absl/flags/commandlineflag.h"

namespace zerin {
namespace base {
namespace absl_bridge {

// The system's text for an errno value ("Unknown error N" when it has none);
// errno is left unchanged.
std::string StrError(int errnum);

// The route of abseil's internal log calls (first installation wins).
using InternalLogFunction = void (*)(absl::LogSeverity severity,
                                     const char* file, int line,
                                     const std::string& message);
void RegisterInternalLogFunction(InternalLogFunction function);
// Logs through whatever internal log function is installed.
void InternalLog(absl::LogSeverity severity, const char* file, int line,
                 const std::string& message);

// Raw-log hooks (first installation of each wins).
using RawLogPrefixHookFunction = bool (*)(absl::LogSeverity severity,
                                          const char* file, int line,
                                          char** buffer, int* size);
using RawLogAbortHookFunction = void (*)(const char* file, int line,
                                         const char* buf_start,
                                         const char* prefix_end,
                                         const char* buf_end);
void RegisterRawLogPrefixHook(RawLogPrefixHookFunction hook);
void RegisterRawLogAbortHook(RawLogAbortHookFunction hook);

// Stack dumps: abseil's per-frame formatter with frame sizes, and its debug
// stack-trace hook (called with the frames after a dump).
using DumpWriter = void(const char* line, void* argument);
void DumpPCAndFrameSizesAndStackTrace(void* pc, void* const frames[],
                                      int frame_sizes[], int depth,
                                      int min_dropped_frames, bool symbolize,
                                      DumpWriter* writer, void* argument);
using DebugStackTraceHook = void (*)(void* const frames[], int depth,
                                     DumpWriter* writer, void* argument);
void SetDebugStackTraceHook(DebugStackTraceHook hook);
DebugStackTraceHook GetDebugStackTraceHook();
// Whether the 8 bytes at `address` (rounded down to 8) can be read, found
// without touching them: a system call, safe in a signal handler.
bool AddressIsReadable(const void* address);

// Flags: the registry, the type identity the flags library compares, the
// file-name rule it applies, and the setter it keeps private.
template <typename T>
constexpr absl::flags_internal::FlagFastTypeId FlagTypeId() {
  return absl::base_internal::FastTypeId<T>();
}
bool RegisterFlag(absl::CommandLineFlag& flag, const char* file);
std::string NormalizeFlagFilename(const char* file);
enum class SettingMode { kSetValue, kSetIfDefault, kSetDefault };
bool SetFlagFromText(absl::CommandLineFlag& flag, absl::string_view value,
                     SettingMode mode, std::string* error);
bool IsSpecifiedOnCommandLine(const absl::CommandLineFlag& flag);

}  // namespace absl_bridge
}  // namespace base
}  // namespace zerin

// Defines FLAGS_<name> exactly as ABSL_FLAG does, but does not enter it in
// the flags library's registry: the caller registers it, or not, through
// its handle (absl::GetFlagReflectionHandle).
#define ZERIN_ABSL_FLAG_UNREGISTERED(Type, name, default_value, help)         \
  extern ::absl::Flag<Type> FLAGS_##name;                                     \
  ABSL_FLAG_IMPL_DECLARE_DEF_VAL_WRAPPER(name, Type, default_value)           \
  ABSL_FLAG_IMPL_DECLARE_HELP_WRAPPER(name, help)                             \
  ABSL_CONST_INIT absl::Flag<Type> FLAGS_##name {                             \
    ABSL_FLAG_IMPL_FLAGNAME(#name), ABSL_FLAG_IMPL_FILENAME(),                \
        ABSL_FLAG_IMPL_HELP_ARG(name), ABSL_FLAG_IMPL_DEFAULT_ARG(Type, name) \
  }

#endif  // ZERIN_BASE_ABSL_BRIDGE_H_
