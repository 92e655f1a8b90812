/*
 * Tests of the raw-log glue: how the prefix is formatted before and after a time zone is loaded,
 * when the prefix hook leaves the prefix out or suppresses a line, and what installing the hooks
 * changes. The hook tests cover none installed at load, the same hooks installed twice, and a
 * FATAL line ending in a stack dump. The descriptor file routines are tested last, by creating,
 * truncating and writing a temporary file.
 */
#include "base/raw_logging.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "absl/base/internal/raw_logging.h"
#include "base/absl_bridge.h"
#include "base/local_zone.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace base {
namespace {

using ::testing::MatchesRegex;

TEST(RawLogPrefixTest, ZeroDateAndEpochSecondsBeforeTheTimeZone) {
  char buffer[200];
  // 1700000000250 ms gives 1700000000 whole seconds and 250 ms, shown as .250000 microseconds.
  // Thread 7 is right-aligned in eight columns, and the directory is cut at the backslash, leaving
  // x.cc.
  const absl::Time now = absl::FromUnixMillis(1700000000250);
  const int n = FormatRawLogPrefix(buffer, sizeof(buffer), WARNING,
                                   "dir\\x.cc", 12, now, 7, nullptr);
  EXPECT_EQ(std::string(buffer, n),
            "W0000 00:00:1700000000.250000       7 x.cc:12] RAW: ");
}

TEST(RawLogPrefixTest, LocalTimeOnceLoadedAndLetters) {
  char buffer[200];
  // A UTC zone makes the civil time given below the one expected in the prefix.
  const logging_internal::LocalZone utc(absl::UTCTimeZone());
  const absl::Time now =
      absl::FromCivil(absl::CivilSecond(2024, 1, 2, 3, 4, 5),
                      absl::UTCTimeZone()) +
      absl::Microseconds(678901);
  // Both separator kinds cut the path to c.cc, and severity 9, outside the named levels, gets the
  // letter U.
  struct Case {
    int severity;
    const char* file;
    const char* expected;
  } cases[] = {
      {INFO, "a/b\\c.cc", "I0102 03:04:05.678901    4242 c.cc:9] RAW: "},
      {ERROR, "a\\b/c.cc", "E0102 03:04:05.678901    4242 c.cc:9] RAW: "},
      {FATAL, "c.cc", "F0102 03:04:05.678901    4242 c.cc:9] RAW: "},
      {9, "c.cc", "U0102 03:04:05.678901    4242 c.cc:9] RAW: "},
  };
  for (const Case& c : cases) {
    const int n = FormatRawLogPrefix(buffer, sizeof(buffer), c.severity, c.file,
                                     9, now, 4242, &utc);
    EXPECT_EQ(std::string(buffer, n), c.expected);
  }
}

TEST(RawLogPrefixTest, PrefixThatDoesNotFitIsLeftOut) {
  // Ten bytes cannot hold the prefix, so cursor and size stay as they were, but the message is
  // still to be written.
  char buffer[10] = "unchanged";
  char* cursor = buffer;
  int size = sizeof(buffer);
  EXPECT_TRUE(RawLogPrefixHook(absl::LogSeverity::kError, "f.cc", 1, &cursor,
                               &size));
  EXPECT_EQ(cursor, buffer);
  EXPECT_EQ(size, 10);

  char big[200];
  cursor = big;
  size = sizeof(big);
  EXPECT_TRUE(RawLogPrefixHook(absl::LogSeverity::kError, "f.cc", 1, &cursor,
                               &size));
  EXPECT_THAT(std::string(big, cursor - big),
              MatchesRegex("E[0-9]{4} [0-9:]+\\.[0-9]{6} +[0-9]+ f\\.cc:1\\] RAW: "));
  // The remaining size shrinks by exactly the bytes the prefix took.
  EXPECT_EQ(size, 200 - (cursor - big));
}

TEST(RawLogPrefixTest, SuppressionAfterFlagsAreParsed) {
  // These flags are process-wide, so they are restored at the end for the tests after this one.
  const bool saved_to = FLAGS_logtostderr, saved_also = FLAGS_alsologtostderr;
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  char buffer[200];
  auto writes = [&](absl::LogSeverity severity) {
    char* cursor = buffer;
    int size = sizeof(buffer);
    return RawLogPrefixHook(severity, "f.cc", 1, &cursor, &size);
  };
  // Before the flags are parsed (a fresh process) INFO is written.
  EXPECT_EXIT(exit(writes(absl::LogSeverity::kInfo) ? 0 : 1),
              testing::ExitedWithCode(0), "");
  // Once the flags are parsed, with neither stderr flag set, INFO and WARNING are dropped and
  // ERROR is kept. Setting alsologtostderr brings INFO back.
  LoggingInitAfterFlags();
  EXPECT_FALSE(writes(absl::LogSeverity::kInfo));
  EXPECT_FALSE(writes(absl::LogSeverity::kWarning));
  EXPECT_TRUE(writes(absl::LogSeverity::kError));
  FLAGS_alsologtostderr = true;
  EXPECT_TRUE(writes(absl::LogSeverity::kInfo));

  bool silent = true;
  // The registered flag, while true, silences INFO even with alsologtostderr set, but not WARNING.
  // Passing nullptr unregisters it.
  SetRawLogSilentInitFlag(&silent);
  EXPECT_FALSE(writes(absl::LogSeverity::kInfo));
  EXPECT_TRUE(writes(absl::LogSeverity::kWarning));
  SetRawLogSilentInitFlag(nullptr);
  FLAGS_logtostderr = saved_to;
  FLAGS_alsologtostderr = saved_also;
}

// abseil's hooks are the process's: the library installs none when it loads
// (InitVandor does). The "threadsafe" style runs the check in a fresh copy of
// this program, where no other test has installed them yet.
TEST(RawLogDeathTest, NoHookIsInstalledAtLoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ABSL_RAW_LOG(WARNING, "raw %d", 5);
        absl_bridge::InternalLog(absl::LogSeverity::kWarning, "x/inner.cc", 5,
                                 "from abseil");
        exit(0);
      },
      testing::ExitedWithCode(0),
      "^\\[raw_logging_test\\.cc : [0-9]+\\] RAW: raw 5\n"
      "\\[x/inner\\.cc : 5\\] RAW: from abseil\n$");
}

