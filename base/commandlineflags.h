// Command-line flags of the foundation library.
//
// A flag is a plain global variable that its module reads directly, plus a
// second variable holding its default. Registration at load enters both in the
// flags library's registry under a name, a type word, a help text and the
// defining file, so these flags are found, set and listed together with the
// flags library's own:
//
//   ZERIN_DEFINE_FLAG("base/widget", int32, widget_count, 3, "How many.");
//   ... if (FLAGS_widget_count > 2) ...
//
// The type words are "bool", "int32", "int64", "uint64", "double" and
// "string" (a namespace before the word is ignored: "std::string").
//
// The registry is shared with every other user of the flags library in the
// process. A name that another library registered first is not registered
// again: this library keeps its own flag of that name, and the functions of
// this header (FindFlagInfo, SetFlagValue, GetAllFlags, flag text, ...) read
// and set that one. The flags library's command-line parser (ParseFlags) and
// its help output only see the registry, so they reach the other library's
// flag. A library that defines one of these names after this one has
// registered it is refused by the flags library itself while it loads.

#ifndef ZERIN_BASE_COMMANDLINEFLAGS_H_
#define ZERIN_BASE_COMMANDLINEFLAGS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/strings/string_view.h"

namespace zerin {
namespace base {

// Registers one flag; each flag has one such object of static storage in its
// module, and constructing it performs the registration. `current` and
// `default_value` point at variables of the type named; both outlive the
// process's use of the flag. An unknown type word is logged at ERROR and the
// flag is not registered.
class RegisterCommandLineV1Flag {
 public:
  RegisterCommandLineV1Flag(const char* name, const char* type_name,
                            const char* help, const char* file, void* current,
                            void* default_value);
};

// Installs a validator on the flag whose current value lives at `address`.
// Returns false (with a WARNING) when no flag lives there, or when the flag
// already has a different validator.
bool RegisterValidateFunction(const bool* address,
                              bool (*validator)(const char*, bool));
bool RegisterValidateFunction(const int32_t* address,
                              bool (*validator)(const char*, int32_t));
bool RegisterValidateFunction(const int64_t* address,
                              bool (*validator)(const char*, int64_t));
bool RegisterValidateFunction(const uint64_t* address,
                              bool (*validator)(const char*, uint64_t));
bool RegisterValidateFunction(const double* address,
                              bool (*validator)(const char*, double));
bool RegisterValidateFunction(const std::string* address,
                              bool (*validator)(const char*,
                                                const std::string&));

// The description of one flag.
struct CommandLineFlagInfo {
  std::string name;
  // One of the six type words; empty for a flag defined natively through the
  // flags library.
  std::string type;
  std::string description;
  std::string current_value;
  std::string default_value;
  std::string filename;
  bool has_validator_fn = false;
  bool is_default = true;
  // The current-value variable; null for a native flag.
  const void* flag_ptr = nullptr;
};

// Fills `info` from any registered flag. A flag whose variable the program
// assigned directly counts as modified from then on.
void FillFlagInfo(absl::CommandLineFlag& flag, CommandLineFlagInfo* info);
// False for an empty, unknown or retired name.
bool FindFlagInfo(absl::string_view name, CommandLineFlagInfo* info);
// The description, or a FATAL "Flag '<name>' does not exist".
CommandLineFlagInfo FlagInfoOrDie(absl::string_view name);
// Appends every registered flag, then sorts by defining file and name.
void GetAllFlags(std::vector<CommandLineFlagInfo>* flags);

enum FlagSettingMode {
  SET_FLAGS_VALUE,      // set the value
  SET_FLAG_IF_DEFAULT,  // set the value only while it is still the default
  SET_FLAGS_DEFAULT,    // change the default (and the value, if unmodified)
};
// Sets a flag from text as a programmatic change. Returns
// "<name> set to <value>\n", or the empty string when the flags library
// refuses (unknown name, bad text, rejected by the validator).
std::string SetFlagValueWithMode(absl::string_view name, absl::string_view value,
                                 FlagSettingMode mode);
std::string SetFlagValue(absl::string_view name, absl::string_view value);
// True when the flag exists and was given on the command line.
bool FlagWasSpecified(absl::string_view name);

// Readers of a flag's default from the environment. An unset variable gives
// `default_value`; a value that does not parse prints
// "ERROR: error parsing env variable '<name>' with value '<text>'" to standard
// error and ends the process with status 1.
bool BoolFromEnvironment(const char* name, bool default_value);
int32_t Int32FromEnvironment(const char* name, int32_t default_value);
int64_t Int64FromEnvironment(const char* name, int64_t default_value);
uint64_t Uint64FromEnvironment(const char* name, uint64_t default_value);
double DoubleFromEnvironment(const char* name, double default_value);
const char* StringFromEnvironment(const char* name, const char* default_value);

// ---------------------------------------------------------------------------
// Program arguments. The first call of RecordProgramArguments keeps copies
// of the arguments for the rest of the process; later calls do nothing. It
// must happen before any thread reads them.
void RecordProgramArguments(int argc, const char* const* argv);
// The recorded arguments (empty before recording).
const std::vector<std::string>& ProgramArguments();
// The arguments joined by single spaces.
std::string ProgramCommandLine();
// The first argument, or "UNKNOWN" before recording.
const char* ProgramPath();
// The part of the program path after its last '/', or, without one, after
// its last '\'; the whole path when it has neither.
const char* ProgramBaseName();
// The sum of the command line's bytes (as unsigned), wrapping at 2^32.
uint32_t ProgramCommandLineSum();

// ---------------------------------------------------------------------------
// Command-line parsing through the flags library. The flags library's own
// rules apply: "--name=value", "--name value", "--nobool", "--" ending the
// flags, --flagfile/--fromenv/--tryfromenv/--undefok, and its error texts.
//
// With remove_flags true the positional arguments (argv[0] first) end up in
// the last slots of the array, *argv points at the first of them, *argc is
// their count and the result is 1. With remove_flags false the array keeps
// every argument: the flag arguments first (after argv[0]), then the
// positional ones; the result is the index of the first positional argument.
// An undefined flag ends the process unless AllowUndefinedFlags was called.
int ParseFlags(int* argc, char*** argv, bool remove_flags);
// The same, but --help and its kin are not acted on.
int ParseFlagsIgnoringHelp(int* argc, char*** argv, bool remove_flags);
// The flags library's defaults: flags removed, help handled.
void ParseAndRemoveFlags(int* argc, char*** argv);
// From now on undefined flags on a command line or from --fromenv are
// ignored. Cannot be undone.
void AllowUndefinedFlags();

// ---------------------------------------------------------------------------
// Flag text: the flag-file format, one item a line (leading white space is
// skipped, nothing is trimmed at the end):
//   # a comment
//   --name=value      (or -name=value; --boolname; --noboolname)
//   prog other_prog   (a program-name line: the flag lines that follow apply
//                      only when a word equals the program path or its base
//                      name; consecutive program-name lines form one run)
//
// Applies `text` to the registered flags. A name that no flag has is
// reported on standard error and skipped. A value the flags library rejects
// is an error: all errors are written to standard error, and then either the
// process ends with status 1 (errors_are_fatal) or every flag is restored,
// together with the verbose-logging levels a `vmodule` line set, and the
// result is false. `program_name` is not used.
//
// --flagfile, --fromenv and --tryfromenv lines are handled here and now:
// the files are read and the variables looked up at once. Their values are
// not stored in the flags library's flags of those names, which would leave
// them pending for its command-line parser (a later ParseFlags would read the
// files again and overwrite what was set since).
//
// Flag files nest (a file may name further files with --flagfile) at most
// kMaxFlagFileDepth deep, and a file that is already being read (a cycle)
// is not read again; either is an error like a rejected value. A flag file
// larger than kMaxFlagFileBytes counts as unreadable (ReadWholeFile).
bool ApplyFlagText(const std::string& text, const char* program_name,
                   bool errors_are_fatal);
// ReadWholeFile, then ApplyFlagText; the file counts as being read for the
// --flagfile lines inside it.
bool ApplyFlagFile(const std::string& file_name, const char* program_name,
                   bool errors_are_fatal);
constexpr int kMaxFlagFileDepth = 16;
constexpr size_t kMaxFlagFileBytes = size_t{4} << 20;  // 4 MiB
// Appends a program-name line (when `program_name` is not null) and the
// flag text of every flag but `flagfile`. False when the file cannot be
// opened for appending or the text cannot be written whole.
bool AppendFlagsToFile(const std::string& file_name, const char* program_name);
// "--name=value\n" for every flag / for the given ones, in order.
std::string AllFlagsAsText();
std::string FlagsAsText(const std::vector<CommandLineFlagInfo>& flags);
// The whole file. When it cannot be read, or holds more than
// kMaxFlagFileBytes ("File too large"), writes
// "ERROR: flag file '<file>' cannot be read: <system error>" to standard
// error (control characters of the name escaped, "\r" for a carriage
// return) and ends the process with status 1; so does a file named by a
// --flagfile line.
std::string ReadWholeFile(const std::string& file_name);

// Applies flag text to the registered flags, collecting errors by flag name.
// One parser serves one application of flag text.
class FlagLineParser {
 public:
  FlagLineParser() = default;
  FlagLineParser(const FlagLineParser&) = delete;
  FlagLineParser& operator=(const FlagLineParser&) = delete;

