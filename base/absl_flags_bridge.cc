/*
 * Passes calls through to the abseil flags library, including several of its internal entry
 * points, so that the rest of the module reaches them only here. ParseCommandLine turns the two
 * ParseOptions switches into the library's parse modes. FlagSnapshot gathers the saved states of
 * chosen flags and puts them all back on Restore. The remaining functions forward the help
 * machinery, the flag registry walk and the program name unchanged.
 */
#include "base/absl_flags_bridge.h"

#include <utility>

#include "absl/flags/flag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/flags/internal/parse.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/program_name.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/internal/usage.h"
#include "absl/flags/parse.h"

namespace zerin {
namespace base {
namespace absl_flags_bridge {

std::vector<char*> ParseCommandLine(int argc, char* argv[],
                                    const ParseOptions& options) {
  using absl::flags_internal::ArgvListAction;
  using absl::flags_internal::OnUndefinedFlag;
  using absl::flags_internal::UsageFlagsAction;
  // Parsed flags are always removed from the returned list, which leaves argv[0] and the
  // positionals; handle_help picks between acting on help flags and ignoring them, and
  // ignore_undefined picks between ignoring unknown flags and aborting on them.
  return absl::flags_internal::ParseCommandLineImpl(
      argc, argv, ArgvListAction::kRemoveParsedArgs,
      options.handle_help ? UsageFlagsAction::kHandleUsage
                          : UsageFlagsAction::kIgnoreUsage,
      options.ignore_undefined ? OnUndefinedFlag::kIgnoreUndefined
                               : OnUndefinedFlag::kAbortIfUndefined);
}

std::vector<char*> ParseCommandLineDefault(int argc, char* argv[]) {
  // Uses the public entry point, so the library's own defaults apply, not those of ParseOptions.
  return absl::ParseCommandLine(argc, argv);
}

// Defined here rather than in the header, so that users of FlagSnapshot need not include the
// library's internal headers.
struct FlagSnapshot::State {
  std::vector<std::unique_ptr<absl::flags_internal::FlagStateInterface>> saved;
};

FlagSnapshot::FlagSnapshot() : state_(std::make_unique<State>()) {}

void FlagSnapshot::Add(absl::CommandLineFlag& flag) {
  // A flag may return no state; such a flag is skipped, and Restore leaves it alone.
  auto saved = absl::flags_internal::PrivateHandleAccessor::SaveState(flag);
  if (saved != nullptr) state_->saved.push_back(std::move(saved));
}

FlagSnapshot::~FlagSnapshot() = default;

void FlagSnapshot::Restore() const {
  // States are restored in the order they were added.
  for (const auto& saved : state_->saved) saved->Restore();
}

// Reads the flag that the flags library itself defines for names allowed to be undefined.
std::vector<std::string> UndefokValue() { return absl::GetFlag(FLAGS_undefok); }

bool DeduceHelpFlag(absl::string_view name, absl::string_view value) {
  return absl::flags_internal::DeduceUsageFlags(name, value);
}

int HandleUsageFlags(std::ostream& out, absl::string_view usage_message) {
  return absl::flags_internal::HandleUsageFlags(out, usage_message);
}

void FlagsHelp(std::ostream& out, absl::string_view filter,
               absl::string_view usage_message) {
  // The help is always written in the human-readable format; filter and message pass through
  // unchanged.
  absl::flags_internal::FlagsHelp(
      out, filter, absl::flags_internal::HelpFormat::kHumanReadable,
      usage_message);
}

void ForEachFlag(const std::function<void(absl::CommandLineFlag&)>& visitor) {
  absl::flags_internal::ForEachFlag(visitor);
}

std::string ShortProgramInvocationName() {
  return absl::flags_internal::ShortProgramInvocationName();
}

void SetProgramInvocationName(absl::string_view name) {
  absl::flags_internal::SetProgramInvocationName(name);
}

}  // namespace absl_flags_bridge
}  // namespace base
}  // namespace zerin
