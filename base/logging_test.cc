#include "base/logging.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "base/absl_bridge.h"
#include "base/raw_logging.h"
#include "base/testing/fork_stress.h"
#include "base/testing/local_zone_compare.h"
#include "base/vlog_is_on.h"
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
    int* p = &x;
    CHECK_NE(p, nullptr) << "never";
    const std::vector<int> v = {1, 2};
    CHECK_EQ(v.size(), 2u);
    // The check statements nest under an if/else like any statement.
    if (x == 1)
      CHECK_EQ(x, 1) << "never";
    else
      CHECK(false);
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
      "Check failed: a == b \\(1 vs\\. 2\\) ");
  EXPECT_DEATH(
      {
        int* p = nullptr;
        CHECK_NE(p, nullptr) << "no widget";
      },
      "Check failed: p != nullptr \\(0 vs\\. nullptr\\) no widget");
  EXPECT_DEATH(LOG(FATAL) << "bye", "bye\n\\*\\*\\* Check failure stack trace: \\*\\*\\*\n");
  EXPECT_DEATH(
      {
        int* ptr = nullptr;
        CHECK_NOTNULL(ptr);
      },
      "Check failed: 'ptr' Must be non-null \n");
}

TEST(LogMessageDeathTest, FatalDumpsTheStack) {
  EXPECT_DEATH(LOG(FATAL) << "bye",
               "bye\n\\*\\*\\* Check failure stack trace: \\*\\*\\*\n    @ +0x");
}

TEST(LogMessageDeathTest, QuietlyFatalExitsWithoutDump) {
  EXPECT_EXIT(QCHECK(false) << "quiet", testing::ExitedWithCode(1),
              "Check failed: false quiet\n$");
  EXPECT_EXIT(LOG(QFATAL) << "q", testing::ExitedWithCode(1), "q\n$");
}

LogEntry FixedEntry(const char* file, int line, int severity) {
  LogEntry entry(file, line, severity, absl::FromUnixMicros(678901));
  entry.tm_time = tm();
  entry.tm_time.tm_mon = 0;
  entry.tm_time.tm_mday = 2;
  entry.tm_time.tm_hour = 3;
  entry.tm_time.tm_min = 4;
  entry.tm_time.tm_sec = 5;
  return entry;
}

