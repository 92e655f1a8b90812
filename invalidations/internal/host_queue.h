// HostQueue: what the host is to hear, heard once the module is done with
// the event that led to it.
//
//   auto queue = std::make_shared<HostQueue>();
//   // Every way into the module (a host call, a delegate event, an executor
//   // closure, a connectivity report) is an event of the queue:
//   HostQueue::Run(queue, [&] {
//     ... the module's own work: its state, retries, requests ...
//     queue->Post(HostQueue::Kind::kNews, [=] { on_connection(status, data); });
//   });  // returned: the host has heard what was posted, oldest first
//
// The module calls none of the host's callbacks in the middle of its own
// work: it posts them, and the outermost event runs them once its work is
// done. A callback may do anything there (run a nested event loop for as
// long as a dialog stays open, call into the module, drop it), and nothing
// the module had to do waits for it: the retry is posted and the next
// request is out before the first callback runs.
//
// Callbacks never nest. While the outermost event runs what was posted,
// every event that reaches the module from inside a callback (a nested
// loop's delegate events and closures, a host call) is nested in it: it does
// its work at once and posts what the host is to hear, which runs after the
// running callback has returned, in order.
//
// `Close` ends the queue for good when its owner goes, possibly from inside
// a callback. That is the one check of what the host did from inside a
// callback that the module needs: nothing else can run host code in the
// middle of the module's work.
//
// Single-threaded, like the rest of the push path.

#ifndef ZERIN_INVALIDATIONS_INTERNAL_HOST_QUEUE_H_
#define ZERIN_INVALIDATIONS_INTERNAL_HOST_QUEUE_H_

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

namespace zerin {
namespace invalidations {
namespace internal {

class HostQueue {
 public:
  enum class Kind {
    // News of the stream (the connection and failure callbacks): a host
    // call that replaces the chain from inside a callback drops what was
    // not heard yet (`DropNews`); the host asked for something newer.
    kNews,
    // Answers (notifications, the topic and purge callbacks): each is heard
    // whatever the host calls meanwhile. A notification handed on is not
    // sent again by the service.
    kAnswer,
  };

  HostQueue() = default;
  HostQueue(const HostQueue&) = delete;
  HostQueue& operator=(const HostQueue&) = delete;

  // Runs `body`, the module's work of one event, unless the queue is
  // closed; then, if no other event is open (this is the outermost), what
  // was posted, oldest first, until nothing is left or the queue closes.
  // A call that throws (a thread that ends inside a callback) leaves what
  // was not heard for the next outermost event.
  template <typename Body>
  static void Run(const std::shared_ptr<HostQueue>& queue, Body&& body) {
    if (queue->closed()) return;
    const Open open(queue.get());
    body();
    // Most events (a header, a poll's chunk) post nothing: they take no
    // share of the queue.
    if (queue->depth_ > 1 || queue->calls_.empty()) return;
    // Held here: a callback may drop the owner, and the queue with it.
    const std::shared_ptr<HostQueue> keep = queue;
    keep->RunPosted();
  }

  // Has the host hear `call` once the outermost event's work is done.
  void Post(Kind kind, std::function<void()> call);
  // Drops the news posted and not heard yet (see Kind::kNews).
  void DropNews();
  // Drops what was posted; every later event does nothing.
  void Close();

  // May be read on any thread (a request's questions, see
  // queued_services.h).
  bool closed() const { return closed_.load(std::memory_order_relaxed); }

 private:
  // The depth of the open events, for the lifetime of one.
  class Open {
   public:
    explicit Open(HostQueue* queue) : queue_(queue) { ++queue_->depth_; }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open() { --queue_->depth_; }

   private:
    HostQueue* const queue_;
  };

  struct Call {
    Kind kind;
    std::function<void()> run;
  };

  // Runs what was posted; the outermost event stays open meanwhile, so that
  // every event from inside a callback is nested in it.
  void RunPosted();

  std::deque<Call> calls_;
  int depth_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_INTERNAL_HOST_QUEUE_H_
