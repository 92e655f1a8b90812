/*
 * Turns flags declared as a pair of plain variables (current value and default) into flags of the
 * abseil registry. Registration reads the type word and creates a typed flag object over the two
 * variables. That object is registered by name unless the name is already taken; in that case it
 * is kept aside, and this file's lookups find it ahead of the registry's flag. The object is also
 * indexed by the address of its current variable, so that validators can be attached by address.
 * Info, setting and "was specified" queries all go through FindFlag, and typed values can also be
 * read from environment variables, with an unparsable one ending the process.
 */
#include "base/commandlineflags.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "absl/base/call_once.h"
#include "absl/flags/commandlineflag.h"
#include "absl/flags/marshalling.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "base/absl_bridge.h"
#include "base/absl_flags_bridge.h"
#include "base/logging.h"

namespace zerin {
namespace base {
namespace {

// Log lines of this file name it as every other log line names its source.
constexpr const char kThisFile[] = __FILE__;

// The six value types a flag here can hold; the tag picks the validator signature and the word
// shown for the type.
enum class ValueType { kBool, kInt32, kInt64, kUint64, kDouble, kString };

// A validator of any of the six signatures, tagged with its value type so
// that it is only ever called with a value of that type.
using AnyValidator = void (*)();
// Stores the validator in type-erased form; Validate casts it back only to the signature of the
// flag's own T, and SetValidator refuses a tag that differs from the flag's type.
struct Validator {
  AnyValidator function = nullptr;
  ValueType type = ValueType::kBool;
};

// There is no primary definition, so a type outside the six fails to compile wherever kType is
// used.
template <typename T> struct TypeTraits;
template <> struct TypeTraits<bool> {
  static constexpr ValueType kType = ValueType::kBool;
};
template <> struct TypeTraits<int32_t> {
  static constexpr ValueType kType = ValueType::kInt32;
};
template <> struct TypeTraits<int64_t> {
  static constexpr ValueType kType = ValueType::kInt64;
};
template <> struct TypeTraits<uint64_t> {
  static constexpr ValueType kType = ValueType::kUint64;
};
template <> struct TypeTraits<double> {
  static constexpr ValueType kType = ValueType::kDouble;
};
template <> struct TypeTraits<std::string> {
  static constexpr ValueType kType = ValueType::kString;
};

// These are the same words RegisterCommandLineV1Flag accepts as type names; a value outside the
// enum gives "".
const char* TypeWord(ValueType type) {
  switch (type) {
    case ValueType::kBool: return "bool";
    case ValueType::kInt32: return "int32";
    case ValueType::kInt64: return "int64";
    case ValueType::kUint64: return "uint64";
    case ValueType::kDouble: return "double";
    case ValueType::kString: return "string";
  }
  return "";
}

}  // namespace

// A flag of the flags library over two variables of the registering module.
// The flag objects are created once at load and never destroyed.
class CommandLineV1Flag : public absl::CommandLineFlag {
 public:
  // Only the pointers are stored, so the name, help and file texts must outlive the flag.
  CommandLineV1Flag(const char* name, const char* help, const char* file,
                    ValueType type)
      : name_(name), help_(help), file_(file), type_(type) {}

  absl::string_view Name() const override { return name_; }
  std::string Filename() const override {
    return absl_bridge::NormalizeFlagFilename(file_);
  }
  std::string Help() const override { return help_; }

  ValueType type() const { return type_; }
  virtual const void* current_address() const = 0;

  bool HasValidator() const {
    absl::MutexLock lock(&mutex_);
    return validator_.function != nullptr;
  }

  // Setting the same function again, or null over null, succeeds. A different non-null function
  // over an existing one is refused with a warning. Null over an existing function clears it. A
  // function whose type tag differs from the flag's is logged at fatal severity.
  bool SetValidator(const Validator& validator) {
    absl::MutexLock lock(&mutex_);
    if (validator.function == validator_.function) return true;
    if (validator.function != nullptr && validator_.function != nullptr) {
      absl_bridge::InternalLog(
          absl::LogSeverity::kWarning, kThisFile, __LINE__,
          absl::StrCat("Ignoring SetValidator() for flag '", name_,
                       "': validate-fn already registered"));
      return false;
    }
    if (validator.function != nullptr && validator.type != type_) {
      // Calling it with a value of another type would be undefined.
      absl_bridge::InternalLog(
          absl::LogSeverity::kFatal, kThisFile, __LINE__,
          absl::StrCat("Flag '", name_, "' of type ", TypeWord(type_),
                       " cannot take a validator of type ",
                       TypeWord(validator.type)));
      return false;
    }
    validator_ = validator;
    return true;
  }