TEST(FormatPrefixTest, Cases) {
  struct Case {
    const char* file;
    int line;
    int severity;
    uint32_t thread;
    const char* expected;
  } cases[] = {
      {"src/widget.cc", 225, WARNING, 4242,
       "W0102 03:04:05.678901    4242 widget.cc:225] "},
      {"widget.cc", 1, INFO, 42, "I0102 03:04:05.678901      42 widget.cc:1] "},
      {"a/b.cc", 9, ERROR, 123456789, "E0102 03:04:05.678901 123456789 b.cc:9] "},
      {"a.cc", 3, 7, 1, "E0102 03:04:05.678901       1 a.cc:3] "},
      {"a.cc", 3, -3, 1, "I0102 03:04:05.678901       1 a.cc:3] "},
      {"a.cc", 3, FATAL, 1, "F0102 03:04:05.678901       1 a.cc:3] "},
      // A negative line other than -1 prints as an unsigned number.
      {"a.cc", -5, INFO, 1, "I0102 03:04:05.678901       1 a.cc:4294967291] "},
      {"a.cc", -1, INFO, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(FormatPrefix(FixedEntry(c.file, c.line, c.severity), c.thread),
              c.expected);
  }
  LogEntry no_prefix = FixedEntry("a.cc", 3, INFO);
  no_prefix.prefix = false;
  EXPECT_EQ(FormatPrefix(no_prefix, 1), "");
  FLAGS_log_prefix = false;
  EXPECT_EQ(FormatPrefix(FixedEntry("a.cc", 3, INFO), 1), "");
  FLAGS_log_prefix = true;
}

TEST(LogEntryTest, DefaultsAndFileNames) {
  const LogEntry entry;
  EXPECT_STREQ(entry.full_filename, "");
  EXPECT_EQ(entry.line, 0);
  EXPECT_TRUE(entry.prefix);
  EXPECT_EQ(entry.severity, INFO);
  EXPECT_EQ(entry.verbosity, -1);
  EXPECT_EQ(entry.timestamp, absl::UnixEpoch());
  EXPECT_EQ(entry.tm_time.tm_mday, 1);
  EXPECT_EQ(entry.tm_time.tm_year, 0);
  // The base name follows the last '/', or failing that the last '\'.
  EXPECT_STREQ(LogBasename("a/b\\c.cc"), "b\\c.cc");
  EXPECT_STREQ(LogBasename("a\\b\\c.cc"), "c.cc");
  EXPECT_STREQ(LogBasename("c.cc"), "c.cc");
  LogEntry moved;
  EXPECT_STREQ(moved.SetFile("x/y/z.cc"), "z.cc");
  EXPECT_STREQ(moved.full_filename, "x/y/z.cc");
}

TEST(LogMessageTest, LocationVerbosityAndNoPrefix) {
  RecordingSink sink;
  {
    LogMessage message("a.cc", 1, INFO);
    message.ToSinkOnly(&sink).AtLocation("dir\\other.cc", 77).WithVerbosity(-7);
    EXPECT_STREQ(message.entry().base_filename, "other.cc");
    EXPECT_EQ(message.entry().line, 77);
    EXPECT_EQ(message.entry().verbosity, 0);
    message.WithVerbosity(-1);
    EXPECT_EQ(message.entry().verbosity, -1);
    message.WithVerbosity(3);
    EXPECT_EQ(message.entry().verbosity, 3);
  }
  const std::string out = Captured([] {
    LogMessage("a.cc", 5, WARNING).NoPrefix() << "bare";
    LogMessage("a.cc", -1, WARNING) << "bare too";
  });
  EXPECT_EQ(out, "bare\nbare too\n");
}

// Saves and restores the stderr routing flags around a test.
class RoutingTest : public testing::Test {
 protected:
  void TearDown() override {
    FLAGS_logtostderr = saved_logtostderr_;
    FLAGS_alsologtostderr = saved_alsologtostderr_;
    FLAGS_stderrthreshold = saved_threshold_;
  }

 private:
  absl::FlagSaver saver_;
  bool saved_logtostderr_ = FLAGS_logtostderr;
  bool saved_alsologtostderr_ = FLAGS_alsologtostderr;
  int32_t saved_threshold_ = FLAGS_stderrthreshold;
};

TEST_F(RoutingTest, StderrThresholdAndCounters) {
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = 2;
  RecordingSink sink;
  RegisterLogSink(&sink);
  const uint64_t info_count = GetLogMessageCount(INFO);
  const uint64_t info_bytes = GetLogByteCount(INFO);
  const uint64_t error_bytes = GetLogByteCount(ERROR);
  const std::string out = Captured([] {
    LOG(INFO) << "info";
    LOG(WARNING) << "warning";
    LogMessage("f.cc", 3, ERROR).NoPrefix() << "error";
  });
  UnregisterLogSink(&sink);
  EXPECT_EQ(out, "error\n");
  EXPECT_THAT(sink.texts, testing::ElementsAre("info", "warning", "error"));
  EXPECT_EQ(GetLogMessageCount(INFO), info_count + 1);
  EXPECT_EQ(GetLogByteCount(INFO), info_bytes);
  EXPECT_EQ(GetLogByteCount(ERROR), error_bytes + 6);
  // Counters clamp their index like messages do.
  EXPECT_EQ(GetLogMessageCount(-3), GetLogMessageCount(INFO));

  // Either switch sends everything to standard error.
  FLAGS_alsologtostderr = true;
  EXPECT_EQ(Captured([] { LogMessage("f.cc", 3, INFO).NoPrefix() << "i"; }),
            "i\n");
}

TEST_F(RoutingTest, MinLogLevelDropsMessagesEntirely) {
  absl::SetFlag(&FLAGS_minloglevel, 2);
  RecordingSink sink;
  RegisterLogSink(&sink);
  const uint64_t warnings = GetLogMessageCount(WARNING);
  const std::string out = Captured([] {
    LOG(WARNING) << "dropped";
    LogMessage("f.cc", 3, ERROR).NoPrefix() << "kept";
  });
  UnregisterLogSink(&sink);
  EXPECT_EQ(out, "kept\n");
  EXPECT_THAT(sink.texts, testing::ElementsAre("kept"));
  EXPECT_EQ(GetLogMessageCount(WARNING), warnings);
}

TEST(LogSinkTest, RegistrationOrderAndMessageSinks) {
  RecordingSink a, b, extra;
  RegisterLogSink(&a);
  RegisterLogSink(&b);
  RegisterLogSink(&a);
  UnregisterLogSink(&a);  // removes the first entry only
  UnregisterLogSink(&extra);  // not registered: ignored
  const std::string out = Captured([] {});
  (void)out;
  testing::internal::CaptureStderr();
  LogMessage("f.cc", 1, INFO).ToSinkAlso(&extra) << "one";
  LogMessage("f.cc", 2, INFO).ToSinkOnly(&extra) << "two";
  LogMessage("f.cc", 3, INFO).ToSink(nullptr, false) << "three";
  LogMessage("f.cc", 4, INFO).ToSink(&extra, true).NoPrefix() << "four";
  const std::string err = testing::internal::GetCapturedStderr();
  UnregisterLogSink(&a);
  UnregisterLogSink(&b);
  EXPECT_THAT(extra.texts, testing::ElementsAre("one", "two", "four"));
  EXPECT_THAT(a.texts, testing::ElementsAre("one", "four"));
  EXPECT_THAT(b.texts, testing::ElementsAre("one", "four"));
  EXPECT_EQ(extra.flushes, 3);
  EXPECT_THAT(err, HasSubstr("] one\n"));
  EXPECT_THAT(err, testing::Not(HasSubstr("two")));
  EXPECT_THAT(err, testing::Not(HasSubstr("three")));
  EXPECT_THAT(err, EndsWith("four\n"));
}

// A sink that logs from inside Send.
class LoggingSink : public LogSink {
 public:
  void Send(const LogEntry& entry) override {
    ++sends;
    LogMessage("inner.cc", 1, INFO).NoPrefix() << "inner[" << entry.text_message << "]";
  }
  int sends = 0;
};

TEST(LogSinkTest, LogInsideSendIsWrittenRawAndNotSent) {
  LoggingSink sink;
  RegisterLogSink(&sink);
  const std::string out =
      Captured([] { LogMessage("f.cc", 1, INFO).NoPrefix() << "outer"; });
  UnregisterLogSink(&sink);
  EXPECT_EQ(sink.sends, 1);
  EXPECT_EQ(out, "outer\ninner[outer]\ninner[outer]");
}

TEST(LogMessageDeathTest, CrashBufferKeepsTheFirstFatalText) {
  EXPECT_EXIT(
      {
        {
          LogMessage first("f.cc", 1, FATAL);
          first << "first";
          first.SaveFirstFatalText();
          SetExitOnFatal(false);
        }
        LogMessage("f.cc", 2, FATAL) << "second";
        fprintf(stderr, "crash:");
        DumpCrashMessage();
        exit(0);
      },
      testing::ExitedWithCode(0), "crash:first\n$");
  // With exit_on_fatal false a plain FATAL message returns, while the fatal
  // statements still end the process.
  EXPECT_DEATH(
      {
        SetExitOnFatal(false);
        LOG(FATAL) << "still fatal";
      },
      "still fatal");
}

// The text of a failed check, which the caller owns.
std::string Take(std::string* text) {
  std::unique_ptr<std::string> owned(text);
  return owned != nullptr ? *owned : "<holds>";
}

TEST(CheckTextTest, OperandsAndStrings) {
  struct Case {
    std::string (*make)();
    const char* expected;
  } cases[] = {
      {[] { return Take(MakeCheckOpString(int64_t{1}, int64_t{2}, "a == b")); },
       "a == b (1 vs. 2)"},
      {[] { return Take(MakeCheckOpString(char{10}, 'A', "c")); },
       "c (char value 10 vs. 'A')"},
      {[] { return Take(MakeCheckOpString(static_cast<char>(200), 'A', "c")); },
       "c (char value 200 vs. 'A')"},
      {[] {
         return Take(MakeCheckOpString(static_cast<signed char>(-1),
                                   static_cast<unsigned char>(255), "s"));
       },
       "s (signed char value -1 vs. unsigned char value 255)"},
      {[] { return Take(CheckStrNe(nullptr, nullptr, "names")); }, "names ( vs. )"},
      {[] { return Take(CheckStrEq("a", "b", "x == y")); }, "x == y (a vs. b)"},
      {[] { return Take(CheckStrCaseNe("Ab", "aB", "n")); }, "n (Ab vs. aB)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.make(), c.expected);
  }
  EXPECT_EQ(CheckStrEq(nullptr, nullptr, "n"), nullptr);
  EXPECT_EQ(CheckStrCaseEq("Ab", "aB", "n"), nullptr);
  EXPECT_EQ(CheckStrNe("a", nullptr, "n"), nullptr);
  const char* same = "x";
  EXPECT_EQ(CheckStrEq(same, same, "n"), nullptr);
  std::unique_ptr<std::string> eq_null(CheckStrEq("a", nullptr, "n"));
  ASSERT_NE(eq_null, nullptr);
  EXPECT_EQ(*eq_null, "n (a vs. )");
}

TEST(CheckDeathTest, StringChecksAndErrnoChecks) {
  EXPECT_DEATH(CHECK_STREQ("ab", "cd"), "Check failed: \"ab\" == \"cd\" \\(ab vs\\. cd\\)");
  EXPECT_DEATH(
      {
        errno = ENOENT;
        PCHECK(false) << "open";
      },
      "Check failed: false open: No such file or directory \\[2\\]");
}

TEST(LogEnumCastErrorTest, TextAndLocation) {
  // The prefix names the source file as every other line does.
  EXPECT_THAT(
      Captured([] { LogEnumCastError(-4); }),
      MatchesRegex("E.* logging\\.cc:[0-9]+\\] enum_cast error for value -4\n"));
}

// Long lines from threads logging at once: every line comes out whole.
TEST(LogMessageTest, LongLinesFromThreadsAreNotTorn) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 100;
  constexpr size_t kLength = 6000;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i] {
      const std::string text(kLength, static_cast<char>('a' + i));
      for (int n = 0; n < kLinesPerThread; ++n) LOG(INFO) << text;
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string out = testing::internal::GetCapturedStderr();

  int whole = 0, torn = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + start, end - start);
    const size_t text_at = line.find("] ");
    const std::string_view text =
        text_at == std::string_view::npos ? line : line.substr(text_at + 2);
    if (line[0] == 'I' && text.size() == kLength &&
        text.find_first_not_of(text[0]) == std::string_view::npos) {
      ++whole;
    } else {
      ++torn;
    }
    start = end + 1;
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(whole, kThreads * kLinesPerThread);
}

