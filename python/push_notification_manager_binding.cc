// Bindings of invalidations/push_notification_manager.h:
// zerin.invalidations.push_notification_manager.
//
//   options = PushNotificationManagerOptions()
//   options.exponential_backoff_start_ms = 1000      # no defaults: set all
//   options.exponential_backoff_limit_ms = 3600000   # three
//   options.exponential_backoff_multiplier = 2
//   manager = PushNotificationManager(options, network, metrics, executor,
//                                     http_client)
//   manager.Start(stored_auth_data, -1, on_connection, on_notification,
//                 on_failure)
//
// The manager keeps its four service objects and its three callbacks alive,
// and shows those references to Python's garbage collector: a service or a
// callback that refers back to the manager forms a cycle that is collected
// like any other.
//
// The callables of SubscribeToMyOrvel and PurgeAuthData are shown to the
// collector too, for as long as the manager holds them.
//
// The host still stops delivering HTTP, task and connectivity events to a
// manager before it drops it; one that arrives anyway finds the manager gone
// (or being deallocated) and does nothing. Every such event, and every host
// call, holds the manager while it runs in the manager's code, so a host
// callback reached from it, or a service call (a log line, `Execute`), may
// drop the manager: the manager goes once the event has returned. From the
// let-go on the native manager is ended (`EndIfLetGo`): nothing more is
// sent or posted for the rest of the event, the callbacks not heard yet are
// silent (the notifications among them logged as lost), and so is every
// event the host delivers from then on (a nested loop's, or work deferred
// to the event's end).
//
// Every call of the manager out to the host passes through the stand-ins
// below, which catch what the host raises and give the manager the ordinary
// outcome of the call; the exception surfaces when the host call that entered
// the module returns (host_calls.h). The stand-ins and the callbacks reach
// the host only through one gate (`Gated`), which lets nothing out from the
// let-go on.
//
// A host call into a manager that begins while another thread's host call
// into it is open is refused before it takes anything (host_thread.h); the
// two questions a request delegate answers (`ShouldCancelRequest`,
// `IsOnline`) are never refused so: they only answer.
//
// A forked child's copy of a manager acts on nothing: every host call into
// it or into any object of it the child holds (a request's delegate, an
// executor closure, the connectivity listener) raises (host_thread.h), the
// questions included, for as long as the child lives, holding the manager
// or not: each object carries the process the manager was made in
// (`EventTarget`). The copy counts as let go of (`LetGo`), so the work
// under way in it when the child returned into the module (a fork inside a
// callback or a service call) ends there; and no call out of a host call
// the parent had open reaches the child's host (host_calls.h).

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include "client/base/location.h"
#include "client/base/logging.h"
#include "client/base/task_executor.h"
#include "client/common/http_client.h"
#include "client/common/http_delegate.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/channel/qmx_implementation.h"
#include "invalidations/network_delegate.h"
#include "invalidations/push_notification_manager.h"
#include "invalidations/push_notification_manager_options.h"
#include "python/bindings.h"
#include "python/conversions.h"
#include "python/entry_points.h"
#include "python/host_calls.h"
#include "python/host_thread.h"
#include "python/process_copy.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace internal {

// A Python callable held for native code in one shared reference: however
// often the native side copies the callable, the Python object is referenced
// once, by the cell, so that the owner can show that one reference to the
// garbage collector and drop it. The native code lets go of its callbacks
// inside host calls, with the interpreter lock held; a thread ending at exit
// that unwinds through one leaves the reference alone (host_calls.h).
struct PythonCell {
  explicit PythonCell(pybind11::object object) : object(std::move(object)) {}
  PythonCell(const PythonCell&) = delete;
  PythonCell& operator=(const PythonCell&) = delete;

  PythonRef object;
};

// A callable argument that the manager keeps: converts from any Python
// callable (None gives an empty one) and renders in signatures as
// `std::function<Signature>` does.
template <typename Signature>
struct HostCallable {
  std::shared_ptr<PythonCell> cell;  // Null for None.

  PyObject* callback_object() const {
    return cell != nullptr ? cell->object.ptr() : nullptr;
  }
};

}  // namespace internal
}  // namespace zerin

namespace pybind11 {
namespace detail {

template <typename Signature>
struct type_caster<zerin::internal::HostCallable<Signature>> {
  PYBIND11_TYPE_CASTER(zerin::internal::HostCallable<Signature>,
                       make_caster<std::function<Signature>>::name);

  bool load(handle src, bool convert) {
    if (src.is_none()) {
      // As for std::function: None only in the converting pass.
      if (!convert) return false;
      value.cell = nullptr;
      return true;
    }
    if (!PyCallable_Check(src.ptr())) return false;
    value.cell = std::make_shared<zerin::internal::PythonCell>(
        reinterpret_borrow<object>(src));
    return true;
  }

  static handle cast(const zerin::internal::HostCallable<Signature>&,
                     return_value_policy, handle) = delete;
};

}  // namespace detail
}  // namespace pybind11

