#include "base/absl_bridge.h"

#include "absl/base/internal/cycleclock.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/strerror.h"

namespace zerin {
namespace base {
namespace absl_bridge {

std::string StrError(int errnum) { return absl::base_internal::StrError(errnum); }

int64_t CycleClockNow() { return absl::base_internal::CycleClock::Now(); }

double CycleClockFrequency() {
  return absl::base_internal::CycleClock::Frequency();
}

void RegisterInternalLogFunction(InternalLogFunction function) {
  absl::raw_logging_internal::RegisterInternalLogFunction(function);
}

void InternalLog(absl::LogSeverity severity, const char* file, int line,
                 const std::string& message) {
  absl::raw_logging_internal::internal_log_function(severity, file, line,
                                                    message);
}

void RegisterRawLogPrefixHook(RawLogPrefixHookFunction hook) {
  absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(hook);
}

void RegisterRawLogAbortHook(RawLogAbortHookFunction hook) {
  absl::raw_logging_internal::RegisterAbortHook(hook);
}

}  // namespace absl_bridge
}  // namespace base
}  // namespace zerin
