#include "python/process_copy.h"

#include <pthread.h>

#include <atomic>

namespace zerin {
namespace internal {
namespace {

std::atomic<uint64_t> forks{0};

// Runs in the child of every fork, on its only thread, before any Python
// code of the child: the interpreter forks through the C library.
void CountFork() { forks.fetch_add(1, std::memory_order_relaxed); }

// Registered as the module loads, before any object of it is made.
const bool fork_counted = pthread_atfork(nullptr, nullptr, &CountFork) == 0;

}  // namespace

uint64_t ProcessCopy::Forks() {
  return forks.load(std::memory_order_relaxed);
}

bool ProcessCopy::Counted() { return fork_counted; }

}  // namespace internal
}  // namespace zerin