// The prefix of a line logged in a forked child carries the child's id, not
// the id the parent's thread cached before the fork.
TEST(LogMessageTest, ForkedChildLogsItsOwnThreadId) {
  LOG(INFO) << "parent caches its id";
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDERR_FILENO);
    LOG(INFO) << "from the child";
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
    out.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A single-threaded child's thread id is its process id.
  EXPECT_THAT(out, MatchesRegex(absl::StrCat("I[0-9 :.]+ +", child,
                                             " logging_test\\.cc:[0-9]+\\] "
                                             "from the child\n")));
}

// A child that writes one ERROR line to standard error and ends: started,
// then waited for. `status` is -1 when the child did not end by itself
// within 5 seconds.
struct ChildResult {
  pid_t pid = -1;
  int out_fd = -1;
  int status = -1;
  std::string out;
};

ChildResult StartChildThatLogs(const char* text) {
  ChildResult child;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return child;
  child.pid = fork();
  if (child.pid == 0) {
    alarm(5);  // a child stuck on a lock ends here
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDERR_FILENO);
    LOG(ERROR) << text;
    _exit(0);
  }
  close(pipe_fds[1]);
  child.out_fd = pipe_fds[0];
  return child;
}

void FinishChild(ChildResult* child) {
  char buffer[512];
  ssize_t n;
  while ((n = read(child->out_fd, buffer, sizeof(buffer))) > 0) {
    child->out.append(buffer, static_cast<size_t>(n));
  }
  close(child->out_fd);
  int status = 0;
  if (child->pid > 0 && waitpid(child->pid, &status, 0) == child->pid &&
      WIFEXITED(status)) {
    child->status = WEXITSTATUS(status);
  }
}

