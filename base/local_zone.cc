#include "base/local_zone.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/optimization.h"
#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "absl/time/internal/cctz/src/time_zone_posix.h"
#include "base/owned_mutex.h"

namespace zerin {
namespace base {
namespace logging_internal {

// The form of a rule's changes (a date and a time of day), as abseil's own
// rule reader keeps them.
namespace cctz = absl::time_internal::cctz;

// A POSIX rule with daylight saving time, offsets in seconds east of UTC.
// Also a zone of one offset all year, then `changes` is false and
// `all_year_dst` tells which of the two it is.
struct LocalZone::Rule {
  std::string std_abbr;
  std::string dst_abbr;
  int32_t std_offset = 0;
  int32_t dst_offset = 0;
  bool changes = false;
  bool all_year_dst = false;
  cctz::PosixTransition start = {};  // in standard time
  cctz::PosixTransition end = {};    // in daylight saving time
};

// A zone file's contents as the C library uses them: its changes of local
// time, at instants of the file's own count (which has its leap seconds),
// its leap-second table and its rule for the times after its last change.
struct LocalZone::File {
  struct Type {
    int32_t offset = 0;  // seconds east of UTC
    bool is_dst = false;
    std::string abbr;
  };
  struct Leap {
    int64_t transition;  // in the file's own count
    int32_t correction;  // seconds to subtract from then on
  };

  // The type of local time at `when`; null past the last change when the
  // file's rule (`has_rule`) takes over there.
  const Type* TypeAt(int64_t when, bool has_rule) const {
    if (times.empty() || when < times.front()) return &types[first_type];
    if (has_rule && when >= times.back()) return nullptr;
    const size_t change =
        std::upper_bound(times.begin(), times.end(), when) - times.begin();
    return &types[time_types[change - 1]];
  }

