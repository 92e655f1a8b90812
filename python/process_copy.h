// Which process an object of the module was made in.
//
// A process forked from the host's (`os.fork`, `multiprocessing`'s fork
// start method, from any thread, inside a call out too) holds a copy of
// every object of the module, made in and for the process it was forked
// from: a manager, its scheduled work, the host calls open on the forking
// thread. Such a copy serves threads the child does not have, and whatever
// it did (a request, an acknowledgement, a callback) would act on the
// other process's registration. So an object that must act only in its own
// process records it as it is made and asks before it acts:
//
//   const ProcessCopy made_in;   // a member, set as the object is made
//   ...
//   if (!made_in.here()) { ... a copy in a forked child: do nothing ... }
//
// The answer costs a load and a compare: every process forked from this
// one counts one more fork than this one ever does (a handler the C library
// runs in the child of each `fork`), and its own children one more again.

#ifndef ZERIN_PYTHON_PROCESS_COPY_H_
#define ZERIN_PYTHON_PROCESS_COPY_H_

#include <atomic>
#include <cstdint>

namespace zerin {
namespace internal {

class ProcessCopy {
 public:
  ProcessCopy() : forks_(Forks()) {}

  // Whether this is the process the object was made in.
  bool here() const { return forks_ == Forks(); }

  // False when the C library could not take the handler that counts forks
  // (out of memory as the module loaded): the module's import then fails,
  // since no copy could tell it is one.
  static bool Counted();

 private:
  // The forks between the first process and this one, counted in the child
  // of each (process_copy.cc). Read inline: every call into a manager and
  // out of it asks.
  static std::atomic<uint64_t> forks;

  static const bool counted;

  static uint64_t Forks() { return forks.load(std::memory_order_relaxed); }
  static void CountFork();

  uint64_t forks_;
};

}  // namespace internal
}  // namespace zerin

#endif  // ZERIN_PYTHON_PROCESS_COPY_H_