ChildResult ForkChildThatLogs(const char* text) {
  ChildResult child = StartChildThatLogs(text);
  FinishChild(&child);
  return child;
}

// Once armed, stays inside Send until released: a thread in the middle of a
// line's locked part.
class HoldingSink : public LogSink {
 public:
  void Send(const LogEntry&) override {
    if (!armed.exchange(false)) return;
    inside = true;
    while (!released) usleep(1000);
  }
  std::atomic<bool> armed{false};
  std::atomic<bool> inside{false};
  std::atomic<bool> released{false};
};

// A fork while another thread is inside a sink: the child starts with one
// thread, so a lock that thread held would stay held in the child for good.
// The fork waits until the line is done, and the child logs.
TEST(LogForkTest, ChildLogsWhileAnotherThreadWasInsideTheLog) {
  HoldingSink sink;
  RegisterLogSink(&sink);
  sink.armed = true;
  std::thread logger([] { LOG(INFO) << "held inside the sink"; });
  while (!sink.inside) usleep(1000);
  std::thread releaser([&sink] {
    usleep(200 * 1000);
    sink.released = true;
  });
  testing::internal::CaptureStderr();
  const ChildResult child = ForkChildThatLogs("from the child");
  logger.join();
  releaser.join();
  testing::internal::GetCapturedStderr();
  UnregisterLogSink(&sink);
  EXPECT_EQ(child.status, 0);
  EXPECT_THAT(child.out, MatchesRegex("E.*\\] from the child\n"));
}

