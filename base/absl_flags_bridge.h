// The calls into the flags library's internal namespaces that command-line
// parsing, flag text and help output need (the parser with its options, the
// flag-state snapshots, the help machinery, the program name). They are tied
// to the abseil release the module builds against, so they live here only.

#ifndef ZERIN_BASE_ABSL_FLAGS_BRIDGE_H_
#define ZERIN_BASE_ABSL_FLAGS_BRIDGE_H_

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/strings/string_view.h"

namespace zerin {
namespace base {
namespace absl_flags_bridge {

struct ParseOptions {
  bool handle_help = true;        // act on --help and its kin (may exit)
  bool ignore_undefined = false;  // else an undefined flag ends the process
};
// The flags library's command-line parser, parsed arguments removed: returns
// argv[0] and the positional arguments (pointers into argv).
std::vector<char*> ParseCommandLine(int argc, char* argv[],
                                    const ParseOptions& options);
// The flags library's default parse (help handled, undefined flags fatal).
std::vector<char*> ParseCommandLineDefault(int argc, char* argv[]);

// A snapshot of the flags added to it, restorable.
class FlagSnapshot {
 public:
  FlagSnapshot();
  ~FlagSnapshot();
  FlagSnapshot(const FlagSnapshot&) = delete;
  FlagSnapshot& operator=(const FlagSnapshot&) = delete;
  void Add(absl::CommandLineFlag& flag);
  void Restore() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The value of the flags library's `undefok` flag.
std::vector<std::string> UndefokValue();

// Whether `name` is one of the library's help flags (it then records the
// request, as the parser would).
bool DeduceHelpFlag(absl::string_view name, absl::string_view value);
// Acts on a recorded help request: writes the help and returns an exit code,
// or returns -1 when there is none.
int HandleUsageFlags(std::ostream& out, absl::string_view usage_message);
void FlagsHelp(std::ostream& out, absl::string_view filter,
               absl::string_view usage_message);

void ForEachFlag(const std::function<void(absl::CommandLineFlag&)>& visitor);
std::string ShortProgramInvocationName();
void SetProgramInvocationName(absl::string_view name);

}  // namespace absl_flags_bridge
}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_ABSL_FLAGS_BRIDGE_H_
