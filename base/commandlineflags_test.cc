/*
 * Tests the flag table that this library keeps over the Abseil flags registry. The tests cover
 * lookup by name, listings sorted by file and name, registration by type word, validators, setters
 * and their modes, flag savers, environment-derived defaults and the environment readers. The
 * flags defined below live in the one process-wide registry with every other flag in the binary.
 * Some tests put changed values back by hand or through absl::FlagSaver. Others leave their
 * changes in place, and later tests in the same process see them. Tests whose result depends on
 * state read at load run in a child process through death-test macros.
 */
#include "base/commandlineflags.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/absl_bridge.h"
#include "base/examine_stack.h"
#include "base/inert_flags.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Flags of this test, in two files whose names share a prefix.
namespace flags_test {
// The file argument is what listings report as filename. GetAllFlagsSortsByFileThenName relies on
// "base/flags_test" sorting before "base/flags_test_more" and on the names sorting within each
// file.
ZERIN_DEFINE_FLAG("base/flags_test", int32, flags_test_b, 3, "b help");
ZERIN_DEFINE_FLAG("base/flags_test", string, flags_test_a, "x", "a help");
// A null help text is listed as an empty description, as TypeWordsAndNamespaces checks.
ZERIN_DEFINE_FLAG("base/flags_test_more", bool, flags_test_c, false, nullptr);
// Registered by hand to show that a namespace before the type word is ignored.
std::string FLAGS_flags_test_typed = "s";
// The registration takes the address of the value and of a separate default.
std::string flags_test_typed_default = "s";
// The type word "std::string" comes back from FindFlagInfo as "string". The empty third argument
// becomes the description.
const zerin::base::RegisterCommandLineV1Flag flags_test_typed_registration(
    "flags_test_typed", "std::string", "", "base/flags_test",
    &FLAGS_flags_test_typed, &flags_test_typed_default);
// The default 0.5 is listed as the text "0.5". SaverRestoresValueAndDefault changes it inside a
// FlagSaver and expects it back.
ZERIN_DEFINE_FLAG("base/flags_test", double, flags_test_ratio, 0.5, "");
// The default 1 is positive and below 100, so both validators used in FlagValidatorTest accept it.
ZERIN_DEFINE_FLAG("base/flags_test", int32, flags_test_validated, 1, "");
// Assigned directly in DirectAssignmentCountsAsModified, which writes 7 back before it ends.
ZERIN_DEFINE_FLAG("base/flags_test", uint64, flags_test_assigned, 7, "");
}  // namespace flags_test

// A flag that "another library" registered before this library registers its
// own flags of the same name.
ABSL_FLAG(int32_t, other_taken, 9, "the other library's");
// Registered in the global namespace with default 8. The flags_test declaration below uses the
// same name with default 5 and help "ours".
ABSL_FLAG(int32_t, other_taken_native, 8, "the other library's");
namespace flags_test {
// Declared without registering. NameTakenByAnotherLibraryIsKeptHere passes it to
// RegisterFlagUnlessNameTaken, which refuses because the name above is taken.
ZERIN_ABSL_FLAG_UNREGISTERED(int32_t, other_taken_native, 5, "ours");
}  // namespace flags_test