  // Each returns the "<name> set to <value>\n" lines of the flags it set.
  std::string ApplyLines(absl::string_view text, absl::string_view source);
  // Reads a flag file (as ReadWholeFile) and applies its lines, reporting
  // names that no flag has as coming from `source`. A file already being
  // read, or one more than kMaxFlagFileDepth files deep, is not read: the
  // error is recorded under "flagfile".
  std::string ApplyFile(const std::string& file_name, absl::string_view source);
  // Sets the flag from text; --flagfile, --fromenv and --tryfromenv are
  // handled at once (see ApplyFlagText).
  std::string SetFlag(absl::CommandLineFlag& flag, absl::string_view value);
  // Sets each named flag from its FLAGS_<name> variable. A value that leads
  // back to a flag being set from the environment already is the error
  // "infinite recursion on environment flag", as is the value "fromenv" or
  // "tryfromenv" itself.
  std::string ApplyEnvironmentFlags(const std::vector<std::string>& names,
                                    bool errors_are_fatal);

  // Flag name -> error text; an empty text is no error.
  std::map<std::string, std::string>& error_messages() { return errors_; }
  // Names asked for by --fromenv/--tryfromenv that no flag has.
  const std::map<std::string, std::string>& undefined_names() const {
    return undefined_;
  }