namespace zerin {

namespace py = pybind11;
using internal::HostCallable;
using internal::PythonCell;
using internal::Text;
using internal::TextToPython;
using invalidations::NetworkDelegate;
using invalidations::PushNotificationManager;
using invalidations::PushNotificationManagerOptions;
using invalidations::QmxAuthData;
using orvel::ds::Status;

namespace {

class BoundManager;

// Where a manager's events start: the manager, the flag that tells whether
// it still exists, and the process that made it. Every object of the
// manager that the host can call carries it (a copy), so that its copy in
// a forked child is refused there even once the manager is gone.
struct EventTarget {
  std::shared_ptr<const bool> destroyed;
  BoundManager* manager;
  internal::ProcessCopy made_in;
};

// Whether the host has let go of the manager of `target` inside an event or
// host call that is still running in it: no reference to its Python object
// is left but those the running events and calls hold; or whether this is
// a forked child's copy of it. The manager is then as good as gone (it
// goes once they return; a copy lives on in the parent): its callbacks not
// heard yet are silent, and so is an event begun inside it. Read where those two
// begin; nowhere else can the host run between the module's steps.
bool LetGo(const EventTarget& target);

// True when the host has let go of the manager of `target` (`LetGo`); the
// native manager is then ended ahead of its destruction (its `Abandon`):
// nothing more is heard, sent or posted for it, wherever in its work the
// host let go (a callback, a log line, `Execute`). Read where the manager
// would reach the host next.
bool EndIfLetGo(const EventTarget& target);

// What became of a call of the manager to the host (`Gated`).
enum class Reached {
  kCalled,  // The host's code ran and returned.
  kRaised,  // The host's code ran and raised (host_calls.h holds it).
  kLetGo,   // Nothing ran: the host has let go of the manager.
};

// The one way from the manager to a service or callback of the host: every
// request, posted closure, report and callback passes this gate, so that
// from the host's let-go on (`EndIfLetGo`) or once the manager is destroyed,
// nothing of the manager reaches the host, wherever in its work the call is
// made: from a callback, from inside any service call, or after another
// greenlet let go while a call waited. The service is reachable only
// through the gate.
//
//   Gated<HttpClient*> http_client(target, host_client);
//   http_client([&](HttpClient& host) { host.Execute(context, delegate); });
//
// Two kinds of call out pass no gate: the host's log sink, which is the
// process's and not the manager's (the line that names the notifications a
// let-go lost comes after the let-go), and the completion the host handed
// to a delegate call, which answers the host's own call.
template <typename Service>
class Gated {
 public:
  Gated(EventTarget target, Service service)
      : target_(std::move(target)), service_(std::move(service)) {}

  // Calls `call(service)` as a call out to the host (host_calls.h), unless
  // the gate is closed.
  template <typename Call>
  Reached operator()(Call&& call) const {
    if (*target_.destroyed || EndIfLetGo(target_)) return Reached::kLetGo;
    return internal::CallOut([&] { call(*service_); }) ? Reached::kCalled
                                                        : Reached::kRaised;
  }

  const EventTarget& target() const { return target_; }

 private:
  EventTarget target_;
  Service service_;
};

// One event of the host inside a manager's code (an HTTP delegate call, an
// executor closure, a connectivity report): a host call into the module,
// whose host exceptions are held until `Finish` (see host_calls.h). While it
// lasts, the manager's Python object is held, so that a host callback reached
// from the event may drop the host's last reference without freeing the code
// that is running, and the manager counts as busy for the garbage collector's
// clearing. Called with the interpreter lock held (the host delivers events
// from Python). `live()` is false for a manager that is destroyed or being
// deallocated; the event must then do nothing.
class ManagerEvent {
 public:
  enum class Kind {
    // Refused while another thread's host call into the manager is open.
    kCall,
    // A question the host may ask on any thread at any time, whatever it
    // does elsewhere (`ShouldCancelRequest`, `IsOnline`): it only answers.
    // It is never refused and refuses nothing.
    kQuery,
  };

  // `what` names the event in a refusal (see `HostThread::Check`).
  ManagerEvent(const EventTarget& target, const char* what,
               Kind kind = Kind::kCall);
  ManagerEvent(const ManagerEvent&) = delete;
  ManagerEvent& operator=(const ManagerEvent&) = delete;
  ~ManagerEvent();

  bool live() const { return manager_ != nullptr; }

  // Ends the event: the host's exception is raised. When the event's
  // native code threw `native`, that is raised instead (see
  // `HostEntry::Finish`).
  void Finish(std::exception_ptr native = nullptr) {
    entry_.Finish(std::move(native));
  }

 private:
  BoundManager* manager_ = nullptr;  // Null when not live.
  // Declared before the entry and the call, so released after both have
  // closed: the release may run Python code that calls into the module
  // again, and may free the manager. Empty until the call is open.
  internal::PythonRef hold_;
  // Opened before anything is done, so that a refused event does nothing.
  internal::HostThread::Call call_;
  internal::HostEntry entry_;
};

// Throws `HostCallRefused`, naming the call `what`, outside the process
// that made the manager of `target`, and when a host call into it, if it
// is live, is open on another thread.
void CheckHostThread(const EventTarget& target, const char* what);

// Where the host calls into the manager of `target` are open; none once it
// is destroyed (its objects' calls are still refused in another process).
internal::HostThread* HostThreadOf(const EventTarget& target);

// Runs `event_body` as the event `what` of `target` when the manager is
// live, else `otherwise` (inside the event all the same: what the host
// raises in it surfaces from this event).
template <typename Body, typename Otherwise>
void RunAsEvent(const EventTarget& target, const char* what, Body&& event_body,
                Otherwise&& otherwise,
                ManagerEvent::Kind kind = ManagerEvent::Kind::kCall) {
  ManagerEvent event(target, what, kind);
  event.Finish(internal::CatchNative([&] {
    if (event.live()) {
      event_body();
    } else {
      otherwise();
    }
  }));
}

template <typename Body>
void RunAsEvent(const EventTarget& target, const char* what,
                Body&& event_body) {
  RunAsEvent(target, what, event_body, [] {});
}

// Holds the manager's Python object for one host call into it, and counts
// the call's references as held (`LetGo`). Nothing while the manager has no
// Python object yet.
class CallHold {
 public:
  explicit CallHold(BoundManager* manager);
  CallHold(const CallHold&) = delete;
  CallHold& operator=(const CallHold&) = delete;
  ~CallHold();

