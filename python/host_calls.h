// Calls between the host's Python code and the push manager, in both
// directions, so that an exception raised by the host's code never travels
// through the manager's native code.
//
// Every host call into the manager (a manager method, an HTTP delegate
// event, an executor closure, a connectivity report) runs inside a
// `HostEntry`; every call from the manager out to the host (an override of
// a service, a callback) goes through `CallOut`:
//
//   HostEntry entry(owner);                 // a host call enters the module
//   std::exception_ptr failure = CatchNative([&] {
//     ... native code ...
//       if (!CallOut([&] { host->Execute(context, delegate); })) {
//         // The host raised: give the native code the ordinary failure.
//       }
//     ...
//   });
//   entry.Finish(failure);                  // raises the host's exception
//
// Every entry belongs to one owner (a manager), whose host call it is.
//
// `CallOut` catches whatever the host's code raised, holds the first such
// exception in the entry whose native code made the call and reports false;
// the caller then carries on with the ordinary outcome of that call. When
// the entry ends (`Finish`), the held exception travels on, unchanged, out
// of the host call that entered the module. Of two exceptions of one entry
// the first is held, unless the later one is not an `Exception`
// (KeyboardInterrupt, SystemExit) and the first is: the other one is
// reported to `sys.unraisablehook`, as is one raised where no entry is open
// (a call out to the host that no host call led to, such as one from
// another thread). The host's log sink is called out to the same way.
//
// The module calls the host's code and never awaits nor iterates what it
// returns: a coroutine, a generator or an async generator returned by that
// code (an `async def` or generator callback or override) would never run.
// `CallPython` closes it and raises `TypeError`, which travels as any
// exception the host's code raised.
//
// Calls need not end in the reverse order of their start. A host on
// cooperative threads (greenlets) runs many call stacks on one thread: the
// host's code may switch to another greenlet wherever it runs, and that one
// may enter and leave the module before the first resumes, or after it. So
// nothing here is a chain across the host's code: the thread knows only the
// entry whose native code runs now (`HostEntry::Current`), and that is none
// whenever the host's code runs. Every place where the module's native code
// may run the host's code is a `HostCode` scope: a call out, a report to
// `sys.unraisablehook`, and every release of a Python reference the module
// held (a `PythonRef`, a held exception), whose finalizers (`__del__`,
// weakref callbacks) are the host's code too. Outside those scopes an
// entry's native code makes no Python object, so no collection (whose
// finalizers are the host's code as well) starts there either. The scope
// clears the current entry and, once the host's code has returned to it,
// puts back the one it found: the entry of the native code that opened the
// scope, below it on the same stack, which no switch of the host's can end
// first. An entry opens only from the host's code, so it finds none current:
// it makes itself current as it opens and leaves none as it ends. So the
// current entry is always one whose frame is live and runs on this stack,
// whatever ran on the thread meanwhile, and no entry is ever reached through
// another.
//
// Nothing that may call Python code runs inside a C++ catch handler: a
// handler only takes the exception (`std::current_exception`), and it is
// held or reported once the handler is left. Python code may end the thread
// (see below), and a forced unwind that starts while a handler is active
// makes the C++ runtime terminate the process. For the same reason the
// native part of a host call is run by `CatchNative`, and what it threw is
// handed to `Finish`, rather than left to the entry's destructor.
//
// All of this runs with the interpreter lock held, on the thread of the
// host call. Entries nest: a host callback may call into the module again
// (a delegate event from inside `Execute`), and that inner call raises what
// happened inside it.
//
// A thread may end inside a call out: the interpreter ends a daemon thread
// that asks for the interpreter lock while it finalizes with `pthread_exit`,
// which unwinds the thread's native frames without the lock (a forced
// unwind). Nothing here catches that unwind for good, the thread calls the
// host no more once the unwind has left a call out (the native code it
// unwinds through may still try), and nothing touches a Python object on a
// thread that does not hold the lock: `PythonRef`, `InterpreterLock` and
// `CallPython` stand for pybind11's object, lock guard and call on every
// path that reaches the host's code, and leave a reference alone (a leak,
// at exit) where releasing it would need the lock. An exception the entry
// held is left alone too.

