#include <stdlib.h>

#include <string>

#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "base/absl_flags_bridge.h"
#include "base/build_data.h"
#include "base/commandlineflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace usage_test {
// A flag defined in a file that has no directory part.
ZERIN_DEFINE_FLAG("usage_probe.cc", bool, usage_probe_flag, false, "probe");
}  // namespace usage_test

namespace zerin {
namespace base {
namespace {

using ::testing::HasSubstr;

TEST(UsageTest, NormalizeFlagFileName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\src\\vandor3\\base\\logging.cc", "base/logging.cc"},
      {"a/vandor3/b/vandor3/c.cc", "c.cc"},  // the last marker counts
      {"/x/y", "x/y"},
      {"///", ""},
      {"plain.cc", "plain.cc"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeFlagFileName(c.in), c.out) << c.in;
}

TEST(UsageTest, IsMainFileOfProgram) {
  absl_flags_bridge::SetProgramInvocationName("/some/dir/prog");
  struct Case {
    const char* file;
    bool main;
  } cases[] = {
      {"dir/prog.cc", true},       {"dir/prog-main.cc", true},
      {"dir/prog_main.cc", true},  {"dir\\prog.cc", true},
      {"prog.cc", true},           {"dir/prog_test.cc", false},
      {"dir/program.cc", false},   {"dir/prog", false},
      {"dir/prog_main", false},    {"dir/xprog.cc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsMainFileOfProgram(c.file), c.main) << c.file;
}

// The candidate directories are computed once per process, so each setting
// is checked in a child process of its own.
TEST(UsageDeathTest, ContainsHelppackageFlags) {
  // This build's target is //python:zerin; no flag lives in a main file.
  EXPECT_EXIT(
      {
        absl_flags_bridge::SetProgramInvocationName("nomatch_prog");
        const ContainsHelppackageFlags contains;
        const bool ok = contains("python/x.cc") && contains("python/c/y.cc") &&
                        !contains("pythonx/z.cc") && !contains("x.cc") &&
                        GetCandidatePackageDirs().size() == 1;
        exit(ok ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  // A flag registered in a main file without a directory: every file passes.
  EXPECT_EXIT(
      {
        absl_flags_bridge::SetProgramInvocationName("usage_probe");
        const ContainsHelppackageFlags contains;
        const bool ok = contains("anything/at/all.cc") && contains("x.cc") &&
                        GetCandidatePackageDirs().count("") == 1;
        exit(ok ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

CommandLineFlagInfo Info(const std::string& name, const std::string& type,
                         const std::string& help, const std::string& value) {
  CommandLineFlagInfo info;
  info.name = name;
  info.type = type;
  info.description = help;
  info.default_value = value;
  info.current_value = value;
  return info;
}

TEST(UsageTest, DescribeFlagShortLines) {
  EXPECT_EQ(DescribeFlag(Info("x", "bool", "Show all", "false")),
            "    -x (Show all) type: bool default: false\n");
  EXPECT_EQ(DescribeFlag(Info("s", "string", "Name", "a b")),
            "    -s (Name) type: string default: \"a b\"\n");
  CommandLineFlagInfo changed = Info("n", "int32", "Count", "3");
  changed.current_value = "5";
  changed.is_default = false;
  EXPECT_EQ(DescribeFlag(changed),
            "    -n (Count) type: int32 default: 3 currently: 5\n");
  EXPECT_EQ(DescribeFlag(Info("native", "", "", "0")),
            "    -native () default: 0\n");
  EXPECT_EQ(DescribeFlagValue(changed, "currently", true), "currently: 5");
  EXPECT_EQ(DescribeFlagValue(Info("s", "string", "", "v"), "default", false),
            "default: \"v\"");
}

TEST(UsageTest, DescribeFlagWrapsAtEightyColumns) {
  std::string help;
  for (int i = 0; i < 30; ++i) help += " word" + std::to_string(i);
  help.erase(0, 1);
  const std::string text = DescribeFlag(Info("wrapped", "int32", help, "7"));
  std::vector<std::string> lines = absl::StrSplit(text, '\n');
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  EXPECT_TRUE(absl::StartsWith(lines[0], "    -wrapped (word0 word1"));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LT(lines[i].size(), 80u) << lines[i];
    if (i > 0) {
      EXPECT_TRUE(absl::StartsWith(lines[i], "      ")) << lines[i];
      EXPECT_NE(lines[i][6], ' ') << lines[i];
    }
  }
  // Each break replaced one blank: nothing is lost or split.
  EXPECT_EQ(absl::StrReplaceAll(text, {{"\n      ", " "}}),
            "    -wrapped (" + help + ") type: int32 default: 7\n");
}

TEST(UsageTest, DescribeFlagLongWordAndNewlines) {
  // A help text without white space stays whole on the first line; the
  // following pieces start on a continuation line.
  const std::string word(100, 'h');
  EXPECT_EQ(DescribeFlag(Info("x", "bool", word, "false")),
            "    -x (" + word + ")\n      type: bool default: false\n");
  // A newline in the help text starts a continuation line.
  EXPECT_EQ(DescribeFlag(Info("x", "bool", "first\nsecond", "false")),
            "    -x (first\n      second) type: bool default: false\n");
  // A help text ending with a newline: its closing parenthesis goes on a
  // continuation line.
  EXPECT_EQ(DescribeFlag(Info("x", "bool", "line\n", "true")),
            "    -x (line\n      ) type: bool default: true\n");
}

TEST(UsageTest, VersionText) {
  absl_flags_bridge::SetProgramInvocationName("/bin/vprog");
  const std::string text = VersionText();
  const std::string expected =
      std::string("vprog\n") + BuildData::BuildTimeText() + "\nBuilt by " +
      BuildData::Builder() + "\nBuilt as " + BuildData::TargetLabel() +
      "\nBuild tool: " + BuildData::BuildTool() + "\nBuild target " +
      BuildData::TargetPath() + "\nBuilt with --verifiable=false" +
      "\nBuild FDO type: " + BuildData::FdoType() + "\nBuild LTO type: " +
      BuildData::LtoType() + "\nNo package version information is available.\n";
  EXPECT_EQ(text, expected);
}

TEST(UsageDeathTest, HelpFlagsEndTheProcess) {
  // A help request in flag text is acted on by ApplyFlagText.
  EXPECT_EXIT(ApplyFlagText("--version\n", nullptr, false),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(ApplyFlagText("--helpfull\n", nullptr, false),
              ::testing::ExitedWithCode(1), "");
  // Without a request nothing happens.
  HandleHelpFlags();
}

void ParseAsUsageProbe() {
  char arg0[] = "/bin/usage_probe";
  char* args[] = {arg0, nullptr};
  char** argv = args;
  int argc = 1;
  ParseFlagsIgnoringHelp(&argc, &argv, true);
  exit(GetCandidatePackageDirs().count("") == 1 ? 0 : 2);
}

TEST(UsageDeathTest, HelpInFlagTextWithTheInstalledConfig) {
  // The help filters run while the flags library walks its registry; the
  // package directories they need are known before that.
  for (const char* text : {"--help\n", "--helppackage\n"}) {
    EXPECT_EXIT(
        {
          InstallUsageConfig();
          ApplyFlagText(text, nullptr, false);
        },
        ::testing::ExitedWithCode(1), "")
        << text;
  }
  // Parsing names the program before the directories are computed, so its
  // main files count.
  EXPECT_EXIT(ParseAsUsageProbe(), ::testing::ExitedWithCode(0), "");
}

TEST(UsageTest, InstalledHooksAndHelpOutput) {
  InstallUsageConfig();
  absl_flags_bridge::SetProgramInvocationName("usage_probe");
  ::testing::internal::CaptureStdout();
  PrintFlagsHelpMatching("ignored", "usage_probe");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("usage_probe_flag"));
  EXPECT_THAT(out, HasSubstr("probe"));
  ::testing::internal::CaptureStdout();
  PrintFlagsHelp();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("usage_probe_flag"));
}

}  // namespace
}  // namespace base
}  // namespace zerin