 private:
  BoundManager* const manager_;
  Py_ssize_t counted_ = 0;
  // Released after the count: the release may free nothing while the call
  // still holds the object.
  internal::PythonRef hold_;
};

// One request of the manager, shared by the delegate the host holds and the
// call that started it.
struct ManagerRequest {
  // The manager's own; gone once the host raised from `Execute`: the raise
  // was the request's failure (the manager's delegate, let go of
  // unanswered, fails it: internal/queued_services.h), and whatever the
  // host still delivers for it is ignored.
  std::unique_ptr<HttpDelegate> delegate;
};

// `callback`, a completion the host handed to a delegate call, as a call out
// to the host like any other (an empty one stays empty).
template <typename... Args>
std::function<void(Args...)> CallingOut(std::function<void(Args...)> callback) {
  if (!callback) return nullptr;
  return [callback = std::move(callback)](Args... args) {
    internal::CallOut([&] { callback(args...); });
  };
}

// A request delegate of a manager that may be gone by the time the host
// calls it: every call runs as a `ManagerEvent` and, once the manager is
// destroyed, does nothing (answers "cancel", "offline", no body, and still
// runs the host's completion callbacks), but in a forked child, where every
// call is refused. After the host raised from `Execute` the request is
// over for the manager, and the delegate answers as for a destroyed
// manager. A delegate the host lets go of before completing it fails the
// request, as a transport error would (the manager's own delegate does it,
// as it goes).
class ManagerRequestDelegate : public HttpDelegate {
 public:
  ManagerRequestDelegate(EventTarget target,
                         std::shared_ptr<ManagerRequest> request)
      : target_(std::move(target)), request_(std::move(request)) {}

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    uint64_t n = 0;
    Run("OnRequestDataRequested()",
        [&] { n = delegate().OnRequestDataRequested(buffer, size); });
    return n;
  }
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override {
    const std::function<void(uint64_t)> host_callback =
        CallingOut(std::move(callback));
    Run(
        "OnRequestDataRequestedAsync()",
        [&] {
          delegate().OnRequestDataRequestedAsync(buffer, size, host_callback);
        },
        [&] {
          if (host_callback) host_callback(0);
        });
  }
  void OnResponseCodeReceived(int http_code) override {
    Run("OnResponseCodeReceived()",
        [&] { delegate().OnResponseCodeReceived(http_code); });
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    Run("OnResponseHeaderReceived()", [&] {
      delegate().OnResponseHeaderReceived(std::move(key), std::move(value));
    });
  }
  bool OnResponseDataChunkReceived(ChunkedBuffer&& buffer) override {
    bool accepted = false;
    Run("a chunk (OnResponseDataChunkReceived)", [&] {
      accepted = delegate().OnResponseDataChunkReceived(std::move(buffer));
    });
    return accepted;
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    const std::function<void()> host_callback = CallingOut(std::move(callback));
    Run("FlushReceivedDataChunksAsync()",
        [&] { delegate().FlushReceivedDataChunksAsync(host_callback); },
        [&] {
          if (host_callback) host_callback();
        });
  }
  bool ShouldCancelRequest() override {
    bool cancel = true;
    Run("ShouldCancelRequest()",
        [&] { cancel = delegate().ShouldCancelRequest(); }, [] {},
        ManagerEvent::Kind::kQuery);
    return cancel;
  }
  void OnResponseComplete(Status transport_status) override {
    Run("OnResponseComplete()",
        [&] { delegate().OnResponseComplete(transport_status); });
  }
  bool IsOnline() override {
    bool online = false;
    Run("IsOnline()", [&] { online = delegate().IsOnline(); }, [] {},
        ManagerEvent::Kind::kQuery);
    return online;
  }
  uint64_t RequestDataSizeLimit() const override {
    // No event: nothing of the manager runs, the delegate only answers.
    return *target_.destroyed || request_->delegate == nullptr
               ? 0
               : request_->delegate->RequestDataSizeLimit();
  }

 private:
  HttpDelegate& delegate() const { return *request_->delegate; }

  // Runs `body` as an event, unless the request is over for the manager;
  // then `over` runs, inside the event all the same.
  template <typename Body, typename Over>
  void Run(const char* what, Body&& body, Over&& over,
           ManagerEvent::Kind kind = ManagerEvent::Kind::kCall) {
    RunAsEvent(
        target_, what,
        [&] {
          if (request_->delegate == nullptr) {
            over();
          } else {
            body();
          }
        },
        over, kind);
  }
  template <typename Body>
  void Run(const char* what, Body&& body) {
    Run(what, body, [] {});
  }

  EventTarget target_;
  std::shared_ptr<ManagerRequest> request_;
};

// Stands between one manager and the host's HTTP client, so that every
// delegate call of the manager's requests is a `ManagerEvent`. A raising
// `Execute` fails its request with GENERIC_ERROR once the work that
// executed it is done.
class ManagerHttpClient : public HttpClient {
 public:
  explicit ManagerHttpClient(EventTarget target, HttpClient* http_client)
      : http_client_(std::move(target), http_client) {}

  void Execute(RequestContext request_context,
               std::unique_ptr<HttpDelegate> delegate) override {
    auto request = std::make_shared<ManagerRequest>();
    request->delegate = std::move(delegate);
    // Let go of: nothing is sent, and the request dies with the manager.
    if (http_client_([&](HttpClient& host) {
          host.Execute(std::move(request_context),
                       std::make_unique<ManagerRequestDelegate>(
                           http_client_.target(), request));
        }) != Reached::kRaised) {
      return;
    }
    // Let go of unanswered, unless the host completed it before it raised.
    request->delegate.reset();
  }

 private:
  Gated<HttpClient*> http_client_;
};

// Stands between one manager and the host's executor: every closure the
// manager posts (retries, the pacing of topic requests) runs as a
// `ManagerEvent`. The closure handed to the host shares its work with this
// stand-in: when `ScheduleWork` raises, the work is handed to the manager
// at once, which takes it as due on a later turn of the host's loop
// (internal/host_queue.h), and what the host kept of the closure does
// nothing.
class ManagerTaskExecutor : public TaskExecutor {
 public:
  ManagerTaskExecutor(EventTarget target, TaskExecutor* task_executor)
      : TaskExecutor(task_executor->tracer()),
        task_executor_(std::move(target), task_executor) {}