namespace zerin {
namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One expected listing. An empty type marks a flag declared natively with the flags library, and
// the loop expects a null flag_ptr for exactly those rows.
struct FlagRow {
  const char* name;
  const char* type;
  const char* default_value;
  const char* file;
  const char* help;
};

// The foundation flags this library registers, as listings show them.
const FlagRow kFoundationFlags[] = {
    {"logtostderr", "bool", "true", "base/logging",
     "log messages go to stderr instead of logfiles"},
    {"alsologtostderr", "bool", "false", "base/logging",
     "log messages go to stderr in addition to logfiles"},
    {"stderrthreshold", "int32", "2", "base/logging",
     "log messages at or above this level are copied to stderr in addition "
     "to logfiles.  This flag obsoletes --alsologtostderr.  "},
    {"minloglevel", "", "0", "base/logging",
     "Messages logged at a lower level than this don't actually get logged "
     "anywhere"},
    {"log_link", "string", "", "base/logging",
     "Put additional links to the log files in this directory. Has limited "
     "applicability on non-prod platforms."},
    {"logbuflevel", "int32", "0", "base/logging",
     "Buffer log messages logged at this level or lower (-1 means don't "
     "buffer; 0 means buffer INFO only; ...). Has limited applicability on "
     "non-prod platforms."},
    {"threaded_logging", "bool", "true", "base/logging",
     "Move logging into separate thread so that application threads do not "
     "get stuck on slow or busy disks. By default this does not enable "
     "threaded logging for severities above WARNING level. The  flag "
     "-logbuflevel can be used to enable it for those levels as well. Has no "
     "effect unless //thread has been linked into binary. Has limited "
     "applicability on non-prod platforms."},
    {"log_prefix", "bool", "true", "base/logging",
     "Prepend the log prefix to the start of each log line"},
    {"symbolize_stacktrace", "bool", "true", "base/examine_stack",
     "Symbolize the stack trace in the tombstone (and any stack trace dumped "
     "with various Dump*StackTrace() functions)"},
    {"skip_address_map", "bool", "false", "base/examine_stack",
     "Skip the address map in the tombstone"},
    {"dump_all_maps_on_failure", "", "false", "base/examine_stack",
     "Include all mappings (rather than just code files) from/proc/self/maps "
     "in a failure dump"},
    {"copy_sharing_threshold", "int32", "512", "base/inert_flags",
     "Has no effect in this module."},
    {"eagerly_parse_message_sets", "bool", "true", "base/inert_flags",
     "Has no effect in this module."},
    {"format_for_double", "string", "%g", "base/inert_flags",
     "Has no effect in this module."},
    {"format_for_float", "string", "%f", "base/inert_flags",
     "Has no effect in this module."},
    {"protocol_printer_format_large_ints_as_decimal", "bool", "false",
     "base/inert_flags", "Has no effect in this module."},
};

// Compares each foundation flag's whole listing with its row. Every flag must still be at its
// default.
TEST(FlagTableTest, FoundationFlagsAreListedWithTheirTexts) {
  // The inert flags must be registered, or their rows would fail lookup.
  ASSERT_TRUE(inert_flags::Registered());
  // VANDOR_LOGTOSTDERR changes the default of logtostderr at load, as EnvironmentDefaultsDeathTest
  // shows, so the rows could not match.
  if (getenv("VANDOR_LOGTOSTDERR") != nullptr) GTEST_SKIP();
  for (const FlagRow& row : kFoundationFlags) {
    SCOPED_TRACE(row.name);
    CommandLineFlagInfo info;
    ASSERT_TRUE(FindFlagInfo(row.name, &info));
    EXPECT_EQ(info.name, row.name);
    EXPECT_EQ(info.type, row.type);
    EXPECT_EQ(info.default_value, row.default_value);
    // Untouched flags: the current value equals the default and is_default is true.
    EXPECT_EQ(info.current_value, row.default_value);
    EXPECT_EQ(info.filename, row.file);
    EXPECT_EQ(info.description, row.help);
    EXPECT_TRUE(info.is_default);
    EXPECT_FALSE(info.has_validator_fn);
    // Native flags of the flags library have no address of their own.
    EXPECT_EQ(info.flag_ptr == nullptr, std::string(row.type).empty());
  }
  // A flag with a type word keeps the address of its own variable; for logtostderr that is the
  // global FLAGS_logtostderr.
  CommandLineFlagInfo info;
  ASSERT_TRUE(FindFlagInfo("logtostderr", &info));
  EXPECT_EQ(info.flag_ptr, &FLAGS_logtostderr);
}

// The empty name and an unknown name both fail lookup without ending the process. FlagInfoOrDie
// returns the info of a name that exists.
TEST(FlagTableTest, LookupOfMissingNames) {
  CommandLineFlagInfo info;
  EXPECT_FALSE(FindFlagInfo("", &info));
  EXPECT_FALSE(FindFlagInfo("no_such_flag", &info));
  EXPECT_EQ(FlagInfoOrDie("log_prefix").name, "log_prefix");
}

// A missing name ends the process with a message quoting the name, even when the name is empty.
TEST(FlagTableDeathTest, FlagInfoOrDieOnMissingNames) {
  EXPECT_DEATH(FlagInfoOrDie(""), "Flag '' does not exist");
  EXPECT_DEATH(FlagInfoOrDie("no_such_flag"), "Flag 'no_such_flag' does not exist");
}

// The list holds every flag in the binary. Only this test's flags, found by the "flags_test_"
// prefix, are compared exactly.
TEST(FlagTableTest, GetAllFlagsSortsByFileThenName) {
  std::vector<CommandLineFlagInfo> all;
  GetAllFlags(&all);
  std::vector<std::string> ours;
  for (const CommandLineFlagInfo& info : all) {
    // rfind from position 0 can only match at the start, so this is a prefix test.
    if (info.name.rfind("flags_test_", 0) == 0) {
      ours.push_back(info.filename + ":" + info.name);
    }
  }
  // Names compare bytewise, so flags_test_assigned falls between flags_test_a and flags_test_b.
  // base/flags_test_more sorts after base/flags_test because the shorter name is its prefix.
  EXPECT_THAT(ours, ElementsAre("base/flags_test:flags_test_a",
                                "base/flags_test:flags_test_assigned",
                                "base/flags_test:flags_test_b",
                                "base/flags_test:flags_test_ratio",
                                "base/flags_test:flags_test_typed",
                                "base/flags_test:flags_test_validated",
                                "base/flags_test_more:flags_test_c"));
  // Each neighbouring pair must be ordered by filename first, then by name. std::tie compares the
  // pairs lexicographically.
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_LE(std::tie(all[i - 1].filename, all[i - 1].name),
              std::tie(all[i].filename, all[i].name));
  }
}

