#include "base/owned_mutex.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "absl/base/optimization.h"

namespace zerin {
namespace base {
namespace logging_internal {
namespace {

uintptr_t CurrentThreadToken() {
  return static_cast<uintptr_t>(pthread_self());
}

// The futex calls wait on and wake the half of the lock word that holds the
// waiters bit: a change of that half is what a sleeper waits for.
uint32_t* FutexHalf(std::atomic<uintptr_t>* word) {
  static_assert(sizeof(uintptr_t) % sizeof(uint32_t) == 0,
                "the lock word is whole 32-bit halves");
  static_assert(sizeof(std::atomic<uintptr_t>) == sizeof(uintptr_t) &&
                    std::atomic<uintptr_t>::is_always_lock_free,
                "the lock word is a plain word the kernel can read");
  uint32_t* const halves = reinterpret_cast<uint32_t*>(word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return halves + sizeof(uintptr_t) / sizeof(uint32_t) - 1;
#else
  return halves;
#endif
}

uint32_t LowHalf(uintptr_t value) { return static_cast<uint32_t>(value); }

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void OwnedMutex::lock() {
  const uintptr_t self = CurrentThreadToken();
  uintptr_t word = 0;
  if (ABSL_PREDICT_TRUE(owner_.compare_exchange_strong(
          word, self, std::memory_order_acquire, std::memory_order_relaxed))) {
    return;
  }
  LockSlow(self);
}

void OwnedMutex::LockSlow(uintptr_t self) {
  // A short spin first: the parts these locks guard are short, and a
  // holder on another CPU is usually gone before a sleep could begin.
  for (int i = 0; i < kSpins; ++i) {
    uintptr_t word = owner_.load(std::memory_order_relaxed);
    if (word == 0 &&
        owner_.compare_exchange_weak(word, self, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
    CpuRelax();
  }
  // Then sleep until the word changes. A thread that takes the lock from
  // here marks it as having waiters, since it cannot tell whether others
  // still sleep; the holder's release wakes one of them. The sleep compares
  // the half of the word that holds the bit, so a release (or a holder that
  // took the lock without the bit) between the look and the sleep ends the
  // sleep at once; a half that still matches carries the bit, and its
  // holder wakes a sleeper on release.
  uintptr_t word = owner_.load(std::memory_order_relaxed);
  while (true) {
    if (word == 0) {
      if (owner_.compare_exchange_weak(word, self | kWaitersBit,
                                       std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if ((word & kWaitersBit) == 0 &&
        !owner_.compare_exchange_weak(word, word | kWaitersBit,
                                      std::memory_order_relaxed,
                                      std::memory_order_relaxed)) {
      continue;
    }
    syscall(SYS_futex, FutexHalf(&owner_), FUTEX_WAIT_PRIVATE,
            LowHalf(word | kWaitersBit), nullptr, nullptr, 0);
    word = owner_.load(std::memory_order_relaxed);
  }
}

void OwnedMutex::unlock() {
  if (ABSL_PREDICT_FALSE(
          (owner_.exchange(0, std::memory_order_release) & kWaitersBit) != 0)) {
    syscall(SYS_futex, FutexHalf(&owner_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
  }
}

bool OwnedMutex::HeldByCurrentThread() const {
  return (owner_.load(std::memory_order_relaxed) & ~kWaitersBit) ==
         CurrentThreadToken();
}

void OwnedMutex::LockBeforeFork() {
  if (HeldByCurrentThread()) return;
  lock();
  taken_for_fork_ = true;
}

void OwnedMutex::UnlockAfterForkInParent() {
  if (!taken_for_fork_) return;
  taken_for_fork_ = false;
  unlock();
}

void OwnedMutex::UnlockAfterForkInChild() {
  // The parent's waiters are threads the child does not have: a lock taken
  // for the fork is simply free, and one the interrupted code still holds
  // has no one to wake on release.
  owner_.fetch_and(~kWaitersBit, std::memory_order_relaxed);
  if (!taken_for_fork_) return;
  taken_for_fork_ = false;
  owner_.store(0, std::memory_order_relaxed);
}

}  // namespace logging_internal
}  // namespace base
}  // namespace zerin
