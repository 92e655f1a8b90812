#include "base/vlog_is_on.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "base/testing/fork_stress.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace base {
namespace {

// The level a fresh site in `file` gets (kVlogNoPattern: none matched).
int32_t LevelOf(const char* file) {
  VlogSiteWord word{0};
  return VlogLevelForFile(&word, file);
}

class RecordingSink : public LogSink {
 public:
  void Send(const LogEntry& entry) override {
    texts.emplace_back(entry.text_message);
    verbosities.push_back(entry.verbosity);
  }
  std::vector<std::string> texts;
  std::vector<int> verbosities;
};

// Runs first (name order of the suite is declaration order): nothing set yet.
TEST(VlogTest, DefaultsLeaveVerboseLevelsOffAndLevelZeroOn) {
  ASSERT_EQ(FLAGS_v, 0);
  ASSERT_EQ(FLAGS_vmodule, "");
  EXPECT_FALSE(VLOG_IS_ON(1));
  EXPECT_TRUE(VLOG_IS_ON(0));
  EXPECT_EQ(LevelOf("C:\\src\\anything.cc"), kVlogNoPattern);
}

TEST(VlogTest, VlogWritesOnlyWhenOnAndMarksTheVerbosity) {
  RecordingSink sink;
  RegisterLogSink(&sink);
  VLOG(1) << "hidden";
  FLAGS_v = 2;
  VLOG(2) << "shown";
  VLOG(3) << "hidden too";
  FLAGS_v = 0;
  UnregisterLogSink(&sink);
  EXPECT_THAT(sink.texts, testing::ElementsAre("shown"));
  EXPECT_THAT(sink.verbosities, testing::ElementsAre(2));
}

TEST(VlogTest, ModulePatternsMatchBaseNamesOrPaths) {
  // Through the flag, whose validator applies the value at once.
  ASSERT_EQ(SetFlagValue("vmodule", "foo=2"), "vmodule set to foo=2\n");
  SetVlogLevel("lib/qa", 5);
  SetVlogLevel("*qb", 6);
  SetVlogLevel("*\\net\\*", 7);
  struct Case {
    const char* file;
    int32_t level;
  } cases[] = {
      {"C:\\src\\foo-inl.h", 2},
      {"C:\\src\\foo.cc", 2},
      {"src/foo.cc", 2},          // '/' separates directories here too
      {"/work/base/foo.h", 2},
      {"foo", 2},
      {"src/foobar.cc", kVlogNoPattern},
      {"src/foo-inline.cc", kVlogNoPattern},
      {"lib/qa.cc", 5},           // a pattern with '/' is matched on the path
      {"other/lib/qa.cc", kVlogNoPattern},
      {"x/qa.cc", kVlogNoPattern},
      {"lib/xqb-inl.h", 6},
      {"C:\\src\\net\\conn.cc", 7},
      {"C:\\src\\netx\\conn.cc", kVlogNoPattern},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LevelOf(c.file), c.level) << c.file;
  }
  // A forward-slash path is also matched by a leading '*' and by its
  // directory.
  SetVlogLevel("*zed", 3);
  SetVlogLevel("src/zee", 4);
  EXPECT_EQ(LevelOf("src/zed.cc"), 3);
  EXPECT_EQ(LevelOf("src/zee.cc"), 4);
}

TEST(VlogTest, SetVlogLevelReturnsThePreviousLevelAndKeepsOneEntry) {
  FLAGS_v = 1;
  EXPECT_EQ(SetVlogLevel("bar", 3), 1);
  EXPECT_EQ(SetVlogLevel("bar", 1), 3);
  EXPECT_EQ(SetVlogLevel("bar", 4), 1);
  EXPECT_EQ(LevelOf("bar.cc"), 4);
  FLAGS_v = 0;

  // A pattern covered by a broader one is not added.
  SetVlogLevel("g*", 8);
  EXPECT_EQ(SetVlogLevel("gfoo", 5), 8);
  EXPECT_EQ(LevelOf("gfoo.cc"), 8);
  EXPECT_EQ(LevelOf("gx.cc"), 8);
}

