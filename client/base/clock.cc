/*
 * Reads the POSIX monotonic and real-time clocks, or a test override published through an atomic
 * pointer, and derives every Stopwatch and Get* value from them by truncating division. Also maps
 * errno values to Status and back, and converts seconds to local time.
 */
#include "client/base/clock.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace zerin {
namespace {

using orvel::ds::Status;

// Release store paired with acquire loads, so an override set up before installation is seen fully
// by readers on other threads.
std::atomic<const ClockOverride*> g_clock_override{nullptr};

}  // namespace

namespace internal {

int64_t MonotonicNanos() {
  if (const ClockOverride* clock =
          g_clock_override.load(std::memory_order_acquire)) {
    return clock->MonotonicNanos();
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds scaled to nanoseconds plus the nanosecond part.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t WallTimeTicks() {
  if (const ClockOverride* clock =
          g_clock_override.load(std::memory_order_acquire)) {
    return clock->WallTimeTicks();
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // 100-ns ticks: 1 s and 250 ns give 10,000,000 + 2 = 10,000,002 ticks, the last 50 ns truncated.
  return static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

}  // namespace internal

void SetClockOverrideForTesting(const ClockOverride* clock) {
  g_clock_override.store(clock, std::memory_order_release);
}

Stopwatch::Stopwatch() : start_ns_(internal::MonotonicNanos()) {}

int64_t Stopwatch::Restart() {
  start_ns_ = internal::MonotonicNanos();
  return start_ns_;
}

int64_t Stopwatch::ElapsedMicros() const {
  // Negative when an override's clock moves backward; it is not clamped.
  return (internal::MonotonicNanos() - start_ns_) / 1000;
}

int64_t Stopwatch::ElapsedMillis() const {
  return (internal::MonotonicNanos() - start_ns_) / 1000000;
}

// Each unit is a truncating division of the ticks: 15,000,000 ticks give 1 s and 1500 ms.
int64_t GetWallTimeSeconds() { return internal::WallTimeTicks() / 10000000; }
int64_t GetWallTimeMillis() { return internal::WallTimeTicks() / 10000; }
int64_t GetWallTimeMicros() { return internal::WallTimeTicks() / 10; }
int64_t GetMonotonicSeconds() { return internal::MonotonicNanos() / 1000000000; }
int64_t GetMonotonicMillis() { return internal::MonotonicNanos() / 1000000; }
int64_t GetMonotonicMicros() { return internal::MonotonicNanos() / 1000; }

Status ToLocalTime(int64_t seconds, struct tm* out) {
  if (out == nullptr) return StatusFromErrno(EINVAL);
  const time_t time = static_cast<time_t>(seconds);
  // Cleared first so an errno left by an earlier call is not taken as this failure's cause.
  errno = 0;
  if (localtime_r(&time, out) != nullptr) return orvel::ds::SUCCESS;
  // The conversion failed; a failure without an error number is still one.
  return errno != 0 ? StatusFromErrno(errno) : orvel::ds::GENERIC_ERROR;
}

uint32_t CurrentThreadId() {
  // Not cached: a forked child's thread gets a new id.
  return static_cast<uint32_t>(gettid());
}

Status StatusFromErrno(int error) {
  switch (error) {
    case 0:
      return orvel::ds::SUCCESS;
    case EPERM:
      return orvel::ds::PERMISSION_DENIED;
    case ENOENT:
      return orvel::ds::UNAVAILABLE_RESOURCE;
    case EIO:
      return orvel::ds::FILE_IO_ERROR;
    case EEXIST:
      return orvel::ds::FILE_EXISTS;
    case ENOTDIR:
      return orvel::ds::FILE_IS_NOT_A_DIRECTORY;
    case EINVAL:
      return orvel::ds::INVALID_ARGUMENT;
    case EMFILE:
      return orvel::ds::TOO_MANY_OPEN_FILES;
    case ENOSPC:
      return orvel::ds::DISK_FULL;
    case ECANCELED:
      return orvel::ds::CANCELLED;
    case ENODATA:
      return orvel::ds::MISSING_ATTRIBUTE;
    case ENOTSUP:  // the same value as EOPNOTSUPP here
      return orvel::ds::UNSUPPORTED;
    default:
      return orvel::ds::GENERIC_ERROR;
  }
}

// Several statuses share one errno, so a round trip can change the status: DELETED_RESOURCE gives
// ENOENT, which maps back to UNAVAILABLE_RESOURCE, and EROFS maps back to GENERIC_ERROR.
int ErrnoFromStatus(Status status) {
  switch (status) {
    case orvel::ds::SUCCESS:
      return 0;
    case orvel::ds::UNSUPPORTED:
    case orvel::ds::UNSUPPORTED_FOR_SPOTLIGHT:
      return ENOTSUP;
    case orvel::ds::CANCELLED:
      return ECANCELED;
    case orvel::ds::UNAVAILABLE_RESOURCE:
    case orvel::ds::DELETED_RESOURCE:
      return ENOENT;
    case orvel::ds::INVALID_ARGUMENT:
    case orvel::ds::INVALID_LOCAL_TITLE:
      return EINVAL;
    case orvel::ds::TOO_MANY_OPEN_FILES:
      return EMFILE;
    case orvel::ds::PERMISSION_DENIED:
      return EPERM;
    case orvel::ds::MISSING_ATTRIBUTE:
      return ENODATA;
    case orvel::ds::DISK_FULL:
    case orvel::ds::DISK_FREE_SPACE_TOO_LOW:
      return ENOSPC;
    case orvel::ds::NO_PERMISSION_TO_CREATE_FILE:
      return EROFS;
    case orvel::ds::FILE_IS_NOT_A_DIRECTORY:
      return ENOTDIR;
    default:
      return EIO;
  }
}

}  // namespace zerin