  std::vector<int64_t> times;
  std::vector<uint8_t> time_types;  // an index into `types` per change
  std::vector<Type> types;          // never empty
  // Before the first change the C library takes the first type of standard
  // time, or the first type when all are daylight saving time.
  size_t first_type = 0;
  std::vector<Leap> leaps;
  std::string rule;  // the text after the data, without its line feeds
};

namespace {

constexpr int64_t kSecondsPerDay = 24 * 3600;

bool IsLeapYear(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Seconds from the epoch to 00:00 UTC of the day a rule names in `year`.
// Like the C library, which the log's time stamps follow, a year before 1970
// counts its days from January 1, 1970.
int64_t RuleDay(int64_t year, const cctz::PosixTransition::Date& date) {
  const int64_t jan1 =
      year > 1970 ? absl::CivilDay(year) - absl::CivilDay(1970) : 0;
  switch (date.fmt) {
    case cctz::PosixTransition::J: {  // 1..365, February 29 not counted
      const int64_t day = date.j.day - 1 +
                          (IsLeapYear(year) && date.j.day >= 60 ? 1 : 0);
      return (jan1 + day) * kSecondsPerDay;
    }
    case cctz::PosixTransition::N:  // 0..365
      return (jan1 + date.n.day) * kSecondsPerDay;
    case cctz::PosixTransition::M: {  // weekday d of week w (5: last)
      const absl::CivilDay first(year, date.m.month, 1);
      const int first_weekday =
          (static_cast<int>(absl::GetWeekday(first)) + 1) % 7;
      const int days_in_month = static_cast<int>(
          absl::CivilDay(absl::CivilMonth(first) + 1) - first);
      int day = (date.m.weekday - first_weekday + 7) % 7;
      for (int week = 1; week < date.m.week && day + 7 < days_in_month;
           ++week) {
        day += 7;
      }
      return (jan1 + absl::GetYearDay(first) - 1 + day) * kSecondsPerDay;
    }
  }
  return jan1 * kSecondsPerDay;
}

// The path of the file `name` names, as the C library finds it: as it is
// when it starts with '/', else in the zone directory (TZDIR, if set). The
// path is made absolute, from the working directory as the C library opens
// a relative one: abseil would put TZDIR in front of a relative path again.
std::string ZoneFilePath(const char* name) {
  std::string path = name;
  if (path[0] != '/') {
    const char* dir = getenv("TZDIR");
    path = absl::StrCat(
        dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo", "/",
        name);
  }
  if (path[0] == '/') return path;
  char cwd[4096];
  return absl::StrCat(
      getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "/proc/self/cwd", "/", path);
}

// The C library's tests, whatever the locale.
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The C library's reading of a rule, on which the log's time stamps depend,
// is narrower than abseil's in the names it takes and wider in the numbers
// and the dates it fills in, so the rule is read here as the C library
// reads it. Each reader advances `p` past what it read.

// A zone name: three or more letters, or three or more letters, digits,
// '+' and '-' between '<' and '>'.
bool ReadRuleName(const char*& p, std::string* name) {
  const char* start = p;
  while (IsAsciiLetter(*p)) ++p;
  if (p - start < 3) {
    p = start;
    if (*p != '<') return false;
    start = ++p;
    while (IsAsciiLetter(*p) || IsAsciiDigit(*p) || *p == '+' || *p == '-') {
      ++p;
    }
    if (*p != '>' || p - start < 3) return false;
    name->assign(start, p++);
    return true;
  }
  name->assign(start, p);
  return true;
}

// A decimal number at `p`, advancing past it: false when `p` is at no digit
// or the number goes beyond `limit`.
bool ReadRuleNumber(const char*& p, int limit, int* value) {
  if (!IsAsciiDigit(*p)) return false;
  *value = 0;
  while (IsAsciiDigit(*p)) {
    *value = *value * 10 + (*p++ - '0');
    if (*value > limit) return false;
  }
  return true;
}

// The largest number the C library reads in a rule; beyond it, it cuts.
constexpr int kLargestRuleNumber = 65535;

// Up to three numbers "h[:m[:s]]", as many as are there (none when `p` is
// at no digit); false for a number beyond 65535, which the C library cuts.
bool ReadRuleNumbers(const char*& p, int numbers[3], int* count) {
  *count = 0;
  while (*count < 3) {
    const char* at = p;
    if (*count > 0 && *at++ != ':') break;
    if (!IsAsciiDigit(*at)) break;
    if (!ReadRuleNumber(at, kLargestRuleNumber, &numbers[*count])) {
      return false;
    }
    ++*count;
    p = at;
  }
  return true;
}

// An offset "[+|-]h[:m[:s]]", west of UTC unless '-': seconds east of UTC,
// hours past 24 counted as 24, minutes and seconds past 59 as 59. A
// standard offset must be there; a missing daylight-saving one is an hour
// ahead of `std_offset`.
bool ReadRuleOffset(const char*& p, const int32_t* std_offset,
                    int32_t* offset) {
  if (std_offset == nullptr && *p != '+' && *p != '-' && !IsAsciiDigit(*p)) {
    return false;
  }
  const int sign = *p == '-' ? 1 : -1;
  if (*p == '+' || *p == '-') ++p;
  int numbers[3] = {0, 0, 0};
  int count = 0;
  if (!ReadRuleNumbers(p, numbers, &count)) return false;
  if (count == 0) {
    if (std_offset == nullptr) return false;
    *offset = *std_offset + 3600;
    return true;
  }
  *offset = sign * (std::min(numbers[0], 24) * 3600 +
                    std::min(numbers[1], 59) * 60 + std::min(numbers[2], 59));
  return true;
}

// A change ",date[/time]": "Jn" (1..365, February 29 not counted), "n"
// (0..365) or "Mm.w.d"; the time of day 2:00 unless given, and may be
// negative or past 24:00. With no date at all, the C library's own: the
// second Sunday of March for the start, the first Sunday of November for
// the end.
bool ReadRuleChange(const char*& p, bool is_end,
                    cctz::PosixTransition* change) {
  if (*p == ',') ++p;
  auto& date = change->date;
  if (*p == 'J' || IsAsciiDigit(*p)) {
    const bool julian = *p == 'J';
    if (julian) ++p;
    int day = 0;
    if (!ReadRuleNumber(p, 365, &day) || (julian && day == 0)) return false;
    date.fmt = julian ? cctz::PosixTransition::J : cctz::PosixTransition::N;
    (julian ? date.j.day : date.n.day) = day;
  } else if (*p == 'M') {
    int numbers[3];
    for (int i = 0; i < 3; ++i) {
      if (*p++ != (i == 0 ? 'M' : '.') ||
          !ReadRuleNumber(p, kLargestRuleNumber, &numbers[i])) {
        return false;
      }
    }
    if (numbers[0] < 1 || numbers[0] > 12 || numbers[1] < 1 ||
        numbers[1] > 5 || numbers[2] > 6) {
      return false;
    }
    date.fmt = cctz::PosixTransition::M;
    date.m.month = static_cast<int_fast8_t>(numbers[0]);
    date.m.week = static_cast<int_fast8_t>(numbers[1]);
    date.m.weekday = static_cast<int_fast8_t>(numbers[2]);
  } else if (*p == '\0') {
    date.fmt = cctz::PosixTransition::M;
    date.m.month = is_end ? 11 : 3;
    date.m.week = is_end ? 1 : 2;
    date.m.weekday = 0;
  } else {
    return false;
  }
  change->time.offset = 2 * 3600;
  if (*p == '/') {
    ++p;
    const int sign = *p == '-' ? -1 : 1;
    if (*p == '-') ++p;
    int numbers[3] = {2, 0, 0};
    int count = 0;
    if (!ReadRuleNumbers(p, numbers, &count) || count == 0) return false;
    change->time.offset =
        sign * (numbers[0] * 3600 + numbers[1] * 60 + numbers[2]);
  } else if (is_end && *p != '\0' && *p != ',') {
    // Other text right after the last date (a blank or a line feed of the
    // file TZ was taken from): the C library stops reading the change
    // before it sets its time of day, which stays 0:00.
    change->time.offset = 0;
  }
  // The C library reads no further than the end of daylight saving time:
  // what follows it does not count.
  return is_end || *p == '\0' || *p == ',';
}

}  // namespace

// Reads the zone file at `path` (a "TZif" header, the version, 15 reserved
// bytes, six counts, then the data; in any version but the first the data
// again with 64-bit times, then the rule between two line feeds): false when
// it is no zone file, or one the C library would not read either.
bool LocalZone::ReadFile(const std::string& path, File* file) {
  std::string bytes;
  if (FILE* stream = fopen(path.c_str(), "rbe")) {
    char chunk[4096];
    size_t n;
    while (bytes.size() < (size_t{1} << 22) &&
           (n = fread(chunk, 1, sizeof(chunk), stream)) > 0) {
      bytes.append(chunk, n);
    }
    fclose(stream);
  }
  // Big-endian numbers; the caller checks the bounds.
  const auto number = [&bytes](size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    }
    return value;
  };
  const auto time_at = [&number](size_t at, size_t width) {
    const uint64_t value = number(at, width);
    return width == 4 ? int64_t{static_cast<int32_t>(value)}
                      : static_cast<int64_t>(value);
  };
  constexpr size_t kHeader = 44;
  size_t header = 0;
  size_t time_width = 4;
  while (true) {
    if (header + kHeader > bytes.size() ||
        bytes.compare(header, 4, "TZif") != 0) {
      return false;
    }
    // UT flags, standard flags, leaps, times, types, characters.
    size_t counts[6];
    for (size_t i = 0; i < 6; ++i) counts[i] = number(header + 20 + 4 * i, 4);
    const size_t times_at = header + kHeader;
    const size_t time_types_at = times_at + counts[3] * time_width;
    const size_t types_at = time_types_at + counts[3];
    const size_t chars_at = types_at + counts[4] * 6;
    const size_t leaps_at = chars_at + counts[5];
    const size_t leap_width = time_width + 4;
    const size_t end =
        leaps_at + counts[2] * leap_width + counts[1] + counts[0];
    if (end > bytes.size()) return false;
    // Any version but the first has the data again with 64-bit times, and
    // the C library reads them whatever the version byte says.
    if (time_width == 4 && bytes[4] != '\0') {
      header = end;
      time_width = 8;
      continue;
    }
    if (counts[4] == 0 || counts[4] > 256 || counts[5] == 0) return false;
    const std::string chars = bytes.substr(chars_at, counts[5]);
    file->types.clear();
    for (size_t i = 0; i < counts[4]; ++i) {
      const size_t at = types_at + 6 * i;
      const size_t abbr = static_cast<uint8_t>(bytes[at + 5]);
      // The daylight saving time flag is 0 or 1: the C library refuses a
      // file with any other.
      const uint8_t is_dst = static_cast<uint8_t>(bytes[at + 4]);
      if (abbr >= chars.size() || is_dst > 1) return false;
      file->types.push_back(
          {static_cast<int32_t>(number(at, 4)), is_dst != 0,
           chars.substr(abbr, chars.find('\0', abbr) - abbr)});
    }
    file->first_type = 0;
    while (file->first_type < file->types.size() &&
           file->types[file->first_type].is_dst) {
      ++file->first_type;
    }
    if (file->first_type == file->types.size()) file->first_type = 0;
    file->times.clear();
    file->time_types.clear();
    for (size_t i = 0; i < counts[3]; ++i) {
      file->times.push_back(time_at(times_at + i * time_width, time_width));
      file->time_types.push_back(
          static_cast<uint8_t>(bytes[time_types_at + i]));
      if (file->time_types.back() >= counts[4]) return false;
    }
    file->leaps.clear();
    for (size_t i = 0; i < counts[2]; ++i) {
      const size_t at = leaps_at + i * leap_width;
      file->leaps.push_back({time_at(at, time_width),
                             static_cast<int32_t>(number(at + time_width, 4))});
    }
    file->rule.clear();
    if (time_width == 8) {
      // The C library takes the two bytes after the data for the line feeds
      // around the rule, without looking at the last: a file too short to
      // hold them it refuses, and one cut within the rule's own line loses
      // only its last byte. A first byte that is no line feed leaves the
      // file without a rule.
      if (bytes.size() - end < 2) return false;
      if (bytes[end] == '\n') {
        const size_t rule_end =
            std::min(bytes.find('\n', end + 1), bytes.size() - 1);
        file->rule = bytes.substr(end + 1, rule_end - end - 1);
      }
    }
    return true;
  }
}

// Reads TZ as a rule as the C library does: false when it refuses it, and
// for daylight saving time with no dates when the C library takes the
// changes from its "posixrules" zone file (moved to the rule's offsets),
// which is not followed here: how it moves them depends on what the process
// read before.
bool LocalZone::ReadRule(const char* p, Rule* rule) {
  if (!ReadRuleName(p, &rule->std_abbr) ||
      !ReadRuleOffset(p, nullptr, &rule->std_offset)) {
    return false;
  }
  if (*p == '\0') return true;
  if (!ReadRuleName(p, &rule->dst_abbr) ||
      !ReadRuleOffset(p, &rule->std_offset, &rule->dst_offset)) {
    return false;
  }
  rule->changes = true;
  if (*p == '\0' || (p[0] == ',' && p[1] == '\0')) {
    // Without the file, or with one of a single type of local time, the C
    // library's own dates apply (see ReadRuleChange).
    File posixrules;
    if (ReadFile(ZoneFilePath("posixrules"), &posixrules) &&
        posixrules.types.size() >= 2) {
      return false;
    }
  }
  return ReadRuleChange(p, false, &rule->start) &&
         ReadRuleChange(p, true, &rule->end);
}

LocalZone::LocalZone(absl::TimeZone zone) : zone_(zone) {}

LocalZone LocalZone::Load() { return Load("/etc/localtime"); }

LocalZone LocalZone::Load(const char* unset_tz_file) {
  // As the C library reads TZ: a leading colon is dropped; what is left
  // names a zone file if there is one, else it is a rule.
  const char* tz = getenv("TZ");
  if (tz != nullptr && tz[0] == ':') ++tz;
  LocalZone local;
  // A TZ that is set but empty, or ":" alone, is UTC to the C library.
  if (tz != nullptr && tz[0] == '\0') {
    local.zone_ = absl::UTCTimeZone();
    return local;
  }
  // By path: abseil gives names of its own a meaning the C library does not
  // ("localtime" is its own reading of the local zone, UTC when that fails;
  // "Fixed/UTC+05:00").
  // abseil follows some files the C library refuses (a daylight saving time
  // flag above 1): only a file read here too goes to abseil.
  const std::string path = ZoneFilePath(tz != nullptr ? tz : unset_tz_file);
  File file;
  const bool read = ReadFile(path, &file);
  if (read && absl::LoadTimeZone(path, &local.zone_)) return local;

  // A file with leap seconds, which abseil refuses, whatever its name: read
  // here, and followed as the C library follows it, its rule included.
  if (read && !file.leaps.empty()) {
    auto rule = std::make_shared<Rule>();
    if (file.rule.empty() || ReadRule(file.rule.c_str(), rule.get())) {
      local.kind_ = Kind::kLeapSecondZoneFile;
      if (!file.rule.empty()) local.rule_ = std::move(rule);
      local.file_ = std::make_shared<const File>(std::move(file));
      return local;
    }
  }

  // A rule, applied as the C library applies it. An unset TZ is never one.
  auto rule = std::make_shared<Rule>();
  if (tz != nullptr && ReadRule(tz, rule.get())) {
    local.kind_ = Kind::kRule;
    local.rule_ = std::move(rule);
    return local;
  }
  rule = std::make_shared<Rule>();

  // Anything else: the offset and name the C library gives now.
  const time_t now = time(nullptr);
  tm civil;
  local.kind_ = Kind::kFixedAtLoad;
  local.zone_ = absl::UTCTimeZone();
  if (localtime_r(&now, &civil) != nullptr) {
    rule->all_year_dst = civil.tm_isdst > 0;
    std::string& abbr = rule->all_year_dst ? rule->dst_abbr : rule->std_abbr;
    int32_t& offset = rule->all_year_dst ? rule->dst_offset : rule->std_offset;
    abbr = civil.tm_zone != nullptr ? civil.tm_zone : "";
    offset = static_cast<int32_t>(civil.tm_gmtoff);
    local.rule_ = std::move(rule);
  }
  return local;
}

bool LocalZone::BreakDown(int64_t unix_seconds, tm* out) const {
  // A year beyond `tm`'s range leaves it as it was, as localtime_r does.
  const auto year_fits = [](int64_t year) {
    return year >= int64_t{std::numeric_limits<int>::min()} + 1900 &&
           year <= int64_t{std::numeric_limits<int>::max()} + 1900;
  };
  const absl::Time instant = absl::FromUnixSeconds(unix_seconds);
  absl::Time shifted = instant;
  int leap_hit = 0;
  // As the C library does: the last leap second at or before the instant
  // gives the correction; an instant on a positive leap second itself is
  // second 60 of the minute before.
  const File::Leap* const leaps =
      file_ != nullptr ? file_->leaps.data() : nullptr;
  for (size_t i = file_ != nullptr ? file_->leaps.size() : 0; i-- > 0;) {
    if (unix_seconds < leaps[i].transition) continue;
    shifted -= absl::Seconds(leaps[i].correction);
    if (unix_seconds == leaps[i].transition &&
        leaps[i].correction > (i == 0 ? 0 : leaps[i - 1].correction)) {
      leap_hit = 1;
      while (i > 0 && leaps[i].transition == leaps[i - 1].transition + 1 &&
             leaps[i].correction == leaps[i - 1].correction + 1) {
        ++leap_hit;
        --i;
      }
    }
    break;
  }

  bool is_dst = false;
  int32_t offset = 0;
  const char* abbr = "";
  // A zone file read here: its changes are at instants of its own count,
  // as the C library compares them.
  const File::Type* type =
      file_ != nullptr ? file_->TypeAt(unix_seconds, rule_ != nullptr)
                       : nullptr;
  if (type != nullptr) {
    is_dst = type->is_dst;
    offset = type->offset;
    abbr = type->abbr.c_str();
  } else if (rule_ == nullptr) {
    const absl::TimeZone::CivilInfo civil = zone_.At(shifted);
    is_dst = civil.is_dst;
    offset = civil.offset;
    abbr = civil.zone_abbr;
  } else {
    const Rule& rule = *rule_;
    is_dst = rule.all_year_dst;
    if (rule.changes) {
      // The year of the instant in UTC picks the two changes, as in the C
      // library.
      const int64_t year =
          absl::ToCivilYear(instant, absl::UTCTimeZone()).year();
      if (!year_fits(year)) return false;
      const int64_t start = RuleDay(year, rule.start.date) +
                            rule.start.time.offset - rule.std_offset;
      const int64_t end =
          RuleDay(year, rule.end.date) + rule.end.time.offset - rule.dst_offset;
      is_dst = start > end ? (unix_seconds < end || unix_seconds >= start)
                           : (unix_seconds >= start && unix_seconds < end);
    }
    offset = is_dst ? rule.dst_offset : rule.std_offset;
    abbr = is_dst ? rule.dst_abbr.c_str() : rule.std_abbr.c_str();
  }
  const absl::CivilSecond cs =
      absl::ToCivilSecond(shifted + absl::Seconds(offset), absl::UTCTimeZone());
  if (!year_fits(cs.year())) return false;
  out->tm_sec = cs.second() + leap_hit;
  out->tm_min = cs.minute();
  out->tm_hour = cs.hour();
  out->tm_mday = cs.day();
  out->tm_mon = cs.month() - 1;
  out->tm_year = static_cast<int>(cs.year() - 1900);
  // Weekday: Sunday 0, as `tm` counts.
  out->tm_wday = (static_cast<int>(absl::GetWeekday(cs)) + 1) % 7;
  out->tm_yday = absl::GetYearDay(cs) - 1;
  out->tm_isdst = is_dst ? 1 : 0;
  out->tm_gmtoff = offset;
  out->tm_zone = abbr;
  return true;
}

namespace {

// Loading a zone takes a few hundred microseconds, so it waits for the first
// line, or for the first fork (the log's fork handlers, base/logging.cc): a
// child never loads it, which would take abseil's zone lock and, for a TZ
// rule, the C library's time lock, either of which another thread of the
// parent may have held.
std::atomic<const LocalZone*> log_time_zone{nullptr};
OwnedMutex log_time_zone_mutex;

}  // namespace

const LocalZone& LogTimeZone() {
  const LocalZone* zone = log_time_zone.load(std::memory_order_acquire);
  if (ABSL_PREDICT_TRUE(zone != nullptr)) return *zone;
  std::lock_guard<OwnedMutex> lock(log_time_zone_mutex);
  zone = log_time_zone.load(std::memory_order_relaxed);
  if (zone == nullptr) {
    auto* loaded = new LocalZone(LocalZone::Load());
    // The first breakdown sets up what the zone keeps for later ones.
    tm first;
    loaded->BreakDown(0, &first);
    log_time_zone.store(loaded, std::memory_order_release);
    zone = loaded;
  }
  return *zone;
}

void LoadLogTimeZoneBeforeFork() {
  // A fork from a signal handler that interrupted this thread's own load
  // leaves it to the interrupted load, in both processes.
  if (!log_time_zone_mutex.HeldByCurrentThread()) LogTimeZone();
}

}  // namespace logging_internal
}  // namespace base
}  // namespace zerin
