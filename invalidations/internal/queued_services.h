// The host's HTTP client and executor as the push path hands them its work:
// every event the host delivers through what they pass on (a delegate's
// calls, a posted closure) is an event of the manager's `HostQueue`. A
// delegate's call waits, like any event, while the module's work for
// another event runs (the host's `Execute` answering at once); a closure
// run then (inside `ScheduleWork`) is due on a later turn of the host's
// loop instead (see host_queue.h).
//
//   auto queue = std::make_shared<HostQueue>();
//   QueuedHttpClient http(queue, host_http_client);
//   QueuedTaskExecutor executor(queue, host_task_executor);
//   QMX channel(..., &executor, &http);  // its events now run through `queue`
//
// What only answers is no event, and answers at once from the state as it
// stands, whatever runs: a request's questions (`ShouldCancelRequest`,
// `IsOnline`, `RequestDataSizeLimit`) and its data requests, which copy the
// request's body and change nothing. A chunk delivered while the module's
// work runs is taken at once (the call returns true) and read once that
// work is done; a reading that then stops the stream has the host cancel
// the request at its next `ShouldCancelRequest`. A flush's completion
// deferred so is called all the same should the queue close first.
//
// Once the queue is closed (the manager is gone, or its host let go of it),
// nothing more is handed to the host: `Execute` and `ScheduleWork` drop
// what they are given, and every event of what they passed on does nothing:
// a delegate answers "cancel", "offline", no body, and still calls the
// host's completions.

#ifndef ZERIN_INVALIDATIONS_INTERNAL_QUEUED_SERVICES_H_
#define ZERIN_INVALIDATIONS_INTERNAL_QUEUED_SERVICES_H_

#include <cstdint>
#include <memory>

#include "client/base/location.h"
#include "client/base/task_executor.h"
#include "client/common/http_client.h"
#include "invalidations/internal/host_queue.h"

namespace zerin {
namespace invalidations {
namespace internal {

class QueuedHttpClient : public HttpClient {
 public:
  // `http_client` is the host's, not owned.
  QueuedHttpClient(std::shared_ptr<HostQueue> queue, HttpClient* http_client)
      : queue_(std::move(queue)), http_client_(http_client) {}

  void Execute(RequestContext request_context,
               std::unique_ptr<HttpDelegate> delegate) override;

 private:
  const std::shared_ptr<HostQueue> queue_;
  HttpClient* const http_client_;
};

class QueuedTaskExecutor : public TaskExecutor {
 public:
  // `task_executor` is the host's, not owned; the queue asks it for later
  // turns too.
  QueuedTaskExecutor(std::shared_ptr<HostQueue> queue,
                     TaskExecutor* task_executor);

  void ScheduleWork(uint64_t delay_ms, const Location& location,
                    Closure closure) override;

 private:
  const std::shared_ptr<HostQueue> queue_;
  TaskExecutor* const task_executor_;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_INTERNAL_QUEUED_SERVICES_H_
