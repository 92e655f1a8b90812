// The reader of the stack dumps reads only the process it runs in, however
// that process was made: each case checks it through the dump, the reader's
// one user, with the system calls it makes counted.

#include "base/stack_memory.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "absl/base/attributes.h"
#include "base/examine_stack.h"
#include "gtest/gtest.h"

// The C library's syscall(), through which the library asks the kernel for
// its copies of memory and for its process's id, passed through to the
// system's; each copy is counted by whether it names the calling process or
// another one (with the bytes it copied of that one). What a copy of
// another process brings says nothing of this one's memory: it is handed
// back as zeros, so that a dump that used it would show it. A test may also
// have the caller fork at one point of a dump, as a signal handler that
// forks in the middle of a dump would.
// It reads six arguments whatever the call passed, as the system's does;
// those past the call's own lie in the caller's frame, which the address
// sanitizer would flag.
enum class ForkAt {
  kNever,
  kAfterACopy,
  kBeforeACopy,       // after the dump checked which process it is in
  kAfterAskingTheId,  // the kernel answered, the dump has not stored it
};
std::atomic<int> copies_of_this_process{0};
std::atomic<int> copies_of_another_process{0};
std::atomic<long> bytes_of_another_process{0};
std::atomic<ForkAt> fork_at{ForkAt::kNever};
std::atomic<pid_t> forked_in_a_dump{-1};  // 0 in the child

void ForkIfAt(ForkAt point) {
  ForkAt expected = point;
  if (!fork_at.compare_exchange_strong(expected, ForkAt::kNever)) return;
  forked_in_a_dump = fork();
  if (forked_in_a_dump == 0) {
    copies_of_this_process = 0;
    copies_of_another_process = 0;
    bytes_of_another_process = 0;
  }
}

extern "C" ABSL_ATTRIBUTE_NO_SANITIZE_ADDRESS long syscall(long number,
                                                        ...) noexcept {
  using Syscall = long (*)(long, ...);
  static const Syscall system_syscall =
      reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
  long argument[6];
  va_list list;
  va_start(list, number);
  for (long& each : argument) each = va_arg(list, long);
  va_end(list);
  const int saved_errno = errno;
  if (number == SYS_process_vm_readv) ForkIfAt(ForkAt::kBeforeACopy);
  errno = saved_errno;
  const long result =
      system_syscall(number, argument[0], argument[1], argument[2],
                     argument[3], argument[4], argument[5]);
  const int result_errno = errno;
  if (number == SYS_process_vm_readv) {
    if (argument[0] == getpid()) {
      ++copies_of_this_process;
    } else {
      ++copies_of_another_process;
      if (result > 0) bytes_of_another_process += result;
      const iovec* const local = reinterpret_cast<const iovec*>(argument[1]);
      for (long i = 0; i < argument[2]; ++i) {
        memset(local[i].iov_base, 0, local[i].iov_len);
      }
    }
    ForkIfAt(ForkAt::kAfterACopy);
  }
  if (number == SYS_getpid) ForkIfAt(ForkAt::kAfterAskingTheId);
  errno = result_errno;
  return result;
}

namespace zerin {
namespace base {
namespace {

void WriteLine(const char* text) { WriteToStderr(text, nullptr); }

void DiscardLine(const char*, void*) {}

void DumpTheInterruptedStack(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  DumpStackTraceFromContext(context, &DiscardLine, nullptr);
  errno = saved_errno;
}

// Installs `handler` for `signal` with SA_SIGINFO and `flags`. A refused
// installation aborts: no case means anything without its handler.
void InstallFaultHandler(int signal, void (*handler)(int, siginfo_t*, void*),
                         int flags) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, nullptr) != 0) abort();
}

// A dump reads only the memory of the process it runs in, whatever made
// that process. Each case runs in a child of the test, which makes a process
// in its own way; that process dumps its stack from a signal and writes how
// many copies of memory named it and how many named another process.
void WriteCopyCounts() {
  char line[128];
  snprintf(line, sizeof(line),
           "copies of this process %d, of another process %d (%ld bytes)\n",
           copies_of_this_process.load(), copies_of_another_process.load(),
           bytes_of_another_process.load());
  WriteLine(line);
}

void DumpAndCountCopies() {
  copies_of_this_process = 0;
  copies_of_another_process = 0;
  bytes_of_another_process = 0;
  kill(getpid(), SIGUSR1);
  WriteCopyCounts();
}

// Runs `make` (which returns the id of the process it made, or 0 in that
// process) with every dump counted, and waits for the processes made. The
// test's process made copies of its own memory as it loaded, so a library
// that kept the id they named would name it in any process made since.
void InAProcessMadeBy(pid_t (*make)()) {
  FLAGS_symbolize_stacktrace = false;
  InstallFaultHandler(SIGUSR1, &DumpTheInterruptedStack, 0);
  const pid_t made = make();
  if (made == 0) {
    DumpAndCountCopies();
    _exit(0);
  }
  if (made < 0) _exit(6);
  int status = 0;
  while (wait(&status) > 0) {
  }
  _exit(0);
}

pid_t Fork() { return fork(); }

pid_t CloneWithoutSharedMemory() {
  return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
}