  // True once any setting path or MarkModifiedIfAssigned has marked the flag; it never goes back
  // to false except through State::Restore.
  bool IsModified() const {
    absl::MutexLock lock(&mutex_);
    return modified_;
  }

  // Notices a direct assignment to the variable.
  virtual void MarkModifiedIfAssigned() = 0;

 protected:
  const char* const name_;
  const char* const help_;
  const char* const file_;
  const ValueType type_;
  mutable absl::Mutex mutex_;
  Validator validator_;       // guarded by mutex_ for writes
  bool modified_ = false;     // guarded by mutex_
  // Set only by a value set whose source is the command line, and by restoring a saved state.
  bool on_command_line_ = false;  // guarded by mutex_
};

namespace {

// Works directly on the registering module's two variables, so a value set through the registry is
// seen by code that reads the variable, and the reverse.
template <typename T>
class TypedV1Flag final : public CommandLineV1Flag {
 public:
  TypedV1Flag(const char* name, const char* help, const char* file, T* current,
              T* default_value)
      : CommandLineV1Flag(name, help, file, TypeTraits<T>::kType),
        current_(current),
        default_(default_value) {}

  const void* current_address() const override { return current_; }

  // Reads under the lock, so a concurrent ParseFrom or Restore cannot change the variable while it
  // is being unparsed.
  std::string DefaultValue() const override {
    absl::MutexLock lock(&mutex_);
    return absl::UnparseFlag(*default_);
  }
  std::string CurrentValue() const override {
    absl::MutexLock lock(&mutex_);
    return absl::UnparseFlag(*current_);
  }

  // Catches a direct assignment to the variable only while the value differs from the default. For
  // example, with a default of 5, a variable set to 7 is marked, but one set to 7 and then back to
  // 5 before this runs is not.
  void MarkModifiedIfAssigned() override {
    absl::MutexLock lock(&mutex_);
    if (!modified_ && !(*current_ == *default_)) modified_ = true;
  }

 private:
  // Copies of the values and both markers at SaveState time. It keeps a raw pointer to the flag,
  // which relies on flags never being destroyed.
  class State : public absl::flags_internal::FlagStateInterface {
   public:
    State(TypedV1Flag* flag, T current, T default_value, bool modified,
          bool on_command_line)
        : flag_(flag),
          current_(std::move(current)),
          default_(std::move(default_value)),
          modified_(modified),
          on_command_line_(on_command_line) {}
    // Writes the default back as well as the current value, because SET_FLAGS_DEFAULT can change
    // the default.
    void Restore() const override {
      absl::MutexLock lock(&flag_->mutex_);
      *flag_->current_ = current_;
      *flag_->default_ = default_;
      flag_->modified_ = modified_;
      flag_->on_command_line_ = on_command_line_;
    }

   private:
    TypedV1Flag* const flag_;
    const T current_;
    const T default_;
    const bool modified_;
    const bool on_command_line_;
  };

  // Parses `text` and runs the validator; the error text is the flags
  // library's own wording.
  bool TryParse(absl::string_view text, T* value, std::string* error) const {
    std::string parse_error;
    // For example, text "x" for an int32 flag named n gives "Illegal value 'x' specified for flag
    // 'n'", followed by "; " and the library's reason when it gives one.
    if (!absl::ParseFlag(text, value, &parse_error)) {
      *error = absl::StrCat("Illegal value '", text, "' specified for flag '",
                            name_, "'");
      if (!parse_error.empty()) absl::StrAppend(error, "; ", parse_error);
      return false;
    }
    if (!Validate(*value)) {
      *error = absl::StrCat("Illegal value '", text, "' specified for flag '",
                            name_, "'; rejected by its validator");
      return false;
    }
    return true;
  }

