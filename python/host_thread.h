// One thread at a time, of the process that made it, in the host calls into
// a manager.
//
// The module takes no locks: a manager's state stays whole only while the
// host's calls into it come one at a time. Each host call into a manager
// opens a `HostThread::Call` before it does anything else; while a call is
// open on one thread, a call that begins on another thread is refused with
// `HostCallRefused` (a Python `RuntimeError` that names the call) before it
// takes any work (a chunk, a closure), so that the host may make it again
// later and loses nothing:
//
//   internal::HostThread host_thread;             // one per manager
//   ...
//   {
//     internal::HostThread::Call call(&host_thread, "Restart()");  // may raise
//     ... the host call ...
//   }
//
// A manager copied into a forked child (process_copy.h) acts on the
// registration of the process that made it: every host call into the copy,
// the two questions a request delegate answers included, is refused there
// with a `HostCallRefused` that says so, and nothing of it is done.
//
// Calls nest on one thread (a delegate event from inside `Execute`, a
// closure run from inside a callback). Everything here runs with the
// interpreter lock held, which orders every access: the state needs no lock
// of its own.

#ifndef ZERIN_PYTHON_HOST_THREAD_H_
#define ZERIN_PYTHON_HOST_THREAD_H_

#include <stdexcept>
#include <string>
#include <thread>

#include "python/process_copy.h"

namespace zerin {
namespace internal {

// A host call refused because another thread has one open into the same
// manager. Nothing of the call was done.
class HostCallRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HostThread {
 public:
  // An open host call, on this thread.
  class Call {
   public:
    // Opens the call named `what` (see `Check`) on `thread` (nothing when
    // null). Throws `HostCallRefused` when another thread has a call open
    // there, or in a copy of the manager (see above). A `question` (one
    // that only answers, on any thread) is refused only in a copy, and
    // opens nothing.
    Call(HostThread* thread, const char* what, bool question = false)
        : thread_(Open(thread, what, question)) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
      if (thread_ != nullptr && --thread_->depth_ == 0) {
        thread_->owner_ = std::thread::id();
      }
    }

   private:
    static HostThread* Open(HostThread* thread, const char* what,
                            bool question) {
      if (thread == nullptr) return nullptr;
      thread->Check(what, question);
      if (question) return nullptr;
      if (thread->depth_++ == 0) thread->owner_ = std::this_thread::get_id();
      return thread;
    }

    HostThread* const thread_;
  };

  HostThread() = default;
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  // Whether a thread other than this one has a call open.
  bool OpenElsewhere() const {
    return depth_ > 0 && owner_ != std::this_thread::get_id();
  }

  // Whether this is the process that made the manager (see above).
  bool InOwnProcess() const { return made_in_.here(); }

  // Throws `HostCallRefused` in a copy of the manager, and when
  // `OpenElsewhere()` unless the call is a `question`, naming the refused
  // call `what` as the host knows it ("Start()", "a chunk
  // (OnResponseDataChunkReceived)", "an executor closure").
  void Check(const char* what, bool question = false) const {
    if (!made_in_.here()) Refuse(what, kInCopy);
    if (!question && OpenElsewhere()) Refuse(what, kOpenElsewhere);
  }

 private:
  // Why a call is refused, after its name.
  static constexpr char kOpenElsewhere[] =
      " from a second thread while another thread's call into this manager "
      "is still open; nothing was done. Make every call into one manager "
      "from one thread at a time (an event thread), or make this one again "
      "later: a chunk or an executor closure that is not made again is "
      "lost.";
  static constexpr char kInCopy[] =
      " in a forked child: this manager is the child's copy of its parent's, "
      "which acts only in the process that made it; nothing was done. Never "
      "call into the parent's manager or deliver it an event in a child: "
      "start a manager of the child's own.";

  [[noreturn]] static void Refuse(const char* what, const char* why) {
    throw HostCallRefused(
        std::string("PushNotificationManager: refused ") + what + why);
  }

  const ProcessCopy made_in_;
  int depth_ = 0;        // calls open, nested, on `owner_`
  std::thread::id owner_;  // the thread with calls open
};

}  // namespace internal
}  // namespace zerin

#endif  // ZERIN_PYTHON_HOST_THREAD_H_
