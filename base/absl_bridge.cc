/*
 * Forwards each zerin::base::absl_bridge function to an abseil internal entry point, passing its
 * arguments and results through unchanged. The one exception is SetFlagFromText, which first turns
 * the local SettingMode into abseil's flag-setting mode. Callers see only the declarations, so
 * code that tracks abseil's internal names changes here and nowhere else.
 */
#include "base/absl_bridge.h"

#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/strerror.h"
#include "absl/debugging/internal/address_is_readable.h"
#include "absl/debugging/internal/examine_stack.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/usage_config.h"

namespace zerin {
namespace base {
namespace absl_bridge {

// Takes errnum as given; negative or unknown values are handled entirely by abseil.
std::string StrError(int errnum) { return absl::base_internal::StrError(errnum); }

void RegisterInternalLogFunction(InternalLogFunction function) {
  absl::raw_logging_internal::RegisterInternalLogFunction(function);
}

void InternalLog(absl::LogSeverity severity, const char* file, int line,
                 const std::string& message) {
  // Calls whichever function internal_log_function holds when the call is made, so a later
  // registration changes where this goes.
  absl::raw_logging_internal::internal_log_function(severity, file, line,
                                                    message);
}

void RegisterRawLogPrefixHook(RawLogPrefixHookFunction hook) {
  absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(hook);
}

void RegisterRawLogAbortHook(RawLogAbortHookFunction hook) {
  absl::raw_logging_internal::RegisterAbortHook(hook);
}

void DumpPCAndFrameSizesAndStackTrace(void* pc, void* const frames[],
                                      int frame_sizes[], int depth,
                                      int min_dropped_frames, bool symbolize,
                                      DumpWriter* writer, void* argument) {
  // Every argument goes through untouched; frames and frame_sizes must both hold at least depth
  // entries.
  absl::debugging_internal::DumpPCAndFrameSizesAndStackTrace(
      pc, frames, frame_sizes, depth, min_dropped_frames, symbolize, writer,
      argument);
}

void SetDebugStackTraceHook(DebugStackTraceHook hook) {
  absl::debugging_internal::RegisterDebugStackTraceHook(hook);
}

DebugStackTraceHook GetDebugStackTraceHook() {
  return absl::debugging_internal::GetDebugStackTraceHook();
}

bool AddressIsReadable(const void* address) {
  return absl::debugging_internal::AddressIsReadable(address);
}

bool RegisterFlag(absl::CommandLineFlag& flag, const char* file) {
  return absl::flags_internal::RegisterCommandLineFlag(flag, file);
}

std::string NormalizeFlagFilename(const char* file) {
  // Applies the normalize_filename rule of the usage config that is current when called, so
  // installing a new usage config changes the result.
  return absl::flags_internal::GetUsageConfig().normalize_filename(file);
}

bool SetFlagFromText(absl::CommandLineFlag& flag, absl::string_view value,
                     SettingMode mode, std::string* error) {
  // kSetValue keeps this initial SET_FLAGS_VALUE, because only the other two modes are mapped
  // explicitly below.
  absl::flags_internal::FlagSettingMode absl_mode =
      absl::flags_internal::SET_FLAGS_VALUE;
  if (mode == SettingMode::kSetIfDefault) {
    absl_mode = absl::flags_internal::SET_FLAG_IF_DEFAULT;
  } else if (mode == SettingMode::kSetDefault) {
    absl_mode = absl::flags_internal::SET_FLAGS_DEFAULT;
  }
  // The change is recorded as programmatic rather than from the command line. `error` is
  // dereferenced, so it must not be null; the parse message lands there when the call returns
  // false.
  return absl::flags_internal::PrivateHandleAccessor::ParseFrom(
      flag, value, absl_mode, absl::flags_internal::kProgrammaticChange,
      *error);
}

bool IsSpecifiedOnCommandLine(const absl::CommandLineFlag& flag) {
  return absl::flags_internal::PrivateHandleAccessor::IsSpecifiedOnCommandLine(
      flag);
}

}  // namespace absl_bridge
}  // namespace base
}  // namespace zerin
