#include "base/logging.h"

#include <errno.h>

#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace base {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Keeps every entry a sink receives.
class RecordingSink : public LogSink {
 public:
  void Send(const LogEntry& entry) override {
    texts.emplace_back(entry.text_message);
    severities.push_back(entry.severity);
  }
  void Flush() override { ++flushes; }

  std::vector<std::string> texts;
  std::vector<int> severities;
  int flushes = 0;
};

std::string Captured(void (*statement)()) {
  testing::internal::CaptureStderr();
  statement();
  return testing::internal::GetCapturedStderr();
}

TEST(LogMessageTest, WritesPrefixAndTextToStderr) {
  const std::string out = Captured([] { LOG(WARNING) << "disk " << 42; });
  EXPECT_THAT(out, MatchesRegex("W[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                                "+[0-9]+ logging_test\\.cc:[0-9]+\\] disk 42\n"));
}

TEST(LogMessageTest, StreamPrintsBoolsAsWordsAndHexWithBase) {
  RecordingSink sink;
  LogMessage(__FILE__, __LINE__, INFO).ToSinkOnly(&sink).stream()
      << true << " " << std::hex << 255;
  ASSERT_EQ(sink.texts.size(), 1u);
  EXPECT_EQ(sink.texts[0], "true 0xff");
}

TEST(LogMessageTest, LongTextIsCutAtTheBufferSize) {
  RecordingSink sink;
  LogMessage(__FILE__, __LINE__, INFO).ToSinkOnly(&sink).stream()
      << std::string(20000, 'x') << "tail";
  ASSERT_EQ(sink.texts.size(), 1u);
  EXPECT_EQ(sink.texts[0], std::string(15000, 'x'));
}

TEST(LogMessageTest, ErrnoSuffixAndErrnoIsKept) {
  RecordingSink sink;
  errno = ENOENT;
  LogMessage(__FILE__, __LINE__, ERROR).ToSinkOnly(&sink).WithErrnoSuffix()
      << "open";
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(sink.texts.size(), 1u);
  EXPECT_EQ(sink.texts[0], "open: No such file or directory [2]");
}

TEST(CheckTest, PassingChecksWriteNothing) {
  const std::string out = Captured([] {
    CHECK(1 + 1 == 2) << "never";
    CHECK_EQ(2, 2);
    CHECK_NE(1, 2);
    CHECK_LT(1, 2);
    CHECK_LE(2, 2);
    CHECK_GT(3, 2);
    CHECK_GE(3, 3);
    CHECK_STREQ("a", "a");
    DCHECK(true);
    DCHECK_EQ(1, 1);
    int x = 1;
    EXPECT_EQ(CHECK_NOTNULL(&x), &x);
  });
  EXPECT_EQ(out, "");
}

TEST(CheckDeathTest, FailedChecksAbortWithTheirText) {
  EXPECT_DEATH(CHECK(1 == 2) << "extra", "Check failed: 1 == 2 extra");
  EXPECT_DEATH(
      {
        const int a = 1;
        const int b = 2;
        CHECK_EQ(a, b);
      },
      "Check failed: a == b \\(1 vs\\. 2\\)");
  EXPECT_DEATH(LOG(FATAL) << "bye", "bye\n\\*\\*\\* Check failure stack trace: \\*\\*\\*\n");
  EXPECT_DEATH(
      {
        int* ptr = nullptr;
        CHECK_NOTNULL(ptr);
      },
      "Check failed: 'ptr' Must be non-null \n");
}

}  // namespace
}  // namespace base
}  // namespace zerin
