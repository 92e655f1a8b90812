// A library that, like any other user of abseil in a host process, installs
// abseil's raw-log prefix and abort hooks and its internal-log function
// while it loads. The Python tests load it beside the module.

#include <stdio.h>

#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"

namespace {

bool PrefixHook(absl::LogSeverity, const char*, int, char**, int*) {
  return true;
}

void AbortHook(const char*, int, const char*, const char*, const char*) {}

void InternalLog(absl::LogSeverity, const char*, int,
                 const std::string& message) {
  fprintf(stderr, "other library: %s\n", message.c_str());
}

__attribute__((constructor)) void InstallHooks() {
  absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(&PrefixHook);
  absl::raw_logging_internal::RegisterAbortHook(&AbortHook);
  absl::raw_logging_internal::RegisterInternalLogFunction(&InternalLog);
}

}  // namespace
