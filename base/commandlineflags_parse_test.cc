/*
 * Tests the flag-parsing layer: recording the program's arguments, the ParseFlags variants over
 * argv, flag text applied line by line (comments, bool "no" forms, program-name sections,
 * environment flags, nested flag files with cycle, depth and size bounds), rollback of flags and
 * verbose levels when a text fails, and writing flags back as text. The test flags live in
 * parse_test, with a validator registered and a fixed argv recorded during static initialization,
 * so both are in place before any test runs. Each fixture test holds an absl::FlagSaver, so flag
 * values it changes are restored when it ends. Death tests run the failing call in a child process
 * and match its exit code and standard error.
 */
#include <stdio.h>
#include <stdlib.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <stddef.h>
// The sanitizer runtime's own count (GCC ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "base/commandlineflags.h"
#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace parse_test {
ZERIN_DEFINE_FLAG("base/parse_test", int32, ptest_v, 0, "verbosity");
ZERIN_DEFINE_FLAG("base/parse_test", string, ptest_vmodule, "", "modules");
ZERIN_DEFINE_FLAG("base/parse_test", bool, ptest_silent, true, "quiet");
ZERIN_DEFINE_FLAG("base/parse_test", string, ptest_uid, "", "user");
// Starts at 1 and is checked by BelowTen, so any value of 10 or more is refused;
// RejectedValueRestoresEveryFlag relies on 12 failing.
ZERIN_DEFINE_FLAG("base/parse_test", int32, ptest_small, 1, "validated");

// Accepts only values below 10; the flag name argument is not used.
bool BelowTen(const char*, int32_t value) { return value < 10; }
// Runs during static initialization; SetUp asserts the result, so the rejection tests never run
// without the validator in place.
const bool kValidatorRegistered =
    zerin::base::RegisterValidateFunction(&FLAGS_ptest_small, &BelowTen);

// The program arguments of this process, recorded before anything parses.
const char* const kArgv[] = {"/opt/tools/flagprog", "--x", "a b"};
// Runs before main, so these arguments are the first recording; the "a b" element holds a space,
// which the command-line test expects to be joined without quoting.
const bool kRecorded = [] {
  zerin::base::RecordProgramArguments(3, kArgv);
  return true;
}();
}  // namespace parse_test

namespace zerin {
namespace base {
namespace {

using parse_test::FLAGS_ptest_silent;
using parse_test::FLAGS_ptest_small;
using parse_test::FLAGS_ptest_uid;
using parse_test::FLAGS_ptest_v;
using parse_test::FLAGS_ptest_vmodule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class FlagsParseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(parse_test::kValidatorRegistered); }
  // Snapshots every absl flag when the fixture is built and restores them when it is destroyed, so
  // one test's values do not leak into the next.
  absl::FlagSaver saver_;
};

// Runs ApplyFlagText and returns what it wrote to standard error.
std::string ApplyCapturing(const std::string& text, bool* result) {
  ::testing::internal::CaptureStderr();
  *result = ApplyFlagText(text, nullptr, false);
  // Capture must begin before the call; the third argument is false here, whereas
  // FlagsParseTest.RejectedValueRestoresEveryFlag shows that true makes an illegal value end the
  // process with code 1.
  return ::testing::internal::GetCapturedStderr();
}

// The verbose level a fresh site in `file` gets.
int32_t LevelOfFile(const char* file) {
  // A fresh zeroed word on each call, so no earlier lookup's result is carried into this one.
  VlogSiteWord word{0};
  return VlogLevelForFile(&word, file);
}

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/" + name;
}