#ifndef ZERIN_PYTHON_HOST_CALLS_H_
#define ZERIN_PYTHON_HOST_CALLS_H_

#include <Python.h>
#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "python/conversions.h"
#include "python/process_copy.h"

namespace zerin {
namespace internal {

// True when this thread holds the interpreter lock. False on a thread that
// the interpreter ends at exit (it asked for the lock while the interpreter
// finalizes, and unwinds without it), and once the interpreter is gone.
inline bool HoldsInterpreterLock() noexcept {
  // This thread's state is null once the interpreter is gone; on a thread
  // that the interpreter ends at exit, the state holding the lock is another
  // thread's (or none).
  PyThreadState* const mine = PyGILState_GetThisThreadState();
  return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

// Whether this thread is ending: a forced unwind left the host's code
// through `CallOut`.
bool ThreadEnding() noexcept;
// Notes that this thread is ending (see `ThreadEnding`).
void NoteThreadEnding() noexcept;

// What an exception held in a `std::exception_ptr` is. The pointers stay
// valid while the `exception_ptr` holds the exception.
struct InspectedException {
  pybind11::error_already_set* python = nullptr;
  const std::exception* standard = nullptr;
};

// Looks at `error` inside handlers that only take its address: whatever is
// then done with it, Python code included, runs once the handler is left.
// Both pointers are null for an exception of neither kind.
inline InspectedException Inspect(const std::exception_ptr& error) {
  InspectedException inspected;
  if (!error) return inspected;
  try {
    std::rethrow_exception(error);
  } catch (pybind11::error_already_set& e) {
    inspected.python = &e;
  } catch (const std::exception& e) {
    inspected.standard = &e;
  } catch (...) {
  }
  return inspected;
}

// Leaves `error` alone (a leak): destroying a held Python exception takes
// the interpreter lock, which a thread that lost it must not ask for.
inline void Abandon(std::exception_ptr& error) noexcept {
  if (!error) return;
  new (std::nothrow) std::exception_ptr(std::move(error));
  error = nullptr;
}

// Releases the last reference to `object` inside a `HostCode` scope: the
// object's finalizers are the host's code. Needs the interpreter lock.
void ReleaseLastReference(PyObject* object);

// Releases `object` (a reference; null is none). Only the release of the
// last reference can run the host's code (a finalizer), so only that one
// passes a `HostCode` scope; the others, most of them, cost a decrement.
// Needs the interpreter lock.
inline void ReleaseReference(PyObject* object) {
  if (object == nullptr) return;
  if (Py_REFCNT(object) > 1) {
    Py_DECREF(object);
    return;
  }
  ReleaseLastReference(object);
}

// A reference to a Python object, as `pybind11::object`, except that its
// release runs as the host's code runs (`ReleaseReference`), and leaves the
// object alone on a thread that does not hold the interpreter lock (see
// above).
class PythonRef : public pybind11::object {
 public:
  PythonRef() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): stands for the object.
  PythonRef(pybind11::object object) : pybind11::object(std::move(object)) {}
  PythonRef(PythonRef&&) = default;
  PythonRef& operator=(PythonRef&& other) noexcept {
    PythonRef old(std::move(*this));
    pybind11::object::operator=(std::move(other));
    return *this;
  }
  PythonRef(const PythonRef&) = delete;
  PythonRef& operator=(const PythonRef&) = delete;
  ~PythonRef() {
    if (ptr() != nullptr) ReleaseHeld();
  }

 private:
  // Out of line: the destructor of an empty one, which every move leaves,
  // costs a compare where it is inlined.
  void ReleaseHeld();
};

// Holds the interpreter lock for a scope, on any thread. Unlike pybind11's
// guard it takes nothing on a thread that holds the lock already (a call out
// from a host call), and on a thread that lost the lock while it ran (one
// the interpreter ends at exit) it gives nothing back.
class InterpreterLock {
 public:
  // On an ending thread (see `ThreadEnding`) nothing is taken: the caller
  // must check `HoldsInterpreterLock()` there.
  InterpreterLock()
      : held_(HoldsInterpreterLock()), acquired_(!held_ && !ThreadEnding()) {
    if (acquired_) {
      state_ = PyGILState_Ensure();
      held_ = true;
    }
  }
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;
  ~InterpreterLock() {
    if (acquired_ && HoldsInterpreterLock()) PyGILState_Release(state_);
  }

