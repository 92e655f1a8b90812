/*
 * Checks the clock helpers in two ways: against a testing::ManualClock declared in the test, whose
 * settings the Stopwatch and the free Get* functions then read, and against the real system
 * clocks. It also checks that CpuStopwatch reads zero and that CurrentThreadId gives the kernel
 * thread id. It then checks the errno/Status tables in both directions, which are not inverses of
 * each other.
 */
#include "client/base/clock.h"

#include <errno.h>
#include <unistd.h>

#include <thread>

#include "client/base/testing/manual_clock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace {

using orvel::ds::Status;

TEST(StopwatchTest, ElapsedValuesTruncate) {
  testing::ManualClock clock;
  Stopwatch watch;
  // Restart returns the new start in monotonic nanoseconds, and StartMicros is that value divided
  // by 1000 with truncation.
  const int64_t start = watch.Restart();
  EXPECT_EQ(start, clock.MonotonicNanos());
  EXPECT_EQ(watch.StartMicros(), start / 1000);
  clock.AdvanceNanos(999);
  // 999 ns is under one microsecond, so truncation gives 0, not 1.
  EXPECT_EQ(watch.ElapsedMicros(), 0);
  // This brings the total to 1999999 ns, which reads as 1 ms and 1999 µs: both are truncated,
  // never rounded up to 2 ms.
  clock.AdvanceNanos(1999999 - 999);
  EXPECT_EQ(watch.ElapsedMillis(), 1);
  EXPECT_EQ(watch.ElapsedMicros(), 1999);
  // Restart returns the new start, 1999999 ns past the first one, and sets the elapsed time back
  // to zero.
  EXPECT_EQ(watch.Restart(), start + 1999999);
  EXPECT_EQ(watch.ElapsedMicros(), 0);
}

TEST(StopwatchTest, ManualClockDrivesEveryReading) {
  testing::ManualClock clock;
  clock.SetWallTimeMillis(1700000000123);
  EXPECT_EQ(GetWallTimeMillis(), 1700000000123);
  EXPECT_EQ(GetWallTimeSeconds(), 1700000000);
  EXPECT_EQ(GetWallTimeMicros(), 1700000000123000);
  // 5123456789 ns truncates to 5 s, 5123 ms and 5123456 µs.
  clock.SetMonotonicNanos(5123456789);
  EXPECT_EQ(GetMonotonicSeconds(), 5);
  EXPECT_EQ(GetMonotonicMillis(), 5123);
  EXPECT_EQ(GetMonotonicMicros(), 5123456);
  // One advance moves the wall clock and the monotonic clock together, each by 2 ms.
  clock.AdvanceMillis(2);
  EXPECT_EQ(GetWallTimeMillis(), 1700000000125);
  EXPECT_EQ(GetMonotonicMillis(), 5125);
}

TEST(StopwatchTest, SystemClocksAreSane) {
  const int64_t wall_ms = GetWallTimeMillis();
  EXPECT_GT(wall_ms, int64_t{1577836800000});  // after 2020
  // Two reads in a row may be equal but must never go backwards.
  const int64_t a = GetMonotonicMicros();
  const int64_t b = GetMonotonicMicros();
  EXPECT_LE(a, b);
  Stopwatch watch;
  EXPECT_GE(watch.ElapsedMicros(), 0);
}

TEST(CpuStopwatchTest, AlwaysZero) {
  CpuStopwatch watch;
  EXPECT_EQ(watch.StartMicros(), 0);
  EXPECT_EQ(watch.ElapsedMicros(), 0);
}

TEST(ClockTest, ThreadIdsAreTheKernelIds) {
  EXPECT_EQ(CurrentThreadId(), static_cast<uint32_t>(gettid()));
  uint32_t other = 0;
  // The write to `other` finishes before join returns, so reading it afterwards is ordered.
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, CurrentThreadId());
}

