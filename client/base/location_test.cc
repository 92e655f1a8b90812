/*
 * Checks Location and its helpers: how ToString prints ordinary, zero, negative and null-basename
 * inputs, what the macro records, basename and stem splitting on either separator, level names,
 * and that a site's level is fixed when the site is built.
 */
#include "client/base/location.h"

#include "client/base/instrumentation.h"
#include "gtest/gtest.h"

namespace zerin {
namespace {

TEST(LocationTest, ToStringForms) {
  struct Case {
    const char* function;
    const char* basename;
    int32_t line;
    const char* expected;
  } cases[] = {
      {"PushNotificationManager", "push_notification_manager.cc", 96,
       "push_notification_manager.cc:96:PushNotificationManager"},
      {"Start", "timer.cc", 0, "timer.cc:0:Start"},
      {"Run", "x.cc", -12, "x.cc:-12:Run"},
      {"Run", nullptr, 5, ""},
  };
  for (const Case& c : cases) {
    // ToString ignores the file argument and prints only basename, line and function, so a null
    // basename yields the empty string even though function and line are set.
    const Location location(c.function, "dir/file.cc", c.basename, c.line);
    EXPECT_EQ(location.ToString(), c.expected);
  }
}

TEST(LocationTest, MacroNamesFunctionFileAndLine) {
  // The macro expands on the next line, so its recorded line is this one plus one; gtest runs the
  // test's body in a method named TestBody.
  const int line = __LINE__ + 1;
  const Location here = ZERIN_LOCATION();
  EXPECT_STREQ(here.function, "TestBody");
  EXPECT_STREQ(here.basename, "location_test.cc");
  EXPECT_EQ(here.line, line);
  const Location in_lambda = [] { return ZERIN_LOCATION(); }();
  EXPECT_STREQ(in_lambda.function, "operator()");
}

TEST(LocationTest, Basenames) {
  struct Case {
    const char* path;
    const char* basename;
    int stem_length;
  } cases[] = {
      {"client/base/timer.cc", "timer.cc", 5},
      {"C:\\src\\x.pb.cc", "x.pb.cc", 1},
      {"a\\b/c\\d.cc", "d.cc", 1},
      {"a/b\\c/d", "d", 1},
      {"plain.cc", "plain.cc", 5},
      {"noext", "noext", 5},
      {"dir/", "", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    // Starts at -1 so that a case where GetBasename leaves it unwritten fails; the stem stops at
    // the first '.', so "x.pb.cc" gives 1, and "dir/" gives an empty basename and 0.
    int stem_length = -1;
    EXPECT_STREQ(GetBasename(c.path, &stem_length), c.basename) << c.path;
    EXPECT_EQ(stem_length, c.stem_length) << c.path;
    EXPECT_STREQ(internal::ConstBasename(c.path), c.basename) << c.path;
  }
}

TEST(LocationTest, LevelNames) {
  const char* names[] = {"FINE", "INFO", "ERROR", "NONE", "UNASSIGNED"};
  for (int level = 0; level < 5; ++level) {
    EXPECT_STREQ(LogLevelName(level), names[level]);
  }
  EXPECT_STREQ(LogLevelName(5), "");
  EXPECT_STREQ(LogLevelName(-1), "");
}

TEST(LocationTest, LevelIsLookedUpAtConstruction) {
  // Starts from a fresh logger so that patterns left by other tests cannot change these levels;
  // the Cleanup and Initialize at the end leave a fresh logger behind.
  Instrumentation::Cleanup();
  Instrumentation::Initialize(nullptr);
  AddFileLogLevel("sync*", 0);
  const Location by_basename("f", "client/base/sync_engine.cc",
                             "sync_engine.cc", 1);
  EXPECT_EQ(by_basename.level, 0);
  // The three-argument form derives the basename but looks the level up by
  // the whole path, whose stem here is "client/base/sync_engine".
  const Location by_path("f", "client/base/sync_engine.cc", 1);
  EXPECT_STREQ(by_path.basename, "sync_engine.cc");
  // "sync*" does not match the whole path, so this site is expected to get level 1, INFO.
  EXPECT_EQ(by_path.level, 1);
  // Copies keep the cached level; later changes do not reach built records.
  const Location copy = by_basename;
  RemoveFileLogLevel("sync*");
  EXPECT_EQ(copy.level, 0);
  EXPECT_EQ(by_basename.level, 0);
  Instrumentation::Cleanup();
  Instrumentation::Initialize(nullptr);
}

}  // namespace
}  // namespace zerin
