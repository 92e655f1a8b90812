// A mutex that knows the thread holding it, for the locks of the log that
// are held across `fork`:
//
//   OwnedMutex mutex;
//   std::lock_guard<OwnedMutex> lock(mutex);
//   if (mutex.HeldByCurrentThread()) ...
//
// The log's fork handlers take their locks before `fork` and release them
// after; a fork from a signal handler that interrupted this very thread
// inside a locked part finds the lock held by its own thread, and must
// neither wait for it (it would wait forever) nor release it (the
// interrupted code still runs under it). In the child such a lock stays held
// by the forking thread, as in the parent, until the interrupted code
// resumes and releases it. Waiters spin briefly, then sleep in the kernel; a
// child starts with none.

#ifndef ZERIN_BASE_OWNED_MUTEX_H_
#define ZERIN_BASE_OWNED_MUTEX_H_

#include <atomic>
#include <cstdint>

namespace zerin {
namespace base {
namespace logging_internal {

class OwnedMutex {
 public:
  constexpr OwnedMutex() = default;
  OwnedMutex(const OwnedMutex&) = delete;
  OwnedMutex& operator=(const OwnedMutex&) = delete;

  void lock();
  void unlock();
  bool HeldByCurrentThread() const;

  // The three parts of a fork: before it, takes the lock unless this thread
  // holds it already; after it, in the parent, releases what was taken; in
  // the child, the same, and forgets the parent's waiters.
  void LockBeforeFork();
  void UnlockAfterForkInParent();
  void UnlockAfterForkInChild();

 private:
  // Set in the lock word while threads may sleep on it. The holder's token
  // is a pthread_self() value, a pointer to an aligned thread descriptor:
  // its lowest bit is always clear.
  static constexpr uintptr_t kWaitersBit = 1;
  static constexpr int kSpins = 100;

  void LockSlow(uintptr_t self);

  // The holding thread's pthread_self(), plus kWaitersBit, 0 when free: one
  // word, so taking the lock and naming its holder are one step (a signal
  // cannot land between them). A fork copies the forking thread with its
  // identity. As in the classic three-state futex mutex, a release wakes a
  // sleeper only when the bit is set, and a thread that took the lock on
  // the fast path leaves it clear, so under steady contention most releases
  // make no system call.
  std::atomic<uintptr_t> owner_{0};
  // Whether LockBeforeFork took the lock; read and written by its holder.
  bool taken_for_fork_ = false;
};

}  // namespace logging_internal
}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_OWNED_MUTEX_H_
