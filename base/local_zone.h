// The local time zone as the C library's localtime_r sees it (TZ, else
// /etc/localtime), able to break an instant down without a lock or an
// allocation; the log stamps its lines in it:
//
//   const LocalZone zone = LocalZone::Load();
//   tm civil;
//   if (zone.BreakDown(time(nullptr), &civil)) ...
//
//   // The log's own, loaded once for the life of the process:
//   LogTimeZone().BreakDown(seconds, &civil);
//
// TZ is read as the C library reads it: a leading colon is dropped, what is
// left names a zone file (a path, or a name in TZDIR, a relative one taken
// from the working directory, else in /usr/share/zoneinfo; "localtime" is
// such a name) if there is one, else it is a rule, read no further than its
// last change (a blank or a line feed after it does not count). It follows what localtime_r does for a zone file (read through
// abseil), for a zone file with leap seconds ("right/Europe/Berlin", also as
// the target of /etc/localtime: abseil refuses those, so the twin file
// without them is read through abseil and the leap seconds are applied from
// the file's own table; a leap second shows as second 60) and for a POSIX
// rule ("JST-9", "CET-1CEST,M3.5.0,M10.5.0/3", read and applied as the C
// library does, with its end of daylight saving time for a rule with one
// date, and with its dates for one with none when it has no "posixrules"
// file of more than one offset). Anything else the C library reads (a rule
// with daylight saving time and no dates, "EST5EDT" aside, which is a file,
// when the C library takes the dates from its "posixrules" file: its result
// then depends on what the process read before; a leap-second file with no
// twin; what it refuses as a rule, UTC to it) is held at the offset and
// name the C library gives for the moment of the load. Past the end of a
// leap-second file (it stops where its leap table expires, with no rule for
// later times) the C library keeps the file's last offset, and this zone the
// twin's rules.

#ifndef ZERIN_BASE_LOCAL_ZONE_H_
#define ZERIN_BASE_LOCAL_ZONE_H_

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"

namespace zerin {
namespace base {
namespace logging_internal {

class LocalZone {
 public:
  // How the zone follows the C library.
  enum class Kind { kZoneFile, kLeapSecondZoneFile, kRule, kFixedAtLoad };

  // The zone TZ names now. Reads files and takes the C library's time lock.
  static LocalZone Load();
  // The same with `unset_tz_file` read in place of /etc/localtime when TZ is
  // unset, so that tests need not change the system's zone.
  static LocalZone Load(const char* unset_tz_file);
  // A zone abseil has loaded, followed as it is.
  explicit LocalZone(absl::TimeZone zone);

  // Fills the fields of `out` as localtime_r would. False, with `out` left
  // as it was, when the year does not fit `tm`.
  bool BreakDown(int64_t unix_seconds, tm* out) const;
  Kind kind() const { return kind_; }

 private:
  struct Rule;
  struct Leap {
    int64_t transition;  // in the file's own count, which has leap seconds
    int32_t correction;  // seconds to subtract from then on
  };

  LocalZone() = default;
  static bool ReadRule(const char* tz, Rule* rule);

  Kind kind_ = Kind::kZoneFile;
  absl::TimeZone zone_;
  std::vector<Leap> leaps_;
  std::shared_ptr<const Rule> rule_;
};

// The zone of log time stamps: LocalZone::Load() at the first line or the
// first fork, whichever comes first, kept for the life of the process.
// Breaking a time down in it takes no lock, so a child forked while another
// thread was inside localtime_r, gmtime_r, mktime or strftime (whose lock
// the C library never frees in a child) still stamps its lines. A later
// change of TZ (or tzset) does not move it.
const LocalZone& LogTimeZone();
// The fork handlers' part: loads the zone unless this thread is loading it.
void LoadLogTimeZoneBeforeFork();

}  // namespace logging_internal
}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_LOCAL_ZONE_H_