void WriteFile(const std::string& path, const std::string& contents) {
  // Binary mode keeps "\r\n" exactly as written, and trunc replaces earlier contents, which the
  // tests rely on when they rewrite inner, a, b and big.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

TEST(ProgramArgumentsTest, RecordedOnceWithCommandLineAndSum) {
  const char* const other[] = {"other"};
  RecordProgramArguments(1, other);  // too late: the first recording stays
  EXPECT_STREQ(ProgramPath(), "/opt/tools/flagprog");
  EXPECT_STREQ(ProgramBaseName(), "flagprog");
  EXPECT_THAT(ProgramArguments(), ElementsAre("/opt/tools/flagprog", "--x", "a b"));
  // The arguments are joined with single spaces; the sum below adds each byte as an unsigned value
  // 0 to 255 into a uint32_t.
  const std::string line = "/opt/tools/flagprog --x a b";
  EXPECT_EQ(ProgramCommandLine(), line);
  uint32_t sum = 0;
  for (unsigned char c : line) sum += c;
  EXPECT_EQ(ProgramCommandLineSum(), sum);
}

TEST(ProgramArgumentsTest, BaseNameRule) {
  struct Case {
    const char* path;
    const char* base;
  } cases[] = {
      {"C:\\dir/sub\\prog.exe", "sub\\prog.exe"},  // '/' is searched first
      {"C:\\dir\\prog.exe", "prog.exe"},
      {"prog", "prog"},
      {"/usr/bin/", ""},
      {"", ""},
  };
  // The expected base name is the text after the last '/', or failing that after the last '\\'; a
  // trailing slash or an empty path gives "".
  for (const Case& c : cases) {
    EXPECT_EQ(commandlineflags_internal::ProgramBaseNameOf(c.path), c.base)
        << c.path;
  }
}

TEST_F(FlagsParseTest, ParseKeepingFlagsMovesThemBeforeThePositionals) {
  char prog[] = "prog", v[] = "--ptest_v=1", a[] = "a",
       vmodule[] = "--ptest_vmodule=x", b[] = "b";
  char* args[] = {prog, v, a, vmodule, b};
  int argc = 5;
  char** argv = args;
  // With false the flags are moved to just after argv[0] and the positionals keep their order; 3
  // is the index of "a", the first positional, and argc and argv stay as they were.
  EXPECT_EQ(ParseFlags(&argc, &argv, false), 3);
  EXPECT_EQ(argc, 5);
  EXPECT_EQ(argv, args);
  EXPECT_THAT(std::vector<std::string>(argv, argv + argc),
              ElementsAre("prog", "--ptest_v=1", "--ptest_vmodule=x", "a", "b"));
  EXPECT_EQ(FLAGS_ptest_v, 1);
  EXPECT_EQ(FLAGS_ptest_vmodule, "x");
}

TEST_F(FlagsParseTest, ParseRemovingFlagsLeavesThePositionalsAtTheEnd) {
  char prog[] = "prog", v[] = "--ptest_v=1", a[] = "a",
       vmodule[] = "--ptest_vmodule=x", b[] = "b";
  char* args[] = {prog, v, a, vmodule, b};
  int argc = 5;
  char** argv = args;
  // With true the two flags are dropped: argv moves forward by 2, "prog" lands in args[2], argc
  // becomes 5 - 2 = 3, and 1 is the index of "a" in the new argv.
  EXPECT_EQ(ParseFlags(&argc, &argv, true), 1);
  EXPECT_EQ(argc, 3);
  EXPECT_EQ(argv, args + 2);
  EXPECT_THAT(std::vector<std::string>(argv, argv + argc),
              ElementsAre("prog", "a", "b"));
  EXPECT_EQ(FLAGS_ptest_v, 1);
}

TEST_F(FlagsParseTest, ParseHandlesBoolFormsSeparateValuesAndDoubleDash) {
  char prog[] = "prog", nosilent[] = "--noptest_silent", uid[] = "--ptest_uid",
       value[] = "bob", dash[] = "--", flag_like[] = "--ptest_v=5";
  char* args[] = {prog, nosilent, uid, value, dash, flag_like};
  int argc = 6;
  char** argv = args;
  // "--ptest_uid" takes "bob" as its value from the next element, and "--" ends flag parsing, so 5
  // is the index of "--ptest_v=5", which is left as a positional.
  EXPECT_EQ(ParseFlagsIgnoringHelp(&argc, &argv, false), 5);
  EXPECT_THAT(std::vector<std::string>(argv, argv + argc),
              ElementsAre("prog", "--noptest_silent", "--ptest_uid", "bob", "--",
                          "--ptest_v=5"));
  EXPECT_FALSE(FLAGS_ptest_silent);
  EXPECT_EQ(FLAGS_ptest_uid, "bob");
  EXPECT_EQ(FLAGS_ptest_v, 0);  // after "--" it is an argument
  // The uid flag counts as specified because it was set from the command line.
  EXPECT_TRUE(FlagWasSpecified("ptest_uid"));
}

TEST_F(FlagsParseTest, ParseAndRemoveFlags) {
  char prog[] = "prog", v[] = "--ptest_v=4", a[] = "a";
  char* args[] = {prog, v, a};
  int argc = 3;
  char** argv = args;
  ParseAndRemoveFlags(&argc, &argv);
  EXPECT_THAT(std::vector<std::string>(argv, argv + argc), ElementsAre("prog", "a"));
  EXPECT_EQ(FLAGS_ptest_v, 4);
}

TEST(FlagsParseDeathTest, UndefinedFlagEndsTheProcessUnlessAllowed) {
  auto parse_undefined = [] {
    char prog[] = "prog", bad[] = "--no_such_flag_here=1";
    char* args[] = {prog, bad};
    int argc = 2;
    char** argv = args;
    // Asks for flags to be removed; an unknown flag ends the child with code 1. In the second
    // case, after AllowUndefinedFlags the call returns, and argc 1 shows the unknown flag was
    // removed; the child exits 0 only then.
    ParseFlagsIgnoringHelp(&argc, &argv, true);
    return argc;
  };
  EXPECT_EXIT(parse_undefined(), ::testing::ExitedWithCode(1),
              "Unknown command line flag 'no_such_flag_here'");
  EXPECT_EXIT(
      {
        AllowUndefinedFlags();
        exit(parse_undefined() == 1 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FlagsParseTest, FlagTextLines) {
  bool ok = false;
  // Leading spaces and tabs are skipped, lines starting with '#' and blank lines are ignored, and
  // a single dash is accepted like two.
  std::string err = ApplyCapturing(
      "# a comment\n"
      "   --ptest_v=2\n"
      "\n"
      "\t-ptest_vmodule\n"        // not bool, no value: ignored
      "--noptest_silent\n"
      "--noptest_uid\n"           // "no" before a flag that is not bool
      "--ptest_uid=\n",           // an empty value
      &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(FLAGS_ptest_v, 2);
  EXPECT_EQ(FLAGS_ptest_vmodule, "");
  EXPECT_FALSE(FLAGS_ptest_silent);
  // Only the "noptest_uid" line yields a message, and ok stays true; "-ptest_vmodule" without a
  // value is dropped silently and "--ptest_uid=" sets an empty string.
  EXPECT_EQ(err,
            "ERROR: flag 'noptest_uid' specified in user-provided string does "
            "not exist\n");

  // A bool flag without a value is set; a value after "no<name>" is ignored.
  err = ApplyCapturing("--ptest_silent\n--no_such=3\n", &ok);
  EXPECT_TRUE(ok);  // unknown names do not make the text fail
  EXPECT_TRUE(FLAGS_ptest_silent);
  // A value after "no<name>" is ignored, so "=1" still clears the flag.
  err = ApplyCapturing("--noptest_silent=1\n", &ok);
  EXPECT_FALSE(FLAGS_ptest_silent);
}

// A line that does not start with '-' names programs, and the flag lines after it apply only if a
// name matches the recorded full path or base name; one line may list several names. In the last
// case 1 applies first, the flagprog run sets 3, and the otherprog run is skipped, leaving 3.
TEST_F(FlagsParseTest, ProgramNameSections) {
  struct Case {
    const char* text;
    int v;
  } cases[] = {
      {"otherprog\n--ptest_v=3\n", 0},
      {"flagprog\n--ptest_v=3\n", 3},
      {"/opt/tools/flagprog\n--ptest_v=3\n", 3},
      {"one two flagprog\n--ptest_v=3\n", 3},
      // Consecutive name lines, a comment between them, form one run.
      {"otherprog\n# note\nflagprog\n--ptest_v=3\n", 3},
      // Flags before the first name line always apply; a flag line ends a run.
      {"--ptest_v=1\nflagprog\n--ptest_v=3\notherprog\n--ptest_v=4\n", 3},
  };
  for (const Case& c : cases) {
    // Reset for each case, because the FlagSaver restores only when the test ends.
    FLAGS_ptest_v = 0;
    bool ok = false;
    ApplyCapturing(c.text, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(FLAGS_ptest_v, c.v) << c.text;
  }
}

TEST_F(FlagsParseTest, WildcardProgramNamesAreNotSupported) {
  bool ok = false;
  // "flag*" is not matched as a pattern, so the flag under it never applies; the warning is
  // expected exactly twice.
  const std::string err = ApplyCapturing("flag*\n--ptest_v=3\n", &ok);
  EXPECT_EQ(FLAGS_ptest_v, 0);
  size_t count = 0;
  // Counts occurrences by searching again from one past each match.
  for (size_t at = err.find("MatchPath called when not supported");
       at != std::string::npos;
       at = err.find("MatchPath called when not supported", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << err;
}

TEST_F(FlagsParseTest, RejectedValueRestoresEveryFlag) {
  // Each text first changes ptest_uid, then fails, once on a value that does not parse and once on
  // the validator (12 is not below 10); ptest_uid going back to "" shows the whole text is undone,
  // not only its failing line.
  for (const char* bad : {"--ptest_v=abc\n", "--ptest_small=12\n"}) {
    bool ok = true;
    const std::string err =
        ApplyCapturing(std::string("--ptest_uid=changed\n") + bad, &ok);
    EXPECT_FALSE(ok);
    EXPECT_THAT(err, ::testing::StartsWith("ERROR: "));
    EXPECT_THAT(err, HasSubstr("Illegal value"));
    EXPECT_EQ(FLAGS_ptest_uid, "");
    EXPECT_EQ(FLAGS_ptest_v, 0);
    EXPECT_EQ(FLAGS_ptest_small, 1);
  }
  EXPECT_EXIT(ApplyFlagText("--ptest_v=abc\n", nullptr, true),
              ::testing::ExitedWithCode(1), "ERROR: Illegal value 'abc'");
}

TEST_F(FlagsParseTest, EnvironmentFlags) {
  // With the variable absent, --fromenv reports it and --tryfromenv stays silent.
  unsetenv("FLAGS_ptest_v");
  {
    FlagLineParser parser;
    parser.ApplyLines("--fromenv=ptest_v", "test");
    EXPECT_EQ(parser.error_messages()["ptest_v"],
              "ERROR: ptest_v not found in environment\n");
  }
  {
    FlagLineParser parser;
    parser.ApplyLines("--tryfromenv=ptest_v", "test");
    EXPECT_EQ(parser.error_messages().count("ptest_v"), 0u);
  }
  // A variable whose value is the name "fromenv" is refused as recursion and keyed by the flag it
  // was read for.
  setenv("FLAGS_ptest_v", "fromenv", 1);
  {
    FlagLineParser parser;
    parser.ApplyLines("--fromenv=ptest_v", "test");
    EXPECT_EQ(parser.error_messages()["ptest_v"],
              "ERROR: infinite recursion on environment flag 'fromenv'\n");
  }
  setenv("FLAGS_ptest_v", "7", 1);
  {
    FlagLineParser parser;
    const std::string messages = parser.ApplyLines("--tryfromenv=ptest_v", "test");
    EXPECT_THAT(messages, HasSubstr("ptest_v set to 7\n"));
    EXPECT_EQ(FLAGS_ptest_v, 7);
  }
  // A variable that names its own flag among others does not recurse
  // either; the other names still apply.
  setenv("FLAGS_fromenv", "ptest_v,fromenv", 1);
  setenv("FLAGS_ptest_v", "8", 1);
  {
    FlagLineParser parser;
    parser.ApplyLines("--fromenv=fromenv", "test");
    EXPECT_EQ(parser.error_messages()["fromenv"],
              "ERROR: infinite recursion on environment flag "
              "'ptest_v,fromenv'\n");
    EXPECT_EQ(FLAGS_ptest_v, 8);
  }
  unsetenv("FLAGS_fromenv");
  unsetenv("FLAGS_ptest_v");

  // An unknown name is an error, unless undefok names it.
  bool ok = true;
  // An unknown name through --tryfromenv fails the text; an earlier --undefok line in the same
  // text makes it acceptable.
  std::string err = ApplyCapturing("--tryfromenv=ptest_unknown\n", &ok);
  EXPECT_FALSE(ok);
  EXPECT_THAT(err, HasSubstr("ERROR: Unknown command line flag 'ptest_unknown' "
                             "(via --fromenv or --tryfromenv)\n"));
  err = ApplyCapturing("--undefok=ptest_unknown\n--tryfromenv=ptest_unknown\n",
                       &ok);
  EXPECT_TRUE(ok);
  EXPECT_THAT(err, Not(HasSubstr("ERROR")));
}

TEST_F(FlagsParseTest, FlagFiles) {
  const std::string inner = TempPath("inner.flags");
  const std::string outer = TempPath("outer.flags");
  WriteFile(inner, "--ptest_uid=from_inner\n");
  WriteFile(outer, "--ptest_v=6\n--flagfile=" + inner + "\n");
  EXPECT_TRUE(ApplyFlagFile(outer, nullptr, false));
  EXPECT_EQ(FLAGS_ptest_v, 6);
  EXPECT_EQ(FLAGS_ptest_uid, "from_inner");

  // Larger than one read chunk.
  std::string big(20000, '#');
  big += "\n--ptest_v=8\n";
  WriteFile(inner, big);
  EXPECT_EQ(ReadWholeFile(inner), big);
}

TEST_F(FlagsParseTest, AnUnreadableFlagFileIsNamed) {
  // The message names the file as the flag text gave it, control characters
  // escaped: a name from a line of another flag file may end in "\r" (CRLF
  // line ends) or be empty.
  const std::string missing = TempPath("missing.flags");
  const std::string inner = TempPath("named_inner.flags");
  const std::string outer = TempPath("named_outer.flags");
  WriteFile(inner, "--ptest_v=2\n");
  // The missing file's error text as produced for ENOENT.
  const std::string kNoSuchFile = "' cannot be read: No such file or directory";
  struct Case {
    std::string outer_text;  // empty: `missing` is applied directly
    std::string expected;    // a regular expression
  };
  // In the CRLF case the name ends in "\r", printed as a backslash and r, which the regex escapes
  // as "\\\\r"; a trailing comma in a --flagfile list yields an empty name, so the message shows
  // "''".
  const Case cases[] = {
      {"", "ERROR: flag file '" + missing + kNoSuchFile},
      {"--flagfile=" + missing + "\n", "ERROR: flag file '" + missing + kNoSuchFile},
      {"--ptest_v=6\r\n--flagfile=" + missing + "\r\n",
       "ERROR: flag file '" + missing + "\\\\r" + kNoSuchFile},
      {"--flagfile=" + inner + ",\n", "ERROR: flag file '" + kNoSuchFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outer_text);
    if (c.outer_text.empty()) {
      EXPECT_EXIT(ApplyFlagFile(missing, nullptr, false),
                  ::testing::ExitedWithCode(1), c.expected);
      continue;
    }
    WriteFile(outer, c.outer_text);
    EXPECT_EXIT(ApplyFlagFile(outer, nullptr, false),
                ::testing::ExitedWithCode(1), c.expected);
    // The same failure must appear when the outer file is reached through flag text.
    EXPECT_EXIT(ApplyFlagText("--flagfile=" + outer + "\n", nullptr, false),
                ::testing::ExitedWithCode(1), c.expected);
  }
}

TEST_F(FlagsParseTest, FlagFileCyclesAreRefused) {
  // A file that names itself, directly or through another file, is not read
  // again: the text fails and every flag is restored.
  const std::string self = TempPath("self.flags");
  WriteFile(self, "--ptest_v=3\n--flagfile=" + self + "\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ApplyFlagFile(self, nullptr, false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: flag file '" + self +
                "' is already being read (a --flagfile cycle)\n");
  EXPECT_EQ(FLAGS_ptest_v, 0);

  const std::string a = TempPath("cycle_a.flags");
  const std::string b = TempPath("cycle_b.flags");
  // a and b name each other; the cycle is found on reaching a again, and b's uid value is rolled
  // back.
  WriteFile(a, "--flagfile=" + b + "\n");
  WriteFile(b, "--ptest_uid=b\n--flagfile=" + a + "\n");
  bool ok = true;
  EXPECT_THAT(ApplyCapturing("--flagfile=" + a + "\n", &ok),
              HasSubstr("'" + a + "' is already being read"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(FLAGS_ptest_uid, "");

  // One file read twice, one read after the other, is no cycle.
  WriteFile(b, "--ptest_v=4\n");
  // A comma separates several files in one --flagfile line; reading b three times in sequence is
  // not a cycle.
  WriteFile(a, "--flagfile=" + b + "\n--flagfile=" + b + "," + b + "\n");
  EXPECT_TRUE(ApplyFlagFile(a, nullptr, false));
  EXPECT_EQ(FLAGS_ptest_v, 4);
}

TEST_F(FlagsParseTest, FlagFileDepthAndSizeAreBounded) {
  // chain[i] names chain[i + 1]; the last one sets the flag.
  std::vector<std::string> chain;
  // The chain holds kMaxFlagFileDepth + 1 files; starting at chain[1] nests exactly
  // kMaxFlagFileDepth deep, and starting at chain[0] nests one deeper, which is refused naming the
  // last file.
  for (int i = 0; i <= kMaxFlagFileDepth; ++i) {
    chain.push_back(TempPath("chain" + std::to_string(i) + ".flags"));
  }
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    WriteFile(chain[i], "--flagfile=" + chain[i + 1] + "\n");
  }
  WriteFile(chain.back(), "--ptest_v=5\n");
  EXPECT_TRUE(ApplyFlagFile(chain[1], nullptr, false));  // kMax files deep
  EXPECT_EQ(FLAGS_ptest_v, 5);
  FLAGS_ptest_v = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ApplyFlagFile(chain[0], nullptr, false));  // one more
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: flag file '" + chain.back() +
                "' would nest flag files more than 16 deep\n");
  EXPECT_EQ(FLAGS_ptest_v, 0);

  // A file that never ends, or one over the size bound, is not read.
  const std::string big = TempPath("big.flags");
  // A file of exactly kMaxFlagFileBytes is read; one byte more ends the process with "File too
  // large".
  WriteFile(big, std::string(kMaxFlagFileBytes, '#'));
  EXPECT_EQ(ReadWholeFile(big).size(), kMaxFlagFileBytes);
  WriteFile(big, std::string(kMaxFlagFileBytes + 1, '#'));
  EXPECT_EXIT(ReadWholeFile(big), ::testing::ExitedWithCode(1),
              "ERROR: flag file '" + big + "' cannot be read: File too large");
  // /dev/zero never reaches end of file; it is refused by the size bound instead of being read
  // without end.
  EXPECT_EXIT(ApplyFlagFile("/dev/zero", nullptr, false),
              ::testing::ExitedWithCode(1),
              "'/dev/zero' cannot be read: File too large");
  EXPECT_EXIT(ApplyFlagText("--flagfile=/dev/zero\n", nullptr, false),
              ::testing::ExitedWithCode(1),
              "'/dev/zero' cannot be read: File too large");
}

TEST_F(FlagsParseTest, FlagTextLeavesNothingPendingForTheParser) {
  const std::string file = TempPath("pending.flags");
  WriteFile(file, "--ptest_v=4\n");
  setenv("FLAGS_ptest_small", "5", 1);
  const std::string text = "--flagfile=" + file +
                           "\n--fromenv=ptest_small\n--tryfromenv=ptest_uid\n";
  // Two rounds show the first left nothing pending: both must write nothing to standard error and
  // set the same values.
  for (int round = 0; round < 2; ++round) {
    bool ok = false;
    // The flags library would warn of a value "set twice before it is
    // handled" had the first round left one pending.
    EXPECT_EQ(ApplyCapturing(text, &ok), "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(FLAGS_ptest_v, 4);
    EXPECT_EQ(FLAGS_ptest_small, 5);
    FLAGS_ptest_v = 1;
    FLAGS_ptest_small = 2;
  }
  unsetenv("FLAGS_ptest_small");
  // The command-line parser finds nothing left to do: the file is not read
  // again and the values set since stay.
  char arg0[] = "flagprog";
  // A null entry after the last argument, as in a real argv.
  char* args[] = {arg0, nullptr};
  char** argv = args;
  int argc = 1;
  // With nothing but argv[0], the parser must not reapply the earlier flag file or environment
  // values over 1 and 2.
  ParseFlags(&argc, &argv, true);
  EXPECT_EQ(FLAGS_ptest_v, 1);
  EXPECT_EQ(FLAGS_ptest_small, 2);
}

TEST_F(FlagsParseTest, FailedTextRestoresTheVerboseLevels) {
  // This file's module name is commandlineflags_parse_test.
  ASSERT_FALSE(VLOG_IS_ON(3));
  bool ok = true;
  ApplyCapturing("--vmodule=commandlineflags_parse_test=3\n--ptest_v=abc\n",
                 &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(FLAGS_vmodule, "");
  EXPECT_FALSE(VLOG_IS_ON(3));
  // A pattern that existed before gets its level back.
  SetVlogLevel("zz_restored", 2);
  ApplyCapturing("--vmodule=zz_restored=5\n--ptest_v=abc\n", &ok);
  EXPECT_FALSE(ok);
  // SetVlogLevel returns the previous level, so 2 shows the failed text put back the earlier level
  // instead of leaving 5.
  EXPECT_EQ(SetVlogLevel("zz_restored", 0), 2);
  // A text that succeeds keeps its levels.
  EXPECT_TRUE(ApplyFlagText("--vmodule=commandlineflags_parse_test=3\n",
                            nullptr, false));
  EXPECT_TRUE(VLOG_IS_ON(3));
  SetVlogLevel("commandlineflags_parse_test", 0);
}

// Bytes of heap in use, as the allocator in force counts them.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // On glibc, uordblks is the bytes held in allocated chunks; under a sanitizer malloc is
  // replaced, so its own counter is read instead.
  return mallinfo2().uordblks;
#endif
}

TEST_F(FlagsParseTest, FailedTextsDoNotKeepTheirVerbosePatterns) {
  std::string text = "--vmodule=";
  // One --vmodule line with 200 comma-separated patterns; the bad ptest_v line after it makes each
  // application fail.
  for (int i = 0; i < 200; ++i) {
    absl::StrAppend(&text, i == 0 ? "" : ",", "failed_text_pattern_", i, "=1");
  }
  text += "\n--ptest_v=abc\n";
  const auto apply_failing = [&text](int times) {
    for (int i = 0; i < times; ++i) {
      bool ok = true;
      ApplyCapturing(text, &ok);
      ASSERT_FALSE(ok);
    }
  };
  // Ten warm-up rounds first, so one-time allocations fall before the baseline is taken.
  apply_failing(10);
  const size_t before = HeapInUse();
  apply_failing(200);
  // 200 texts of 200 kept patterns would hold megabytes.
  EXPECT_LT(HeapInUse(), before + 256 * 1024);
  // A file matching a pattern from the failed texts gets no pattern level.
  EXPECT_EQ(LevelOfFile("failed_text_pattern_7.cc"), kVlogNoPattern);
}

TEST_F(FlagsParseTest, WritingFlagsBackAsText) {
  FLAGS_ptest_v = 9;
  const std::string path = TempPath("written.flags");
  remove(path.c_str());
  // Writes the program name line, then one "--name=value" line per flag; --flagfile is left out of
  // the file though AllFlagsAsText includes it.
  ASSERT_TRUE(AppendFlagsToFile(path, "flagprog"));
  const std::string text = ReadWholeFile(path);
  EXPECT_THAT(text, ::testing::StartsWith("flagprog\n"));
  EXPECT_THAT(text, HasSubstr("\n--ptest_v=9\n"));
  EXPECT_THAT(text, HasSubstr("\n--ptest_vmodule=\n"));
  EXPECT_THAT(text, Not(HasSubstr("--flagfile=")));
  EXPECT_THAT(AllFlagsAsText(), HasSubstr("--flagfile="));
  EXPECT_FALSE(AppendFlagsToFile(TempPath("no/such/dir/file"), nullptr));
  // Writes to /dev/full fail, so AppendFlagsToFile must report the failed write, not only a failed
  // open.
  if (FILE* full = fopen("/dev/full", "a")) {  // every write fails there
    fclose(full);
    EXPECT_FALSE(AppendFlagsToFile("/dev/full", "flagprog"));
  }

  // The written text reads back.
  FLAGS_ptest_v = 0;
  EXPECT_TRUE(ApplyFlagFile(path, nullptr, false));
  EXPECT_EQ(FLAGS_ptest_v, 9);

  CommandLineFlagInfo info;
  info.name = "n";
  info.current_value = "v w";
  // Values are written unquoted, one line per entry, and a repeated entry is written twice.
  EXPECT_EQ(FlagsAsText({info, info}), "--n=v w\n--n=v w\n");
}

TEST(FlagErrorTest, ReportIsCutTo254Bytes) {
  const std::string long_text(400, 'x');
  ::testing::internal::CaptureStderr();
  // The formatted report is cut to 254 bytes and its newline dropped, while WriteFlagError writes
  // its text unchanged.
  ReportFlagError(false, "%s", long_text.c_str());
  WriteFlagError(true, "plain\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string(254, 'x') + "plain\n");
}

}  // namespace
}  // namespace base
}  // namespace zerin