// The type word std::string is listed as string, a null help text comes back empty, and a double
// default reads 0.5.
TEST(FlagRegistrationTest, TypeWordsAndNamespaces) {
  CommandLineFlagInfo info;
  ASSERT_TRUE(FindFlagInfo("flags_test_typed", &info));
  EXPECT_EQ(info.type, "string");
  ASSERT_TRUE(FindFlagInfo("flags_test_c", &info));
  EXPECT_EQ(info.description, "");
  ASSERT_TRUE(FindFlagInfo("flags_test_ratio", &info));
  EXPECT_EQ(info.type, "double");
  EXPECT_EQ(info.default_value, "0.5");
}

// An unrecognized type word is logged to stderr and the flag is not added to the table.
TEST(FlagRegistrationTest, UnknownTypeIsLoggedAndRefused) {
  static int storage = 0;
  static int default_storage = 0;
  testing::internal::CaptureStderr();
  RegisterCommandLineV1Flag("flags_test_odd", "widget", "", "base/flags_test",
                            &storage, &default_storage);
  const std::string err = testing::internal::GetCapturedStderr();
  // The log line carries the source file commandlineflags.cc and a line number before the closing
  // bracket.
  EXPECT_THAT(err, testing::ContainsRegex(" commandlineflags\\.cc:[0-9]+\\] "));
  EXPECT_THAT(err, HasSubstr("] Unknown flag type 'widget'\n"));
  CommandLineFlagInfo info;
  EXPECT_FALSE(FindFlagInfo("flags_test_odd", &info));
}

// bool flags of this library are real bool flags to Abseil, so reflection sees their type. An
// int32 flag is int32_t and not bool.
TEST(FlagRegistrationTest, BoolFlagsAreBoolsToTheFlagsLibrary) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag("log_prefix");
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(flag->IsOfType<bool>());
  EXPECT_EQ(flag->TryGet<bool>(), true);
  absl::CommandLineFlag* count = absl::FindCommandLineFlag("flags_test_b");
  ASSERT_NE(count, nullptr);
  EXPECT_TRUE(count->IsOfType<int32_t>());
  EXPECT_FALSE(count->IsOfType<bool>());
}