  // The function is copied under the lock and called after it is released, so a validator that
  // reads this flag does not block on the non-reentrant mutex.
  bool Validate(const T& value) const {
    AnyValidator function;
    {
      absl::MutexLock lock(&mutex_);
      function = validator_.function;
    }
    if (function == nullptr) return true;
    using Typed = bool (*)(const char*,
                           std::conditional_t<std::is_same_v<T, std::string>,
                                              const std::string&, T>);
    // Strings are passed by const reference and the other types by value, which matches the six
    // RegisterValidateFunction signatures.
    return reinterpret_cast<Typed>(function)(name_, value);
  }

  // Each mode parses and validates before taking the lock, so a rejected text leaves the variables
  // untouched.
  bool ParseFrom(absl::string_view text,
                 absl::flags_internal::FlagSettingMode mode,
                 absl::flags_internal::ValueSource source,
                 std::string& error) override {
    T value{};
    switch (mode) {
      case absl::flags_internal::SET_FLAGS_VALUE: {
        if (!TryParse(text, &value, &error)) return false;
        absl::MutexLock lock(&mutex_);
        *current_ = std::move(value);
        modified_ = true;
        if (source == absl::flags_internal::kCommandLine) {
          on_command_line_ = true;
        }
        return true;
      }
      // An already modified flag counts as success without even parsing the text.
      case absl::flags_internal::SET_FLAG_IF_DEFAULT: {
        if (IsModified()) return true;  // as the flags library does
        if (!TryParse(text, &value, &error)) return false;
        absl::MutexLock lock(&mutex_);
        *current_ = std::move(value);
        modified_ = true;
        return true;
      }
      // Changes the default, and the current value only while the flag is unmodified; the flag is
      // not marked modified.
      case absl::flags_internal::SET_FLAGS_DEFAULT: {
        if (!TryParse(text, &value, &error)) return false;
        absl::MutexLock lock(&mutex_);
        *default_ = value;
        if (!modified_) *current_ = std::move(value);
        return true;
      }
    }
    // Reached only by a mode outside the three handled ones, which fails.
    return false;
  }

  absl::flags_internal::FlagFastTypeId TypeId() const override {
    return absl_bridge::FlagTypeId<T>();
  }

  // Copies everything under one lock, so the saved current value, default and markers belong to
  // the same moment.
  std::unique_ptr<absl::flags_internal::FlagStateInterface> SaveState()
      override {
    absl::MutexLock lock(&mutex_);
    return std::make_unique<State>(this, *current_, *default_, modified_,
                                   on_command_line_);
  }

  // The caller supplies uninitialised storage for a T, and the value is constructed into it by
  // copy.
  void Read(void* destination) const override {
    absl::MutexLock lock(&mutex_);
    new (destination) T(*current_);
  }

  bool IsSpecifiedOnCommandLine() const override {
    absl::MutexLock lock(&mutex_);
    return on_command_line_;
  }

  // Runs the full parse and validator without storing anything.
  bool ValidateInputValue(absl::string_view text) const override {
    T value{};
    std::string error;
    return TryParse(text, &value, &error);
  }

  // The default is unparsed and parsed back; a default that does not parse back is logged at fatal
  // severity.
  void CheckDefaultValueParsingRoundtrip() const override {
    const std::string text = DefaultValue();
    T value{};
    std::string error;
    if (!absl::ParseFlag(text, &value, &error)) {
      absl_bridge::InternalLog(
          absl::LogSeverity::kFatal, kThisFile, __LINE__,
          absl::StrCat("Flag ", name_, " (from ", file_,
                       "): string form of default value '", text,
                       "' could not be parsed; error=", error));
    }
  }

  T* const current_;
  T* const default_;
};

// Finds a flag by the address of its current value: 163 buckets (a prime, so
// that aligned addresses spread), one lock.
class FlagAddressTable {
 public:
  // Spreads addresses by remainder: 4096 lands in bucket 4096 % 163 = 21.
  static constexpr size_t kBuckets = 163;

  void Add(CommandLineV1Flag* flag) {
    absl::MutexLock lock(&mutex_);
    std::vector<CommandLineV1Flag*>& bucket = buckets_[Index(flag->current_address())];
    if (bucket.size() == bucket.capacity()) {
      // Grows a full bucket by about a quarter. Size 4 reserves 5 (4 × 1.25 + 0.5 = 5.5); size 0
      // or 1 gives no larger number, so push_back grows the bucket by its own rule.
      const size_t grown = static_cast<size_t>(bucket.size() * 1.25 + 0.5);
      if (grown > bucket.size()) bucket.reserve(grown);
    }
    bucket.push_back(flag);
  }

