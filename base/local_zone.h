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
// left names a zone file (a path, or a name in TZDIR, a relative TZDIR
// taken from the working directory, else in /usr/share/zoneinfo;
// "localtime" is such a name) if there is one, else it is a rule. It
// follows what localtime_r does for:
// - a zone file, read through abseil;
// - a zone file with leap seconds, whatever its name ("right/Europe/Berlin",
//   a copy of one as /etc/localtime): abseil refuses those, so the file is
//   read here, its changes of local time, its rule for later times if it
//   has one and its leap-second table applied as the C library applies
//   them (a leap second shows as second 60; past the last change of a file
//   with no rule, such as one whose leap table expires, its last offset);
// - a POSIX rule ("JST-9", "CET-1CEST,M3.5.0,M10.5.0/3"), read and applied
//   as the C library does, with its end of daylight saving time for a rule
//   with one date, with its dates for one with none when it has no
//   "posixrules" file of more than one offset, and nothing read after the
//   rule's last change (a blank or a line feed from an env file).
// Anything else the C library reads is held at the offset and name it gives
// for the moment of the load: a rule with daylight saving time and no dates
// when the C library takes the dates from its "posixrules" file ("EST5EDT"
// aside, which is a file; the result then depends on what the process read
// before); forms it reads loosely (numbers it wraps, extra signs, a rule cut
// short before its last change with more text after it); and what it
// refuses as a rule, UTC to it.

#ifndef ZERIN_BASE_LOCAL_ZONE_H_
#define ZERIN_BASE_LOCAL_ZONE_H_

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>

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
  struct File;

  LocalZone() = default;
  static bool ReadRule(const char* tz, Rule* rule);
  static bool ReadFile(const std::string& path, File* file);

  Kind kind_ = Kind::kZoneFile;
  absl::TimeZone zone_;
  // A zone file abseil does not read; its rule, if any, is `rule_`.
  std::shared_ptr<const File> file_;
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
