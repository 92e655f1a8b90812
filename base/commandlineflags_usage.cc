// Help output for flags and the flags library's usage configuration.

#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "absl/flags/usage.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "base/absl_flags_bridge.h"
#include "base/build_data.h"
#include "base/commandlineflags.h"

namespace zerin {
namespace base {
namespace {

// Every output line must stay shorter than this width.
constexpr size_t kLineWidth = 80;
// Continuation lines begin with a newline and six spaces, which kContinuationColumn counts.
constexpr char kContinuation[] = "\n      ";
constexpr size_t kContinuationColumn = 6;

// Everything up to and including the last '/' or '\\'; empty without one.
absl::string_view DirectoryPart(absl::string_view file_name) {
  // Both separators count. For example, dir/sub/x.cc gives dir/sub/.
  const size_t separator = file_name.find_last_of("/\\");
  if (separator == absl::string_view::npos) return absl::string_view();
  return file_name.substr(0, separator + 1);
}

}  // namespace

void InstallUsageConfig() {
  // The help filters run while the flags library holds its registry's lock,
  // so the package directories (a walk of that registry) are found first.
  GetCandidatePackageDirs();
  // help and helppackage share one filter, so both list the same files. helpshort lists only the
  // program's main files.
  absl::FlagsUsageConfig config;
  config.contains_helpshort_flags = &IsMainFileOfProgram;
  config.contains_help_flags = ContainsHelppackageFlags();
  config.contains_helppackage_flags = ContainsHelppackageFlags();
  config.version_string = &VersionText;
  config.normalize_filename = &NormalizeFlagFileName;
  absl::SetFlagsUsageConfig(config);
}

// Turns backslashes into slashes, cuts everything through the last /vandor3/, then drops leading
// slashes. For example, C:\src\vandor3\base\logging.cc gives base/logging.cc, and "///" gives an
// empty name.
std::string NormalizeFlagFileName(absl::string_view file_name) {
  std::string name(file_name);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  static const std::string kMarker = "/vandor3/";
  // rfind finds the last marker, so a/vandor3/b/vandor3/c.cc gives c.cc.
  const size_t marker = name.rfind(kMarker);
  if (marker != std::string::npos) name.erase(0, marker + kMarker.size());
  const size_t first = name.find_first_not_of('/');
  if (first == std::string::npos) return "";
  name.erase(0, first);
  return name;
}

// True when the base name is the program's short name followed by a dot, "-main." or "_main.". For
// program prog, prog.cc and prog_main.cc pass, while prog_test.cc and program.cc fail.
bool IsMainFileOfProgram(absl::string_view file_name) {
  const size_t separator = file_name.find_last_of("/\\");
  absl::string_view base = separator == absl::string_view::npos
                               ? file_name
                               : file_name.substr(separator + 1);
  const std::string program = absl_flags_bridge::ShortProgramInvocationName();
  // The base must start with the program name and have more after it, so a bare prog fails.
  if (!absl::ConsumePrefix(&base, program) || base.empty()) return false;
  if (base[0] == '.') return true;
  return base.size() >= 6 &&
         (absl::StartsWith(base, "-main.") || absl::StartsWith(base, "_main."));
}

// Computed once per process under call_once and never freed. Later changes to the program name or
// later registrations do not alter the set.
const std::set<std::string>& GetCandidatePackageDirs() {
  static std::once_flag once;
  static std::set<std::string>* dirs = nullptr;
  std::call_once(once, [] {
    dirs = new std::set<std::string>;
    absl::string_view label = BuildData::TargetLabel();
    // From a label //dir:target the directory dir/ is added.
    if (absl::ConsumePrefix(&label, "//")) {
      const size_t colon = label.find(':');
      if (colon != absl::string_view::npos) {
        dirs->insert(absl::StrCat(label.substr(0, colon), "/"));
      }
    }
    // Adds the directory of each non-retired flag declared in a main file of the program. A main
    // file with no directory adds the empty string, which every directory starts with.
    commandlineflags_internal::ForEachFlag([](absl::CommandLineFlag& flag) {
      if (flag.IsRetired()) return;
      const std::string file = NormalizeFlagFileName(flag.Filename());
      if (IsMainFileOfProgram(file)) dirs->insert(std::string(DirectoryPart(file)));
    });
  });
  return *dirs;
}

// Matching is by prefix of the directory, so python/ covers python/c/ but not pythonx/.
bool ContainsHelppackageFlags::operator()(absl::string_view file_name) const {
  const absl::string_view directory = DirectoryPart(file_name);
  for (const std::string& candidate : GetCandidatePackageDirs()) {
    if (absl::StartsWith(directory, candidate)) return true;
  }
  return false;
}

std::string VersionText() {
  std::string text = absl::StrCat(
      absl_flags_bridge::ShortProgramInvocationName(), "\n",
      BuildData::BuildTimeText(), "\nBuilt by ", BuildData::Builder(),
      "\nBuilt as ", BuildData::TargetLabel());
  // The client and build-label lines appear only when BuildData returns a non-null text.
  if (const char* info = BuildData::ClientInfo()) {
    absl::StrAppend(&text, "\nBuilt from ", info);
  }
  if (const char* label = BuildData::BuildLabel()) {
    absl::StrAppend(&text, "\nBuild label: ", label);
  }
  absl::StrAppend(&text, "\nBuild tool: ", BuildData::BuildTool(),
                  "\nBuild target ", BuildData::TargetPath(),
                  "\nBuilt with --verifiable=",
                  BuildData::IsVerifiable() ? "true" : "false",
                  "\nBuild FDO type: ", BuildData::FdoType(),
                  "\nBuild LTO type: ", BuildData::LtoType(),
                  "\nNo package version information is available.", "\n");
  return text;
}

std::string DescribeFlag(const CommandLineFlagInfo& flag) {
  const std::string main_text =
      absl::StrCat("    -", flag.name, " (", flag.description, ")");
  // On the first line the text is never broken inside "    -name (": a help
  // text without white space stays whole on the flag's own line.
  const size_t first_line_break_floor = 4 + 1 + flag.name.size() + 2;
  std::string out;
  // Counts characters on the current output line; the four leading spaces of main_text are counted
  // as it is appended.
  size_t column = 0;
  absl::string_view rest = main_text;
  bool first_line = true;
  // Each pass emits one output line. It ends at an embedded newline that fits, or takes all of the
  // rest if that fits, or breaks at the last blank before column 80.
  while (true) {
    const size_t newline = rest.find('\n');
    // The newline is dropped and replaced by the continuation appended below.
    if (newline != absl::string_view::npos && newline < kLineWidth - column) {
      out.append(rest.data(), newline);
      rest.remove_prefix(newline + 1);
    } else if (newline == absl::string_view::npos &&
               column + rest.size() < kLineWidth) {
      out.append(rest.data(), rest.size());
      column += rest.size();
      break;
    } else {
      // On the first line a break is searched only after "    -name (". For name x that floor is
      // 4+1+1+2 = 8.
      const size_t floor = first_line ? first_line_break_floor : 1;
      size_t blank = 0;
      for (size_t i = kLineWidth - 1 - column; i >= floor && i > 0; --i) {
        if (absl::ascii_isspace(static_cast<unsigned char>(rest[i]))) {
          blank = i;
          break;
        }
      }
      // With no blank, the rest is emitted whole, past the width. column becomes 80 so every later
      // piece starts on a continuation line.
      if (blank == 0) {
        out.append(rest.data(), rest.size());
        column = kLineWidth;
        break;
      }
      out.append(rest.data(), blank);
      column += blank;
      rest.remove_prefix(blank);
      // Blanks at the break are dropped, so the continuation line starts with text.
      while (!rest.empty() &&
             absl::ascii_isspace(static_cast<unsigned char>(rest[0]))) {
        rest.remove_prefix(1);
      }
    }
    first_line = false;
    if (rest.empty()) break;
    out += kContinuation;
    column = kContinuationColumn;
  }

  // A piece goes after one space if it still ends before column 80; otherwise it starts a
  // continuation line.
  auto append_piece = [&](const std::string& piece) {
    if (column + 1 + piece.size() < kLineWidth) {
      out += ' ';
      column += 1;
    } else {
      out += kContinuation;
      column = kContinuationColumn;
    }
    out += piece;
    column += piece.size();
  };
  // Native flags have an empty type and show no type piece.
  if (!flag.type.empty()) append_piece("type: " + flag.type);
  append_piece(DescribeFlagValue(flag, "default", false));
  if (!flag.is_default) append_piece(DescribeFlagValue(flag, "currently", true));
  out += '\n';
  return out;
}

std::string DescribeFlagValue(const CommandLineFlagInfo& flag,
                              absl::string_view label, bool current) {
  // String values are quoted so blanks inside stay visible, as in default: "a b".
  const std::string& value = current ? flag.current_value : flag.default_value;
  if (flag.type == "string") return absl::StrCat(label, ": \"", value, "\"");
  return absl::StrCat(label, ": ", value);
}

void PrintFlagsHelp() {
  absl_flags_bridge::FlagsHelp(std::cout, "", absl::ProgramUsageMessage());
}

void PrintFlagsHelpMatching(const char* /*program_path*/,
                            absl::string_view filter) {
  absl_flags_bridge::FlagsHelp(std::cout, filter, absl::ProgramUsageMessage());
}

void HandleHelpFlags() {
  const int exit_code =
      absl_flags_bridge::HandleUsageFlags(std::cout, absl::ProgramUsageMessage());
  // -1 means no help flag was acted on. Any other value is the exit code, and stdout is flushed
  // before exiting.
  if (exit_code != -1) {
    std::cout.flush();
    exit(exit_code);
  }
}

}  // namespace base
}  // namespace zerin