TEST(VlogTest, CachedSiteFollowsLaterChanges) {
  VlogSiteWord word{0};
  EXPECT_FALSE(VlogSiteIsOn(&word, 3, "cached.cc"));
  EXPECT_FALSE(VlogIsOnAtSite(&word, 3, "cached.cc"));  // from the cache
  SetVlogLevel("cached", 3);
  EXPECT_TRUE(VlogIsOnAtSite(&word, 3, "cached.cc"));
  SetVlogLevel("cached", 2);
  EXPECT_FALSE(VlogIsOnAtSite(&word, 3, "cached.cc"));
}

// Checks walk the patterns without a lock while a restore unlinks the ones
// added since its snapshot and frees them: no check reads a freed pattern
// (the sanitizers would tell), and each sees a level the list held.
TEST(VlogTest, ChecksGoOnWhileRestoresFreeThePatternsTheyDrop) {
  ASSERT_EQ(LevelOf("dropped_3.cc"), kVlogNoPattern);
  std::atomic<bool> stop{false};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 3; ++t) {
    checkers.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
        const int32_t level = LevelOf("dropped_3.cc");
        ASSERT_TRUE(level == kVlogNoPattern || level == 4) << level;
      }
    });
  }
  for (int round = 0; round < 1000; ++round) {
    const VmoduleLevelsSnapshot snapshot;
    for (int i = 0; i < 8; ++i) {
      SetVlogLevel(("dropped_" + std::to_string(i)).c_str(), 4);
    }
    snapshot.Restore();
  }
  stop = true;
  for (std::thread& checker : checkers) checker.join();
  EXPECT_EQ(LevelOf("dropped_3.cc"), kVlogNoPattern);
}

TEST(VlogTest, VmoduleValueParsing) {
  struct Case {
    const char* value;
    std::vector<std::pair<const char*, int32_t>> levels;
  } cases[] = {
      // A pattern runs to the next '=', commas included.
      {"pa=1,pb,pc=2", {{"pa.cc", 1}, {"pb,pc.cc", 2}, {"pc.cc", kVlogNoPattern}}},
      {"qa=x,qc=2", {{"qa.cc", kVlogNoPattern}, {"qc.cc", 2}}},
      {"ra=1,rb", {{"ra.cc", 1}, {"rb.cc", kVlogNoPattern}}},
      {"sa= 3,sb=-1", {{"sa.cc", 3}, {"sb.cc", -1}}},
      {"no equals sign", {{"no equals sign.cc", kVlogNoPattern}}},
      // A level that is no int is skipped like any other that does not read.
      {"ta=2147483648,tb=4,tc=-2147483649,td=99999999999999999999",
       {{"ta.cc", kVlogNoPattern},
        {"tb.cc", 4},
        {"tc.cc", kVlogNoPattern},
        {"td.cc", kVlogNoPattern}}},
      {"ua=2147483647,ub=-2147483648,uc=+7x",
       {{"ua.cc", 32767}, {"ub.cc", -32767}, {"uc.cc", 7}}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(ParseVmoduleFlag("vmodule", c.value));
    for (const auto& [file, level] : c.levels) {
      EXPECT_EQ(LevelOf(file), level) << c.value << " / " << file;
    }
  }
}

TEST(VlogTest, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"", "", true},          {"", "a", false},       {"*", "", true},
      {"**", "", true},        {"a?c", "abc", true},   {"a?c", "ac", false},
      {"a*", "a", true},       {"*b", "ab", true},     {"*b", "", false},
      {"a*b*c", "axxbyyc", true}, {"a*c", "ab", false}, {"abc", "ab", false},
      {"ab", "abc", false},    {"*/x", "a/b/x", true}, {"a\\*", "a\\bc", true},
      {"*a*a*a*b", "aaaaaaaaaaaa", false},
      {"*", "*", true},        {"?", "*", true},       {"a*", "*", false},
      {"*?", "", false},       {"*?*", "x", true},     {"a*b?", "aXbbY", true},
      {"*ab", "aab", true},    {"*a?", "abab", true},  {"a*a", "a", false},
      // Many stars before a mismatch: still cheap (every start of every
      // star is not tried again and again).
      {"*a*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       false},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VlogGlobMatch(c.pattern, std::strlen(c.pattern), c.text,
                            std::strlen(c.text)),
              c.matches)
        << c.pattern << " vs " << c.text;
  }
}