TEST(RawLogTest, InstalledHooksWriteThePrefix) {
  InstallRawLogHooks();
  InstallRawLogHooks();  // the same hooks again: harmless
  testing::internal::CaptureStderr();
  ABSL_RAW_LOG(WARNING, "raw %d", 5);
  // No time zone is loaded in this process, so the date is W0000 and the time is epoch seconds.
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              MatchesRegex("W0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ "
                           "raw_logging_test\\.cc:[0-9]+\\] RAW: raw 5\n"));
}

TEST(RawLogDeathTest, FatalDumpsTheStackAndAborts) {
  InstallRawLogHooks();
  // Each frame of the stack dump follows the message as a line starting "    @ " and an address.
  EXPECT_DEATH(ABSL_RAW_LOG(FATAL, "raw end"),
               "\\] RAW: raw end\n    @ +0x");
}

TEST(RawLogTest, TimeZoneOnceLoaded) {
  // The child keeps the loaded zone away from other tests. The pattern excludes the zero date
  // W0000.
  EXPECT_EXIT(
      {
        InstallRawLogHooks();
        LoadRawLogTimeZone();
        ABSL_RAW_LOG(WARNING, "zoned");
        exit(0);
      },
      testing::ExitedWithCode(0), "W[0-9][1-9][0-9]{2} .*\\] RAW: zoned\n");
}

TEST(FileRoutinesTest, CreateTruncateWrite) {
  // mkstemp replaces the XXXXXX with a unique name.
  char path[] = "/tmp/zerin_raw_logging_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "old contents", 12), 12);
  close(fd);

  const int handle = OpenFileForWriting(path);
  ASSERT_GE(handle, 0);
  WriteToFileHandle(handle, "new", 3);
  CloseFileHandle(handle);
  char buffer[32] = {};
  const int in = open(path, O_RDONLY);
  ASSERT_GE(in, 0);
  // Reading 3 bytes, not 12, shows the old contents were truncated.
  EXPECT_EQ(read(in, buffer, sizeof(buffer)), 3);
  close(in);
  unlink(path);
  EXPECT_STREQ(buffer, "new");
  // A path in a directory that does not exist yields the invalid handle.
  EXPECT_EQ(OpenFileForWriting("/no/such/dir/file"), -1);
}

}  // namespace
}  // namespace base
}  // namespace zerin
