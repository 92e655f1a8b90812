#include "python/host_calls.h"

#include <Python.h>
#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "client/base/logging.h"

namespace zerin {
namespace internal {
namespace {

namespace py = pybind11;

thread_local HostEntry* current_entry = nullptr;
thread_local bool thread_ending = false;

// Whether `error` is a Python exception that is not an `Exception`
// (KeyboardInterrupt, SystemExit, GeneratorExit): one the host means to stop
// it, which an ordinary exception must not hide. Needs the interpreter lock.
bool StopsTheHost(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (py::error_already_set& e) {
    return !e.matches(PyExc_Exception);
  } catch (...) {
    return false;
  }
}

// Leaves `error` alone: destroying a held Python exception takes the
// interpreter lock, which a thread that lost it must not ask for.
void Abandon(std::exception_ptr& error) noexcept {
  if (!error) return;
  new (std::nothrow) std::exception_ptr(std::move(error));
  error = nullptr;
}

}  // namespace

bool ThreadEnding() noexcept { return thread_ending; }

void NoteThreadEnding() noexcept { thread_ending = true; }

HostEntry::HostEntry(const void* owner)
    : outer_(current_entry), owner_(owner) {
  current_entry = this;
}

HostEntry::~HostEntry() {
  current_entry = outer_;
  if (error_) {
    if (HoldsInterpreterLock()) {
      ReportUnraisable(error_, "a zerin host call");
    } else {
      Abandon(error_);
    }
  }
  // Left by a call that the module's own code ended with an exception.
  Park(0);
}

HostEntry* HostEntry::Current() { return current_entry; }

void HostEntry::Hold(std::exception_ptr error) {
  if (!error_) {
    error_ = std::move(error);
    return;
  }
  // The first stands, unless only the later one stops the host.
  if (StopsTheHost(error) && !StopsTheHost(error_)) std::swap(error, error_);
  ReportUnraisable(error, "a zerin host call, after an earlier exception");
}

void HostEntry::Defer(std::function<void()> work,
                      std::weak_ptr<ParkedWork> parked) {
  deferred_.push_back(Deferred{std::move(work), std::move(parked)});
}

void HostEntry::Park(size_t first) noexcept {
  for (size_t i = first; i < deferred_.size(); ++i) {
    const std::shared_ptr<ParkedWork> parked = deferred_[i].parked.lock();
    if (parked == nullptr) continue;  // Its owner is gone.
    try {
      parked->push_back(std::move(deferred_[i].work));
    } catch (const std::bad_alloc&) {
      ZERIN_LOG_ERROR("Dropping deferred work: out of memory");
    }
  }
  deferred_.clear();
}

void HostEntry::Finish() {
  // Work deferred while this loop runs is appended and run in turn.
  for (size_t i = 0; i < deferred_.size(); ++i) {
    if (static_cast<int>(i) >= kMaxDeferredRuns) {
      ZERIN_LOG_ERROR(
          "The host's executor keeps raising: %d closures wait for the next "
          "host call",
          static_cast<int>(deferred_.size() - i));
      Park(i);
      break;
    }
    std::function<void()> work = std::move(deferred_[i].work);
    // The work is the module's own code; what the host raises inside it is
    // caught there. Anything else is held like a host's exception.
    try {
      work();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      Hold(std::current_exception());
    }
  }
  deferred_.clear();
  if (error_) {
    std::exception_ptr error = std::move(error_);
    error_ = nullptr;
    std::rethrow_exception(error);
  }
}

void ReportUnraisable(const std::exception_ptr& error, const char* where) {
  try {
    try {
      std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(where);
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      PyErr_WriteUnraisable(PythonRef(py::str(where)).ptr());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
      PyErr_WriteUnraisable(PythonRef(py::str(where)).ptr());
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Reporting failed itself (no memory): the exception is dropped.
    PyErr_Clear();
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
  for (std::function<void()>& item : work) {
    try {
      item();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      HostEntry::Current()->Hold(std::current_exception());
    }
  }
}

}  // namespace internal
}  // namespace zerin
