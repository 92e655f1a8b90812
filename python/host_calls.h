// Calls between the host's Python code and the push manager, in both
// directions, so that an exception raised by the host's code never travels
// through the manager's native code.
//
// Every host call into the manager (a manager method, an HTTP delegate
// event, an executor closure, a connectivity report) runs inside a
// `HostEntry`; every call from the manager out to the host (an override of
// a service, a callback) goes through `CallOut`:
//
//   HostEntry entry;                        // a host call enters the module
//   ... native code ...
//       if (!CallOut([&] { host->Execute(context, delegate); })) {
//         // The host raised: give the native code the ordinary failure.
//         RunAfterEntry(fail_the_request, owner_parked_work);
//       }
//   ...
//   entry.Finish();                         // runs deferred work, then
//                                           // raises the host's exception
//
// Work is deferred to the outermost entry, so that it runs once control
// returns to the host's own code, in one loop however the entries nest. Work
// that no entry can run (none is open, the entry is past a bound on its runs,
// or the native code ended the call with an exception) is parked with its
// owner, whose next host call runs it first; work whose owner is gone is
// dropped.
//
// `CallOut` catches whatever the host's code raised, holds the first such
// exception in the innermost entry and reports false; the caller then
// carries on with the ordinary outcome of that call. When the entry ends
// (`Finish`), work deferred to it runs first, and then the first exception
// travels on, unchanged, out of the host call that entered the module. A
// later exception of the same entry is reported to `sys.unraisablehook`,
// as is one raised where no entry is open (a call out to the host that no
// host call led to, such as one from another thread).
//
// All of this runs with the interpreter lock held, on the thread of the
// host call. Entries nest: a host callback may call into the module again
// (a delegate event from inside `Execute`), and that inner call raises what
// happened inside it.

#ifndef ZERIN_PYTHON_HOST_CALLS_H_
#define ZERIN_PYTHON_HOST_CALLS_H_

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zerin {
namespace internal {

// Work parked for its owner's next host call (see `HostEntry::Defer`).
using ParkedWork = std::vector<std::function<void()>>;

class HostEntry {
 public:
  HostEntry();
  HostEntry(const HostEntry&) = delete;
  HostEntry& operator=(const HostEntry&) = delete;
  // An entry left without `Finish` (the native code threw) reports what it
  // still holds to `sys.unraisablehook` and parks its deferred work.
  ~HostEntry();

  // Runs the work deferred to this entry, oldest first (work it defers in
  // turn included), then rethrows the first exception the host raised.
  void Finish();

  // The innermost open entry of this thread, or null.
  static HostEntry* Current();

  // Keeps `error` for `Finish` when it is the entry's first, else reports
  // it as unraisable.
  void Hold(std::exception_ptr error) noexcept;

  // Runs `work` when this entry finishes; should it not get to run it, it
  // is appended to `parked` if that still exists.
  void Defer(std::function<void()> work, std::weak_ptr<ParkedWork> parked);

  // The entry this one is nested in, or null.
  HostEntry* outer() const { return outer_; }

 private:
  struct Deferred {
    std::function<void()> work;
    std::weak_ptr<ParkedWork> parked;
  };

  // Deferred work that defers work again keeps an entry busy; past this
  // many runs the rest is parked, so that a host whose executor always
  // raises cannot keep one call from ever returning, and still loses no
  // work.
  static constexpr int kMaxDeferredRuns = 256;

  // Parks the deferred work from `first` on.
  void Park(size_t first) noexcept;

  HostEntry* outer_;
  std::exception_ptr error_;
  // Oldest first. A vector, which allocates nothing while empty: an entry
  // opens for every host event, and almost none defers work.
  std::vector<Deferred> deferred_;
};

// Reports `error` to `sys.unraisablehook`, naming `where`. Needs the
// interpreter lock; never throws.
void ReportUnraisable(const std::exception_ptr& error,
                      const char* where) noexcept;

// Runs `call`, which reaches the host's code. Returns false when that code
// raised; the exception is then held by the current entry (or reported as
// unraisable when none is open).
template <typename Call>
bool CallOut(Call&& call) noexcept {
  try {
    call();
    return true;
  } catch (...) {
    HostEntry* entry = HostEntry::Current();
    if (entry != nullptr) {
      entry->Hold(std::current_exception());
    } else {
      ReportUnraisable(std::current_exception(), "a zerin host call");
    }
    return false;
  }
}

// Runs `work` when the outermost open entry of this thread finishes, that
// is once control returns to the host's own code. With no entry open, or
// should that entry not get to run it, `work` is appended to `parked` (if it
// still exists).
void RunAfterEntry(std::function<void()> work,
                   const std::weak_ptr<ParkedWork>& parked);

// Runs the work parked in `parked`, oldest first; what it throws is held by
// the current entry, which must be open. Called as a host call into the
// owner begins, before it does what it came for.
void RunParkedWork(const std::shared_ptr<ParkedWork>& parked);

}  // namespace internal
}  // namespace zerin

#endif  // ZERIN_PYTHON_HOST_CALLS_H_
