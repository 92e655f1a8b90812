// Helpers for tests that fork while other threads of the parent are busy:
//
//   std::vector<pid_t> children;
//   WhileThreadsWork(3, [] { SetVlogLevel("busy", 2); }, [&] {
//     for (int i = 0; i < 20; ++i) children.push_back(ForkChild(...));
//   });
//   EXPECT_EQ(ChildrenThatExitedWithZero(children), 20);
//
// The busy threads' work must not allocate, so that the allocator's own
// locks (the sanitizer's allocator is not fork-safe) stay out of the picture.

#ifndef ZERIN_BASE_TESTING_FORK_STRESS_H_
#define ZERIN_BASE_TESTING_FORK_STRESS_H_

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zerin {
namespace base {

// Starts `thread_count` threads that call `work` without pause, calls
// `during` once all of them run, then stops and joins them.
template <typename During>
void WhileThreadsWork(int thread_count, void (*work)(), During during) {
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&stop, &running, work] {
      running.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) work();
    });
  }
  while (running.load() < thread_count) usleep(100);
  during();
  stop = true;
  for (std::thread& thread : threads) thread.join();
}

// Waits for each of `children` and returns how many exited with status 0;
// a failed fork (a pid of -1 or 0) counts as a child that did not.
template <typename Children>
int ChildrenThatExitedWithZero(const Children& children) {
  int ended = 0;
  for (const pid_t pid : children) {
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0) {
      ++ended;
    }
  }
  return ended;
}

}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_TESTING_FORK_STRESS_H_
