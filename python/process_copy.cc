#include "python/process_copy.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace zerin {
namespace internal {

std::atomic<uint64_t> ProcessCopy::forks{0};

// Runs in the child of every fork, on its only thread, before any Python
// code of the child: the interpreter forks through the C library.
void ProcessCopy::CountFork() { forks.fetch_add(1, std::memory_order_relaxed); }

// Registered as the module loads, before any object of it is made.
const bool ProcessCopy::counted =
    pthread_atfork(nullptr, nullptr, &ProcessCopy::CountFork) == 0;

bool ProcessCopy::Counted() { return counted; }

}  // namespace internal
}  // namespace zerin
