// Comparing the log's time zone with the C library's `localtime_r`, for the
// log's tests and the check tool in bench/:
//
//   setenv("TZ", "Europe/Berlin", 1);
//   tzset();
//   const LocalZone zone = LocalZone::Load();
//   for (const time_t t : ZoneInstantsToCompare(-1000000000)) {
//     tm want, got = {};
//     localtime_r(&t, &want);
//     zone.BreakDown(t, &got);
//     EXPECT_EQ(TmDifference(got, want), "") << t;
//   }
//
// The instants follow the zone the C library has loaded, so TZ is set (and
// tzset called) before they are taken.

#ifndef ZERIN_BASE_TESTING_LOCAL_ZONE_COMPARE_H_
#define ZERIN_BASE_TESTING_LOCAL_ZONE_COMPARE_H_

#include <time.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"

namespace zerin {
namespace base {

// Copies the file `from` to `to`, as /etc/localtime may be a copy of a zone
// file rather than a link: false when either fails.
inline bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return in.good() && out.good();
}

// The fields of `got` that differ from `want`, named; empty when none does.
inline std::string TmDifference(const tm& got, const tm& want) {
  std::string out;
  const auto field = [&out](const char* name, long g, long w) {
    if (g != w) absl::StrAppend(&out, " ", name, " ", g, " vs. ", w);
  };
  field("sec", got.tm_sec, want.tm_sec);
  field("min", got.tm_min, want.tm_min);
  field("hour", got.tm_hour, want.tm_hour);
  field("mday", got.tm_mday, want.tm_mday);
  field("mon", got.tm_mon, want.tm_mon);
  field("year", got.tm_year, want.tm_year);
  field("wday", got.tm_wday, want.tm_wday);
  field("yday", got.tm_yday, want.tm_yday);
  field("isdst", got.tm_isdst, want.tm_isdst);
  field("gmtoff", got.tm_gmtoff, want.tm_gmtoff);
  const std::string got_zone = got.tm_zone != nullptr ? got.tm_zone : "(null)";
  const std::string want_zone =
      want.tm_zone != nullptr ? want.tm_zone : "(null)";
  if (got_zone != want_zone) {
    absl::StrAppend(&out, " zone ", got_zone, " vs. ", want_zone);
  }
  return out;
}

// Instants to compare a zone at: a spread from `first` to 2097, each change
// of the C library's offset in it and the seconds on either side, and the
// minutes around two leap seconds (the end of June 2015 and of 2016, in
// both counts of seconds).
inline std::vector<time_t> ZoneInstantsToCompare(time_t first) {
  std::vector<time_t> spread;
  for (time_t t = first; t < 4000000000; t += 1000003) spread.push_back(t);
  std::vector<time_t> instants = spread;
  const auto offset_at = [](time_t t) {
    tm civil;
    localtime_r(&t, &civil);
    return std::make_pair(civil.tm_gmtoff, civil.tm_isdst);
  };
  for (size_t i = 1; i < spread.size(); ++i) {
    time_t low = spread[i - 1];
    time_t high = spread[i];
    if (offset_at(low) == offset_at(high)) continue;
    while (high - low > 1) {
      const time_t mid = low + (high - low) / 2;
      (offset_at(mid) == offset_at(low) ? low : high) = mid;
    }
    for (time_t t = low - 1; t <= high + 1; ++t) instants.push_back(t);
  }
  for (const time_t leap : {1435708800, 1483228800}) {
    for (time_t t = leap - 5; t < leap + 60; ++t) instants.push_back(t);
  }
  return instants;
}

}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_TESTING_LOCAL_ZONE_COMPARE_H_