TEST(FlagRegistrationTest, NameTakenByAnotherLibraryIsKeptHere) {
  // Registering the name again would end the process; the library keeps
  // its flag and its flag functions read and set that one.
  static int32_t own = 1;
  static int32_t own_default = 1;
  // other_taken already exists from the ABSL_FLAG above, and registering it again does not end the
  // process.
  RegisterCommandLineV1Flag("other_taken", "int32", "ours",
                            "base/flags_test", &own, &own_default);
  // const_cast because the reflection handle is const while RegisterFlagUnlessNameTaken takes a
  // mutable flag.
  auto& native = const_cast<absl::CommandLineFlag&>(
      absl::GetFlagReflectionHandle(flags_test::FLAGS_other_taken_native));
  // The name is held by the global other_taken_native, so the helper returns false.
  EXPECT_FALSE(
      commandlineflags_internal::RegisterFlagUnlessNameTaken(native, nullptr));

  CommandLineFlagInfo info;
  // Lookup returns this library's type, description and address, not the other library's.
  ASSERT_TRUE(FindFlagInfo("other_taken", &info));
  EXPECT_EQ(info.type, "int32");
  EXPECT_EQ(info.description, "ours");
  EXPECT_EQ(info.flag_ptr, &own);
  ASSERT_TRUE(FindFlagInfo("other_taken_native", &info));
  EXPECT_EQ(info.description, "ours");
  EXPECT_EQ(info.default_value, "5");

  // SetFlagValue writes this library's variable and reports the new value.
  EXPECT_EQ(SetFlagValue("other_taken", "4"), "other_taken set to 4\n");
  EXPECT_EQ(own, 4);
  // ApplyFlagText takes one flag per line. Both names reach this library's flags: 6 goes into own
  // and 7 into flags_test::FLAGS_other_taken_native.
  EXPECT_TRUE(ApplyFlagText("--other_taken=6\n--other_taken_native=7\n",
                            nullptr, false));
  EXPECT_EQ(own, 6);
  EXPECT_EQ(absl::GetFlag(flags_test::FLAGS_other_taken_native), 7);
  // The other library's flags keep their defaults, 9 and 8.
  EXPECT_EQ(absl::GetFlag(FLAGS_other_taken), 9);
  EXPECT_EQ(absl::GetFlag(FLAGS_other_taken_native), 8);
  // A failed text restores this library's flag too.
  EXPECT_FALSE(ApplyFlagText("--other_taken=2\n--flags_test_b=x\n",
                             nullptr, false));
  // --flags_test_b=x fails to parse, so the whole text fails and own goes back from 2 to 6.
  EXPECT_EQ(own, 6);

  // Listings show this library's flag, once.
  std::vector<CommandLineFlagInfo> all;
  // other_taken must be listed once, with this library's current value 6.
  GetAllFlags(&all);
  int listed = 0;
  for (const CommandLineFlagInfo& flag : all) {
    if (flag.name != "other_taken") continue;
    ++listed;
    EXPECT_EQ(flag.current_value, "6");
  }
  EXPECT_EQ(listed, 1);
}

// Validators receive the flag name and the new value, and accept it by returning true.
bool Positive(const char*, int32_t value) { return value > 0; }
bool Small(const char*, int32_t value) { return value < 100; }
bool AnyBool(const char*, bool) { return true; }

TEST(FlagValidatorTest, InstallReplaceAndRemove) {
  int32_t not_a_flag = 0;
  testing::internal::CaptureStderr();
  // An address that belongs to no flag is refused, with a log line naming the address.
  EXPECT_FALSE(RegisterValidateFunction(&not_a_flag, &Positive));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Ignoring RegisterValidateFunction() for flag address "
                        "0x"));

  int32_t* address = &flags_test::FLAGS_flags_test_validated;
  EXPECT_TRUE(RegisterValidateFunction(address, &Positive));
  // Installing the same function again is accepted.
  EXPECT_TRUE(RegisterValidateFunction(address, &Positive));
  EXPECT_TRUE(FlagInfoOrDie("flags_test_validated").has_validator_fn);

  testing::internal::CaptureStderr();
  // A different function is refused while one is installed, and the refusal is logged.
  EXPECT_FALSE(RegisterValidateFunction(address, &Small));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Ignoring SetValidator() for flag 'flags_test_validated': "
                        "validate-fn already registered"));

  // The installed validator decides what may be set.
  EXPECT_EQ(SetFlagValue("flags_test_validated", "-5"), "");
  EXPECT_EQ(flags_test::FLAGS_flags_test_validated, 1);
  EXPECT_EQ(SetFlagValue("flags_test_validated", "500"),
            "flags_test_validated set to 500\n");

  // A null function removes the validator, and has_validator_fn then reads false.
  EXPECT_TRUE(RegisterValidateFunction(address, nullptr));
  EXPECT_FALSE(FlagInfoOrDie("flags_test_validated").has_validator_fn);
  EXPECT_TRUE(RegisterValidateFunction(address, &Small));
  // Small rejects 500 because it is not below 100.
  EXPECT_EQ(SetFlagValue("flags_test_validated", "500"), "");
  EXPECT_TRUE(RegisterValidateFunction(address, nullptr));
  // With no validator, 1 is accepted, and the flag holds its default value again.
  EXPECT_EQ(SetFlagValue("flags_test_validated", "1"),
            "flags_test_validated set to 1\n");
}