// Forks 20 children that log one line each while 3 other threads run `work`
// without pause; returns how many children wrote their line and ended.
// `work` must not allocate (see base/testing/fork_stress.h).
int ChildrenThatLogWhileThreadsWork(void (*work)()) {
  std::vector<ChildResult> children;
  WhileThreadsWork(3, work, [&children] {
    for (int i = 0; i < 20; ++i) {
      children.push_back(StartChildThatLogs("from the child"));
    }
  });
  int ended = 0;
  for (ChildResult& child : children) {
    FinishChild(&child);
    if (child.status == 0 &&
        child.out.find("] from the child\n") != std::string::npos) {
      ++ended;
    }
  }
  return ended;
}

// Forks while other threads stamp times on entries and read the counters
// without pause: the child must not inherit the locks those take.
TEST(LogForkTest, ChildLogsWhileThreadsStampAndCount) {
  EXPECT_EQ(ChildrenThatLogWhileThreadsWork([] {
              LogEntry entry(__FILE__, __LINE__, INFO,
                             logging_internal::WallClockNow());
              entry.UpdateTmTime();
              GetLogMessageCount(ERROR);
            }),
            20);
}

// The C library's time conversions take its time-zone lock, which it never
// frees in a child. Code outside this library (a Python thread formatting a
// time, say) may be inside one at any fork: the child's line must not need
// that lock.
TEST(LogForkTest, ChildLogsWhileOtherThreadsConvertTimes) {
  struct Case {
    const char* name;
    void (*convert)();
  };
  const Case cases[] = {
      {"localtime_r",
       [] {
         const time_t now = 1700000000;
         tm out;
         localtime_r(&now, &out);
       }},
      {"gmtime_r",
       [] {
         const time_t now = 1700000000;
         tm out;
         gmtime_r(&now, &out);
       }},
      {"mktime",
       [] {
         tm civil = {};
         civil.tm_year = 123;
         civil.tm_mday = 14;
         civil.tm_isdst = -1;
         mktime(&civil);
       }},
      {"strftime %Z",
       [] {
         tm civil = {};  // no zone name: strftime asks tzset for one
         char text[32];
         strftime(text, sizeof(text), "%Z", &civil);
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChildrenThatLogWhileThreadsWork(c.convert), 20) << c.name;
  }
}

// A sink that forks (to run a helper, say): the forking thread holds the
// sink lock itself, and the fork must neither wait for it nor leave it held.
class ForkingSink : public LogSink {
 public:
  void Send(const LogEntry& entry) override {
    if (entry.text_message != "fork here") return;
    child = ForkChildThatLogs("from the sink's child");
  }
  ChildResult child;
};

TEST(LogForkTest, ForkFromInsideASink) {
  ForkingSink sink;
  RegisterLogSink(&sink);
  testing::internal::CaptureStderr();
  LOG(INFO) << "fork here";
  LOG(INFO) << "and log on";
  const std::string parent_out = testing::internal::GetCapturedStderr();
  UnregisterLogSink(&sink);
  EXPECT_THAT(parent_out, HasSubstr("] and log on\n"));
  // The child runs inside the sink's call: its line is written as it is.
  EXPECT_EQ(sink.child.status, 0);
  EXPECT_THAT(sink.child.out, HasSubstr("from the sink's child"));
}

// A child forked while another thread makes the process's first
// LOG_EVERY_N_SEC check rate-limits its own lines. (A clock whose rate is
// measured once, under a once-lock, would leave the child waiting for the
// parent thread's measurement for good. The test shows that only when it is
// the process's first such check, as when CTest runs it alone.)
TEST(LogForkTest, ChildRateLimitsWhileAnotherThreadMakesTheFirstCheck) {
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::thread first([&started, &done] {
    EveryNSecState state;
    started = true;
    ShouldLogEveryNSec(&state, 1.0);
    done = true;
  });
  while (!started.load()) {
  }
  std::vector<pid_t> children;
  while (!done.load() && children.size() < 100) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(5);  // a child stuck on a lock ends here
      EveryNSecState state;
      _exit(ShouldLogEveryNSec(&state, 1.0) ? 0 : 1);
    }
    children.push_back(pid);
  }
  first.join();
  EXPECT_EQ(ChildrenThatExitedWithZero(children),
            static_cast<int>(children.size()));
}

