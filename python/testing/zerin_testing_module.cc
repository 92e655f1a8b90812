// Test helpers for the Python tests of the `zerin` module: they drive the
// runtime from native code the way the push service does (posting tasks,
// logging, calling a provider) and read back what Python cannot see (buffer
// contents, the schemas registered in the descriptor pool). Linked against the built `zerin` module, so the runtime they
// reach is zerin's own.

#include <Python.h>
#include <pthread.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/commandlineflags.h"
#include "base/logging.h"
#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/base/clock.h"
#include "client/base/instrumentation.h"
#include "client/base/location.h"
#include "client/base/logging.h"
#include "client/base/task_executor.h"
#include "python/conversions.h"
#include "python/module_init.h"
#include "util/utf8/internal/unilib.h"
#include "zerin/client/proto/field_event.pb.h"
#include "zerin/client/proto/trace_event.pb.h"

namespace {

namespace py = pybind11;

// Posts `callback` through `executor` as the runtime does; returns the
// posting site's location text.
std::string PostTestTask(zerin::TaskExecutor& executor, uint64_t delay_ms,
                         py::function callback) {
  const zerin::Location here = ZERIN_LOCATION();
  executor.PostDelayedTask(delay_ms, here,
                           [callback = std::move(callback)] { callback(); });
  return here.ToString();
}

// Posts an empty closure: running it calls an empty function, as a callback
// that Python passed as None would.
void PostEmptyTask(zerin::TaskExecutor& executor) {
  executor.PostTask(ZERIN_LOCATION(), std::function<void()>());
}

// Posts a native closure, and logs `line` at `level`, from a thread that
// Python did not create; the trampolines take the interpreter lock there.
void PostAndLogFromThread(zerin::TaskExecutor& executor, int level,
                          const py::bytes& line) {
  const std::string text = line;
  std::exception_ptr error;
  py::gil_scoped_release release;
  std::thread thread([&] {
    try {
      executor.PostTask(ZERIN_LOCATION(), [] {});
      ZERIN_LOG(level, "%s", text.c_str());
    } catch (...) {
      error = std::current_exception();
    }
  });
  thread.join();
  if (error) std::rethrow_exception(error);
}

// Logs `line` at `level` through a log site, as the runtime's code does.
void LogTestLine(int level, const py::bytes& line) {
  const std::string text = line;
  ZERIN_LOG(level, "%s", text.c_str());
}

// Hands `line` straight to the provider's Log, as the logger would.
void ProviderLog(zerin::InstrumentationProvider& provider, int level,
                 const py::bytes& line) {
  const std::string text = line;
  auto owned = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(owned.get(), text.c_str(), text.size() + 1);
  provider.Log(static_cast<zerin::LogLevel>(level), std::move(owned));
}

// Calls the three trace methods of `provider` once each, as the tracer would.
void EmitTraceCalls(zerin::InstrumentationProvider& provider) {
  zerin::TraceEvent event;
  event.set_type(zerin::TraceEvent::BEGIN);
  event.set_name("RunTask");
  provider.RecordTraceEvent(event);
  provider.BeginFieldEvent(zerin::INITIALIZE_COMPLETE, 7);
  provider.EndFieldEvent(zerin::INITIALIZE_COMPLETE, true, 7);
}

py::bytes BufferBytes(const zerin::Buffer& buffer) {
  return py::bytes(std::string(buffer.view()));
}

py::list Chunks(const zerin::ChunkedBuffer& chunked) {
  py::list chunks;
  for (const zerin::Buffer& chunk : chunked) chunks.append(BufferBytes(chunk));
  return chunks;
}

// The foundation library's UTF-8 well-formedness check, which the module
// itself does not bind: the length of the longest well-formed prefix.
int Utf8ValidPrefixLength(const py::bytes& text) {
  const std::string bytes = text;
  return zerin::utf8::StructurallyValidPrefixLength(
      bytes.data(), static_cast<int>(bytes.size()));
}

// Converts `object`, an instance of a bound class, as a bound function
// converts an argument of that class; whether that gave a native object.
bool ConvertsToNative(py::handle object) {
  const std::vector<py::detail::type_info*>& classes =
      py::detail::all_type_info(Py_TYPE(object.ptr()));
  if (classes.size() != 1) {
    throw py::type_error("not an instance of one bound class");
  }
  py::detail::type_caster_generic caster(classes.front());
  return caster.load(object, /*convert=*/false) && caster.value != nullptr;
}

// A location without a basename.
zerin::Location NullBasenameLocation() {
  return zerin::Location("NullBasenameLocation", "", nullptr, 3);
}

// Threads ended by `end_thread`: those that gave up the interpreter lock to
// end, and those whose end is complete (their native frames unwound).
std::atomic<int> threads_ending{0};
std::atomic<int> threads_ended{0};

// Counts the thread's end once its frames are unwound: its thread-local
// objects are destroyed after that.
struct EndedMark {
  bool armed = false;
  ~EndedMark() {
    if (armed) threads_ended.fetch_add(1);
  }
};

// Ends the calling thread as the interpreter ends a daemon thread that asks
// for the interpreter lock at exit: the lock is given up, then pthread_exit
// unwinds the thread's native frames (the module's included) without it.
[[noreturn]] void EndThread() {
  static thread_local EndedMark mark;
  mark.armed = true;
  PyEval_SaveThread();
  threads_ending.fetch_add(1);
  pthread_exit(nullptr);
}

// Waits until `count` threads ended through `end_thread`, for at most
// `timeout_s`. It waits for the last of them with the interpreter lock held,
// so that a thread whose unwinding asks for the lock never ends (false).
bool WaitForEndedThreads(int count, double timeout_s) {
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(timeout_s));
  const auto wait = [&](const std::atomic<int>& counter) {
    while (counter.load() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  {
    py::gil_scoped_release release;
    if (!wait(threads_ending)) return false;
  }
  return wait(threads_ended);
}

// Fill functions for `create_module`, one per way a registration can fail.
void FillRaisingStdException(py::module_&) {
  throw std::invalid_argument("bad registration");
}
void FillRaisingPythonError(py::module_&) {
  PyErr_SetString(PyExc_ValueError, "from Python");
  throw py::error_already_set();
}
void FillRegisteringTwice(py::module_& module) {
  py::class_<zerin::Buffer>(module, "Buffer");
}
void FillNothing(py::module_& module) { module.attr("filled") = true; }

// Creates a module through the same path as zerin's entry point, so that the
// translation of registration failures into ImportError can be checked.
py::object CreateModule(const std::string& failure) {
  static PyModuleDef defs[4];
  struct Case {
    const char* failure;
    zerin::internal::ModuleFill fill;
  };
  static const Case kCases[] = {
      {"none", &FillNothing},
      {"std", &FillRaisingStdException},
      {"python", &FillRaisingPythonError},
      {"twice", &FillRegisteringTwice},
  };
  for (size_t i = 0; i < 4; ++i) {
    if (failure != kCases[i].failure) continue;
    PyObject* module = zerin::internal::CreateExtensionModule(
        "zerin_created", &defs[i], kCases[i].fill);
    if (module == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(module);
  }
  throw std::invalid_argument("unknown failure " + failure);
}

// Parses `args` (argv[0] first) with the foundation library's command-line
// parser inside the module, flags removed, help flags ignored; returns the
// arguments left.
py::list ParseFlagsInModule(const std::vector<std::string>& args) {
  std::vector<std::string> storage = args;
  std::vector<char*> pointers;
  for (std::string& arg : storage) pointers.push_back(arg.data());
  if (pointers.empty()) throw std::invalid_argument("argv[0] is missing");
  int argc = static_cast<int>(pointers.size());
  char** argv = pointers.data();
  zerin::base::ParseFlagsIgnoringHelp(&argc, &argv, /*remove_flags=*/true);
  py::list left;
  for (int i = 0; i < argc; ++i) left.append(std::string(argv[i]));
  return left;
}

// The schema file that the process's generated descriptor pool holds under
// `name`, or None: its package, its imports, and every message type it
// declares (nested ones after their outer type), each paired with whether the
// generated message factory builds it with its generated class. The file is
// looked up by name only, so this helper links none of its generated code:
// what it finds, the loaded module registered.
py::object GeneratedSchema(const std::string& name) {
  using ::google::protobuf::Descriptor;
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
  if (file == nullptr) return py::none();
  py::list dependencies;
  for (int i = 0; i < file->dependency_count(); ++i) {
    dependencies.append(file->dependency(i)->name());
  }
  py::list messages;
  std::function<void(const Descriptor*)> add = [&](const Descriptor* type) {
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    messages.append(py::make_tuple(
        type->full_name(), prototype != nullptr && prototype->GetDescriptor() == type));
    for (int i = 0; i < type->nested_type_count(); ++i) add(type->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) add(file->message_type(i));
  py::dict out;
  out["package"] = file->package();
  out["dependencies"] = dependencies;
  out["messages"] = messages;
  return std::move(out);
}

// A clock that moves only when a test says so, for the whole process: the
// monotonic clock (which paces topic requests and times backoff delays) and
// the wall clock (which dates tokens and tells whether they expired) advance
// together. Installed, it starts at the system clocks' readings, so that
// stopwatches started before it see no jump. The one instance lives for the
// process: a reader racing with its removal still finds it.
class VirtualClock : public zerin::ClockOverride {
 public:
  int64_t MonotonicNanos() const override { return monotonic_nanos_.load(); }
  int64_t WallTimeTicks() const override { return wall_ticks_.load(); }

  bool installed() const { return installed_; }

  void Install() {
    if (installed_) {
      throw std::logic_error("a virtual clock is installed already");
    }
    monotonic_nanos_.store(zerin::internal::MonotonicNanos());
    wall_ticks_.store(zerin::internal::WallTimeTicks());
    zerin::SetClockOverrideForTesting(this);
    installed_ = true;
  }

  void Remove() {
    zerin::SetClockOverrideForTesting(nullptr);
    installed_ = false;
  }

  void AdvanceMillis(int64_t millis) {
    if (!installed_) throw std::logic_error("no virtual clock is installed");
    if (millis < 0) throw std::invalid_argument("the clock does not go back");
    monotonic_nanos_.fetch_add(millis * 1000000);
    wall_ticks_.fetch_add(millis * 10000);
  }

  static VirtualClock& Get() {
    static VirtualClock* const clock = new VirtualClock();
    return *clock;
  }

 private:
  std::atomic<int64_t> monotonic_nanos_{0};
  std::atomic<int64_t> wall_ticks_{0};
  bool installed_ = false;
};

void FillVirtualClock(py::module_& m) {
  m.def("install_virtual_clock", [] {
    VirtualClock::Get().Install();
    return zerin::GetMonotonicMillis();
  }, "Replaces the process's clocks with one that moves only by "
     "advance_clock; returns its monotonic reading in ms.");
  m.def("advance_clock", [](int64_t millis) {
    VirtualClock::Get().AdvanceMillis(millis);
    return zerin::GetMonotonicMillis();
  }, py::arg("millis"),
     "Moves the virtual clock forward; returns its monotonic reading in ms.");
  m.def("remove_virtual_clock", [] { VirtualClock::Get().Remove(); },
        "Gives the process its system clocks back.");
  m.def("virtual_clock_installed",
        [] { return VirtualClock::Get().installed(); });
  m.def("monotonic_ms", &zerin::GetMonotonicMillis,
        "The runtime's monotonic clock in ms (virtual while installed).");
  m.def("wall_time_ms", &zerin::GetWallTimeMillis,
        "The runtime's wall clock in ms since 1970 (virtual while installed).");
}

void FillTesting(py::module_& m) {
  m.def("find_flag_info", [](const std::string& name) -> py::object {
    // The foundation flag registry as the module holds it.
    zerin::base::CommandLineFlagInfo info;
    if (!zerin::base::FindFlagInfo(name, &info)) return py::none();
    py::dict out;
    out["name"] = info.name;
    out["type"] = info.type;
    out["current_value"] = info.current_value;
    out["default_value"] = info.default_value;
    out["filename"] = info.filename;
    out["is_default"] = info.is_default;
    return std::move(out);
  }, py::arg("name"));
  m.def("parse_flags", &ParseFlagsInModule, py::arg("args"));
  m.def("compiled_python_version", &zerin::internal::CompiledPythonVersion);
  m.def("version_matches", &zerin::internal::InterpreterVersionMatches,
        py::arg("compiled_for"), py::arg("interpreter_version"));
  m.def("version_mismatch_message", &zerin::internal::VersionMismatchMessage,
        py::arg("compiled_for"), py::arg("interpreter_version"));
  m.def("create_module", &CreateModule, py::arg("failure"));
  m.def("post_task", &PostTestTask, py::arg("executor"), py::arg("delay_ms"),
        py::arg("callback"));
  m.def("tasks_run", [](const zerin::TaskExecutor& executor) {
    return executor.state()->tasks_run.load();
  });
  m.def("post_empty_task", &PostEmptyTask, py::arg("executor"));
  m.def("post_and_log_from_thread", &PostAndLogFromThread, py::arg("executor"),
        py::arg("level"), py::arg("line"));
  m.def("log", &LogTestLine, py::arg("level"), py::arg("line"));
  m.def("provider_log", &ProviderLog, py::arg("provider"), py::arg("level"),
        py::arg("line"));
  m.def("emit_trace_calls", &EmitTraceCalls, py::arg("provider"));
  m.def("buffer_bytes", &BufferBytes, py::arg("buffer"));
  m.def("buffer_capacity",
        [](const zerin::Buffer& buffer) { return buffer.capacity(); });
  m.def("chunks", &Chunks, py::arg("chunked"));
  m.def("null_basename_location", &NullBasenameLocation);
  m.def("converts_to_native", &ConvertsToNative, py::arg("object"));
  m.def("end_thread", &EndThread,
        "Ends the calling thread with pthread_exit, without the interpreter "
        "lock, as the interpreter ends a daemon thread at exit.");
  m.def("wait_for_ended_threads", &WaitForEndedThreads, py::arg("count"),
        py::arg("timeout_s"),
        "Whether `count` threads ended through end_thread within the "
        "timeout; the last part of the wait holds the interpreter lock.");
  m.def("utf8_valid_prefix_length", &Utf8ValidPrefixLength, py::arg("text"));
  m.def("generated_schema", &GeneratedSchema, py::arg("name"));
  // The foundation library's log and flag setter as the module holds them.
  m.def("foundation_log", [](int severity, const std::string& text) {
    zerin::base::LogMessage("zerin_testing_module.cc", __LINE__, severity)
            .stream()
        << text;
  }, py::arg("severity"), py::arg("text"));
  m.def("set_flag_value",
        [](const std::string& name, const std::string& value) {
          return zerin::base::SetFlagValue(name, value);
        },
        py::arg("name"), py::arg("value"));
  FillVirtualClock(m);
}

PyModuleDef testing_def;

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_zerin_testing() {
  if (!zerin::internal::CheckInterpreterVersion()) return nullptr;
  return zerin::internal::CreateExtensionModule("zerin_testing", &testing_def,
                                                &FillTesting);
}
