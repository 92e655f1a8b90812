// HostQueue: the module runs to completion, and the host hears last.
//
//   auto queue = std::make_shared<HostQueue>();
//   // Every way into the module (a host call, a delegate event, an executor
//   // closure, a connectivity report) is an event of the queue:
//   HostQueue::Run(queue, [=] {
//     ... the module's own work: its state, retries, requests ...
//     queue->Post(HostQueue::Kind::kNews, [=] { on_connection(status, data); });
//   });  // returned: the host has heard what was posted, oldest first
//
// An event runs to completion. The module's work calls the host's services
// (a log line, a soft assertion, `Execute`, `ScheduleWork`), and the host may
// call into the module from inside any of them: its log sink calls
// `Restart`, `Execute` delivers the response at once, the executor runs a
// closure inside `ScheduleWork`. Such an event never lands in the middle of
// the work: it waits until the work is done, then runs, in order, before
// any callback (as an event loop's closures posted from inside a closure
// run after it). A body must therefore own what it reads: it may run later
// than the call that made it.
//
// The host hears last. The module calls none of the host's callbacks in the
// middle of its work: it posts them, and the outermost event runs them once
// its work, and that of the events that waited for it, is done. A callback
// may do anything there (run a nested event loop for as long as a dialog
// stays open, call into the module, drop it), and nothing the module had to
// do waits for it: the retry is posted and the next request is out before
// the first callback runs.
//
// Callbacks never nest. An event that reaches the module from inside a
// callback (a nested loop's delegate events and closures, a host call) does
// its work at once, as no work of the module is half done then, and what it
// posts is heard after the running callback has returned, in order.
//
// `Close` ends the queue for good: when its owner goes (possibly from inside
// a callback, which the running event survives: it keeps the queue), or
// when the host let go of the owner from inside a service call. What waits
// is dropped, the notifications among it counted in one ERROR log line, and
// every later event does nothing.
//
// Single-threaded, like the rest of the push path; only `closed()` may be
// read on any thread.

#ifndef ZERIN_INVALIDATIONS_INTERNAL_HOST_QUEUE_H_
#define ZERIN_INVALIDATIONS_INTERNAL_HOST_QUEUE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/functional/any_invocable.h"

namespace zerin {
namespace invalidations {
namespace internal {

class HostQueue {
 public:
  enum class Kind {
    // News of the stream (the connection and failure callbacks): a host
    // call that replaces the chain drops what was not heard yet
    // (`DropNews`); the host asked for something newer.
    kNews,
    // Answers (the topic and purge callbacks, notifications): each is heard
    // whatever the host calls meanwhile.
    kAnswer,
  };

  using NotificationCallback =
      std::function<void(const std::string& topic, int64_t version)>;

  HostQueue() = default;
  HostQueue(const HostQueue&) = delete;
  HostQueue& operator=(const HostQueue&) = delete;

  // Runs `body`, the module's work of one event, unless the queue is
  // closed, or keeps it for later while the work of another event runs
  // (see above). Once the work is done: if no other event is open (this is
  // the outermost), what was posted, oldest first, until nothing is left or
  // the queue closes. A call that throws (a thread that ends inside a
  // callback) leaves what was not run for the next outermost event.
  template <typename Body>
  static void Run(const std::shared_ptr<HostQueue>& queue, Body&& body) {
    HostQueue& q = *queue;
    if (q.closed()) return;
    if (q.working_) {
      q.later_.emplace_back(std::forward<Body>(body));
      return;
    }
    const bool outermost = !q.hearing_;
    {
      const Raised working(&q.working_);
      body();
      if (q.later_head_ != q.later_.size()) q.RunLater();
    }
    if (!outermost) return;
    // Most events (a header, a poll's chunk) post nothing: they hold no
    // share of the queue.
    if (q.calls_head_ != q.calls_.size()) {
      RunPosted(queue);
    } else if (q.closed()) {
      q.ReportLost();
    }
  }

  // Whether the work of an event is running now: an event would wait.
  bool working() const { return working_; }

  // Has the host hear `call` once the outermost event's work is done.
  void Post(Kind kind, std::function<void()> call);
  // Has the host hear notification `id` (an answer) through `callback`,
  // the one the manager holds when it is posted, without a closure of its
  // own: a notification costs no allocation here.
  void PostNotification(std::shared_ptr<const NotificationCallback> callback,
                        std::string topic, int64_t version, std::string id);
  // Drops the news posted and not heard yet (see Kind::kNews).
  void DropNews();
  // Drops what was posted and the events that wait; every later event does
  // nothing, and a later posting is dropped. Closing again does nothing
  // more. The notifications dropped
  // unheard (posted before or after) are logged in one ERROR line, once the
  // event running, if any, has ended.
  void Close();

  // May be read on any thread (a request's questions, see
  // queued_services.h).
  bool closed() const { return closed_.load(std::memory_order_relaxed); }

 private:
  // Raises one of the two flags below for its lifetime, a throw included.
  class Raised {
   public:
    explicit Raised(bool* flag) : flag_(flag) { *flag_ = true; }
    Raised(const Raised&) = delete;
    Raised& operator=(const Raised&) = delete;
    ~Raised() { *flag_ = false; }

   private:
    bool* const flag_;
  };

  // What the host is to hear: a closure, or a notification (`notify` set).
  struct Call {
    Kind kind;
    std::function<void()> run;
    std::shared_ptr<const NotificationCallback> notify;
    std::string topic;
    int64_t version = 0;
    std::string id;
  };

  // Runs the events that waited for the work, oldest first (those they
  // leave waiting in turn included).
  void RunLater();
  // Counts notification `id` as lost to a Close; ReportLost logs them all.
  void NoteLost(const std::string& id);
  void ReportLost();
  // Runs what was posted. Takes a share of the queue first: a callback may
  // drop its owner, and the owner's share with it.
  static void RunPosted(std::shared_ptr<HostQueue> keep);

  // Oldest first, from `*_head_`; a vector whose storage is kept between
  // events, so that a steady flow of notifications allocates nothing.
  std::vector<Call> calls_;
  size_t calls_head_ = 0;
  std::vector<absl::AnyInvocable<void()>> later_;
  size_t later_head_ = 0;
  // An event's work is running; the outermost event's callbacks are being
  // heard (every event from inside one is nested in it).
  bool working_ = false;
  bool hearing_ = false;
  std::atomic<bool> closed_{false};
  // Notifications dropped unheard by a Close, not logged yet.
  size_t lost_ = 0;
  std::string lost_ids_;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_INTERNAL_HOST_QUEUE_H_
