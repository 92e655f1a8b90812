#include "base/local_zone.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/testing/local_zone_compare.h"
#include "gtest/gtest.h"

namespace zerin {
namespace base {
namespace {

// The zone of time stamps breaks an instant down as localtime_r does, field
// for field, for each way TZ names a zone: a zone file by name or path, one
// with leap seconds (which abseil refuses to read), an unset TZ (the file
// /etc/localtime stands for, here a link or a copy of the test's own), and
// a rule with or without daylight saving time, with or without the leading
// colon. What neither abseil nor the file and rule readers follow is held at
// the C library's offset of the moment of the load; so is what the C
// library refuses as a rule (it gives UTC, or the name it read, for those).
//
// Files with leap seconds end where their leap table expires (mid-2026 in
// Debian 12's tzdata), with no rule for later times: past that the C library
// keeps the last offset for good (summer time all year), and so does the
// log.
TEST(LocalZoneTest, BreaksDownAsTheCLibrary) {
  using Kind = logging_internal::LocalZone::Kind;
  const char* const saved = getenv("TZ");
  const std::string saved_tz = saved != nullptr ? saved : "";
  const char* const saved_dir = getenv("TZDIR");
  const std::string saved_tzdir = saved_dir != nullptr ? saved_dir : "";
  const auto set_or_unset = [](const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  // Links as /etc/localtime may be: to a file with leap seconds, and to one
  // without; zone directories of the test's own, one holding a "localtime",
  // one a "posixrules" of one offset.
  char link_dir[] = "/tmp/zerin_zone_XXXXXX";
  ASSERT_NE(mkdtemp(link_dir), nullptr);
  const std::string link = absl::StrCat(link_dir, "/localtime");
  const std::string plain_link = absl::StrCat(link_dir, "/plain");
  const std::string other_dir = absl::StrCat(link_dir, "/zones");
  const std::string other_link = absl::StrCat(other_dir, "/localtime");
  ASSERT_EQ(symlink("/usr/share/zoneinfo/right/Europe/Berlin", link.c_str()),
            0);
  ASSERT_EQ(symlink("/usr/share/zoneinfo/Europe/Berlin", plain_link.c_str()),
            0);
  ASSERT_EQ(mkdir(other_dir.c_str(), 0700), 0);
  ASSERT_EQ(symlink("/usr/share/zoneinfo/Asia/Tokyo", other_link.c_str()), 0);
  const std::string utc_rules_dir = absl::StrCat(link_dir, "/utc_rules");
  const std::string utc_rules = absl::StrCat(utc_rules_dir, "/posixrules");
  ASSERT_EQ(mkdir(utc_rules_dir.c_str(), 0700), 0);
  ASSERT_EQ(symlink("/usr/share/zoneinfo/UTC", utc_rules.c_str()), 0);
  // A zone file with leap seconds copied, not linked, as /etc/localtime may
  // be: only its contents tell what it is.
  const std::string copy = absl::StrCat(link_dir, "/copied");
  ASSERT_TRUE(CopyFile("/usr/share/zoneinfo/right/America/New_York", copy));
  // Zone files the C library refuses, or reads otherwise than their
  // version suggests: copies of a zone with leap seconds and of one
  // without, changed where the 64-bit data or the rule after it lie.
  const auto write_changed = [&](const char* source, const char* name,
                                 const auto& change) {
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)),
                      std::istreambuf_iterator<char>());
    const auto count = [&bytes](size_t at) {
      uint32_t value = 0;
      for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
      }
      return size_t{value};
    };
    // Counts: UT flags, standard flags, leaps, times, types, characters.
    const auto part_size = [&count](size_t header, size_t time_width) {
      size_t c[6];
      for (size_t i = 0; i < 6; ++i) c[i] = count(header + 20 + 4 * i);
      return 44 + c[3] * (time_width + 1) + c[4] * 6 + c[5] +
             c[2] * (time_width + 4) + c[1] + c[0];
    };
    const size_t second = part_size(0, 4);
    const size_t types = second + 44 + count(second + 32) * 9;
    change(bytes, types, second + part_size(second, 8));
    const std::string path = absl::StrCat(link_dir, "/", name);
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return path;
  };
  // Type 1 flagged as daylight saving time with 2.
  const auto dst_flag_2 = [](std::string& bytes, size_t types, size_t) {
    bytes[types + 6 + 4] = 2;
  };
  // The last byte cut off: of a file with leap seconds, whose rule is
  // empty, that leaves one line feed after the data.
  const auto cut_last_byte = [](std::string& bytes, size_t, size_t) {
    bytes.pop_back();
  };
  // A version byte of no version the files have, and a rule after the data.
  const auto version_1 = [](std::string& bytes, size_t, size_t end) {
    bytes[4] = '1';
    bytes = absl::StrCat(bytes.substr(0, end),
                         "\nCET-1CEST,M3.5.0,M10.5.0/3\n");
  };
  const char* const right_berlin = "/usr/share/zoneinfo/right/Europe/Berlin";
  const char* const berlin = "/usr/share/zoneinfo/Europe/Berlin";
  const std::string leap_dst_2 =
      write_changed(right_berlin, "leap_dst_2", dst_flag_2);
  const std::string leap_cut =
      write_changed(right_berlin, "leap_cut", cut_last_byte);
  const std::string leap_version_1 =
      write_changed(right_berlin, "leap_version_1", version_1);
  const std::string dst_2 = write_changed(berlin, "dst_2", dst_flag_2);
  const std::string malformed[] = {leap_dst_2, dst_2, leap_cut,
                                   leap_version_1};
  // A zone directory named relative to the working directory, which is
  // `link_dir` while the cases run.
  const std::string near_dir = absl::StrCat(link_dir, "/near");
  const std::string near_link = absl::StrCat(near_dir, "/America");
  ASSERT_EQ(mkdir(near_dir.c_str(), 0700), 0);
  ASSERT_EQ(symlink("/usr/share/zoneinfo/America", near_link.c_str()), 0);
  char saved_cwd[4096];
  ASSERT_NE(getcwd(saved_cwd, sizeof(saved_cwd)), nullptr);
  // Whatever ends the test, the suite goes on where it started.
  struct RestoreCwd {
    const char* dir;
    ~RestoreCwd() { EXPECT_EQ(chdir(dir), 0) << dir; }
  } restore_cwd{saved_cwd};
  ASSERT_EQ(chdir(link_dir), 0);
  struct Case {
    const char* tz;  // null: unset, and `unset_tz_file` read in its place
    Kind kind;
    const char* tzdir = nullptr;
    const char* unset_tz_file = nullptr;
  };
  const Case cases[] = {
      {"UTC", Kind::kZoneFile},
      {"Europe/Berlin", Kind::kZoneFile},
      {":America/New_York", Kind::kZoneFile},
      {"/usr/share/zoneinfo/Asia/Tokyo", Kind::kZoneFile},
      {"posix/Australia/Sydney", Kind::kZoneFile},
      {"right/UTC", Kind::kLeapSecondZoneFile},
      {"right/Europe/Berlin", Kind::kLeapSecondZoneFile},
      {":right/America/New_York", Kind::kLeapSecondZoneFile},
      {"/usr/share/zoneinfo/right/Asia/Tokyo", Kind::kLeapSecondZoneFile},
      {link.c_str(), Kind::kLeapSecondZoneFile},
      // TZ unset: the file /etc/localtime stands for, as a link into the
      // zone directory, with leap seconds or without.
      {nullptr, Kind::kLeapSecondZoneFile, nullptr, link.c_str()},
      {nullptr, Kind::kZoneFile, nullptr, plain_link.c_str()},
      // "localtime" is a name like any other, looked up in TZDIR.
      {"localtime", Kind::kLeapSecondZoneFile, link_dir},
      {":localtime", Kind::kZoneFile, other_dir.c_str()},
      // TZDIR relative to the working directory, as the C library takes it.
      {"America/New_York", Kind::kZoneFile, "near"},
      // A file's contents make it a file with leap seconds, whatever its
      // name.
      {nullptr, Kind::kLeapSecondZoneFile, nullptr, copy.c_str()},
      // Files the C library refuses (it gives UTC for them): a daylight
      // saving time flag other than 0 or 1, with leap seconds or without;
      // no room after the data for the two line feeds around the rule. And
      // one it reads whole whatever its version byte says.
      {leap_dst_2.c_str(), Kind::kFixedAtLoad},
      {dst_2.c_str(), Kind::kFixedAtLoad},
      {leap_cut.c_str(), Kind::kFixedAtLoad},
      {leap_version_1.c_str(), Kind::kLeapSecondZoneFile},
      {"JST-9", Kind::kRule},
      {":JST-9", Kind::kRule},
      {"<+0530>-5:30", Kind::kRule},
      {"<-0330>3:30", Kind::kRule},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Kind::kRule},
      {":CET-1CEST,M3.5.0,M10.5.0/3", Kind::kRule},
      {"EST5EDT,M3.2.0,M11.1.0", Kind::kRule},
      // What follows a rule's last change is not read: a blank and a line
      // feed, as from a file TZ was taken from. Right after a date, they
      // leave the change at 0:00, as in the C library.
      {"CET-1CEST,M3.5.0,M10.5.0/3 \n", Kind::kRule},
      {"EST5EDT,M3.2.0,M11.1.0\n", Kind::kRule},
      // Southern hemisphere; changes before 0:00; days that do not count
      // February 29; days that do, and a change past 24:00.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", Kind::kRule},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", Kind::kRule},
      {"XST3XDT,J60/2,J300/2", Kind::kRule},
      {"XST3XDT-2:30,59/26,299", Kind::kRule},
      // One date: the C library ends daylight saving time on the first
      // Sunday of November at 2:00.
      {"EST5EDT,M3.2.0", Kind::kRule},
      {"CET-1CEST,M3.5.0/1,", Kind::kRule},
      // No dates, and no "posixrules" file in the zone directory to take
      // them from, or one with a single offset: the C library's own, the
      // second Sunday of March to the first Sunday of November.
      {"EST5EDT4", Kind::kRule, link_dir},
      {"<-03>3<-02>,", Kind::kRule, link_dir},
      {"EST5EDT4", Kind::kRule, utc_rules_dir.c_str()},
      // No such file, and no rule: UTC to the C library, or the name it
      // read before the part it refused.
      {"Foo/Bar", Kind::kFixedAtLoad},
      {"Fixed/UTC+05:00", Kind::kFixedAtLoad},
      {"<AB>-3", Kind::kFixedAtLoad},
      {"A_B-3", Kind::kFixedAtLoad},
  };
  for (const Case& c : cases) {
    const std::string name =
        c.tz != nullptr ? absl::StrCat("TZ=", c.tz)
                        : absl::StrCat("unset TZ as ", c.unset_tz_file);
    // The C library reads a zone again only when TZ changes, whatever
    // TZDIR says.
    setenv("TZ", "UTC0", 1);
    tzset();
    set_or_unset("TZDIR", c.tzdir);
    set_or_unset("TZ", c.tz);
    tzset();
    const logging_internal::LocalZone zone =
        c.unset_tz_file != nullptr
            ? logging_internal::LocalZone::Load(c.unset_tz_file)
            : logging_internal::LocalZone::Load();
    EXPECT_EQ(static_cast<int>(zone.kind()), static_cast<int>(c.kind)) << name;
    // The C library's own reading of the file TZ would name.
    if (c.tz == nullptr) {
      setenv("TZ", c.unset_tz_file, 1);
      tzset();
    }
    int differ = 0;
    int compared = 0;
    std::string first;
    const auto compare = [&](time_t instant) {
      tm want;
      ASSERT_NE(localtime_r(&instant, &want), nullptr);
      tm got = {};
      ASSERT_TRUE(zone.BreakDown(instant, &got));
      ++compared;
      const std::string difference = TmDifference(got, want);
      if (difference.empty()) return;
      if (differ++ == 0) first = absl::StrCat("at ", instant, ":", difference);
    };
    std::vector<time_t> instants = ZoneInstantsToCompare(-1000000000);
    instants.push_back(time(nullptr));
    for (const time_t instant : instants) compare(instant);
    EXPECT_EQ(differ, 0) << name << " differs at " << differ << " of "
                         << compared << " instants, first " << first;
    // A year beyond `tm`'s range leaves it as it was.
    for (const int64_t far : {std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max()}) {
      tm untouched = {};
      untouched.tm_mday = 7;
      EXPECT_FALSE(zone.BreakDown(far, &untouched)) << name << " at " << far;
      EXPECT_EQ(untouched.tm_mday, 7) << name;
    }
  }
  for (const std::string& file : malformed) unlink(file.c_str());
  unlink(copy.c_str());
  unlink(near_link.c_str());
  rmdir(near_dir.c_str());
  unlink(other_link.c_str());
  rmdir(other_dir.c_str());
  unlink(utc_rules.c_str());
  rmdir(utc_rules_dir.c_str());
  unlink(plain_link.c_str());
  unlink(link.c_str());
  rmdir(link_dir);
  set_or_unset("TZDIR", saved_dir != nullptr ? saved_tzdir.c_str() : nullptr);
  // A rule with daylight saving time and no dates: the C library takes the
  // changes from its "posixrules" zone file, moved to the rule's offsets in
  // a way that depends on what the process read before; the log holds the
  // offset and name of the load.
  for (const char* tz : {"ABC5DEF", "EST5EDT4", "XST3XDT,", "<-03>3<-02>"}) {
    setenv("TZ", tz, 1);
    tzset();
    const logging_internal::LocalZone held =
        logging_internal::LocalZone::Load();
    EXPECT_EQ(static_cast<int>(held.kind()),
              static_cast<int>(Kind::kFixedAtLoad))
        << tz;
    const time_t now = time(nullptr);
    tm want;
    ASSERT_NE(localtime_r(&now, &want), nullptr);
    tm got = {};
    ASSERT_TRUE(held.BreakDown(now, &got));
    EXPECT_EQ(TmDifference(got, want), "") << tz;
  }
  set_or_unset("TZ", saved != nullptr ? saved_tz.c_str() : nullptr);
  tzset();
}

}  // namespace
}  // namespace base
}  // namespace zerin