  void ScheduleWork(uint64_t delay_ms, const Location& location,
                    Closure closure) override {
    static constexpr char kClosure[] = "an executor closure";
    auto work = std::make_shared<Closure>(std::move(closure));
    Closure run = [target = task_executor_.target(), work] {
      // A refused run leaves the work for the host's next run of it.
      CheckHostThread(target, kClosure);
      // Taken out first: the work runs at most once, however often the host
      // calls what it holds.
      const Closure taken = std::move(*work);
      *work = nullptr;
      if (taken) RunAsEvent(target, kClosure, taken);
    };
    // Let go of: nothing is posted, and the work dies with the manager.
    if (task_executor_([&](TaskExecutor& host) {
          host.ScheduleWork(delay_ms, location, run);
        }) != Reached::kRaised) {
      return;
    }
    const Closure taken = std::move(*work);
    *work = nullptr;
    if (taken) taken();
  }

 private:
  Gated<TaskExecutor*> task_executor_;
};

// Stands between one manager and the host's network delegate: every
// connectivity report runs as a `ManagerEvent`. A raising `IsOnline` counts
// as online; a raising `RecordQuaselHttpError` or
// `ListenForNetworkStatusChange` as done.
class ManagerNetworkDelegate : public NetworkDelegate {
 public:
  ManagerNetworkDelegate(EventTarget target, NetworkDelegate* network_delegate)
      : network_delegate_(std::move(target), network_delegate) {}

  bool IsOnline() override {
    bool online = true;
    network_delegate_([&](NetworkDelegate& host) { online = host.IsOnline(); });
    return online;
  }
  void RecordQuaselHttpError(QmxImplementationType qmx_implementation_type,
                             int http_code) override {
    network_delegate_([&](NetworkDelegate& host) {
      host.RecordQuaselHttpError(qmx_implementation_type, http_code);
    });
  }
  void ListenForNetworkStatusChange(
      const std::function<void(bool online)>& callback) override {
    network_delegate_([&](NetworkDelegate& host) {
      host.ListenForNetworkStatusChange(
          [target = network_delegate_.target(), callback](bool online) {
            RunAsEvent(target, "a connectivity report",
                       [&] { callback(online); });
          });
    });
  }

 private:
  Gated<NetworkDelegate*> network_delegate_;
};

// Stands between one manager and the host's metrics delegate: a raising
// `RecordAssertion` counts as recorded.
class ManagerMetricsDelegate : public MetricsDelegate {
 public:
  ManagerMetricsDelegate(EventTarget target, MetricsDelegate* metrics_delegate)
      : metrics_delegate_(std::move(target), metrics_delegate) {
    break_on_assertion = metrics_delegate->break_on_assertion;
  }

  void RecordAssertion(const Location& location) override {
    metrics_delegate_([&](MetricsDelegate& host) {
      host.RecordAssertion(location);
      break_on_assertion = host.break_on_assertion;
    });
  }

 private:
  Gated<MetricsDelegate*> metrics_delegate_;
};

// The manager as Python holds it: the native manager, the four services it
// points at (referenced here, so that they outlive it), the callbacks of the
// last Start, and the stand-ins through which its events arrive.
//
// `Clear` destroys the native manager early, for the garbage collector when
// it breaks a cycle through the manager; the bound methods then raise.
class BoundManager {
 public:
  // Each service is the Python object that the binding library registered
  // for it; the manager references it from here on. The native manager is
  // made by `Build`, the second half of `__init__`: its construction calls
  // the host (see `PyInit`).
  BoundManager(const PushNotificationManagerOptions& options,
               NetworkDelegate* network_delegate,
               MetricsDelegate* metrics_delegate, TaskExecutor* task_executor,
               HttpClient* http_client)
      : target_{destroyed_, this, internal::ProcessCopy()},
        network_delegate_(target_, network_delegate),
        metrics_delegate_(target_, metrics_delegate),
        task_executor_(target_, task_executor),
        http_client_(target_, http_client),
        services_{PythonObject(network_delegate),
                  PythonObject(metrics_delegate), PythonObject(task_executor),
                  PythonObject(http_client)},
        options_(std::make_unique<PushNotificationManagerOptions>(options)) {}
  BoundManager(const BoundManager&) = delete;
  BoundManager& operator=(const BoundManager&) = delete;
  ~BoundManager() { Clear(); }

  // Makes the native manager, once. The construction is a host call: what
  // the host raises in it (asked whether it is online, asked to listen)
  // fails the construction once the native manager is whole; the caller
  // then destroys this manager (`PyInit`).
  void Build() {
    const std::unique_ptr<PushNotificationManagerOptions> options =
        std::move(options_);
    if (options == nullptr) return;
    internal::HostEntry entry(this);
    entry.Finish(internal::CatchNative([&] {
      manager_ = std::make_unique<PushNotificationManager>(
          *options, &network_delegate_, &metrics_delegate_, &task_executor_,
          &http_client_);
    }));
  }
  // The native manager; raises once it was cleared.
  PushNotificationManager& manager() {
    if (manager_ == nullptr) {
      throw std::runtime_error(
          "PushNotificationManager was cleared by the garbage collector");
    }
    return *manager_;
  }

  // What each of the host's calls into the manager holds while it runs,
  // from before the conversion of its arguments (entry_points.h): the
  // manager, held as an event holds it, so that a host that lets go of it
  // anywhere inside the call (an argument's conversion, the release of the
  // callbacks a Start replaces, a callback of its own call) hears nothing
  // more of it.
  using CallScope = CallHold;

  // Runs one of the host's calls on the native manager as a host call into
  // the module (host_calls.h), inside the call's `CallScope`. Raises once
  // the manager was cleared.
  template <typename Call>
  void HostCall(const char* what, Call&& call) {
    const internal::HostThread::Call open = Open(what);
    PushNotificationManager& native = manager();
    internal::HostEntry entry(this);
    entry.Finish(internal::CatchNative([&] { call(native); }));
  }