  // A file as the system knows it (device and inode), whatever its name.
  struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId& other) const {
      return device == other.device && inode == other.inode;
    }
  };

 private:
  // Applies a --flagfile, --fromenv or --tryfromenv value.
  std::string HandleNow(const std::string& name, absl::string_view value);

  std::map<std::string, std::string> errors_;
  std::map<std::string, std::string> undefined_;
  // The flag files being read, outermost first.
  std::vector<FileId> files_being_read_;
  // The flags being set from their FLAGS_ variables, outermost first.
  std::vector<std::string> env_flags_being_applied_;
};

// Error output to standard error (flushed). `die` tells that the caller
// ends the process or gives up afterwards; it does not change the output.
// The formatted text is cut to 254 bytes.
void ReportFlagError(bool die, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void WriteFlagError(bool die, const std::string& text);

// ---------------------------------------------------------------------------
// Help output and the flags library's usage configuration.
//
// Sets the flags library's help filters, version text and file-name
// normaliser to the functions below. The parse functions above call it,
// once the program's name is known. It computes the candidate package
// directories (GetCandidatePackageDirs) if that has not happened yet: the
// help filters run while the flags library holds its registry, where they
// could not walk it.
void InstallUsageConfig();
// '\\' becomes '/', everything up to the last "/vandor3/" goes, and so do
// leading '/'s.
std::string NormalizeFlagFileName(absl::string_view file_name);
// Whether the file is the program's main file: its base name is the
// program's short name followed by '.' (prog.cc), or by "-main." or
// "_main." (prog-main.cc, prog_main.cc).
bool IsMainFileOfProgram(absl::string_view file_name);
// Whether the file's directory lies under one of the candidate package
// directories: the build target's package and the directories of the
// program's main files that define flags.
struct ContainsHelppackageFlags {
  bool operator()(absl::string_view file_name) const;
};
// Computed once, on first use (at the latest by InstallUsageConfig).
const std::set<std::string>& GetCandidatePackageDirs();
// The program name and facts of the build, as shown by --version.
std::string VersionText();
// The help paragraph of one flag, wrapped at 80 columns.
std::string DescribeFlag(const CommandLineFlagInfo& flag);
// "<label>: <value>" (a string flag's value in double quotes); the current
// value when `current`, else the default.
std::string DescribeFlagValue(const CommandLineFlagInfo& flag,
                              absl::string_view label, bool current);
// The flags library's help for all flags / for the flags of files matching
// `filter`, on standard output with the program usage message.
void PrintFlagsHelp();
void PrintFlagsHelpMatching(const char* program_path, absl::string_view filter);
// Acts on --help and its kin if one was given: prints, then ends the process
// with the flags library's exit code. Otherwise returns.
void HandleHelpFlags();

namespace commandlineflags_internal {
// The base-name rule of ProgramBaseName, for any path.
absl::string_view ProgramBaseNameOf(absl::string_view path);

// Enters `flag` in the flags library's registry unless a flag of its name is
// there already (another library in the process defined it: registering
// again would end the process). Such a flag is kept here instead, and the
// flag functions of this file find it by name in place of the other one.
// Returns whether the flag was registered. `file` as for the registry (null
// skips its file-name check).
bool RegisterFlagUnlessNameTaken(absl::CommandLineFlag& flag, const char* file);
// This library's flag of that name (registered or kept), else the registry's;
// null when neither has one.
absl::CommandLineFlag* FindFlag(absl::string_view name);
// Every flag of the registry, with this library's kept flags in place of
// the registry's flags of the same names.
void ForEachFlag(const std::function<void(absl::CommandLineFlag&)>& visitor);
}  // namespace commandlineflags_internal

namespace flags_internal {
using FlagType_bool = bool;
using FlagType_int32 = int32_t;
using FlagType_int64 = int64_t;
using FlagType_uint64 = uint64_t;
using FlagType_double = double;
using FlagType_string = std::string;
}  // namespace flags_internal

}  // namespace base
}  // namespace zerin

// Declares FLAGS_<name> of a flag defined in another file (same namespace).
#define ZERIN_DECLARE_FLAG(type, name) \
  extern ::zerin::base::flags_internal::FlagType_##type FLAGS_##name

// Defines FLAGS_<name> (and its default) in the current namespace and
// registers the flag at load. `value` is evaluated once.
#define ZERIN_DEFINE_FLAG(file, type, name, value, help)                     \
  ::zerin::base::flags_internal::FlagType_##type FLAGS_##name = (value);     \
  static ::zerin::base::flags_internal::FlagType_##type                      \
      zerin_flag_default_##name = FLAGS_##name;                              \
  static const ::zerin::base::RegisterCommandLineV1Flag                      \
      zerin_flag_registration_##name(#name, #type, (help), (file),           \
                                     &FLAGS_##name, &zerin_flag_default_##name)

#endif  // ZERIN_BASE_COMMANDLINEFLAGS_H_
