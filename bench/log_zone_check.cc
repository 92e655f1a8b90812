// Compares the log's time zone with the C library's localtime_r, field by
// field, over every zone file of the system's zone directory (plain, posix/
// and right/; named by TZ, also through a TZDIR relative to the working
// directory, and with TZ unset as /etc/localtime, a link or a copy of the
// check's own), over every rule those files end with and more, each also
// written with a leading colon and followed by a blank and a line feed, and
// over rules the C library reads in its own way (a rule of one offset with
// text after it is one: the C library makes up a daylight saving time of
// offset 0 for it). Prints one line per zone that differs and the counts;
// exits 1 when a zone the log follows differs. Built and run by hand:
//
//   cmake --build build --target log_zone_check && build/bench/log_zone_check
//
// It sets TZ (and calls tzset) itself, as a program may; the log never does.
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/local_zone.h"
#include "base/testing/local_zone_compare.h"

namespace {

using zerin::base::CopyFile;
using zerin::base::TmDifference;
using zerin::base::ZoneInstantsToCompare;
using zerin::base::logging_internal::LocalZone;

constexpr const char* kZoneDir = "/usr/share/zoneinfo";

// The zone files at or under `name` ("" or "/...", links followed), named
// relative to the zone directory.
void FindZoneFiles(const std::string& name, std::vector<std::string>* out,
                   int depth = 0) {
  const std::string path = std::string(kZoneDir) + name;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    if (depth > 8) return;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      FindZoneFiles(name + "/" + entry->d_name, out, depth + 1);
    }
    closedir(dir);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  if (in.read(magic, 4) && memcmp(magic, "TZif", 4) == 0) {
    out->push_back(name.substr(1));
  }
}