  // Keeps the Python callables of a Start, for the garbage collector.
  void KeepCallbacks(std::vector<std::shared_ptr<PythonCell>> callbacks) {
    callbacks_.swap(callbacks);
    // `callbacks` (the earlier ones) go here, after the member is whole
    // again: releasing them may run Python code, even a collection.
  }

  // Shows the collector the callable of a topic request or a purge for as
  // long as the native manager keeps it (until its answer, retries
  // included).
  void WatchCallback(const std::shared_ptr<PythonCell>& cell) {
    if (cell == nullptr) return;
    operation_callbacks_.erase(
        std::remove_if(operation_callbacks_.begin(), operation_callbacks_.end(),
                       [](const WatchedCallback& watched) {
                         return watched.cell.expired();
                       }),
        operation_callbacks_.end());
    operation_callbacks_.push_back(WatchedCallback{cell, cell->object.ptr()});
  }

  // Raises the flag (events arriving from now on do nothing), destroys the
  // native manager, then lets go of the callbacks and the services. Each
  // reference is taken out of its member before it is released, since a
  // release may run Python code that looks at this manager again.
  void Clear() {
    *destroyed_ = true;
    std::unique_ptr<PushNotificationManager> manager = std::move(manager_);
    manager.reset();
    operation_callbacks_.clear();
    std::vector<std::shared_ptr<PythonCell>> callbacks = std::move(callbacks_);
    callbacks_.clear();
    callbacks.clear();
    for (internal::PythonRef& service : services_) {
      service = internal::PythonRef();
    }
  }

  // Every Python object this manager references, for the collector.
  int Traverse(visitproc visit, void* arg) const {
    for (const py::object& service : services_) Py_VISIT(service.ptr());
    for (const std::shared_ptr<PythonCell>& cell : callbacks_) {
      if (cell != nullptr) Py_VISIT(cell->object.ptr());
    }
    // Visited without taking a share of the cell: letting go of one here
    // could destroy it inside the collector.
    for (const WatchedCallback& watched : operation_callbacks_) {
      if (!watched.cell.expired()) Py_VISIT(watched.object);
    }
    return 0;
  }

  template <typename T>
  static py::object PythonObject(T* service) {
    return py::cast(service, py::return_value_policy::reference);
  }

  // Where this manager's host calls are open.
  internal::HostThread& host_thread() { return host_thread_; }

  // Opens the host call `what` into this manager (host_thread.h): refused
  // in another process, or while another thread has one open.
  internal::HostThread::Call Open(const char* what) {
    return internal::HostThread::Call(&host_thread_, target_.made_in, what);
  }

  // Ends the native manager ahead of its destruction (see `EndIfLetGo`).
  void Abandon() {
    if (manager_ != nullptr) manager_->Abandon();
  }

  // The number of host events running in this manager's code, and the
  // references to its Python object that they and the host calls running
  // in it hold (see `LetGo`).
  int busy = 0;
  Py_ssize_t holds = 0;

  // Where this manager's events start, for the callbacks it hands out.
  const EventTarget& target() const { return target_; }
  // The Python object that owns this manager, once found (not a reference
  // of its own: it lives as long as the manager does).
  PyObject* python_owner = nullptr;

