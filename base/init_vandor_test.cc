/*
 * Tests InitVandor, the bad-call guard, kernel version parsing and the small accessors. A second
 * InitVandor call is FATAL, so each start-up scenario runs in a child process of a death test. It
 * ends with exit(0) when all holds, or through Expect with code 2 and the unmet condition on
 * standard error. RecordingSink collects the log lines written while it is alive. CommandLine
 * builds the argc and argv that InitVandor edits in place. The last test runs in the parent
 * process, where InitVandor never ran, so it sees the values from before start-up.
 */
#include "base/init_vandor.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "absl/strings/match.h"
#include "base/absl_bridge.h"
#include "base/logging.h"
#include "base/vandorinit.h"
#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace base {
namespace {

using ::testing::ExitedWithCode;

// Registered for exactly its own lifetime, so it holds only the lines logged between its
// construction and its destruction.
class RecordingSink : public LogSink {
 public:
  RecordingSink() { RegisterLogSink(this); }
  ~RecordingSink() override { UnregisterLogSink(this); }
  void Send(const LogEntry& entry) override {
    texts.emplace_back(entry.text_message);
  }
  // A linear scan that matches substrings, so a test can look for part of a line without its
  // prefix or what follows.
  bool Has(const std::string& text) const {
    for (const std::string& t : texts) {
      if (absl::StrContains(t, text)) return true;
    }
    return false;
  }
  std::vector<std::string> texts;
};

// The arguments of one InitVandor call, kept alive for the process.
struct CommandLine {
  // The pointers are taken after `words` is moved into the member, so they point into strings this
  // object owns. A copy would point into the source's strings. The trailing null gives argv[argc]
  // == nullptr, as main receives it.
  explicit CommandLine(std::vector<std::string> args) : words(std::move(args)) {
    for (std::string& w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(words.size());
    argv = pointers.data();
  }
  std::vector<std::string> words;
  std::vector<char*> pointers;
  int argc;
  char** argv;
};

// In a child process: fails with the reason on standard error.
void Expect(bool condition, const char* what) {
  // _exit skips atexit handlers and static destructors, so the child ends at once with code 2,
  // which ExitedWithCode(0) reports as a failure.
  if (!condition) {
    fprintf(stderr, "UNMET: %s\n", what);
    _exit(2);
  }
}

// Set only in the child that installs the hook; the parent never reads it.
bool hook_ran = false;
void CompletionHook() { hook_ran = true; }

// --v=4 makes the verbose user and root lines appear; without a verbose level they are not logged.
void InitWithVerboseUserFlags() {
  RecordingSink sink;
  SetStartupCompletionHook(&CompletionHook);
  CommandLine line({"prog", "--v=4", "--uid=alice", "--chroot=/jail",
                    "--nice_priority_level=5", "--vmodule=startup=3", "file"});
  InitVandor("usage text", &line.argc, &line.argv, true);
  // Of the seven words, the five flags are removed, leaving "prog" and "file", so argc is 2.
  Expect(line.argc == 2 && std::string(line.argv[1]) == "file",
         "flags removed");
  Expect(FLAGS_gid == "alice", "gid follows uid");
  Expect(InitVandorParsedFlags(), "flags parsed");
  Expect(hook_ran, "completion hook ran");
  Expect(IsMainThread(), "main thread recorded");
  // ctime's fixed-width form is 24 characters followed by a newline, so a length of 24 shows the
  // newline was dropped.
  Expect(std::string(GetProgramStartTimeString()).size() == 24,
         "start time in ctime form without newline");
  // The call returns 3, the level --vmodule gave the "startup" module, which shows the flag value
  // was applied.
  Expect(SetVlogLevel("startup", 1) == 3, "vmodule applied");
  Expect(sink.Has("Initializing  module:logging"), "module initializers ran");
  // "argv[2]: '--uid=alice'" shows that the report lists the arguments from before flag removal,
  // since argv[1] is "file" afterwards.
  for (const char* text : {
           "<The kernel version is not available on this platform>",
           "Running on Linux.  No attempt to set nice to 5",
           "Running on Linux.  No attempt to chroot to /jail",
           "Running on Linux.  No attempt to change to group alice",
           "Running on Linux.  No attempt to setuid to user alice",
           "Command line arguments:", "argv[0]: 'prog'", "argv[2]: '--uid=alice'",
           "Process id ", "Current working directory /", "Build tool: ",
           "Build target: "}) {
    Expect(sink.Has(text), text);
  }
  // After InitVandor the guard lets everything through.
  CheckCallBeforeInitVandorReturns("RPC");
  exit(0);
}

void InitWithoutVerboseLevel() {
  RecordingSink sink;
  CommandLine line({"prog", "--uid=alice"});
  // A null usage and remove_flags false are both accepted.
  InitVandor(nullptr, &line.argc, &line.argv, false);
  Expect(FLAGS_gid == "alice", "gid follows uid");
  Expect(!sink.Has("No attempt"), "user lines need verbose level 1");
  Expect(sink.Has("Command line arguments:"), "start-up report");
  // The program owns the process: abseil's hooks are this library's now.
  absl_bridge::InternalLog(absl::LogSeverity::kWarning, "x/inner.cc", 5,
                           "routed after start-up");
  Expect(sink.Has("routed after start-up"), "internal log routed");
  // Raw logs go to standard error in the format that the regex in the Scenarios test matches.
  ABSL_RAW_LOG(WARNING, "raw after start-up");
  exit(0);
}

void InitSilently() {
  RecordingSink sink;
  CommandLine line({"prog", "--silent_init", "--v=1", "--uid=alice"});
  InitVandor(nullptr, &line.argc, &line.argv, true);
  // --silent_init keeps start-up from logging anything, even with --v=1 and a uid set.
  Expect(sink.texts.empty(), "nothing logged");
  Expect(!FLAGS_silent_init, "silent_init cleared at the end");
  Expect(FLAGS_gid == "alice", "gid follows uid");
  exit(0);
}

void InitExceptRootAndUser() {
  RecordingSink sink;
  CommandLine line({"prog", "--v=1", "--uid=alice"});
  InitVandorExceptChangeRootAndUser(nullptr, &line.argc, &line.argv, true);
  // "=uid" is the default, so gid follows uid only in the user step that this variant skips.
  Expect(FLAGS_gid == "=uid", "gid untouched");
  Expect(!sink.Has("No attempt"), "no user step");
  exit(0);
}

TEST(InitVandorDeathTest, Scenarios) {
  EXPECT_EXIT(InitWithVerboseUserFlags(), ExitedWithCode(0), "");
  EXPECT_EXIT(InitWithoutVerboseLevel(), ExitedWithCode(0),
              "W[0-9]{4} [0-9:.]+ +[0-9]+ init_vandor_test\\.cc:[0-9]+\\] "
              "RAW: raw after start-up\n");
  EXPECT_EXIT(InitSilently(), ExitedWithCode(0), "");
  EXPECT_EXIT(InitExceptRootAndUser(), ExitedWithCode(0), "");
}

// abseil takes the point after a FATAL internal log call as unreachable: the
// route ends the process whatever the log's filters say, like LOG(FATAL).
void FatalInternalLogAfterInit(const char* flag) {
  CommandLine line({"prog", flag});
  InitVandor(nullptr, &line.argc, &line.argv, true);
  // With exit-on-fatal off, the log message itself no longer ends the process. The abort that
  // follows comes from the internal log route.
  if (std::string(flag) == "--v=0") SetExitOnFatal(false);
  absl_bridge::InternalLog(absl::LogSeverity::kFatal, "x/inner.cc", 7,
                           "internal fatal");
  // Reached only if InternalLog returned; the exit(0) that follows would then fail the SIGABRT
  // expectation.
  fprintf(stderr, "returned into abseil\n");
  exit(0);
}

TEST(InitVandorDeathTest, FatalInternalLogEndsTheProcess) {
  // Filtered out: nothing is written, and the process still ends.
  EXPECT_EXIT(FatalInternalLogAfterInit("--minloglevel=4"),
              testing::KilledBySignal(SIGABRT), "");
  // Not a fatal log any more for LogMessage: the line, then the end.
  EXPECT_EXIT(FatalInternalLogAfterInit("--v=0"),
              testing::KilledBySignal(SIGABRT),
              "F[0-9]{4} [0-9:.]+ +[0-9]+ inner\\.cc:7\\] internal fatal\n");
}

// The first call leaves the state at 2, so the check in the second call fails with "2 vs. 0".
void InitTwice() {
  CommandLine line({"prog"});
  InitVandor(nullptr, &line.argc, &line.argv, true);
  CommandLine again({"prog"});
  InitVandor(nullptr, &again.argc, &again.argv, true);
}

void SetHookTwice() {
  SetStartupCompletionHook(&CompletionHook);
  SetStartupCompletionHook(&CompletionHook);
}

TEST(InitVandorDeathTest, Misuse) {
  EXPECT_DEATH(InitTwice(),
               "Check failed: previous_init_vandor_state == BEFORE_INIT_VANDOR "
               "\\(2 vs\\. 0\\)");
  // The markers come first in name order and refuse to run outside InitVandor.
  EXPECT_DEATH(InitializerRegistry::RunInitializers("module"),
               "Can't call REQUIRE_MODULE_INITIALIZED\\(command_line_flags_"
               "parsed\\): InitVandor does it for you\\.");
  // A null hook fails its check before any hook is stored.
  EXPECT_DEATH(SetStartupCompletionHook(nullptr),
               "Check failed: initializer != nullptr");
  EXPECT_DEATH(SetHookTwice(),
               "Check failed: previous_phantom_init == nullptr");
}

TEST(BadCallGuardDeathTest, ActionsBeforeInitVandorReturns) {
  // Not in a child and with no flag changed, the default action 3 makes this call FATAL.
  EXPECT_DEATH(CheckCallBeforeInitVandorReturns("RPC"),
               "RPC: InitVandor\\(\\) has not finished yet\\.  .*"
               "Initializers running: \\{  \\}   Stack trace:");
  // Action 1 logs one INFO line. With both flags set to 0, the second call logs nothing, so
  // exactly one line is recorded.
  EXPECT_EXIT(
      {
        RecordingSink sink;
        FLAGS_temp_bad_calls_before_init_vandor_returns_action = 1;
        CheckCallBeforeInitVandorReturns("file");
        FLAGS_temp_bad_calls_before_init_vandor_returns_action = 0;
        FLAGS_temp_grandfathered_bad_calls_before_init_vandor_returns_action = 0;
        CheckCallBeforeInitVandorReturns("file");
        Expect(sink.texts.size() == 1 &&
                   absl::StartsWith(sink.texts[0],
                                    "file: InitVandor() has not finished yet."),
               "one INFO line");
        exit(0);
      },
      ExitedWithCode(0), "");
}

// Kept out of line so that its name appears in the stack trace the kStackFragments exemption
// searches.
ABSL_ATTRIBUTE_NOINLINE void RunExemptedGuardCheck() {
  using init_vandor_internal::AddBadCallExemption;
  using init_vandor_internal::ExemptionTable;
  AddBadCallExemption(ExemptionTable::kInitializers, "zz_exempt", 2);
  AddBadCallExemption(ExemptionTable::kStackFragments, "RunExemptedGuardCheck", 1);
  // The initializer entry answers with its own action, 2, for "file", but -1 for "RPC", which it
  // does not cover.
  Expect(GetBadCallAction("file", "zz_exempt") == 2, "initializer entry");
  Expect(GetBadCallAction("RPC", "zz_exempt") == -1, "not for remote calls");
  RecordingSink sink;
  // Static so it outlives this function. It calls the guard twice, yet only one line is expected.
  static VandorInitializer probe("module", "zz_exempt", [] {
    CheckCallBeforeInitVandorReturns("file");
    CheckCallBeforeInitVandorReturns("file");
  });
  InitializerRegistry::Require(&probe);
  Expect(sink.texts.size() == 1, "reported once");
  Expect(absl::StrContains(sink.texts[0],
                           "Initializers running: { zz_exempt }     "
                           "grandfathered: zz_exempt"),
         sink.texts[0].c_str());
  // Outside the initializer the stack holds this function's name.
  CheckCallBeforeInitVandorReturns("file");
  // Outside the initializer, the stack-fragment entry covers the call through this function's
  // name.
  Expect(sink.texts.size() == 2 &&
             absl::StrContains(sink.texts[1],
                               "grandfathered: RunExemptedGuardCheck"),
         "stack fragment entry");
  exit(0);
}

TEST(BadCallGuardDeathTest, ExemptedCallIsReportedOnce) {
  EXPECT_EXIT(RunExemptedGuardCheck(), ExitedWithCode(0), "");
}

TEST(KernelVersionTest, PlaceholderOnThisPlatform) {
  KernelVersion version;
  // False because the placeholder record keeps major at -1.
  EXPECT_FALSE(GetKernelVersion(&version));
  EXPECT_EQ(version.major, -1);
  EXPECT_EQ(GetKernelVersionString(),
            "<The kernel version is not available on this platform>");
  EXPECT_EQ(ReadKernelVersion("").text, GetKernelVersionString());
}

TEST(KernelVersionTest, ParsesVersionFiles) {
  // For example, the first line gives 6, 1 and 0 from "6.1.0" and a patch of 1 and 0 from "#1".
  // "#12.3" gives 12 and 3. "#x" logs an ERROR and leaves every number at -1.
  struct Case {
    const char* line;
    std::vector<int32_t> numbers;  // major, minor, revision, patch major, minor
    const char* error;             // an expected ERROR line, or null
  } cases[] = {
      {"Linux version 6.1.0-18-amd64 (builder) #1 SMP PREEMPT_DYNAMIC Debian\n",
       {6, 1, 0, 1, 0}, nullptr},
      {"Linux version 4.19 #12.3 SMP", {4, 19, 0, 12, 3}, nullptr},
      {"Linux version 2.6.32 #DEV build", {2, 6, 32, 0, -1}, nullptr},
      {"Linux version 3.10.0 #ZR7", {3, 10, 0, 0, -1}, nullptr},
      {"Linux version 5.4.0", {5, 4, 0, -1, -1}, nullptr},
      {"5.15.2", {5, 15, 2, -1, -1}, nullptr},
      {"Linux version 5.4.0 #x", {-1, -1, -1, -1, -1},
       "Unknown kernel patch version x"},
      {"Linux version 5.x", {-1, -1, -1, -1, -1},
       "Failed to parse version string read from "},
      {"no version here", {-1, -1, -1, -1, -1},
       "Failed to parse version string read from "},
      // Numbers that do not fit an int do not read.
      {"Linux version 99999999999.1.2", {-1, -1, -1, -1, -1},
       "Failed to parse version string read from "},
      {"Linux version 5.4.4294967297", {5, 4, 0, -1, -1}, nullptr},
      {"Linux version 5.4.0 #4294967296", {-1, -1, -1, -1, -1},
       "Unknown kernel patch version 4294967296"},
      {"Linux version 5.4.0 #7.99999999999", {5, 4, 0, 7, 0}, nullptr},
  };
  const std::string path = testing::TempDir() + "/kernel_version";
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of the statement, so the line is on disk before it
    // is read back.
    std::ofstream(path) << c.line;
    RecordingSink sink;
    const KernelVersion v = ReadKernelVersion(path);
    EXPECT_EQ(std::vector<int32_t>({v.major, v.minor, v.revision,
                                    v.patch_major, v.patch_minor}),
              c.numbers)
        << c.line;
    // ReadKernelVersion keeps the first line without its newline.
    std::string first_line(c.line);
    if (!first_line.empty() && first_line.back() == '\n') first_line.pop_back();
    EXPECT_EQ(v.text, first_line);
    if (c.error != nullptr) {
      EXPECT_TRUE(sink.Has(c.error)) << c.line;
    } else {
      // A line that parses logs nothing at all.
      EXPECT_TRUE(sink.texts.empty()) << c.line;
    }
  }
  // A file that cannot be opened is FATAL, and the message carries the errno text.
  EXPECT_DEATH(ReadKernelVersion(testing::TempDir() + "/no/such/file"),
               "Failed to open .*no/such/file: No such file or directory");
  // An empty file is no read error: the message says what happened, not the
  // text of an errno that nothing set.
  std::ofstream(path).flush();
  EXPECT_DEATH(ReadKernelVersion(path),
               testing::AllOf(
                   testing::ContainsRegex(
                       "Check failed: fgets\\(buffer, kBufferSize, fp\\) != "
                       "nullptr Failed to read kernel version string from "
                       ".*kernel_version: the file is empty"),
                   testing::Not(testing::HasSubstr("Success"))));
}

TEST(InitVandorTest, SmallAccessors) {
  // No main thread has been recorded in this process, so the check is true for any thread.
  EXPECT_TRUE(IsMainThread());
  EXPECT_FALSE(InitVandorParsedFlags());
  EXPECT_STREQ(GetProgramStartTimeString(), "");
  std::string cwd = "unchanged";
  ASSERT_TRUE(GetCurrentWorkingDirectory(&cwd));
  EXPECT_EQ(cwd.front(), '/');
  for (const char* word : {"", "all", "none", "startup", "executable",
                           "executable-hot", "executable-all"}) {
    EXPECT_TRUE(IsKnownModeKeyword(word)) << word;
  }
  // The keyword match is exact and case-sensitive.
  EXPECT_FALSE(IsKnownModeKeyword("All"));
  EXPECT_FALSE(IsKnownModeKeyword("executable-"));
  // The defaults from before InitVandor: FATAL for early calls, gid "=uid" and an empty chroot.
  EXPECT_EQ(FLAGS_temp_bad_calls_before_init_vandor_returns_action, 3);
  EXPECT_EQ(FLAGS_gid, "=uid");
  EXPECT_EQ(absl::GetFlag(FLAGS_chroot), "");
}

}  // namespace
}  // namespace base
}  // namespace zerin