// The new process runs on a stack of its own in the memory it shares with
// this one, which waits until it ends (as posix_spawn does).
pid_t Vfork() {
  constexpr size_t kStackBytes = 256 << 10;
  char* const stack = static_cast<char*>(
      mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (stack == MAP_FAILED) return -1;
  return clone(
      [](void*) {
        DumpAndCountCopies();
        return 0;
      },
      stack + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
}

// A grandchild whose parent has ended; this process (a subreaper) adopts
// it, so that it can wait for it.
pid_t OrphanGrandchild() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return -1;
  const pid_t child = fork();
  if (child != 0) return child;
  const pid_t parent = getpid();
  if (fork() != 0) _exit(0);
  while (getppid() == parent) usleep(100);
  return 0;
}

// The first process of a new pid namespace, in which another process runs
// at the number this process's parent (the test's) has outside it.
pid_t InAPidNamespaceWithAnotherAtTheNumber() {
  const pid_t number = getppid();
  const pid_t made = static_cast<pid_t>(
      syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0));
  if (made != 0) {
    if (made < 0) {
      WriteLine("no pid namespace here\n");
      _exit(0);
    }
    return made;
  }
  const int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
  char text[16];
  const int length = snprintf(text, sizeof(text), "%d", number - 1);
  if (last < 0 || write(last, text, length) != length) _exit(7);
  close(last);
  const pid_t other = fork();
  if (other == 0) {
    pause();
    _exit(0);
  }
  if (other != number) _exit(8);
  DumpAndCountCopies();
  kill(other, SIGKILL);
  _exit(0);
}

// A signal handler that forks in the middle of a dump, at `point`: the
// child finishes it (and counts only its own copies). A first dump lets a
// library learn this process's id. The dumps are of the caller's own stack,
// along its frame pointers, which makes copies until the end of the walk;
// the child's walk must find the frames the first one found.
struct RecordedWalk {
  int depth = -1;
  void* frames[kMaxStackFrames];
};
RecordedWalk first_walk;
RecordedWalk forked_walk;
RecordedWalk* recording = nullptr;
void RecordWalk(void* const frames[], int count, DebugWriter*, void*) {
  recording->depth = count;
  memcpy(recording->frames, frames, count * sizeof(frames[0]));
}
ABSL_ATTRIBUTE_NOINLINE void DumpAndRecord(RecordedWalk* walk) {
  recording = walk;
  SetDebugStackTraceHook(&RecordWalk);
  DumpStackTraceFromContext(nullptr, &DiscardLine, nullptr);
  SetDebugStackTraceHook(nullptr);
  asm volatile("" ::: "memory");
}

void ForkInADumpAt(ForkAt point) {
  // Unnamed frames: the symbolizer keeps the object files it read open and
  // seeks in them before each read; after the fork both processes would
  // name frames through the same open files at once, each moving the
  // other's offset, and read garbage. The walk is what is compared.
  FLAGS_symbolize_stacktrace = false;
  for (int i = 0; i < 2; ++i) {
    if (i == 1) fork_at = point;
    DumpAndRecord(i == 0 ? &first_walk : &forked_walk);
  }
  if (forked_in_a_dump == 0) {
    WriteCopyCounts();
    // Every frame but the second, the return into the loop above (which
    // the compiler may have made two calls).
    const int depth = first_walk.depth;
    const bool same =
        forked_walk.depth == depth && depth > 2 &&
        forked_walk.frames[0] == first_walk.frames[0] &&
        memcmp(forked_walk.frames + 2, first_walk.frames + 2,
               (depth - 2) * sizeof(void*)) == 0;
    WriteLine(same ? "the walk as before the fork\n"
                   : "another walk than before the fork\n");
    _exit(0);
  }
  int status = 0;
  if (forked_in_a_dump < 0 ||
      waitpid(forked_in_a_dump, &status, 0) != forked_in_a_dump) {
    _exit(6);
  }
  _exit(0);
}

TEST(StackMemoryDeathTest, ReadsOnlyItsOwnProcess) {
  // No copy names another process.
  constexpr char kOwnOnly[] =
      "copies of this process [1-9][0-9]*, of another process 0 "
      "\\(0 bytes\\)\n";
  constexpr char kOwnOnlySameWalk[] =
      "copies of this process [1-9][0-9]*, of another process 0 "
      "\\(0 bytes\\)\nthe walk as before the fork\n";
  const struct {
    const char* name;
    void (*run)();
    const char* pattern;
  } kCases[] = {
      {"fork", [] { InAProcessMadeBy(&Fork); }, kOwnOnly},
      {"clone without shared memory",
       [] { InAProcessMadeBy(&CloneWithoutSharedMemory); }, kOwnOnly},
      {"vfork", [] { InAProcessMadeBy(&Vfork); }, kOwnOnly},
      {"orphaned grandchild", [] { InAProcessMadeBy(&OrphanGrandchild); },
       kOwnOnly},
      {"pid namespace, another process at the parent's number",
       [] { InAProcessMadeBy(&InAPidNamespaceWithAnotherAtTheNumber); },
       "copies of this process [1-9][0-9]*, of another process 0 "
       "\\(0 bytes\\)\n|no pid namespace here\n"},
      {"fork in a dump after a copy",
       [] { ForkInADumpAt(ForkAt::kAfterACopy); }, kOwnOnlySameWalk},
      {"fork in a dump after it asked its id, before it stored it",
       [] { ForkInADumpAt(ForkAt::kAfterAskingTheId); }, kOwnOnlySameWalk},
      // The one copy already under way names the parent; nothing of it is
      // used.
      {"fork in a dump after it checked its process, before the copy",
       [] { ForkInADumpAt(ForkAt::kBeforeACopy); },
       "copies of this process [1-9][0-9]*, of another process 1 "
       "\\([0-9]+ bytes\\)\nthe walk as before the fork\n"},
  };
  for (const auto& dump_case : kCases) {
    SCOPED_TRACE(dump_case.name);
    EXPECT_EXIT(dump_case.run(), testing::ExitedWithCode(0),
                dump_case.pattern);
  }
}


}  // namespace
}  // namespace base
}  // namespace zerin