 private:
  internal::HostThread host_thread_;
  std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
  EventTarget target_;
  ManagerNetworkDelegate network_delegate_;
  ManagerMetricsDelegate metrics_delegate_;
  ManagerTaskExecutor task_executor_;
  ManagerHttpClient http_client_;
  internal::PythonRef services_[4];
  std::vector<std::shared_ptr<PythonCell>> callbacks_;
  // Those of topic requests and purges, while the native manager holds them.
  // `object` is the callable the cell holds for as long as it lives.
  struct WatchedCallback {
    std::weak_ptr<PythonCell> cell;
    PyObject* object;
  };
  std::vector<WatchedCallback> operation_callbacks_;
  // Until `Build` makes the manager with them.
  std::unique_ptr<PushNotificationManagerOptions> options_;
  std::unique_ptr<PushNotificationManager> manager_;
};

// The references a host call into the manager holds to its Python object
// for as long as it runs, beside the host's own: the bound method, or the
// argument on the interpreter's stack (`manager.Restart()`,
// `PushNotificationManager.Restart(manager)`); the manager's methods take
// their arguments as a vector, without a tuple of their own. Measured on
// the interpreter the module is built for, in every form of the call a host
// writes (those two and through `getattr`); `test_modal_callbacks.py` lets
// go inside a callback of each host call. A caller that passes the manager
// on without a reference of its own (a `functools.partial` of the unbound
// method) holds one fewer: a host that keeps such a caller and lets go of
// every other reference inside a callback of that call is taken as having
// let go.
constexpr Py_ssize_t kCallReferences = 1;

// The Python object that owns `manager` (a new reference), or none while the
// manager is being built (its constructor's caller holds it then) or once its
// object is being deallocated: an event that reaches it then (from a
// finalizer run by the deallocation) must not take a reference to it.
py::object PythonOwner(BoundManager* manager) {
  if (manager->python_owner == nullptr) {
    const py::detail::type_info* const type =
        internal::Registration<BoundManager>();
    if (type == nullptr) return py::object();
    manager->python_owner = py::detail::get_object_handle(manager, type).ptr();
    if (manager->python_owner == nullptr) return py::object();
  }
  if (Py_REFCNT(manager->python_owner) == 0) return py::object();
  return py::reinterpret_borrow<py::object>(manager->python_owner);
}

CallHold::CallHold(BoundManager* manager) : manager_(manager) {
  hold_ = PythonOwner(manager);
  if (!hold_) return;
  // Without this hold: the host's references and the call's own. A call on
  // a temporary (the host holds none) counts as one the host still holds,
  // as a call through a reference the host keeps beside the call does.
  const Py_ssize_t before = Py_REFCNT(hold_.ptr()) - 1;
  counted_ = 1 + std::min(kCallReferences, before - 1);
  manager_->holds += counted_;
}

CallHold::~CallHold() { manager_->holds -= counted_; }

// Whether no reference to the manager's Python object is left but those
// the running events and calls hold (see `LetGo`).
bool ReferencesLetGo(const BoundManager& manager) {
  return manager.holds > 0 && manager.python_owner != nullptr &&
         Py_REFCNT(manager.python_owner) <= manager.holds;
}

bool LetGo(const EventTarget& target) {
  if (*target.destroyed) return false;
  const BoundManager& manager = *target.manager;
  // A copy in a forked child (host_thread.h) is as good as gone there: the
  // manager lives on in the process that made it.
  return ReferencesLetGo(manager) || !target.made_in.here();
}

bool EndIfLetGo(const EventTarget& target) {
  if (!LetGo(target)) return false;
  target.manager->Abandon();
  return true;
}

ManagerEvent::ManagerEvent(const EventTarget& target, const char* what,
                           Kind kind)
    : call_(HostThreadOf(target), target.made_in, what, kind == Kind::kQuery),
      // A question's entry has no owner: what the host raises in it
      // surfaces from the question, and ending a manager the host let go
      // of is left to the manager's own calls.
      entry_(*target.destroyed || kind == Kind::kQuery ? nullptr
                                                       : target.manager) {
  if (*target.destroyed) return;
  BoundManager* const manager = target.manager;
  // Let go of inside an event still running (from a callback, by a nested
  // loop's delivery or work after it): this one does nothing. A question
  // may come on any thread: it only reads, and leaves ending the manager to
  // the thread of its events. (A forked child's copy was refused as the
  // event opened: only the host's references are left to read.)
  if (ReferencesLetGo(*manager)) {
    if (kind == Kind::kCall) manager->Abandon();
    return;
  }
  hold_ = PythonOwner(manager);
  // Being deallocated.
  if (!hold_ && manager->python_owner != nullptr) return;
  manager_ = manager;
  ++manager_->busy;
  if (hold_) ++manager_->holds;
}

internal::HostThread* HostThreadOf(const EventTarget& target) {
  return *target.destroyed ? nullptr : &target.manager->host_thread();
}

void CheckHostThread(const EventTarget& target, const char* what) {
  internal::HostThread::Check(HostThreadOf(target), target.made_in, what);
}

ManagerEvent::~ManagerEvent() {
  if (manager_ == nullptr) return;
  --manager_->busy;
  if (hold_) --manager_->holds;
  // `hold_` goes after the entry has closed: it may be the manager's last
  // reference.
}

// The manager held by a Python object, or null when there is none yet (the
// collector may look at an object whose constructor has not run or failed).
BoundManager* ManagerOf(PyObject* self) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder v_h = instance->get_value_and_holder();
  if (!v_h || !v_h.holder_constructed()) return nullptr;
  return v_h.value_ptr<BoundManager>();
}

// The garbage collector's view of a manager: it references its services and
// callbacks. Clearing destroys the native manager, unless a host event is
// running in it, which cannot be: that event holds the manager, so the
// collector never finds it unreachable.
int TraverseManager(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const BoundManager* manager = ManagerOf(self);
  return manager != nullptr ? manager->Traverse(visit, arg) : 0;
}

int ClearManager(PyObject* self) {
  BoundManager* manager = ManagerOf(self);
  if (manager != nullptr && manager->busy == 0) manager->Clear();
  return 0;
}

// A callback of the manager that calls the Python callable in `cell` with
// the interpreter lock held, converting as the binding library does. A
// callable released by the collector does nothing.
// A callback that raises counts as called (see host_calls.h).
// A callback the host does not hear once it let go of the manager (from
// inside an earlier callback of the same call, or a service call of its
// work): the notifications it does not hear are logged as lost.
template <typename... Args>
struct CellCallback {
  void operator()(Args... args) const {
    const internal::InterpreterLock lock;
    cell([&](const PythonCell& held) {
      // Outlives its own run.
      const internal::PythonRef callable(
          static_cast<const py::object&>(held.object));
      if (callable) {
        internal::CallPython(lock, callable, std::forward<Args>(args)...);
      }
    });
  }
  Gated<std::shared_ptr<PythonCell>> cell;
};

template <typename Function, typename... Args>
Function Callback(const std::shared_ptr<PythonCell>& cell,
                  const EventTarget& target) {
  if (cell == nullptr) return nullptr;
  return CellCallback<Args...>{{target, cell}};
}

// The notification callback: the topic reaches Python as `str`, bytes that
// are not UTF-8 escaped as lone surrogates.
PushNotificationManager::NotificationCallback NotificationCallback(
    const std::shared_ptr<PythonCell>& cell, const EventTarget& target) {
  if (cell == nullptr) return nullptr;
  return [callback = CellCallback<Text, int64_t>{{target, cell}}](
             const std::string& topic, int64_t version) {
    callback(Text{topic}, version);
  };
}

template <typename T, typename Member>
void TextProperty(py::class_<T>& cls, const char* name, Member member) {
  cls.def_property(
      name, [member](const T& self) { return TextToPython(self.*member); },
      [member](T& self, const Text& value) { self.*member = value.value; });
}

// ---------------------------------------------------------------------------
// The manager's calls, as plain methods (python/entry_points.h).

using ConnectionArg = HostCallable<void(Status, const QmxAuthData&)>;
using NotificationArg = HostCallable<void(Text, int64_t)>;
using StatusArg = HostCallable<void(Status)>;

#define ZERIN_MANAGER "zerin.invalidations.push_notification_manager.PushNotificationManager"
#define ZERIN_AUTH_DATA "zerin.invalidations.qmx.QmxAuthData"
#define ZERIN_STATUS "zerin.client.proto.status_proto.Status"

constexpr const char* kStartParameters[] = {
    "auth_data", "max_retries", "on_connection_callback",
    "notification_callback", "failure_callback"};