TEST(ClockTest, ToLocalTime) {
  struct tm out = {};
  // 365 days after the epoch is the start of 1971 in UTC, but zones west of UTC see the last day
  // of 1970, so either tm_year (years since 1900) passes.
  EXPECT_EQ(ToLocalTime(86400 * 365, &out), orvel::ds::SUCCESS);
  EXPECT_TRUE(out.tm_year == 70 || out.tm_year == 71);
  EXPECT_EQ(ToLocalTime(INT64_MAX, &out), orvel::ds::GENERIC_ERROR);
  EXPECT_EQ(ToLocalTime(0, nullptr), orvel::ds::INVALID_ARGUMENT);
}

TEST(ClockTest, StatusFromErrno) {
  const std::pair<int, Status> cases[] = {
      {0, orvel::ds::SUCCESS},
      {EPERM, orvel::ds::PERMISSION_DENIED},
      {ENOENT, orvel::ds::UNAVAILABLE_RESOURCE},
      {EIO, orvel::ds::FILE_IO_ERROR},
      {EEXIST, orvel::ds::FILE_EXISTS},
      {ENOTDIR, orvel::ds::FILE_IS_NOT_A_DIRECTORY},
      {EINVAL, orvel::ds::INVALID_ARGUMENT},
      {EMFILE, orvel::ds::TOO_MANY_OPEN_FILES},
      {ENOSPC, orvel::ds::DISK_FULL},
      {ECANCELED, orvel::ds::CANCELLED},
      {ENODATA, orvel::ds::MISSING_ATTRIBUTE},
      {ENOTSUP, orvel::ds::UNSUPPORTED},
      {3, orvel::ds::GENERIC_ERROR},  // ESRCH: not listed
      {105, orvel::ds::GENERIC_ERROR},  // another system's ECANCELED number
      {-1, orvel::ds::GENERIC_ERROR},
  };
  for (const auto& [error, status] : cases) {
    // The errno is streamed into the failure message so that a failing row can be told apart.
    EXPECT_EQ(StatusFromErrno(error), status) << error;
  }
}

TEST(ClockTest, ErrnoFromStatus) {
  // Several statuses share one errno, and FILE_EXISTS maps to EIO although StatusFromErrno maps
  // EEXIST to FILE_EXISTS, so a round trip does not always return the starting value.
  const std::pair<Status, int> cases[] = {
      {orvel::ds::SUCCESS, 0},
      {orvel::ds::UNSUPPORTED, ENOTSUP},
      {orvel::ds::UNSUPPORTED_FOR_SPOTLIGHT, ENOTSUP},
      {orvel::ds::CANCELLED, ECANCELED},
      {orvel::ds::UNAVAILABLE_RESOURCE, ENOENT},
      {orvel::ds::DELETED_RESOURCE, ENOENT},
      {orvel::ds::INVALID_ARGUMENT, EINVAL},
      {orvel::ds::INVALID_LOCAL_TITLE, EINVAL},
      {orvel::ds::TOO_MANY_OPEN_FILES, EMFILE},
      {orvel::ds::PERMISSION_DENIED, EPERM},
      {orvel::ds::MISSING_ATTRIBUTE, ENODATA},
      {orvel::ds::DISK_FULL, ENOSPC},
      {orvel::ds::DISK_FREE_SPACE_TOO_LOW, ENOSPC},
      {orvel::ds::NO_PERMISSION_TO_CREATE_FILE, EROFS},
      {orvel::ds::FILE_IS_NOT_A_DIRECTORY, ENOTDIR},
      {orvel::ds::FILE_EXISTS, EIO},
      {orvel::ds::FILE_IO_ERROR, EIO},
      {orvel::ds::GENERIC_ERROR, EIO},
      {orvel::ds::AUTH_ERROR, EIO},
  };
  for (const auto& [status, error] : cases) {
    EXPECT_EQ(ErrnoFromStatus(status), error) << status;
  }
}

}  // namespace
}  // namespace zerin
