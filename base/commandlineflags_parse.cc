// Program arguments, command-line parsing, flag text and flag files.

#include <errno.h>
#include <sys/stat.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/marshalling.h"
#include "absl/flags/reflection.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/match.h"
#include "base/absl_bridge.h"
#include "base/absl_flags_bridge.h"
#include "base/commandlineflags.h"
#include "base/logging.h"
#include "base/vlog_is_on.h"

namespace zerin {
namespace base {
namespace {

constexpr size_t kReadChunk = 8092;

// Holds what Record computed. `path` keeps "UNKNOWN" until a call with a non-null argv[0] replaces
// it, and `sum` is computed once from `command_line` rather than on every query.
struct ProgramArgs {
  std::string path = "UNKNOWN";
  std::vector<std::string> arguments;
  std::string command_line;
  uint32_t sum = 0;
};

ProgramArgs& Args() {
  // Allocated on the heap and never destroyed, so calls made while other static objects are
  // destroyed at exit still find valid storage.
  static ProgramArgs* args = new ProgramArgs;
  return *args;
}

std::once_flag& RecordOnce() {
  static std::once_flag* once = new std::once_flag;
  return *once;
}

// Read by Parse when it builds its options and by ApplyFlags when it filters errors, so
// AllowUndefinedFlags only affects calls made after it.
bool& UndefinedFlagsAllowed() {
  static bool allowed = false;
  return allowed;
}

void Record(int argc, const char* const* argv) {
  ProgramArgs& args = Args();
  // A null argv[0] leaves the path at "UNKNOWN", while the argument list below records a null
  // entry as an empty string.
  if (argc > 0 && argv != nullptr && argv[0] != nullptr) args.path = argv[0];
  args.arguments.clear();
  args.command_line.clear();
  for (int i = 0; i < argc && argv != nullptr; ++i) {
    const char* arg = argv[i] != nullptr ? argv[i] : "";
    args.arguments.emplace_back(arg);
    if (i > 0) args.command_line += ' ';
    args.command_line += arg;
  }
  uint32_t sum = 0;
  // The unsigned byte values are added in uint32_t arithmetic, which wraps by itself. For example,
  // "a b" gives 97 + 32 + 98 = 227.
  for (unsigned char c : args.command_line) sum += c;
  args.sum = sum;
}

// Rearranges the caller's argument array after the flags library has parsed
// it; `positional` holds argv[0] and the positional arguments.
int Rearrange(int* argc, char*** argv, const std::vector<char*>& positional,
              bool remove_flags) {
  char** array = *argv;
  const int count = static_cast<int>(positional.size());
  if (remove_flags) {
    // Trace with argv [prog, --a, x, --b, y] and positional [prog, x, y]: count is 3 and first is
    // 2. Slots 2 to 4 become prog, x and y, *argv moves to slot 2, and *argc becomes 3.
    const int first = *argc - count;
    for (int i = 0; i < count; ++i) array[first + i] = positional[i];
    *argv = array + first;
    *argc = count;
    return 1;
  }
  // Flags (and their separate values) first, in order, then the positional
  // arguments; argv[0] stays where it is.
  std::vector<char*> rest;
  int next = 1;
  // argv[0] is itself in `positional`, so it is skipped here and stays in slot 0. Each
  // non-positional argument moves down to the next free slot from 1.
  for (int i = 0; i < *argc; ++i) {
    char* arg = array[i];
    if (std::find(positional.begin(), positional.end(), arg) !=
        positional.end()) {
      continue;
    }
    array[next++] = arg;
  }
  // Continuing the trace with remove_flags false: --a and --b fill slots 1 and 2, so next is 3. x
  // and y land in slots 3 and 4, *argc becomes 3 + 3 - 1 = 5, and 3 is returned.
  for (int i = 1; i < count; ++i) array[next - 1 + i] = positional[i];
  *argc = count + next - 1;
  return next;
}

// The program's name first: the usage configuration finds the program's
// main files by it.
void PrepareToParse(int argc, char** argv) {
  if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
    absl_flags_bridge::SetProgramInvocationName(argv[0]);
  }
  InstallUsageConfig();
  // Only the first call records, so a second parse keeps the arguments of the first.
  RecordProgramArguments(argc, argv);
}

int Parse(int* argc, char*** argv, bool remove_flags, bool handle_help) {
  PrepareToParse(*argc, *argv);
  absl_flags_bridge::ParseOptions options;
  options.handle_help = handle_help;
  // The undefined-flag setting is read at each parse, so it must be set before ParseFlags is
  // called.
  options.ignore_undefined = UndefinedFlagsAllowed();
  const std::vector<char*> positional =
      absl_flags_bridge::ParseCommandLine(*argc, *argv, options);
  return Rearrange(argc, argv, positional, remove_flags);
}

// Ends the process (status 1) for a flag file that cannot be read, naming
// the file and the system's reason (`error`, an errno value). The name is
// quoted with its control characters escaped, so that one taken from a line
// of another flag file still shows: empty (from "--flagfile=a,"), or ending
// in "\r" (a file with CRLF line ends), which a terminal would print over.
[[noreturn]] void DieForUnreadableFlagFile(const std::string& file_name,
                                           int error) {
  std::string shown;
  for (const char c : file_name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // Only bytes 0x00 to 0x1F and 0x7F are escaped; bytes from 0x80 up pass through unchanged.
    if (byte < 0x20 || byte == 0x7F) {
      shown += absl::CHexEscape(absl::string_view(&c, 1));
    } else {
      shown += c;
    }
  }
  WriteFlagError(true, absl::StrCat("ERROR: flag file '", shown,
                                    "' cannot be read: ",
                                    absl_bridge::StrError(error), "\n"));
  // WriteFlagError flushes standard error before this exit.
  exit(1);
}

// Opens a flag file for reading, or ends the process.
FILE* OpenFlagFileOrDie(const std::string& file_name) {
  FILE* file = fopen(file_name.c_str(), "r");
  if (file == nullptr) DieForUnreadableFlagFile(file_name, errno);
  return file;
}

FlagLineParser::FileId IdOf(FILE* file) {
  FlagLineParser::FileId id;
  struct stat status;
  // When fstat fails, both fields stay zero.
  if (fstat(fileno(file), &status) == 0) {
    id.device = static_cast<uint64_t>(status.st_dev);
    id.inode = static_cast<uint64_t>(status.st_ino);
  }
  return id;
}

// Reads the rest of the file and closes it. A read error, or more than
// kMaxFlagFileBytes (a file that never ends, such as /dev/zero, included),
// ends the process like a file that cannot be opened.
std::string ReadAndCloseOrDie(FILE* file, const std::string& file_name) {
  std::string contents;
  // Each fread fills this stack buffer, and the size cap is checked once per chunk.
  char chunk[kReadChunk];
  while (true) {
    const size_t n = fread(chunk, 1, sizeof(chunk), file);
    // contents.size() never exceeds kMaxFlagFileBytes, so the subtraction cannot wrap. A file of
    // exactly 4 MiB passes, because its final read returns 0; any further byte ends the process.
    if (n > kMaxFlagFileBytes - contents.size()) {
      DieForUnreadableFlagFile(file_name, EFBIG);
    }
    contents.append(chunk, n);
    // A short read means either end of file or an error; ferror below tells the two apart.
    if (n < sizeof(chunk)) break;
  }
  if (ferror(file)) DieForUnreadableFlagFile(file_name, errno);
  fclose(file);
  return contents;
}

bool IsBoolFlag(const absl::CommandLineFlag& flag) {
  return flag.IsOfType<bool>();
}

// True when `word` names the recorded program. Wildcard patterns are not
// supported; every comparison that fails says so.
bool MatchesProgram(absl::string_view word) {
  // The full path is compared first, then the base name. Each failed comparison logs an INFO line,
  // so a word that matches neither logs twice.
  if (word == ProgramPath()) return true;
  LOG(INFO) << "MatchPath called when not supported";
  if (word == ProgramBaseName()) return true;
  LOG(INFO) << "MatchPath called when not supported";
  return false;
}

}  // namespace

namespace commandlineflags_internal {

absl::string_view ProgramBaseNameOf(absl::string_view path) {
  size_t slash = path.rfind('/');
  // A '\' is searched for only when the path has no '/'. For example, "a\b/c" gives "c" and "a\b"
  // gives "b".
  if (slash == absl::string_view::npos) slash = path.rfind('\\');
  if (slash == absl::string_view::npos) return path;
  return path.substr(slash + 1);
}

}  // namespace commandlineflags_internal

void RecordProgramArguments(int argc, const char* const* argv) {
  // Concurrent first callers wait until Record finishes. Later calls are ignored even when their
  // arguments differ.
  std::call_once(RecordOnce(), [&] { Record(argc, argv); });
}

const std::vector<std::string>& ProgramArguments() { return Args().arguments; }

std::string ProgramCommandLine() { return Args().command_line; }

const char* ProgramPath() { return Args().path.c_str(); }

const char* ProgramBaseName() {
  const std::string& path = Args().path;
  // The result points into the stored path, offset by the length of the directory part. For
  // example, "/usr/bin/prog" (13 bytes) has the 4-byte base name "prog", so the offset is 9.
  return path.c_str() + (path.size() -
                         commandlineflags_internal::ProgramBaseNameOf(path).size());
}

uint32_t ProgramCommandLineSum() { return Args().sum; }

int ParseFlags(int* argc, char*** argv, bool remove_flags) {
  return Parse(argc, argv, remove_flags, /*handle_help=*/true);
}

int ParseFlagsIgnoringHelp(int* argc, char*** argv, bool remove_flags) {
  return Parse(argc, argv, remove_flags, /*handle_help=*/false);
}

void ParseAndRemoveFlags(int* argc, char*** argv) {
  PrepareToParse(*argc, *argv);
  const std::vector<char*> positional =
      absl_flags_bridge::ParseCommandLineDefault(*argc, *argv);
  // The index from Rearrange is not needed, because removal always yields 1; only *argc and *argv
  // change.
  Rearrange(argc, argv, positional, /*remove_flags=*/true);
}

void AllowUndefinedFlags() { UndefinedFlagsAllowed() = true; }

std::string FlagLineParser::ApplyLines(absl::string_view text,
                                       absl::string_view source) {
  std::string messages;
  // Before any program-name line, flags apply to every program. A program-name line switches them
  // off until a word in its run matches.
  bool flags_apply = true;
  bool in_program_run = false;
  while (!text.empty()) {
    // Leading white space (and so blank lines) is skipped; the line runs to
    // the next newline, untrimmed.
    size_t start = 0;
    while (start < text.size() &&
           absl::ascii_isspace(static_cast<unsigned char>(text[start]))) {
      ++start;
    }
    text.remove_prefix(start);
    if (text.empty()) break;
    const size_t end = text.find('\n');
    absl::string_view line = text.substr(0, end);
    text.remove_prefix(end == absl::string_view::npos ? text.size() : end + 1);

    // `line` is not empty here: leading white space was skipped and text[0] is neither white space
    // nor '\n'.
    if (line[0] == '#') continue;
    if (line[0] != '-') {
      // Only the first line of a run resets flags_apply. Later lines in the run are skipped once
      // one has matched (next line).
      if (!in_program_run) {
        in_program_run = true;
        flags_apply = false;
      }
      if (flags_apply) continue;
      for (absl::string_view word : absl::StrSplit(line, ' ')) {
        if (word.empty()) continue;
        if (MatchesProgram(word)) {
          flags_apply = true;
          break;
        }
      }
      continue;
    }

    // A flag line ends the run, so the next program-name line starts a new run and switches the
    // flags off again.
    in_program_run = false;
    if (!flags_apply) continue;
    line.remove_prefix(1);
    // One or two dashes are removed, so "---x" looks up the name "-x".
    if (!line.empty() && line[0] == '-') line.remove_prefix(1);
    // The name ends at the first '=', so "--a=b=c" sets flag a to "b=c".
    const size_t equals = line.find('=');
    const absl::string_view name = line.substr(0, equals);
    const bool has_value = equals != absl::string_view::npos;
    absl::string_view value =
        has_value ? line.substr(equals + 1) : absl::string_view();

    absl::CommandLineFlag* flag = commandlineflags_internal::FindFlag(name);
    if (flag != nullptr) {
      if (!has_value) {
        if (!IsBoolFlag(*flag)) continue;  // a non-bool flag needs a value
        value = "1";
      }
    } else if (absl::StartsWith(name, "no") &&
               (flag = commandlineflags_internal::FindFlag(name.substr(2))) !=
                   nullptr &&
               IsBoolFlag(*flag)) {
      value = "0";
    } else {
      // The flags library's help flags are not registered flags; a help
      // request in flag text is recorded for HandleHelpFlags.
      if (absl_flags_bridge::DeduceHelpFlag(name, has_value ? value : "")) {
        continue;
      }
      // "%.*s" with explicit lengths is used because string_view data is not NUL-terminated.
      ReportFlagError(false, "ERROR: flag '%.*s' specified in %.*s does not exist\n",
                      static_cast<int>(name.size()), name.data(),
                      static_cast<int>(source.size()), source.data());
      continue;
    }
    // A retired flag is skipped without any message.
    if (flag->IsRetired()) continue;
    messages += SetFlag(*flag, value);
  }
  return messages;
}

std::string FlagLineParser::ApplyFile(const std::string& file_name,
                                      absl::string_view source) {
  // The file is opened before the cycle check because its identity comes from the open descriptor;
  // this way two names of one file still count as the same file.
  FILE* file = OpenFlagFileOrDie(file_name);
  const FileId id = IdOf(file);
  std::string refusal;
  if (std::find(files_being_read_.begin(), files_being_read_.end(), id) !=
      files_being_read_.end()) {
    refusal = "is already being read (a --flagfile cycle)";
  } else if (files_being_read_.size() >=
             static_cast<size_t>(kMaxFlagFileDepth)) {
    refusal = absl::StrCat("would nest flag files more than ",
                           kMaxFlagFileDepth, " deep");
  }
  if (!refusal.empty()) {
    fclose(file);
    errors_["flagfile"] =
        absl::StrCat("ERROR: flag file '", file_name, "' ", refusal, "\n");
    return "";
  }
  const std::string contents = ReadAndCloseOrDie(file, file_name);
  // The id is pushed only after the whole file is read, and popped after its lines are applied, so
  // only files whose lines are still being applied count as being read.
  files_being_read_.push_back(id);
  std::string messages = ApplyLines(contents, source);
  files_being_read_.pop_back();
  return messages;
}

std::string FlagLineParser::SetFlag(absl::CommandLineFlag& flag,
                                    absl::string_view value) {
  const std::string name(flag.Name());
  if (name == "flagfile" || name == "fromenv" || name == "tryfromenv") {
    return HandleNow(name, value);
  }
  std::string error;
  if (!absl_bridge::SetFlagFromText(flag, value,
                                    absl_bridge::SettingMode::kSetValue,
                                    &error)) {
    std::string message = absl::StrCat("ERROR: ", error);
    if (message.back() != '\n') message += '\n';
    // Errors are keyed by flag name: a later error for the same flag replaces the earlier one, and
    // a later success does not clear it. The "ERROR: " prefix keeps `message` non-empty, so back()
    // is valid.
    errors_[name] = std::move(message);
    return "";
  }
  // The message shows the value as the flags library stores it, not the input text.
  return absl::StrCat(name, " set to ", flag.CurrentValue(), "\n");
}

std::string FlagLineParser::HandleNow(const std::string& name,
                                      absl::string_view value) {
  std::vector<std::string> list;
  std::string error;
  // The flags library parses a string list on commas, so "a,b" gives the files a and b.
  if (!absl::ParseFlag(value, &list, &error)) {
    errors_[name] = absl::StrCat("ERROR: Illegal value '", value,
                                 "' specified for flag '", name, "'; ", error,
                                 "\n");
    return "";
  }
  std::string messages =
      absl::StrCat(name, " set to ", absl::UnparseFlag(list), "\n");
  if (name == "flagfile") {
    // Each file is its own source, so an unknown name inside it is reported as coming from that
    // file.
    for (const std::string& file : list) messages += ApplyFile(file, file);
  } else {
    // Only --fromenv makes a missing variable an error; --tryfromenv skips it.
    messages += ApplyEnvironmentFlags(list, name == "fromenv");
  }
  return messages;
}

std::string FlagLineParser::ApplyEnvironmentFlags(
    const std::vector<std::string>& names, bool errors_are_fatal) {
  std::string messages;
  for (const std::string& name : names) {
    absl::CommandLineFlag* flag = commandlineflags_internal::FindFlag(name);
    if (flag == nullptr) {
      errors_[name] = absl::StrCat(
          "ERROR: Unknown command line flag '", name,
          "' (via --fromenv or --tryfromenv)\n");
      // Only the key matters: ApplyFlags uses these names to clear their errors under --undefok or
      // AllowUndefinedFlags.
      undefined_[name] = "";
      continue;
    }
    const std::string variable = "FLAGS_" + name;
    const char* text = getenv(variable.c_str());
    if (text != nullptr) {
      const absl::string_view value = text;
      // A variable whose value leads back to a flag being applied from the
      // environment already (FLAGS_fromenv naming fromenv among others)
      // would recurse without end.
      const bool applying = std::find(env_flags_being_applied_.begin(),
                                      env_flags_being_applied_.end(),
                                      name) != env_flags_being_applied_.end();
      // For example, FLAGS_fromenv set to "fromenv" is refused right here.
      if (value == "fromenv" || value == "tryfromenv" || applying) {
        errors_[name] = absl::StrCat(
            "ERROR: infinite recursion on environment flag '", value, "'\n");
      } else if (!flag->IsRetired()) {
        // The name stays on the stack while its value is applied, so a nested --fromenv naming it
        // again is caught by `applying`.
        env_flags_being_applied_.push_back(name);
        messages += SetFlag(*flag, value);
        env_flags_being_applied_.pop_back();
      }
    } else if (errors_are_fatal) {
      errors_[name] = absl::StrCat("ERROR: ", name, " not found in environment\n");
    }
  }
  return messages;
}

namespace {

// One application of flag text (`apply` feeds the parser), with its help
// requests, errors and, on failure, the restoring of every flag and of the
// verbose-logging levels that a `vmodule` line set.
bool ApplyFlags(const std::function<void(FlagLineParser&)>& apply,
                bool errors_are_fatal) {
  // The snapshot is taken before any line is applied, so restoring undoes changes made by nested
  // files and environment flags as well.
  absl_flags_bridge::FlagSnapshot saved;
  commandlineflags_internal::ForEachFlag(
      [&saved](absl::CommandLineFlag& flag) { saved.Add(flag); });
  const VmoduleLevelsSnapshot saved_levels;
  FlagLineParser parser;
  apply(parser);
  // This runs before errors are reported, so a help request in the text prints and ends the
  // process even when other lines failed.
  HandleHelpFlags();

  std::map<std::string, std::string>& errors = parser.error_messages();
  const std::map<std::string, std::string>& undefined = parser.undefined_names();
  for (const std::string& name : absl_flags_bridge::UndefokValue()) {
    // operator[] creates an empty entry when the name is missing, which adds nothing to the output
    // below.
    if (undefined.count(name) != 0) errors[name].clear();
    if (undefined.count("no" + name) != 0) errors["no" + name].clear();
  }
  if (UndefinedFlagsAllowed()) {
    for (const auto& entry : undefined) errors[entry.first].clear();
  }

  std::string all_errors;
  // The map iterates in name order, so errors are printed sorted by flag name, not in line order.
  for (const auto& entry : errors) all_errors += entry.second;
  if (all_errors.empty()) return true;
  WriteFlagError(true, all_errors);
  // When errors are fatal, the process ends before anything is restored.
  if (errors_are_fatal) exit(1);
  saved.Restore();
  saved_levels.Restore();
  return false;
}

}  // namespace

bool ApplyFlagText(const std::string& text, const char* /*program_name*/,
                   bool errors_are_fatal) {
  return ApplyFlags(
      [&text](FlagLineParser& parser) {
        parser.ApplyLines(text, "user-provided string");
      },
      errors_are_fatal);
}

bool ApplyFlagFile(const std::string& file_name, const char* /*program_name*/,
                   bool errors_are_fatal) {
  return ApplyFlags(
      [&file_name](FlagLineParser& parser) {
        parser.ApplyFile(file_name, "user-provided string");
      },
      errors_are_fatal);
}

std::string ReadWholeFile(const std::string& file_name) {
  return ReadAndCloseOrDie(OpenFlagFileOrDie(file_name), file_name);
}

bool AppendFlagsToFile(const std::string& file_name, const char* program_name) {
  FILE* file = fopen(file_name.c_str(), "a");
  if (file == nullptr) return false;
  bool written = true;
  if (program_name != nullptr) {
    written = fprintf(file, "%s\n", program_name) >= 0;
  }
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  const auto flagfile =
      std::find_if(flags.begin(), flags.end(), [](const CommandLineFlagInfo& f) {
        return f.name == "flagfile";
      });
  // Only the first entry named "flagfile" is removed. Without it, the appended text, read back as
  // flag text, names no further files to open.
  if (flagfile != flags.end()) flags.erase(flagfile);
  const std::string text = FlagsAsText(flags);
  // fwrite is placed before `&& written` so that it runs even after a failed program-name line.
  written = fwrite(text.data(), 1, text.size(), file) == text.size() && written;
  // A short write (a full disk) is a failure, not a written file.
  written = fclose(file) == 0 && written;
  return written;
}

std::string AllFlagsAsText() {
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  return FlagsAsText(flags);
}

std::string FlagsAsText(const std::vector<CommandLineFlagInfo>& flags) {
  std::string text;
  for (const CommandLineFlagInfo& flag : flags) {
    // Values are written exactly as the current-value text, without quoting.
    absl::StrAppend(&text, "--", flag.name, "=", flag.current_value, "\n");
  }
  return text;
}

void ReportFlagError(bool die, const char* format, ...) {
  char buffer[255];
  va_list args;
  va_start(args, format);
  // vsnprintf truncates the text to fit the buffer and always ends it with a NUL.
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  WriteFlagError(die, buffer);
}

void WriteFlagError(bool /*die*/, const std::string& text) {
  fputs(text.c_str(), stderr);
  // The flush makes the text appear before any exit(1) that follows.
  fflush(stderr);
}

}  // namespace base
}  // namespace zerin