constexpr internal::Overload kStartOverloads[] = {
    {"(self: " ZERIN_MANAGER ", auth_data: " ZERIN_AUTH_DATA
     ", max_retries: int, on_connection_callback: Callable[[" ZERIN_STATUS
     ", " ZERIN_AUTH_DATA "], None], notification_callback: Callable[[str, "
     "int], None], failure_callback: Callable[[" ZERIN_STATUS
     "], None]) -> None",
     "Starts push notification manager."}};
constexpr internal::Method kStart{"Start", kStartParameters, kStartOverloads};

constexpr internal::Overload kRestartOverloads[] = {
    {"(self: " ZERIN_MANAGER ") -> None",
     "Restarts a running push manager forcing a re-request of ZVT token."}};
constexpr internal::Method kRestart{"Restart", {}, kRestartOverloads};

constexpr const char* kSubscribeParameters[] = {"access_token",
                                                "subscriber_token", "callback"};
constexpr internal::Overload kSubscribeOverloads[] = {
    {"(self: " ZERIN_MANAGER
     ", access_token: str, subscriber_token: str, callback: Callable[["
     ZERIN_STATUS "], None]) -> None",
     "Listens to changes for the user's My Orvel."}};
constexpr internal::Method kSubscribeToMyOrvel{
    "SubscribeToMyOrvel", kSubscribeParameters, kSubscribeOverloads};

constexpr const char* kPurgeParameters[] = {"auth_data", "callback"};
constexpr internal::Overload kPurgeOverloads[] = {
    {"(self: " ZERIN_MANAGER ", auth_data: " ZERIN_AUTH_DATA
     ", callback: Callable[[" ZERIN_STATUS "], None]) -> None",
     "Purges QMX auth data from ZVT servers.  Note it will disconnect if "
     "manager is currently connected."}};
constexpr internal::Method kPurgeAuthData{"PurgeAuthData", kPurgeParameters,
                                          kPurgeOverloads};

#undef ZERIN_MANAGER
#undef ZERIN_AUTH_DATA
#undef ZERIN_STATUS

// The binding library's `__init__`, held from the module's import on.
PyObject* parts_init = nullptr;

constexpr const char* kInitParameters[] = {
    "options", "network_delegate", "metrics_delegate", "task_executor",
    "http_client"};
// Only its name and parameters: the binding library's `__init__` documents
// the constructor and says which arguments it does not take.
constexpr internal::Method kInit{"__init__", kInitParameters, {}};

// False, with the `TypeError` that names the argument set, when one of the
// constructor's arguments (`values`, one per parameter) is an object of a
// bound class that holds no native object: the binding library's
// constructor would say so without naming it.
template <typename... Args, size_t... I>
bool AdmitParts(std::index_sequence<I...>, PyObject* const* values) {
  std::tuple<internal::Caster<Args>...> casters;
  size_t refused = sizeof...(Args);
  ((internal::Load<Args>(std::get<I>(casters), values[I]) ==
            internal::Loaded::kNoNative &&
        (refused = I, true)) ||
   ...);
  if (refused == sizeof...(Args)) return true;
  kInit.NoNative(refused, values[refused]);
  return false;
}

// Leaves `self`, whose native manager could not be built, as `__new__`
// made it: holding no native object, so that every call of it is refused
// as that of any object no constructor made (entry_points.h), and a later
// `__init__` may make it anew. The manager's destruction raises its flag
// first: what the host kept of it (the connectivity listener) does nothing.
void Unmake(PyObject* self) {
  auto* const instance = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder v_h = instance->get_value_and_holder(
      internal::Registration<BoundManager>(), false);
  if (!v_h || !v_h.holder_constructed()) return;
  if (v_h.instance_registered()) {
    py::detail::deregister_instance(instance, v_h.value_ptr(), v_h.type);
    v_h.set_instance_registered(false);
  }
  v_h.type->dealloc(v_h);  // The holder, and with it the manager.
}

PyObject* PyInit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  PyObject* values[std::size(kInitParameters)];
  if (kInit.Collect(args, nargs, kwnames, values) &&
      !AdmitParts<const PushNotificationManagerOptions&, NetworkDelegate*,
                  MetricsDelegate*, TaskExecutor*, HttpClient*>(
          std::make_index_sequence<std::size(kInitParameters)>(), values)) {
    return nullptr;
  }
  // self, then the arguments, as the binding library's `__init__` takes
  // them.
  std::vector<PyObject*> with_self{self};
  with_self.insert(with_self.end(), args,
                   args + nargs +
                       (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0));
  PyObject* const made =
      PyObject_Vectorcall(parts_init, with_self.data(),
                          static_cast<size_t>(nargs) + 1, kwnames);
  if (made == nullptr) return nullptr;
  Py_DECREF(made);
  BoundManager* manager = ManagerOf(self);
  if (manager == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "PushNotificationManager: not made");
    return nullptr;
  }
  const std::exception_ptr failure =
      internal::CatchNative([&] { manager->Build(); });
  if (failure) Unmake(self);
  return internal::Returning(failure);
}

PyObject* PyStart(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  return internal::Invoke<BoundManager, const QmxAuthData&, int64_t,
                          ConnectionArg, NotificationArg, StatusArg>(
      kStart, self, args, nargs, kwnames,
      [](BoundManager& bound, const QmxAuthData& auth_data,
         int64_t max_retries, const ConnectionArg& on_connection,
         const NotificationArg& on_notification, const StatusArg& on_failure) {
        // Refused, or raising when cleared, before it keeps anything.
        const internal::HostThread::Call open = bound.Open("Start()");
        bound.manager();
        bound.KeepCallbacks(
            {on_connection.cell, on_notification.cell, on_failure.cell});
        bound.HostCall("Start()", [&](PushNotificationManager& native) {
          native.Start(
              auth_data, max_retries,
              Callback<PushNotificationManager::ConnectionCallback, Status,
                       const QmxAuthData&>(on_connection.cell, bound.target()),
              NotificationCallback(on_notification.cell, bound.target()),
              Callback<PushNotificationManager::StatusCallback, Status>(
                  on_failure.cell, bound.target()));
        });
      });
}

