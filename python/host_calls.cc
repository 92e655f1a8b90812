#include "python/host_calls.h"

#include <Python.h>
#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "client/base/logging.h"

namespace zerin {
namespace internal {
namespace {

namespace py = pybind11;

thread_local HostEntry* current_entry = nullptr;
thread_local bool thread_ending = false;
CallOutCheck call_out_check = nullptr;

// Whether `error` is a Python exception that is not an `Exception`
// (KeyboardInterrupt, SystemExit, GeneratorExit): one the host means to stop
// it, which an ordinary exception must not hide. Needs the interpreter lock.
bool StopsTheHost(const std::exception_ptr& error) {
  const InspectedException inspected = Inspect(error);
  return inspected.python != nullptr &&
         !inspected.python->matches(PyExc_Exception);
}

// An exception on its way to an entry or to `sys.unraisablehook`: left alone
// (see `Abandon`) should the thread end, without the interpreter lock, on
// the way.
class Passing {
 public:
  explicit Passing(std::exception_ptr&& error) : error_(std::move(error)) {}
  Passing(const Passing&) = delete;
  Passing& operator=(const Passing&) = delete;
  ~Passing() {
    if (!HoldsInterpreterLock()) Abandon(error_);
  }

  std::exception_ptr& get() { return error_; }