  CommandLineV1Flag* Find(const void* address) {
    absl::MutexLock lock(&mutex_);
    for (CommandLineV1Flag* flag : buckets_[Index(address)]) {
      if (flag->current_address() == address) return flag;
    }
    return nullptr;
  }

 private:
  static size_t Index(const void* address) {
    return static_cast<size_t>(reinterpret_cast<uint64_t>(address) % kBuckets);
  }

  absl::Mutex mutex_;
  std::vector<CommandLineV1Flag*> buckets_[kBuckets];
};

// Allocated once and never destroyed, so lookups still work while other static objects are being
// destroyed.
FlagAddressTable& AddressTable() {
  static FlagAddressTable* table = new FlagAddressTable;
  return *table;
}

// This library's flags whose names another library had registered first,
// by name. Written only while libraries load; almost always empty.
class KeptFlags {
 public:
  // A later flag with the same name replaces the earlier entry; the release store pairs with the
  // acquire load in Find.
  void Add(absl::CommandLineFlag* flag) {
    absl::MutexLock lock(&mutex_);
    flags_[std::string(flag->Name())] = flag;
    any_.store(true, std::memory_order_release);
  }

  absl::CommandLineFlag* Find(absl::string_view name) {
    // While nothing has been kept, lookups return without taking the lock.
    if (!any_.load(std::memory_order_acquire)) return nullptr;
    absl::MutexLock lock(&mutex_);
    const auto it = flags_.find(name);
    return it == flags_.end() ? nullptr : it->second;
  }