PyObject* PyRestart(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  return internal::Invoke<BoundManager>(
      kRestart, self, args, nargs, kwnames, [](BoundManager& bound) {
        bound.HostCall("Restart()", [](PushNotificationManager& native) {
          native.Restart();
        });
      });
}

PyObject* PySubscribeToMyOrvel(PyObject* self, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames) {
  return internal::Invoke<BoundManager, const Text&, const Text&, StatusArg>(
      kSubscribeToMyOrvel, self, args, nargs, kwnames,
      [](BoundManager& bound, const Text& access_token,
         const Text& subscriber_token, const StatusArg& callback) {
        // Refused, or raising when cleared, before it keeps anything.
        const internal::HostThread::Call open =
            bound.Open("SubscribeToMyOrvel()");
        bound.manager();
        bound.WatchCallback(callback.cell);
        bound.HostCall(
            "SubscribeToMyOrvel()", [&](PushNotificationManager& native) {
              native.SubscribeToMyOrvel(
                  access_token.value, subscriber_token.value,
                  Callback<PushNotificationManager::StatusCallback, Status>(
                      callback.cell, bound.target()));
            });
      });
}

PyObject* PyPurgeAuthData(PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  return internal::Invoke<BoundManager, const QmxAuthData&, StatusArg>(
      kPurgeAuthData, self, args, nargs, kwnames,
      [](BoundManager& bound, const QmxAuthData& auth_data,
         const StatusArg& callback) {
        // Refused, or raising when cleared, before it keeps anything.
        const internal::HostThread::Call open = bound.Open("PurgeAuthData()");
        bound.manager();
        bound.WatchCallback(callback.cell);
        bound.HostCall("PurgeAuthData()", [&](PushNotificationManager& native) {
          native.PurgeAuthData(
              auth_data,
              Callback<PushNotificationManager::StatusCallback, Status>(
                  callback.cell, bound.target()));
        });
      });
}

}  // namespace

void init_push_notification_manager(py::module_& m) {
  m.doc() = "push_notification_manager.h bindings.";

  if (!internal::ProcessCopy::Counted()) {
    throw std::runtime_error(
        "zerin: the handler that tells a forked child's copy of a manager "
        "could not be registered (out of memory)");
  }
  // Every entry's owner is a manager (BoundManager opens them all): after
  // each call out inside one of its host calls, a host that let go of it
  // there ends it.
  internal::SetCallOutCheck([](const void* owner) {
    EndIfLetGo(static_cast<const BoundManager*>(owner)->target());
  });

  using Options = PushNotificationManagerOptions;
  py::class_<Options> options(m, "PushNotificationManagerOptions",
                              "Push notification manager options.");
  // The sender identity (qmx_authorized_entity) is not settable from Python.
  options.def(py::init<>(), "Constructor.")
      .def_readwrite("qmx_implementation_type",
                     &Options::qmx_implementation_type);
  TextProperty(options, "qmx_web_api_key", &Options::qmx_web_api_key);
  TextProperty(options, "app_identifier", &Options::app_identifier);
  TextProperty(options, "zvt_stream_base_uri", &Options::zvt_stream_base_uri);
  TextProperty(options, "zvt_connection_base_uri",
               &Options::zvt_connection_base_uri);
  TextProperty(options, "device_checkin_base_uri",
               &Options::device_checkin_base_uri);
  TextProperty(options, "device_registration_base_uri",
               &Options::device_registration_base_uri);
  options.def_readwrite("qmx_token_ttl_secs", &Options::qmx_token_ttl_secs);
  TextProperty(options, "velko_base_uri", &Options::velko_base_uri);
  options
      .def_readwrite("exponential_backoff_start_ms",
                     &Options::exponential_backoff_start_ms)
      .def_readwrite("exponential_backoff_limit_ms",
                     &Options::exponential_backoff_limit_ms)
      .def_readwrite("exponential_backoff_multiplier",
                     &Options::exponential_backoff_multiplier);

  // The manager references its services itself (the native manager only
  // points at them) and shows the collector those references.
  py::class_<BoundManager> manager(
      m, "PushNotificationManager", "Push notification manager.",
      py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = &TraverseManager;
        type->tp_clear = &ClearManager;
      }));
  // The binding library's constructor takes the arguments and makes the
  // manager's parts; `PyInit` then builds the native manager, which calls
  // the host, outside it.
  manager.def(py::init<const Options&, NetworkDelegate*, MetricsDelegate*,
                       TaskExecutor*, HttpClient*>(),
              "Constructor.", py::arg("options"),
              py::arg("network_delegate").none(false),
              py::arg("metrics_delegate").none(false),
              py::arg("task_executor").none(false),
              py::arg("http_client").none(false));
  parts_init = py::object(manager.attr("__init__")).release().ptr();
  static PyMethodDef init = internal::FastMethod("__init__", &PyInit);
  internal::AddMethod(manager, &init,
                      py::str(manager.attr("__init__").attr("__doc__")));

  static PyMethodDef start = internal::FastMethod("Start", &PyStart);
  static PyMethodDef restart = internal::FastMethod("Restart", &PyRestart);
  static PyMethodDef subscribe =
      internal::FastMethod("SubscribeToMyOrvel", &PySubscribeToMyOrvel);
  static PyMethodDef purge =
      internal::FastMethod("PurgeAuthData", &PyPurgeAuthData);
  internal::AddMethod(manager, &start, kStart);
  internal::AddMethod(manager, &restart, kRestart);
  internal::AddMethod(manager, &subscribe, kSubscribeToMyOrvel);
  internal::AddMethod(manager, &purge, kPurgeAuthData);
}

}  // namespace zerin