// The address is that of an int32 flag, so a bool validator for it ends the process with a message
// naming both types.
TEST(FlagValidatorDeathTest, ValidatorOfAnotherTypeIsFatal) {
  // Same address, wrong signature: never called with a value of another type.
  EXPECT_DEATH(RegisterValidateFunction(
                   reinterpret_cast<bool*>(&flags_test::FLAGS_flags_test_b),
                   &AnyBool),
               "Flag 'flags_test_b' of type int32 cannot take a validator of "
               "type bool");
}

TEST(FlagSetterTest, ModesAndTexts) {
  // The saver restores every flag's value and default when the test ends.
  absl::FlagSaver saver;
  EXPECT_EQ(SetFlagValue("flags_test_b", "12"), "flags_test_b set to 12\n");
  EXPECT_EQ(flags_test::FLAGS_flags_test_b, 12);
  // An unparsable value and an unknown name both return an empty text and leave the value at 12.
  EXPECT_EQ(SetFlagValue("flags_test_b", "twelve"), "");
  EXPECT_EQ(SetFlagValue("no_such_flag", "1"), "");
  EXPECT_EQ(flags_test::FLAGS_flags_test_b, 12);
  // Modified now: setting only a default value leaves it alone.
  EXPECT_EQ(SetFlagValueWithMode("flags_test_b", "20", SET_FLAG_IF_DEFAULT),
            "flags_test_b set to 12\n");
  // SET_FLAGS_DEFAULT changes only the default, to 30. The reply still shows the current value 12,
  // and the flag stays non-default since 12 differs from 30.
  EXPECT_EQ(SetFlagValueWithMode("flags_test_b", "30", SET_FLAGS_DEFAULT),
            "flags_test_b set to 12\n");
  CommandLineFlagInfo info = FlagInfoOrDie("flags_test_b");
  EXPECT_EQ(info.default_value, "30");
  EXPECT_FALSE(info.is_default);
  // A programmatic change is not a command-line one.
  EXPECT_FALSE(FlagWasSpecified("flags_test_b"));
  // An unknown name reports false rather than ending the process.
  EXPECT_FALSE(FlagWasSpecified("no_such_flag"));

  // flags_test_a is unmodified, so a new default y also becomes its value and it still counts as
  // default.
  EXPECT_EQ(SetFlagValueWithMode("flags_test_a", "y", SET_FLAGS_DEFAULT),
            "flags_test_a set to y\n");
  info = FlagInfoOrDie("flags_test_a");
  EXPECT_EQ(info.default_value, "y");
  EXPECT_TRUE(info.is_default);
  // SET_FLAG_IF_DEFAULT sets z because the flag is still default. Afterwards the flag counts as
  // modified.
  EXPECT_EQ(SetFlagValueWithMode("flags_test_a", "z", SET_FLAG_IF_DEFAULT),
            "flags_test_a set to z\n");
  EXPECT_FALSE(FlagInfoOrDie("flags_test_a").is_default);
}

TEST(FlagSetterTest, SaverRestoresValueAndDefault) {
  {
    absl::FlagSaver saver;
    SetFlagValueWithMode("flags_test_ratio", "2.5", SET_FLAGS_DEFAULT);
    EXPECT_EQ(flags_test::FLAGS_flags_test_ratio, 2.5);
  }
  // Changing the default also set the value to 2.5. Leaving the saver's scope puts both back to
  // 0.5.
  EXPECT_EQ(flags_test::FLAGS_flags_test_ratio, 0.5);
  EXPECT_EQ(FlagInfoOrDie("flags_test_ratio").default_value, "0.5");
}