 private:
  std::atomic<bool> any_{false};
  absl::Mutex mutex_;
  std::map<std::string, absl::CommandLineFlag*, std::less<>> flags_;
};

KeptFlags& Kept() {
  static KeptFlags* kept = new KeptFlags;
  return *kept;
}

// The void pointers must point at T variables of the type the type word names.
template <typename T>
CommandLineV1Flag* NewFlag(const char* name, const char* help, const char* file,
                           void* current, void* default_value) {
  return new TypedV1Flag<T>(name, help, file, static_cast<T*>(current),
                            static_cast<T*>(default_value));
}

template <typename T, typename V>
bool RegisterValidator(const T* address, V validator) {
  // The validator is attached only to a flag registered here whose current variable is exactly
  // `address`.
  CommandLineV1Flag* flag = AddressTable().Find(address);
  if (flag == nullptr) {
    LogMessage(kThisFile, __LINE__, WARNING).stream()
        << "Ignoring RegisterValidateFunction() for flag address "
        << static_cast<const void*>(address) << ": no flag found at that address";
    return false;
  }
  Validator tagged;
  tagged.function = reinterpret_cast<AnyValidator>(validator);
  tagged.type = TypeTraits<T>::kType;
  return flag->SetValidator(tagged);
}

// A missing variable gives the default. An unparsable value prints a message (snprintf cuts it to
// 254 characters) and exits with status 1; for example, "abc" for an int32 ends the process.
template <typename T>
T ValueFromEnvironment(const char* name, T default_value) {
  const char* text = getenv(name);
  if (text == nullptr) return default_value;
  T value;
  std::string error;
  if (absl::ParseFlag(text, &value, &error)) return value;
  char message[255];
  snprintf(message, sizeof(message),
           "ERROR: error parsing env variable '%s' with value '%s'%s%s\n", name,
           text, error.empty() ? "" : "; ", error.c_str());
  fputs(message, stderr);
  fflush(stderr);
  exit(1);
}

}  // namespace

RegisterCommandLineV1Flag::RegisterCommandLineV1Flag(
    const char* name, const char* type_name, const char* help, const char* file,
    void* current, void* default_value) {
  absl::string_view word = type_name;
  // Only the part after the last colon is compared, so "std::string" is read as "string".
  const size_t colon = word.rfind(':');
  if (colon != absl::string_view::npos) word.remove_prefix(colon + 1);
  if (help == nullptr) help = "";

  CommandLineV1Flag* flag = nullptr;
  if (word == "bool") {
    flag = NewFlag<bool>(name, help, file, current, default_value);
  } else if (word == "int32") {
    flag = NewFlag<int32_t>(name, help, file, current, default_value);
  } else if (word == "int64") {
    flag = NewFlag<int64_t>(name, help, file, current, default_value);
  } else if (word == "uint64") {
    flag = NewFlag<uint64_t>(name, help, file, current, default_value);
  } else if (word == "double") {
    flag = NewFlag<double>(name, help, file, current, default_value);
  } else if (word == "string") {
    flag = NewFlag<std::string>(name, help, file, current, default_value);
  } else {
    // A flag without value operations could be listed but not read, set or
    // validated safely: it is refused.
    LogMessage(kThisFile, __LINE__, ERROR).stream()
        << "Unknown flag type '" << type_name << "'";
    // An unknown type creates, registers and indexes nothing.
    return;
  }
  // The flag is indexed by address even when its name is taken, so validators can still reach it.
  commandlineflags_internal::RegisterFlagUnlessNameTaken(*flag, file);
  AddressTable().Add(flag);
}

namespace commandlineflags_internal {

// Returns false and keeps the flag aside when a flag, retired ones included, already has the name;
// FindFlag and ForEachFlag then give the kept flag in place of the registered one.
bool RegisterFlagUnlessNameTaken(absl::CommandLineFlag& flag,
                                 const char* file) {
  // Libraries load one at a time, so nothing registers in between.
  // (The registry's lookup finds retired flags too, which also clash.)
  if (absl::FindCommandLineFlag(flag.Name()) != nullptr) {
    Kept().Add(&flag);
    return false;
  }
  absl_bridge::RegisterFlag(flag, file);
  return true;
}

absl::CommandLineFlag* FindFlag(absl::string_view name) {
  // A kept flag shadows the registry's flag of the same name.
  if (absl::CommandLineFlag* kept = Kept().Find(name)) return kept;
  return absl::FindCommandLineFlag(name);
}

// Collects the flags first, so the visitor runs after the registry walk has finished; each kept
// flag replaces the registered one of its name.
void ForEachFlag(const std::function<void(absl::CommandLineFlag&)>& visitor) {
  // The registry is locked while it is walked: the visitor runs afterwards,
  // so that it may use the registry itself.
  std::vector<absl::CommandLineFlag*> flags;
  absl_flags_bridge::ForEachFlag(
      [&flags](absl::CommandLineFlag& flag) { flags.push_back(&flag); });
  for (absl::CommandLineFlag* flag : flags) {
    absl::CommandLineFlag* kept = Kept().Find(flag->Name());
    visitor(kept != nullptr ? *kept : *flag);
  }
}

}  // namespace commandlineflags_internal

// Each overload accepts only a validator whose signature matches its variable's type, and it fails
// when no flag here owns the address.
bool RegisterValidateFunction(const bool* address,
                              bool (*validator)(const char*, bool)) {
  return RegisterValidator(address, validator);
}
bool RegisterValidateFunction(const int32_t* address,
                              bool (*validator)(const char*, int32_t)) {
  return RegisterValidator(address, validator);
}
bool RegisterValidateFunction(const int64_t* address,
                              bool (*validator)(const char*, int64_t)) {
  return RegisterValidator(address, validator);
}
bool RegisterValidateFunction(const uint64_t* address,
                              bool (*validator)(const char*, uint64_t)) {
  return RegisterValidator(address, validator);
}
bool RegisterValidateFunction(const double* address,
                              bool (*validator)(const char*, double)) {
  return RegisterValidator(address, validator);
}
bool RegisterValidateFunction(const std::string* address,
                              bool (*validator)(const char*,
                                                const std::string&)) {
  return RegisterValidator(address, validator);
}

// Flags not created here get an empty type, no validator and a null address.
void FillFlagInfo(absl::CommandLineFlag& flag, CommandLineFlagInfo* info) {
  auto* v1 = dynamic_cast<CommandLineV1Flag*>(&flag);
  info->name = std::string(flag.Name());
  info->type = v1 != nullptr ? TypeWord(v1->type()) : "";
  info->description = flag.Help();
  info->filename = flag.Filename();
  // Called before the values are read, so a direct assignment already shows in is_default.
  if (v1 != nullptr) v1->MarkModifiedIfAssigned();
  info->current_value = flag.CurrentValue();
  info->default_value = flag.DefaultValue();
  if (v1 != nullptr) {
    info->is_default = !v1->IsModified();
    info->has_validator_fn = v1->HasValidator();
    info->flag_ptr = v1->current_address();
  } else {
    // The flags library does not say whether its own flags were modified;
    // the value against the default is the closest answer.
    info->is_default = info->current_value == info->default_value;
    info->has_validator_fn = false;
    info->flag_ptr = nullptr;
  }
}

// Empty names and retired flags count as not found.
bool FindFlagInfo(absl::string_view name, CommandLineFlagInfo* info) {
  if (name.empty()) return false;
  absl::CommandLineFlag* flag = commandlineflags_internal::FindFlag(name);
  if (flag == nullptr || flag->IsRetired()) return false;
  FillFlagInfo(*flag, info);
  return true;
}

// Logs at fatal severity when the flag is not found.
CommandLineFlagInfo FlagInfoOrDie(absl::string_view name) {
  CommandLineFlagInfo info;
  if (!FindFlagInfo(name, &info)) {
    LOG(FATAL) << "Flag '" << name << "' does not exist";
  }
  return info;
}

// Retired flags are left out; the rest are sorted by file, then by name.
void GetAllFlags(std::vector<CommandLineFlagInfo>* flags) {
  commandlineflags_internal::ForEachFlag([flags](absl::CommandLineFlag& flag) {
    if (flag.IsRetired()) return;
    CommandLineFlagInfo info;
    FillFlagInfo(flag, &info);
    flags->push_back(std::move(info));
  });
  std::sort(flags->begin(), flags->end(),
            [](const CommandLineFlagInfo& a, const CommandLineFlagInfo& b) {
              if (a.filename != b.filename) return a.filename < b.filename;
              return a.name < b.name;
            });
}

// Returns "" for a missing or retired flag and for rejected text. On success the text is "<name>
// set to <current value>" with a newline; after an if-default set on a modified flag, or a default
// set, that value may be the unchanged current one.
std::string SetFlagValueWithMode(absl::string_view name, absl::string_view value,
                                 FlagSettingMode mode) {
  absl::CommandLineFlag* flag = commandlineflags_internal::FindFlag(name);
  if (flag == nullptr || flag->IsRetired()) return "";
  absl_bridge::SettingMode setting = absl_bridge::SettingMode::kSetValue;
  if (mode == SET_FLAG_IF_DEFAULT) {
    setting = absl_bridge::SettingMode::kSetIfDefault;
  } else if (mode == SET_FLAGS_DEFAULT) {
    setting = absl_bridge::SettingMode::kSetDefault;
  }
  std::string error;
  if (!absl_bridge::SetFlagFromText(*flag, value, setting, &error)) return "";
  return absl::StrCat(name, " set to ", flag->CurrentValue(), "\n");
}

std::string SetFlagValue(absl::string_view name, absl::string_view value) {
  return SetFlagValueWithMode(name, value, SET_FLAGS_VALUE);
}

// False for missing or retired flags; otherwise the registry's command-line marker.
bool FlagWasSpecified(absl::string_view name) {
  absl::CommandLineFlag* flag = commandlineflags_internal::FindFlag(name);
  if (flag == nullptr || flag->IsRetired()) return false;
  return absl_bridge::IsSpecifiedOnCommandLine(*flag);
}

// These typed readers share ValueFromEnvironment, so an unparsable value ends the process.
bool BoolFromEnvironment(const char* name, bool default_value) {
  return ValueFromEnvironment(name, default_value);
}
int32_t Int32FromEnvironment(const char* name, int32_t default_value) {
  return ValueFromEnvironment(name, default_value);
}
int64_t Int64FromEnvironment(const char* name, int64_t default_value) {
  return ValueFromEnvironment(name, default_value);
}
uint64_t Uint64FromEnvironment(const char* name, uint64_t default_value) {
  return ValueFromEnvironment(name, default_value);
}
double DoubleFromEnvironment(const char* name, double default_value) {
  return ValueFromEnvironment(name, default_value);
}
// Returns the text unparsed, so no value of this variable can end the process.
const char* StringFromEnvironment(const char* name, const char* default_value) {
  const char* text = getenv(name);
  return text != nullptr ? text : default_value;
}

}  // namespace base
}  // namespace zerin
