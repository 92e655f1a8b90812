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
// `Restart`, `Execute` delivers the response at once. Such an event never
// lands in the middle of the work: it waits until the work is done, then
// runs, in order, before any callback (as an event loop's closures posted
// from inside a closure run after it). A body must therefore own what it
// reads: it may run later than the call that made it.
//
// The host hears last. The module calls none of the host's callbacks in the
// middle of its work: it posts them, and the event runs them once its work,
// and that of the events that waited for it, is done. A callback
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
// An executor closure never runs inside the work that posted it. A host
// whose executor runs a closure due at once from inside `ScheduleWork`
// (or could not schedule it, or runs it from inside another service call)
// hands it to the module while that work runs; it is then due on a later
// turn of the host's loop (`RunClosure`). Work due so runs as an event of
// its own before the next event of the queue, whatever that is, and the
// queue asks the host's executor for such an event, as the last step of the
// work that left it due: a closure with a delay of `kLaterTurnMs`, which no
// executor may run from inside `ScheduleWork`. So no host call runs a chain
// of retries without end (a service that fails every request at once,
// backoff settings of 0, and an executor that runs work due at once inside
// `ScheduleWork`): each retry runs on a later turn of the host's loop.
//
// Work and callbacks may interleave with other events in one more way: a
// host on cooperative threads (greenlets) may leave a call out waiting and
// run other events meanwhile. Nothing here depends on calls ending in the
// reverse order of their start: the work of one event runs at a time (an
// event that arrives while it is suspended waits for it), one event hears
// the callbacks at a time, and whether an event hears them is decided once
// its work is done.
//
// `Close` ends the queue for good: when its owner goes (possibly from inside
// a callback, which the running event survives: it keeps the queue), or
// when the host let go of the owner from inside a service call. What was
// posted is dropped, the notifications among it counted in one ERROR log
// line (with those the rest of the work under way hands on), and every
// later event does nothing.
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
#include "client/base/task_executor.h"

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

  // The delay of the closure that asks the host's executor for a later turn
  // of its loop: the smallest that an executor may not run from inside
  // `ScheduleWork`.
  static constexpr uint64_t kLaterTurnMs = 1;

  HostQueue() = default;
  HostQueue(const HostQueue&) = delete;
  HostQueue& operator=(const HostQueue&) = delete;

  // The host's executor, which the queue asks for a later turn (not owned);
  // without one, work due on a later turn waits for the next event.
  void set_executor(TaskExecutor* executor) { executor_ = executor; }

  // Runs `body`, the module's work of one event, unless the queue is
  // closed, or keeps it for later while the work of another event runs
  // (see above; also once the queue closed inside that work: it is the rest
  // of the work, see Close). Work due since an earlier turn runs first, as
  // an event of its own. Once the work is done: if no event is hearing
  // callbacks, what was posted, oldest first, until nothing is left or the
  // queue closes. A call that throws (a thread that ends inside a callback)
  // leaves what was not run for the next event.
  template <typename Body>
  static void Run(const std::shared_ptr<HostQueue>& queue, Body&& body) {
    HostQueue& q = *queue;
    if (q.working_) {
      q.later_.emplace_back(std::forward<Body>(body));
      return;
    }
    if (q.closed()) return;
    if (q.due_head_ != q.due_.size()) RunEvent(queue, [&q] { q.RunDue(); });
    RunEvent(queue, std::forward<Body>(body));
  }

  // The event of an executor closure: runs as `Run` does, unless the work
  // of an event runs; then it is due on a later turn (see above).
  template <typename Body>
  static void RunClosure(const std::shared_ptr<HostQueue>& queue, Body&& body) {
    HostQueue& q = *queue;
    if (q.closed()) return;
    if (q.working_) {
      q.due_.emplace_back(std::forward<Body>(body));
      return;
    }
    Run(queue, std::forward<Body>(body));
  }

  // An event that must not run inside its caller (a request the host let
  // go of unanswered, from the destructor of its delegate): it runs once
  // the running work, or the callback being heard, is done; when neither
  // runs, as the next event begins.
  void Defer(absl::AnyInvocable<void()> event);

  // Whether the work of an event is running now: an event would wait.
  bool working() const { return working_; }

  // Has the host hear `call` once the work is done.
  void Post(Kind kind, std::function<void()> call);
  // Has the host hear notification `id` (an answer) through `callback`,
  // the one the manager holds when it is posted, without a closure of its
  // own: a notification costs no allocation here.
  void PostNotification(std::shared_ptr<const NotificationCallback> callback,
                        std::string topic, int64_t version, std::string id);
  // Drops the news posted and not heard yet (see Kind::kNews).
  void DropNews();
  // Drops what was posted and the work due on a later turn; every later
  // event does nothing, and a later posting is dropped. Events that wait for
  // the work under way still run, as the rest of it. Closing again does
  // nothing more. The notifications dropped unheard (posted before or
  // after) are logged in one ERROR line, once the event running, if any,
  // has ended.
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

  using Events = std::vector<absl::AnyInvocable<void()>>;

  // Runs `body` as the work of one event (no work runs), then what waited
  // for it, then has the host hear what was posted (see `Run`).
  template <typename Body>
  static void RunEvent(const std::shared_ptr<HostQueue>& queue, Body&& body) {
    HostQueue& q = *queue;
    if (q.closed()) return;
    {
      const Raised working(&q.working_);
      body();
      if (q.later_head_ != q.later_.size() || q.due_head_ != q.due_.size()) {
        FinishWork(queue);
      }
    }
    // Decided once the work is done: an event that began inside a callback
    // is heard after it, and so, on cooperative threads, is one whose work
    // ended while another event's callback waits.
    if (q.hearing_) return;
    // Most events (a header, a poll's chunk) post nothing: they hold no
    // share of the queue.
    if (q.calls_head_ != q.calls_.size()) {
      RunPosted(queue);
    } else if (q.closed()) {
      q.ReportLost();
    }
  }
  // Runs the events that waited for the work (those they leave waiting in
  // turn included), then asks for a later turn when work is due on one.
  static void FinishWork(const std::shared_ptr<HostQueue>& queue);
  // Runs the work that was due on a later turn when it began.
  void RunDue();
  // Counts notification `id` as lost to a Close; ReportLost logs them all.
  void NoteLost(const std::string& id);
  void ReportLost();
  // Runs what was posted. Takes a share of the queue first: a callback may
  // drop its owner, and the owner's share with it.
  static void RunPosted(std::shared_ptr<HostQueue> keep);

  // Oldest first, from `*_head_`; vectors whose storage is kept between
  // events, so that a steady flow of notifications allocates nothing.
  std::vector<Call> calls_;
  size_t calls_head_ = 0;
  // Waiting for the work that runs, or the callback being heard.
  Events later_;
  size_t later_head_ = 0;
  // Due on a later turn of the host's loop.
  Events due_;
  size_t due_head_ = 0;
  TaskExecutor* executor_ = nullptr;
  // The host's executor holds a closure that asks for a later turn, and no
  // event has begun since.
  bool turn_asked_ = false;
  // An event's work is running; an event's callbacks are being heard.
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