// Writing the variable without a setter is noticed at the next lookup: is_default turns false and
// the current value reads 8.
TEST(FlagInfoTest, DirectAssignmentCountsAsModified) {
  EXPECT_TRUE(FlagInfoOrDie("flags_test_assigned").is_default);
  flags_test::FLAGS_flags_test_assigned = 8;
  const CommandLineFlagInfo info = FlagInfoOrDie("flags_test_assigned");
  EXPECT_FALSE(info.is_default);
  EXPECT_EQ(info.current_value, "8");
  EXPECT_EQ(info.default_value, "7");
  // Writing 7 back leaves the flag as other tests expect it.
  flags_test::FLAGS_flags_test_assigned = 7;
}

// The environment defaults are read at load, so each case runs in a fresh
// process started with the variable set.
class EnvironmentDefaultsDeathTest : public testing::Test {
 protected:
  // The threadsafe style runs each death test in a fresh run of the test binary, so the child
  // reads at load the variable the test has just set.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override {
    // Unset so later tests and their children start from the usual defaults.
    unsetenv("VANDOR_LOGTOSTDERR");
    unsetenv("VANDOR_ALSOLOGTOSTDERR");
  }
};

TEST_F(EnvironmentDefaultsDeathTest, SetVariableIsValueAndDefault) {
  // The value 0 makes logtostderr default to false in the child. The flag still counts as default
  // because its value equals that default.
  setenv("VANDOR_LOGTOSTDERR", "0", 1);
  EXPECT_EXIT(
      {
        const CommandLineFlagInfo info = FlagInfoOrDie("logtostderr");
        exit(info.default_value == "false" && info.current_value == "false" &&
                     info.is_default
                 ? 0
                 : 2);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(EnvironmentDefaultsDeathTest, BadValueEndsTheProcessAtLoad) {
  struct Case {
    const char* variable;
    const char* value;
  };
  // None of these values is accepted for a bool variable.
  for (const Case& c : {Case{"VANDOR_LOGTOSTDERR", "maybe"},
                        Case{"VANDOR_ALSOLOGTOSTDERR", ""},
                        Case{"VANDOR_ALSOLOGTOSTDERR", "2"}}) {
    SCOPED_TRACE(c.variable);
    setenv(c.variable, c.value, 1);
    const std::string expected = std::string("^ERROR: error parsing env variable '") +
                                 c.variable + "' with value '" + c.value + "'\n$";
    // The child never reaches exit(0): loading ends with exit code 1 and the one-line message,
    // matched at both ends.
    EXPECT_EXIT(exit(0), testing::ExitedWithCode(1), expected);
    // Unset before the next case so only one bad variable is present in each child.
    unsetenv(c.variable);
  }
}

TEST(EnvironmentReaderTest, ParsesOrFallsBack) {
  unsetenv("ZERIN_FLAGS_TEST_VALUE");
  // With the variable unset, each reader returns the fallback it was given.
  EXPECT_EQ(Int32FromEnvironment("ZERIN_FLAGS_TEST_VALUE", 4), 4);
  EXPECT_STREQ(StringFromEnvironment("ZERIN_FLAGS_TEST_VALUE", "d"), "d");
  // Surrounding spaces and upper case do not stop YES from reading as true.
  setenv("ZERIN_FLAGS_TEST_VALUE", " YES ", 1);
  EXPECT_TRUE(BoolFromEnvironment("ZERIN_FLAGS_TEST_VALUE", false));
  setenv("ZERIN_FLAGS_TEST_VALUE", "-9", 1);
  // The same text -9 reads as int64, double and string.
  EXPECT_EQ(Int64FromEnvironment("ZERIN_FLAGS_TEST_VALUE", 0), -9);
  EXPECT_EQ(DoubleFromEnvironment("ZERIN_FLAGS_TEST_VALUE", 0), -9.0);
  EXPECT_STREQ(StringFromEnvironment("ZERIN_FLAGS_TEST_VALUE", "d"), "-9");
  // A negative text is not a uint64, so the reader ends the process with code 1.
  EXPECT_EXIT(Uint64FromEnvironment("ZERIN_FLAGS_TEST_VALUE", 0),
              testing::ExitedWithCode(1),
              "^ERROR: error parsing env variable 'ZERIN_FLAGS_TEST_VALUE' "
              "with value '-9'\n$");
  unsetenv("ZERIN_FLAGS_TEST_VALUE");
}

}  // namespace
}  // namespace base
}  // namespace zerin