// The rule after the last newline but one of a zone file, if any.
std::string Footer(const std::string& name) {
  std::ifstream in(std::string(kZoneDir) + "/" + name, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  if (bytes.size() < 2 || bytes.back() != '\n') return "";
  const size_t start = bytes.rfind('\n', bytes.size() - 2);
  if (start == std::string::npos) return "";
  return bytes.substr(start + 1, bytes.size() - start - 2);
}

// Instants at which the zone TZ names (or, with TZ unset, `unset_tz_file`)
// breaks down otherwise than localtime_r; `compared` counts those compared.
long Differ(const std::string& tz, const std::string& unset_tz_file,
            long* compared) {
  // The C library reads a zone again only when TZ changes, whatever TZDIR
  // says.
  setenv("TZ", "UTC0", 1);
  tzset();
  if (unset_tz_file.empty()) {
    setenv("TZ", tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  const LocalZone zone = unset_tz_file.empty()
                             ? LocalZone::Load()
                             : LocalZone::Load(unset_tz_file.c_str());
  if (!unset_tz_file.empty()) {
    setenv("TZ", unset_tz_file.c_str(), 1);
    tzset();
  }
  long differ = 0;
  for (const time_t t : ZoneInstantsToCompare(-2100000000)) {
    tm want;
    tm got = {};
    if (localtime_r(&t, &want) == nullptr) continue;
    ++*compared;
    if (!zone.BreakDown(t, &got) || !TmDifference(got, want).empty()) ++differ;
  }
  return differ;
}

// Rules beyond those zone files end with: changes by day of the year,
// before 0:00 and past 24:00, offsets in minutes and seconds, names in
// angle brackets.
constexpr const char* kMoreRules[] = {
    "JST-9",
    "XST+12",
    "XST-14",
    "XST12:34:56",
    "XST24:59:59",
    "<+0530>-5:30",
    "<-0330>3:30",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "EST5EDT,M3.2.0,M11.1.0",
    "AEST-10AEDT,M10.1.0,M4.1.0/3",
    "NZST-12NZDT,M9.5.0,M4.1.0/3",
    "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
    "<+0100>-1<+0200>-2,M3.5.0,M10.5.0",
    "XST3XDT,J60/2,J300/2",
    "XST3XDT,J1/0,J365/25",
    "XST3XDT-2:30,59/26,299",
    "XST3XDT,0/0,365/25",
    "IST-2IDT,M3.4.4/26,M10.5.0",
    "XST5XDT3,M4.1.6/1:30:15,M10.5.6/23:59:59",
    "XST5XDT,M1.1.0,M12.5.6/24",
    "XST-5XDT,M12.5.0,M1.1.0",
    "XST5XDT,M3.2.0/167,M11.1.0/-167",
};

// Numbers past POSIX's bounds, which the C library cuts or takes.
constexpr const char* kCutRules[] = {
    "XST-25",
    "XST5:75:99",
    "XST5XDT,M3.2.0/200,M11.1.0",
};

// Daylight saving time with one date: the C library ends it on the first
// Sunday of November at 2:00.
constexpr const char* kOneDateRules[] = {
    "EST5EDT,M3.2.0",
    "CET-1CEST,M3.5.0/1,",
    "XST3XDT,J100",
    "<-03>3<-02>,M10.1.0/0",
};

// What the C library refuses as a rule: UTC, under the name it read before
// the part it refused.
constexpr const char* kRefused[] = {
    "ABC",  "<AB>-3", "A_B-3", "<A_B>-3", "AB-3", "Fixed/UTC+05:00",
    "Foo/Bar",
};

// Daylight saving time with no dates: the C library takes the changes from
// its "posixrules" zone file, and how depends on what the process read
// before; the log holds the offset of the load.
constexpr const char* kNoDateRules[] = {
    "ABC5DEF", "EST5EDT4", "XST3XDT,", "<-03>3<-02>", "CET-1CEST",
};

}  // namespace

int main() {
  std::vector<std::string> files;
  FindZoneFiles("", &files);
  std::set<std::string> rules;
  for (const std::string& file : files) {
    const std::string footer = Footer(file);
    if (!footer.empty()) rules.insert(footer);
  }
  char link_dir[] = "/tmp/log_zone_check_XXXXXX";
  if (mkdtemp(link_dir) == nullptr) return 2;
  // A link of its own for each zone: abseil keeps a zone it read by name.
  std::string link;
  // How /etc/localtime stands for the zone when TZ is unset.
  enum Unset { kTzSet, kLink, kCopy };
  struct Group {
    const char* name;
    std::vector<std::string> zones;
    Unset unset_tz = kTzSet;
    bool held = false;  // not followed: the counts are for the record
    const char* tzdir = nullptr;
  };
  Group groups[] = {
      {"plain files", {}},
      {"posix/ files", {}},
      {"right/ files", {}},
      {"unset TZ, a link to each plain file", {}, kLink},
      {"unset TZ, a link to each right/ file", {}, kLink},
      {"rules zone files end with", {}},
      {"other rules", {}},
      {"rules with a leading colon", {}},
      {"numbers past POSIX's bounds", {}},
      {"rules with one date", {}},
      {"names the C library refuses", {}},
      {"rules with no dates (held)", {}, kTzSet, true},
      {"unset TZ, a copy of each right/ file", {}, kCopy},
      {"plain and right/ files in a relative TZDIR", {}, kTzSet, false,
       "zoneinfo"},
      {"rules with both changes, a blank and a line feed after", {}},
      {"rules of one offset, a blank and a line feed after (held)", {},
       kTzSet, true},
  };
  for (const std::string& file : files) {
    const int group = file.rfind("posix/", 0) == 0   ? 1
                      : file.rfind("right/", 0) == 0 ? 2
                                                     : 0;
    groups[group].zones.push_back(file);
    if (group != 1) groups[group == 0 ? 3 : 4].zones.push_back(file);
    if (group == 2) groups[12].zones.push_back(file);
    if (group != 1) groups[13].zones.push_back(file);
  }
  for (const std::string& rule : rules) {
    groups[5].zones.push_back(rule);
    groups[7].zones.push_back(":" + rule);
    groups[rule.find(',') != std::string::npos ? 14 : 15].zones.push_back(
        rule + " \n");
  }
  for (const char* rule : kMoreRules) {
    groups[6].zones.push_back(rule);
    groups[7].zones.push_back(std::string(":") + rule);
    groups[strchr(rule, ',') != nullptr ? 14 : 15].zones.push_back(
        std::string(rule) + " \n");
  }
  // The relative TZDIR is taken from here.
  if (chdir("/usr/share") != 0) return 2;
  groups[8].zones.assign(std::begin(kCutRules), std::end(kCutRules));
  groups[9].zones.assign(std::begin(kOneDateRules), std::end(kOneDateRules));
  groups[10].zones.assign(std::begin(kRefused), std::end(kRefused));
  groups[11].zones.assign(std::begin(kNoDateRules), std::end(kNoDateRules));
  int status = 0;
  int links = 0;
  for (const Group& group : groups) {
    long zones_differ = 0;
    long instants_differ = 0;
    long compared = 0;
    if (group.tzdir != nullptr) {
      setenv("TZDIR", group.tzdir, 1);
    } else {
      unsetenv("TZDIR");
    }
    for (const std::string& tz : group.zones) {
      long zone_compared = 0;
      if (group.unset_tz != kTzSet) {
        unlink(link.c_str());
        link = std::string(link_dir) + "/localtime" + std::to_string(++links);
        const std::string target = std::string(kZoneDir) + "/" + tz;
        if (group.unset_tz == kLink
                ? symlink(target.c_str(), link.c_str()) != 0
                : !CopyFile(target, link)) {
          return 2;
        }
      }
      const long differ =
          Differ(tz, group.unset_tz != kTzSet ? link : "", &zone_compared);
      compared += zone_compared;
      if (differ == 0) continue;
      ++zones_differ;
      instants_differ += differ;
      printf("  %s: %ld of %ld instants differ\n", tz.c_str(), differ,
             zone_compared);
    }
    printf("%s: %ld of %zu zones differ (%ld of %ld instants)\n", group.name,
           zones_differ, group.zones.size(), instants_differ, compared);
    if (zones_differ != 0 && !group.held) status = 1;
  }
  unlink(link.c_str());
  rmdir(link_dir);
  return status;
}