// A fork from a signal handler that interrupted this thread inside a locked
// part of the log or of the verbose levels (a crash handler that runs a
// helper, say). The fork handlers must not wait for a lock the forking
// thread holds itself, nor release it under the interrupted code; the child
// returns from the handler, finishes what was interrupted, and then logs and
// sets levels like any process.
namespace handler_fork {

constexpr int kForks = 60;
volatile sig_atomic_t in_child = 0;
volatile sig_atomic_t forks = 0;
pid_t children[kForks];

void ForkFromHandler(int) {
  const int saved_errno = errno;
  if (!in_child && forks < kForks) {
    const pid_t pid = fork();
    if (pid == 0) {
      in_child = 1;
      alarm(5);  // a child stuck on a lock ends here
    } else if (pid > 0) {
      children[forks] = pid;
      forks = forks + 1;
    }
  }
  errno = saved_errno;
}

class NullSink : public LogSink {
 public:
  void Send(const LogEntry&) override {}
};

// In a process of its own (a hang ends it), runs `work` under a profiling
// timer whose handler forks, until kForks children are started. Returns how
// many ended well: 0 when the process itself hung. `work` must not allocate
// nor write to a stream once it runs: a fork from a handler that interrupted
// those deadlocks in the C library's own fork (which takes their locks when
// the process ever had more than one thread).
int ChildrenForkedFromHandlerThatEndedWell(void (*work)()) {
  const pid_t runner = fork();
  if (runner == 0) {
    alarm(20);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    struct sigaction action = {};
    action.sa_handler = &ForkFromHandler;
    action.sa_flags = SA_RESTART;
    sigaction(SIGPROF, &action, nullptr);
    work();  // whatever its first run sets up, before any signal
    const itimerval every = {{0, 200}, {0, 200}};
    setitimer(ITIMER_PROF, &every, nullptr);
    while (forks < kForks) {
      work();
      if (in_child) {
        LOG(ERROR) << "from the child";
        SetVlogLevel("logging_test", 2);
        _exit(VLOG_IS_ON(2) ? 0 : 3);
      }
    }
    const itimerval off = {};
    setitimer(ITIMER_PROF, &off, nullptr);
    _exit(ChildrenThatExitedWithZero(children));
  }
  int status = 0;
  if (waitpid(runner, &status, 0) != runner || !WIFEXITED(status)) return 0;
  return WEXITSTATUS(status);
}

}  // namespace handler_fork

