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
//   internal::HostThread host_thread;        // one per manager
//   const internal::ProcessCopy made_in;    // where the manager was made
//   ...
//   {
//     internal::HostThread::Call call(&host_thread, made_in, "Restart()");
//     ... the host call ...
//   }
//
// Every object of a manager that the host can call (the manager itself, a
// request's delegate, an executor closure, the connectivity listener) is
// made for the process that made the manager, and carries that process
// (process_copy.h). Its copy in a forked child would act on the parent's
// registration: every host call into it there, the two questions a request
// delegate answers included, is refused with a `HostCallRefused` that says
// so, and nothing of it is done, whether or not the child still holds the
// manager: an object that outlives the manager (a delegate the child kept
// after it dropped its copy) opens its calls on no thread, and is refused
// all the same.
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
    // Opens the call named `what` (see `Check`), into an object made in
    // the process `made_in`, on `thread` (none when null: the manager is
    // gone). Throws `HostCallRefused` in any other process, and when
    // another thread has a call open on `thread`. A `question` (one that
    // only answers, on any thread) is refused only in another process, and
    // opens nothing.
    Call(HostThread* thread, const ProcessCopy& made_in, const char* what,
         bool question = false)
        : thread_(Open(thread, made_in, what, question)) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
      if (thread_ != nullptr && --thread_->depth_ == 0) {
        thread_->owner_ = std::thread::id();
      }
    }

   private:
    static HostThread* Open(HostThread* thread, const ProcessCopy& made_in,
                            const char* what, bool question) {
      Check(thread, made_in, what, question);
      if (thread == nullptr || question) return nullptr;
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

  // Throws `HostCallRefused` outside the process `made_in` (see above), and
  // when `thread` (may be null) has a call open elsewhere unless the call
  // is a `question`, naming the refused call `what` as the host knows it
  // ("Start()", "a chunk (OnResponseDataChunkReceived)", "an executor
  // closure").
  static void Check(const HostThread* thread, const ProcessCopy& made_in,
                    const char* what, bool question = false) {
    if (!made_in.here()) Refuse(what, kInCopy);
    if (!question && thread != nullptr && thread->OpenElsewhere()) {
      Refuse(what, kOpenElsewhere);
    }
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

  int depth_ = 0;        // calls open, nested, on `owner_`
  std::thread::id owner_;  // the thread with calls open
};

}  // namespace internal
}  // namespace zerin

#endif  // ZERIN_PYTHON_HOST_THREAD_H_
