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
// The manager keeps its four service objects alive. The host still stops
// delivering HTTP, task and connectivity events to a manager before it drops
// it; one that arrives anyway finds the manager gone and does nothing.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "client/base/task_executor.h"
#include "client/common/http_client.h"
#include "client/common/http_delegate.h"
#include "client/common/metrics_delegate.h"
#include "dataservice/proto/status.pb.h"
#include "invalidations/network_delegate.h"
#include "invalidations/push_notification_manager.h"
#include "invalidations/push_notification_manager_options.h"
#include "invalidations/qmx_implementation.h"
#include "python/bindings.h"
#include "python/conversions.h"

namespace zerin {

namespace py = pybind11;
using internal::Text;
using internal::TextToPython;
using invalidations::NetworkDelegate;
using invalidations::PushNotificationManager;
using invalidations::PushNotificationManagerOptions;
using invalidations::QmxAuthData;
using orvel::ds::Status;

namespace {

class BoundManager;

// The Python object that owns `manager` (a new reference).
py::object PythonOwner(BoundManager* manager);

// A request delegate of a manager that may be gone by the time the host
// calls it: every call first checks the manager's flag and, once the
// manager is destroyed, does nothing (answers "cancel", "offline", no body,
// and still runs the host's completion callbacks).
//
// While a call runs, the delegate holds the manager's Python object: a host
// callback reached from the call (a notification, a connection result, a
// final failure) may drop the host's last reference to the manager, and the
// manager must not be destroyed while its own code is still running. It goes
// once the call has returned.
class ManagerRequestDelegate : public HttpDelegate {
 public:
  ManagerRequestDelegate(std::shared_ptr<const bool> manager_destroyed,
                         BoundManager* manager,
                         std::unique_ptr<HttpDelegate> delegate)
      : manager_destroyed_(std::move(manager_destroyed)),
        manager_(manager),
        delegate_(std::move(delegate)) {}

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    const py::object hold = HoldManager();
    return Live() ? delegate_->OnRequestDataRequested(buffer, size) : 0;
  }
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override {
    const py::object hold = HoldManager();
    if (Live()) {
      delegate_->OnRequestDataRequestedAsync(buffer, size, std::move(callback));
    } else if (callback) {
      callback(0);
    }
  }
  void OnResponseCodeReceived(int http_code) override {
    const py::object hold = HoldManager();
    if (Live()) delegate_->OnResponseCodeReceived(http_code);
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    const py::object hold = HoldManager();
    if (Live()) {
      delegate_->OnResponseHeaderReceived(std::move(key), std::move(value));
    }
  }
  bool OnResponseDataChunkReceived(ChunkedBuffer&& buffer) override {
    const py::object hold = HoldManager();
    return Live() && delegate_->OnResponseDataChunkReceived(std::move(buffer));
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    const py::object hold = HoldManager();
    if (Live()) {
      delegate_->FlushReceivedDataChunksAsync(std::move(callback));
    } else if (callback) {
      callback();
    }
  }
  bool ShouldCancelRequest() override {
    const py::object hold = HoldManager();
    return !Live() || delegate_->ShouldCancelRequest();
  }
  void OnResponseComplete(Status transport_status) override {
    const py::object hold = HoldManager();
    if (Live()) delegate_->OnResponseComplete(transport_status);
  }
  bool IsOnline() override {
    const py::object hold = HoldManager();
    return Live() && delegate_->IsOnline();
  }
  uint64_t RequestDataSizeLimit() const override {
    return Live() ? delegate_->RequestDataSizeLimit() : 0;
  }

 private:
  bool Live() const { return !*manager_destroyed_; }

  // Called from Python (the host drives delegates through the bindings), so
  // the interpreter lock is held.
  py::object HoldManager() const {
    return Live() ? PythonOwner(manager_) : py::object();
  }

  std::shared_ptr<const bool> manager_destroyed_;
  BoundManager* manager_;
  std::unique_ptr<HttpDelegate> delegate_;
};

// Stands between one manager and the host's HTTP client, tagging each of
// the manager's requests with the manager's flag.
class ManagerHttpClient : public HttpClient {
 public:
  ManagerHttpClient(std::shared_ptr<const bool> manager_destroyed,
                    BoundManager* manager, HttpClient* http_client)
      : manager_destroyed_(std::move(manager_destroyed)),
        manager_(manager),
        http_client_(http_client) {}

  void Execute(RequestContext request_context,
               std::unique_ptr<HttpDelegate> delegate) override {
    http_client_->Execute(std::move(request_context),
                          std::make_unique<ManagerRequestDelegate>(
                              manager_destroyed_, manager_,
                              std::move(delegate)));
  }

 private:
  std::shared_ptr<const bool> manager_destroyed_;
  BoundManager* manager_;
  HttpClient* http_client_;
};

// What the bound manager holds besides the manager itself; a base class so
// that it is built before the manager and destroyed after it.
struct ManagerGuard {
  ManagerGuard(BoundManager* manager, HttpClient* http_client)
      : http_client(destroyed, manager, http_client) {}