TEST(LogForkTest, ForkFromASignalHandlerThatInterruptedTheLog) {
  struct Case {
    const char* name;
    void (*work)();
  };
  const Case cases[] = {
      {"time stamp",
       [] {
         LogEntry entry(__FILE__, __LINE__, INFO,
                        logging_internal::WallClockNow());
         entry.UpdateTmTime();
       }},
      {"sink list",
       [] {
         static handler_fork::NullSink sink;
         RegisterLogSink(&sink);
         UnregisterLogSink(&sink);
       }},
      {"verbose level", [] { SetVlogLevel("handler_fork_parent", 1); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handler_fork::ChildrenForkedFromHandlerThatEndedWell(c.work),
              handler_fork::kForks)
        << c.name;
  }
}

// Time stamps of log lines break down as the C library's localtime_r does,
// field for field, in the zone this process runs in; a second line within
// the same second (broken down once per thread) too. The test runs itself
// again in other zones (the zone is read once per process): with daylight
// saving time, with leap seconds, and as a rule.
TEST(LogEntryTest, TimeStampBreaksDownAsLocaltime) {
  if (getenv("ZERIN_TEST_ZONE_RUN") == nullptr) {
    for (const char* zone :
         {"Europe/Berlin", "America/New_York", "right/Europe/Berlin",
          "CET-1CEST,M3.5.0,M10.5.0/3"}) {
      const pid_t pid = fork();
      if (pid == 0) {
        setenv("TZ", zone, 1);
        setenv("ZERIN_TEST_ZONE_RUN", "1", 1);
        execl("/proc/self/exe", "logging_test",
              "--gtest_filter=LogEntryTest.TimeStampBreaksDownAsLocaltime",
              static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zone;
    }
  }
  const time_t now = time(nullptr);
  const time_t instants[] = {0,          -1,         951782400 /* Feb 29 */,
                             1483228826 /* a leap second in right/ zones */,
                             1690000000, 1700000000, 2147483648,
                             4102444799, now};
  for (const time_t instant : instants) {
    for (const int64_t micros : {250, 999999}) {
      LogEntry entry(__FILE__, __LINE__, INFO,
                     absl::FromTimeT(instant) + absl::Microseconds(micros));
      tm want;
      ASSERT_NE(localtime_r(&instant, &want), nullptr);
      EXPECT_EQ(TmDifference(entry.tm_time, want), "") << instant;
    }
  }
}

TEST(RouteInternalLogTest, AbseilInternalLogsBecomeLogMessages) {
  InstallInternalLogRoute();
  EXPECT_THAT(Captured([] {
                absl_bridge::InternalLog(absl::LogSeverity::kWarning,
                                         "x/inner.cc", 5, "from abseil");
              }),
              MatchesRegex("W.* inner\\.cc:5\\] from abseil\n"));
}

TEST(RateLimitTest, Counters) {
  std::vector<int> every3, pow2, first2;
  uint32_t c3 = 0, cp = 0, cf = 0, c0 = 0;
  for (int call = 1; call <= 17; ++call) {
    if (ShouldLogEveryN(&c3, 3)) every3.push_back(call);
    if (ShouldLogEveryPow2(&cp)) pow2.push_back(call);
    if (ShouldLogFirstN(&cf, 2)) first2.push_back(call);
    EXPECT_FALSE(ShouldLogEveryN(&c0, 0));
  }
  EXPECT_THAT(every3, testing::ElementsAre(1, 4, 7, 10, 13, 16));
  EXPECT_THAT(pow2, testing::ElementsAre(1, 2, 4, 8, 16));
  EXPECT_THAT(first2, testing::ElementsAre(1, 2));
  EXPECT_EQ(cf, 2u);
  EXPECT_EQ(c0, 0u);

  EveryNSecState state;
  EXPECT_TRUE(ShouldLogEveryNSec(&state, 3600));
  EXPECT_FALSE(ShouldLogEveryNSec(&state, 3600));
  EXPECT_EQ(state.occurrences.load(), 2);

  // Intervals past what the clock can count, or no number at all, log once
  // and then stay quiet (their next time is the clock's last tick, which a
  // short interval does not pass either); a non-positive interval logs every
  // call, whatever came before.
  for (double seconds : {1e300, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(), 1e10}) {
    EveryNSecState huge;
    EXPECT_TRUE(ShouldLogEveryNSec(&huge, seconds)) << seconds;
    EXPECT_FALSE(ShouldLogEveryNSec(&huge, seconds)) << seconds;
    EXPECT_FALSE(ShouldLogEveryNSec(&huge, 1e-9)) << seconds;
    EXPECT_TRUE(ShouldLogEveryNSec(&huge, 0)) << seconds;
  }
  for (double seconds : {0.0, -5.0, -std::numeric_limits<double>::infinity()}) {
    EveryNSecState every;
    EXPECT_TRUE(ShouldLogEveryNSec(&every, seconds)) << seconds;
    EXPECT_TRUE(ShouldLogEveryNSec(&every, seconds)) << seconds;
  }
}

// A non-positive interval lets every call through, however many threads
// call at once.
TEST(RateLimitTest, EveryNSecWithoutIntervalFromThreads) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 20000;
  for (double seconds : {0.0, -1.0}) {
    EveryNSecState state;
    std::atomic<int> logged{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int call = 0; call < kCalls; ++call) {
          if (ShouldLogEveryNSec(&state, seconds)) ++logged;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(logged.load(), kThreads * kCalls) << seconds;
    EXPECT_EQ(state.occurrences.load(), kThreads * kCalls) << seconds;
  }
}

TEST(RateLimitTest, Statements) {
  RecordingSink sink;
  RegisterLogSink(&sink);
  Captured([] {});
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    LOG_EVERY_N(INFO, 2) << "n" << i;
    LOG_FIRST_N(INFO, 1) << "f" << i;
    LOG_IF(INFO, i == 3) << "if" << i;
  }
  testing::internal::GetCapturedStderr();
  UnregisterLogSink(&sink);
  EXPECT_THAT(sink.texts,
              testing::ElementsAre("n0", "f0", "n2", "if3", "n4"));
}

TEST(TempDirectoriesTest, TmpdirThenTmp) {
  const char* saved = getenv("TMPDIR");
  const std::string saved_value = saved != nullptr ? saved : "";
  std::vector<std::string> dirs = {"stale"};
  setenv("TMPDIR", "/proc", 1);
  GetExistingTempDirectories(&dirs);
  EXPECT_THAT(dirs, testing::ElementsAre("/proc/", "/tmp/"));
  setenv("TMPDIR", "/no/such/dir/", 1);
  GetExistingTempDirectories(&dirs);
  EXPECT_THAT(dirs, testing::ElementsAre("/tmp/"));
  // The same directory is listed once, however TMPDIR spells it.
  for (const char* tmp : {"/tmp", "/tmp/", "/tmp//", "/tmp/."}) {
    setenv("TMPDIR", tmp, 1);
    GetExistingTempDirectories(&dirs);
    EXPECT_THAT(dirs, testing::ElementsAre(testing::StartsWith("/tmp/")))
        << tmp;
  }
  if (saved != nullptr) {
    setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(LoggingInitTest, FlagAndCallback) {
  EXPECT_EQ(LoggingInitAfterFlags(), nullptr);
  EXPECT_TRUE(IsLoggingInitialized());
}

}  // namespace
}  // namespace base
}  // namespace zerin