  // Whether the thread holds the lock (false on an ending thread).
  bool held() const { return held_; }

 private:
  bool held_;
  bool acquired_;
  PyGILState_STATE state_ = PyGILState_LOCKED;
};

// What `object` is when it is one of the objects whose code runs only as
// its caller drives it (sends to, awaits or iterates it), or null: "a
// coroutine" (what an `async def` returns, or another implementation of
// one: awaitable, and able to be sent to and closed), "a generator" (what
// a generator function returns, a `types.coroutine` one included) or "an
// async generator". A task or a future is none: it runs, or is completed,
// without its caller. Another awaitable is asked for `send` and `close` as
// `hasattr` asks (host_errors.h): what its lookup raises, other than the
// `AttributeError` that means "no", is left set and the answer is
// `kUnjudged`. Needs the interpreter lock.
const char* NeverRunning(PyObject* object);
inline constexpr char kUnjudged[] = "";

// Closes `result` (a new reference, taken), which `callable` returned and
// which is `what` (see `NeverRunning`), so that none of its code runs nor
// warns that it was never awaited, and throws the `TypeError` that says so,
// naming `callable`: "<qualified name> returned a coroutine, which never
// runs: ...". What the host's code raised as `result` was closed and
// `callable` named is its context, or comes out in its place
// (`ErrorWording`, host_errors.h).
[[noreturn]] void RefuseNeverRunning(PyObject* result, PyObject* callable,
                                     const char* what);

// What the module says of a coroutine or generator function, or of what
// one returned, where it calls the host's code: the end of those
// `TypeError`s.
inline constexpr char kCalledNotAwaited[] =
    "zerin calls the host's callbacks and overrides and never awaits what "
    "they return: make it a plain function (to run async code, schedule a "
    "task from it)";

// Calls `callable`, under `lock`, with `args` converted as pybind11
// converts the arguments of a call; the arguments are a `PythonRef`. Raises
// `error_already_set` when the call raised or the look at what it returned
// did (`NeverRunning`), and `std::runtime_error` when `lock` does not hold
// the interpreter lock (on an ending thread: see `ThreadEnding`). The
// result is a plain reference: nothing the module does between the call's
// return and its release can end the thread.
template <typename... Args>
pybind11::object CallPython(const InterpreterLock& lock,
                            pybind11::handle callable, Args&&... args) {
  if (!lock.held()) {
    throw std::runtime_error("A thread that is ending calls no Python code");
  }
  const PythonRef arguments = pybind11::make_tuple(std::forward<Args>(args)...);
  PyObject* result = PyObject_Call(callable.ptr(), arguments.ptr(), nullptr);
  if (result == nullptr) throw pybind11::error_already_set();
  // Nearly every call out returns None: the common case costs one compare.
  if (result != Py_None) {
    if (const char* const what = NeverRunning(result)) {
      if (what == kUnjudged) {
        // The host's exception, as if the call had raised it.
        Py_DECREF(result);
        throw pybind11::error_already_set();
      }
      RefuseNeverRunning(result, callable.ptr(), what);
    }
  }
  return pybind11::reinterpret_steal<pybind11::object>(result);
}

// Runs `body`, the module's own part of a host call, and returns what it
// threw (null when nothing), for `HostEntry::Finish`. A forced unwind
// travels on.
template <typename Body>
std::exception_ptr CatchNative(Body&& body) {
  try {
    body();
  } catch (abi::__forced_unwind&) {
    NoteThreadEnding();
    throw;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

class HostEntry {
 public:
  // An entry of a host call into `owner` (none when null), which stands for
  // its owner only while it is open: the owner outlives it.
  explicit HostEntry(const void* owner);
  HostEntry(const HostEntry&) = delete;
  HostEntry& operator=(const HostEntry&) = delete;
  // An entry left without `Finish` (the thread is ending) leaves the
  // exception it holds alone: reporting it could call Python code while the
  // thread unwinds.
  ~HostEntry();

  // Rethrows the exception held. When `native` is set (the module's own
  // code of the host call threw it, see `CatchNative`), the exception held
  // is reported to `sys.unraisablehook` instead, and `native` is rethrown.
  void Finish(std::exception_ptr native = nullptr);

  // The entry whose native code runs now on this thread, or null (while
  // the host's code runs, and outside every host call).
  static HostEntry* Current();

  // Keeps `error` for `Finish`, or reports it or the one kept until now as
  // unraisable (see above). Must not be called inside a catch handler.
  void Hold(std::exception_ptr error);

  const void* owner() const { return owner_; }

  // Whether this is the process the entry was opened in: not in a child
  // forked inside one of its call outs, which returned into the module.
  bool InOwnProcess() const { return opened_in_.here(); }

 private:
  const void* const owner_;
  const ProcessCopy opened_in_;
  std::exception_ptr error_;
};

// Where the module's native code runs the host's code: no entry is current
// while the scope lasts, and the one current as it began is current again
// as it ends, whatever other greenlets left current meanwhile (see above).
//
//   {
//     const HostCode host_code;
//     PyErr_WriteUnraisable(context);  // the hook may switch greenlets
//   }
//
// Every path of the module that may run Python code with an entry current
// passes one: `CallOut`, `ReportUnraisable`, `ReleaseReference` (and so
// `PythonRef`), and the release of a held exception. Needs no interpreter
// lock: it only sets the current entry.
class HostCode {
 public:
  HostCode();
  HostCode(const HostCode&) = delete;
  HostCode& operator=(const HostCode&) = delete;
  ~HostCode();

  // The entry whose native code runs the host's code (null when none).
  HostEntry* entry() const { return entry_; }

 private:
  HostEntry* const entry_;
};

// Reports `error` to `sys.unraisablehook`, naming `where`. Needs the
// interpreter lock; throws nothing but a forced unwind. Must not be called
// inside a catch handler (see above).
void ReportUnraisable(const std::exception_ptr& error, const char* where);

// Hands `error`, which the host's code raised, to `entry`, or reports it as
// unraisable, naming `where`, when that is null. On a thread without the
// interpreter lock it is left alone. Must not be called inside a catch
// handler.
void HoldOrReport(HostEntry* entry, std::exception_ptr&& error,
                  const char* where);

// What every call out runs once the host's code has returned, raised or
// not: `check(owner)`, with the owner of the entry that made the call when
// there is one. The push manager's bindings install the check that ends a
// manager whose host let go of it inside that call (a log line, `Execute`,
// a callback), wherever in the manager's work the call was made. Installed
// once, as the module is imported.
using CallOutCheck = void (*)(const void* owner);
void SetCallOutCheck(CallOutCheck check);
// Runs the installed check (see above) for `entry`, with the interpreter
// lock held.
void CheckAfterCallOut(const HostEntry* entry);

// Runs `call`, which reaches the host's code. Returns false when that code
// raised; the exception is then held by the entry that made the call (or
// reported as unraisable when none is open). A forced unwind travels on, and
// from then on the thread calls out no more (the native code it unwinds
// through may still try, and gets a call that raised).
//
// A host call the parent had open when a child was forked inside one of its
// call outs goes on in the child once the call out returns there: its
// native code acts for the parent, so none of its later call outs (a
// callback, a request, a log line, a completion) reaches the child's host;
// each gets a call that raised.
template <typename Call>
bool CallOut(Call&& call, const char* where = "a zerin host call") {
  if (ThreadEnding()) return false;
  // Other greenlets may enter and leave the module inside `call`: this
  // frame's entry is current again once it has returned, whatever they left.
  HostEntry* entry = nullptr;
  std::exception_ptr error;
  {
    const HostCode host_code;
    entry = host_code.entry();
    if (entry != nullptr && !entry->InOwnProcess()) return false;
    try {
      call();
    } catch (abi::__forced_unwind&) {
      NoteThreadEnding();
      throw;
    } catch (...) {
      error = std::current_exception();
    }
  }
  const bool raised = error != nullptr;
  if (raised) HoldOrReport(entry, std::move(error), where);
  CheckAfterCallOut(entry);
  return !raised;
}

}  // namespace internal
}  // namespace zerin

#endif  // ZERIN_PYTHON_HOST_CALLS_H_