TEST(VlogTest, LevelLookupLeavesErrnoAlone) {
  errno = EAGAIN;
  LevelOf("C:\\src\\foo.cc");
  EXPECT_EQ(errno, EAGAIN);
}

TEST(VlogTest, BurstMaskFollowsTheMillisecondClock) {
  EXPECT_TRUE(VlogBurstIsOn());
  FLAGS_vlog_burst = 0xf;
  bool seen_on = false, seen_off = false;
  const absl::Time give_up = absl::Now() + absl::Seconds(5);
  while (!(seen_on && seen_off) && absl::Now() < give_up) {
    const int64_t before = absl::ToUnixMillis(absl::Now());
    const bool on = VlogBurstIsOn();
    const int64_t after = absl::ToUnixMillis(absl::Now());
    if (before != after) continue;  // the millisecond changed meanwhile
    EXPECT_EQ(on, (before & 0xf) == 0xf) << before;
    (on ? seen_on : seen_off) = true;
  }
  FLAGS_vlog_burst = 0;
  EXPECT_TRUE(seen_on && seen_off);
}

// Forks 20 children while 3 other threads run `work` without pause; each
// child runs `child` and ends with what it returns. Returns how many children
// ended with 0 (a child stuck on a lock is ended after 5 seconds and counts
// as failed). Neither function may allocate in the threads (see
// base/testing/fork_stress.h).
int ChildrenThatEndWellWhileThreadsWork(void (*work)(), int (*child)()) {
  std::vector<pid_t> children;
  WhileThreadsWork(3, work, [&children, child] {
    for (int i = 0; i < 20; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(5);
        _exit(child());
      }
      children.push_back(pid);
    }
  });
  return ChildrenThatExitedWithZero(children);
}

// A child forked while other threads set levels sets its own.
TEST(VlogForkTest, ChildSetsLevelsWhileOtherThreadsWereSettingThem) {
  SetVlogLevel("fork_busy", 1);  // from now on setting it allocates nothing
  EXPECT_EQ(ChildrenThatEndWellWhileThreadsWork(
                [] { SetVlogLevel("fork_busy", 2); },
                [] {
                  SetVlogLevel("fork_child", 3);
                  return LevelOf("fork_child.cc") == 3 ? 0 : 1;
                }),
            20);
}

// A child forked while other threads walked the patterns starts with no walk
// counted: a count left from the parent's threads would keep every pattern
// the child later drops allocated for good.
TEST(VlogForkTest, ChildStartsWithNoWalkOfThePatternsCounted) {
  const VmoduleLevelsSnapshot snapshot;
  for (int i = 0; i < 64; ++i) {
    SetVlogLevel(("fork_walked_" + std::to_string(i)).c_str(), 1);
  }
  EXPECT_EQ(ChildrenThatEndWellWhileThreadsWork(
                [] { LevelOf("path/to/no_pattern_here.cc"); },
                [] { return vlog_internal::PatternWalkersForTesting(); }),
            20);
  snapshot.Restore();
  EXPECT_EQ(vlog_internal::PatternWalkersForTesting(), 0);
}

TEST(VlogDeathTest, SettingALevelIsRawLoggedAtVerboseLevelOne) {
  EXPECT_EXIT(
      {
        SetVlogLevel("vlog_is_on", 1);
        SetVlogLevel("zz", 3);
        exit(0);
      },
      testing::ExitedWithCode(0),
      "RAW: Set VLOG level for \"zz\" to 3");
}

}  // namespace
}  // namespace base
}  // namespace zerin