  std::shared_ptr<bool> destroyed = std::make_shared<bool>(false);
  ManagerHttpClient http_client;
};

// The manager as Python holds it: its requests reach the host's client
// through the guard, and destroying it first raises the guard's flag.
class BoundManager : private ManagerGuard, public PushNotificationManager {
 public:
  BoundManager(const PushNotificationManagerOptions& options,
               NetworkDelegate* network_delegate,
               MetricsDelegate* metrics_delegate, TaskExecutor* task_executor,
               HttpClient* http_client)
      : ManagerGuard(this, http_client),
        PushNotificationManager(options, network_delegate, metrics_delegate,
                                task_executor, &this->http_client) {}
  ~BoundManager() { *destroyed = true; }

  // The Python object that owns this manager, once found (not a reference
  // of its own: it lives as long as the manager does).
  PyObject* python_owner = nullptr;
};

py::object PythonOwner(BoundManager* manager) {
  // The manager's registered instance, not a new wrapper. It is looked up
  // once: every request delegate call needs it.
  if (manager->python_owner != nullptr) {
    return py::reinterpret_borrow<py::object>(manager->python_owner);
  }
  static const py::detail::type_info* const type =
      py::detail::get_type_info(typeid(BoundManager));
  py::handle owner =
      type != nullptr
          ? py::detail::find_registered_python_instance(manager, type)
          : py::handle();
  if (!owner) return py::cast(manager, py::return_value_policy::reference);
  manager->python_owner = owner.ptr();
  return py::reinterpret_steal<py::object>(owner);
}

// The notification callback: the topic reaches Python as `str`, bytes that
// are not UTF-8 escaped as lone surrogates.
PushNotificationManager::NotificationCallback NotificationCallback(
    std::function<void(Text, int64_t)> callback) {
  if (!callback) return nullptr;
  return [callback = std::move(callback)](const std::string& topic,
                                          int64_t version) {
    callback(Text{topic}, version);
  };
}

template <typename T, typename Member>
void TextProperty(py::class_<T>& cls, const char* name, Member member) {
  cls.def_property(
      name, [member](const T& self) { return TextToPython(self.*member); },
      [member](T& self, const Text& value) { self.*member = value.value; });
}

}  // namespace

void init_push_notification_manager(py::module_& m) {
  m.doc() = "push_notification_manager.h bindings.";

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

  // keep_alive<1, N>: the manager (argument 1) keeps each service object
  // alive, since the native manager only points at them.
  py::class_<BoundManager>(m, "PushNotificationManager",
                           "Push notification manager.")
      .def(py::init<const Options&, NetworkDelegate*, MetricsDelegate*,
                    TaskExecutor*, HttpClient*>(),
           "Constructor.", py::arg("options"),
           py::arg("network_delegate").none(false),
           py::arg("metrics_delegate").none(false),
           py::arg("task_executor").none(false),
           py::arg("http_client").none(false), py::keep_alive<1, 3>(),
           py::keep_alive<1, 4>(), py::keep_alive<1, 5>(),
           py::keep_alive<1, 6>())
      .def(
          "Start",
          [](BoundManager& self, const QmxAuthData& auth_data,
             int64_t max_retries,
             PushNotificationManager::ConnectionCallback on_connection_callback,
             std::function<void(Text, int64_t)> notification_callback,
             PushNotificationManager::StatusCallback failure_callback) {
            self.Start(auth_data, max_retries,
                       std::move(on_connection_callback),
                       NotificationCallback(std::move(notification_callback)),
                       std::move(failure_callback));
          },
          "Starts push notification manager.", py::arg("auth_data"),
          py::arg("max_retries"), py::arg("on_connection_callback"),
          py::arg("notification_callback"), py::arg("failure_callback"))
      .def(
          "Restart", [](BoundManager& self) { self.Restart(); },
          "Restarts a running push manager forcing a re-request of ZVT token.")
      .def(
          "SubscribeToMyOrvel",
          [](BoundManager& self, const Text& access_token,
             const Text& subscriber_token,
             PushNotificationManager::StatusCallback callback) {
            self.SubscribeToMyOrvel(access_token.value, subscriber_token.value,
                                    callback);
          },
          "Listens to changes for the user's My Orvel.",
          py::arg("access_token"), py::arg("subscriber_token"),
          py::arg("callback"))
      .def(
          "PurgeAuthData",
          [](BoundManager& self, const QmxAuthData& auth_data,
             PushNotificationManager::StatusCallback callback) {
            self.PurgeAuthData(auth_data, std::move(callback));
          },
          "Purges QMX auth data from ZVT servers.  Note it will disconnect if "
          "manager is currently connected.",
          py::arg("auth_data"), py::arg("callback"));
}

}  // namespace zerin
