// The few places where the foundation library calls into abseil's internal
// namespaces (raw-log hooks, the internal log route, errno texts, the cycle
// clock). They are tied to the abseil release the module builds against, so
// they are kept together here and nowhere else.

#ifndef ZERIN_BASE_ABSL_BRIDGE_H_
#define ZERIN_BASE_ABSL_BRIDGE_H_

#include <cstdint>
#include <string>

#include "absl/base/log_severity.h"

namespace zerin {
namespace base {
namespace absl_bridge {

// The system's text for an errno value ("Unknown error N" when it has none);
// errno is left unchanged.
std::string StrError(int errnum);

// abseil's cycle clock: the current tick count and ticks per second.
int64_t CycleClockNow();
double CycleClockFrequency();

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

}  // namespace absl_bridge
}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_ABSL_BRIDGE_H_