 private:
  std::exception_ptr error_;
};

}  // namespace

bool ThreadEnding() noexcept { return thread_ending; }

void NoteThreadEnding() noexcept { thread_ending = true; }

HostEntry::HostEntry(const void* owner)
    : outer_(current_entry), owner_(owner) {
  current_entry = this;
}

HostEntry::~HostEntry() {
  current_entry = outer_;
  // Every host call ends through `Finish`, unless its thread ends: the
  // exception then stays unreported (a destructor must not call Python
  // code), and the work that has not run is parked.
  Abandon(error_);
  Park();
}

HostEntry* HostEntry::Current() { return current_entry; }

void HostEntry::Hold(std::exception_ptr error) {
  Passing passing(std::move(error));
  if (!error_) {
    error_ = std::move(passing.get());
    return;
  }
  // The first stands, unless only the later one stops the host.
  if (StopsTheHost(passing.get()) && !StopsTheHost(error_)) {
    std::swap(passing.get(), error_);
  }
  ReportUnraisable(passing.get(),
                   "a zerin host call, after an earlier exception");
}

void HostEntry::Defer(std::function<void()> work,
                      std::weak_ptr<ParkedWork> parked) {
  deferred_.push_back(Deferred{std::move(work), std::move(parked)});
}

void HostEntry::Park() noexcept {
  size_t dropped = 0;
  for (size_t i = next_; i < deferred_.size(); ++i) {
    if (!deferred_[i].work) continue;
    const std::shared_ptr<ParkedWork> parked = deferred_[i].parked.lock();
    if (parked == nullptr) continue;  // Its owner is gone.
    try {
      parked->push_back(std::move(deferred_[i].work));
    } catch (const std::bad_alloc&) {
      ++dropped;
    }
  }
  deferred_.clear();
  next_ = 0;
  if (dropped != 0) {
    ZERIN_LOG_ERROR("Dropping %d deferred closures: out of memory",
                    static_cast<int>(dropped));
  }
}

void HostEntry::Finish(std::exception_ptr native) {
  if (native) {
    // The module's own code failed: the call ends with that failure, and
    // the work waits for the owner's next host call.
    Passing failure(std::move(native));
    Park();
    if (error_) {
      Passing held(std::move(error_));
      error_ = nullptr;
      ReportUnraisable(held.get(), "a zerin host call");
    }
    std::rethrow_exception(failure.get());
  }
  // Work deferred while this loop runs is appended and run in turn.
  while (next_ < deferred_.size()) {
    if (static_cast<int>(next_) >= kMaxDeferredRuns) {
      ZERIN_LOG_ERROR(
          "The host's executor keeps raising: %d closures wait for the next "
          "host call",
          static_cast<int>(deferred_.size() - next_));
      Park();
      break;
    }
    // Taken before it runs: should the thread end inside it, it is not
    // parked to run again.
    std::function<void()> work = std::move(deferred_[next_].work);
    ++next_;
    if (!work) continue;
    // The work is the module's own code; what the host raises inside it is
    // caught there. Anything else is held like a host's exception.
    std::exception_ptr error = CatchNative(work);
    if (error) Hold(std::move(error));
  }
  deferred_.clear();
  next_ = 0;
  if (error_) {
    std::exception_ptr error = std::move(error_);
    error_ = nullptr;
    std::rethrow_exception(error);
  }
}

void ReportUnraisable(const std::exception_ptr& error, const char* where) {
  const InspectedException inspected = Inspect(error);
  // Outside any handler: the hook is Python code, which may end the thread.
  PyObject* const context = PyUnicode_FromString(where);
  if (context == nullptr) PyErr_Clear();  // Reported without the context.
  if (inspected.python != nullptr) {
    const py::error_already_set& e = *inspected.python;
    PyErr_Restore(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(),
                  e.trace().inc_ref().ptr());
  } else {
    PyErr_SetString(PyExc_RuntimeError, inspected.standard != nullptr
                                            ? inspected.standard->what()
                                            : "unknown C++ exception");
  }
  try {
    PyErr_WriteUnraisable(context);
  } catch (abi::__forced_unwind&) {
    // The hook ended the thread: the context is left alone with the rest.
    NoteThreadEnding();
    throw;
  }
  Py_XDECREF(context);
}

void SetCallOutCheck(CallOutCheck check) { call_out_check = check; }

void CheckAfterCallOut() {
  if (call_out_check == nullptr || current_entry == nullptr ||
      current_entry->owner() == nullptr || !HoldsInterpreterLock()) {
    return;
  }
  call_out_check(current_entry->owner());
}

void HoldOrReport(std::exception_ptr&& error, const char* where) {
  Passing passing(std::move(error));
  // Null for an exception that is not a C++ one, which no host code raises.
  if (!passing.get()) return;
  if (!HoldsInterpreterLock()) return;  // Left alone, as the thread ends.
  HostEntry* const entry = HostEntry::Current();
  if (entry != nullptr) {
    entry->Hold(std::move(passing.get()));
  } else {
    ReportUnraisable(passing.get(), where);
  }
}

void RunAfterEntry(std::function<void()> work, const void* owner,
                   const std::weak_ptr<ParkedWork>& parked) {
  // The owner's outermost entry runs all its deferred work in one loop. Work
  // deferred to an inner entry would run inside the outer one's run of
  // earlier work, and a chain of such runs would nest without bound.
  HostEntry* outermost = nullptr;
  for (HostEntry* entry = HostEntry::Current(); entry != nullptr;
       entry = entry->outer()) {
    if (owner != nullptr && entry->owner() == owner) outermost = entry;
  }
  if (outermost != nullptr) {
    outermost->Defer(std::move(work), parked);
  } else if (const std::shared_ptr<ParkedWork> owner = parked.lock()) {
    owner->push_back(std::move(work));
  }
}

void RunParkedWork(const std::shared_ptr<ParkedWork>& parked) {
  if (parked == nullptr || parked->empty()) return;
  // Taken out first: the work may park more, for the call after this one.
  ParkedWork work;
  work.swap(*parked);
  // Should the thread end inside one item, the items after it are parked
  // again, ahead of any parked meanwhile.
  struct Remaining {
    ParkedWork& work;
    size_t next = 0;
    const std::shared_ptr<ParkedWork>& parked;
    ~Remaining() {
      if (next >= work.size()) return;
      try {
        parked->insert(parked->begin(),
                       std::make_move_iterator(work.begin() + next),
                       std::make_move_iterator(work.end()));
      } catch (const std::bad_alloc&) {
        // Lost with the thread.
      }
    }
  } remaining{work, 0, parked};
  while (remaining.next < work.size()) {
    std::function<void()> item = std::move(work[remaining.next]);
    ++remaining.next;
    if (!item) continue;
    std::exception_ptr error = CatchNative(item);
    if (error) HostEntry::Current()->Hold(std::move(error));
  }
}

}  // namespace internal
}  // namespace zerin
