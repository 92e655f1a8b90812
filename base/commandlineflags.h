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

#ifndef ZERIN_BASE_COMMANDLINEFLAGS_H_
#define ZERIN_BASE_COMMANDLINEFLAGS_H_

#include <cstdint>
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
