#include "base/examine_stack.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>

#include "absl/base/attributes.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// The system unwinder's entry point, as this library calls it, passed
// through to the C library; the calls made while a profiling tick's handler
// (below) runs are counted.
std::atomic<bool> in_profiling_tick{false};
std::atomic<int> unwinder_entries_in_ticks{0};

extern "C" int backtrace(void** buffer, int size) {
  using Backtrace = int (*)(void**, int);
  static const Backtrace system_backtrace =
      reinterpret_cast<Backtrace>(dlsym(RTLD_NEXT, "backtrace"));
  if (in_profiling_tick) ++unwinder_entries_in_ticks;
  return system_backtrace(buffer, size);
}

namespace zerin {
namespace base {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

int hook_calls = 0;
void CountingHook(void* const*, int count, DebugWriter* writer, void* argument) {
  ++hook_calls;
  writer(count > 0 ? "hook saw frames\n" : "hook saw none\n", argument);
}

TEST(DumpStackTest, FrameLinesWithAndWithoutSymbols) {
  std::string text;
  DumpStackTraceTo(0, &AppendToString, &text);
  // Every line: four spaces, "@ ", the address padded to 18 columns, and with
  // symbols two spaces and the symbol (or "(unknown)").
  EXPECT_THAT(text, MatchesRegex("(    @ +0x[0-9a-f]+  [^\n]+\n)+"));
  EXPECT_THAT(text, ContainsRegex("FrameLinesWithAndWithoutSymbols"));

  FLAGS_symbolize_stacktrace = false;
  text.clear();
  DumpStackTraceTo(0, &AppendToString, &text);
  FLAGS_symbolize_stacktrace = true;
  EXPECT_THAT(text, MatchesRegex("(    @ [ 0-9a-fx]{18}\n)+"));
}

TEST(DumpStackTest, CurrentStackTraceAndHook) {
  EXPECT_THAT(CurrentStackTrace(), StartsWith("Stack trace:\n    @ "));
  SetDebugStackTraceHook(&CountingHook);
  const std::string text = CurrentStackTrace();
  SetDebugStackTraceHook(nullptr);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_THAT(text, testing::EndsWith("hook saw frames\n"));
}

TEST(DumpStackTest, GivenFramesAndProgramCounter) {
  FLAGS_symbolize_stacktrace = false;
  void* frames[] = {reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0xab)};
  std::ostringstream out;
  DumpPCAndStackTrace(reinterpret_cast<void*>(0x99), frames, 2, &WriteToStream,
                      &out);
  FLAGS_symbolize_stacktrace = true;
  EXPECT_EQ(out.str(),
            "PC: @               0x99\n"
            "    @             0x1234\n"
            "    @               0xab\n");
}

TEST(DumpStackTest, CaptureAndPlatformStubs) {
  StackTrace trace;
  CaptureStackTrace(&trace, 0);
  EXPECT_GT(trace.depth, 0);
  EXPECT_LE(trace.depth, kMaxStackFrames);
  std::string text;
  DumpRegisters(nullptr, &AppendToString, &text);
  EXPECT_EQ(text, "Register dump on this platform in not yet supported\n");
  EXPECT_EQ(GetPCFromContext(nullptr), nullptr);  // no context, no PC
}

// Bad skip counts are clamped: a negative one counts as 0, a huge one leaves
// no frame (and neither overflows).
TEST(DumpStackTest, SkipCountsAreClamped) {
  for (int skip : {-1, -40, INT_MIN}) {
    std::string text;
    DumpStackTraceTo(skip, &AppendToString, &text);
    EXPECT_THAT(text, ContainsRegex("SkipCountsAreClamped")) << skip;
    StackTrace trace;
    CaptureStackTrace(&trace, skip);
    EXPECT_GT(trace.depth, 0) << skip;
  }
  for (int skip : {INT_MAX, INT_MAX - 1, 1000}) {
    std::string text;
    DumpStackTraceTo(skip, &AppendToString, &text);
    EXPECT_EQ(text, "") << skip;
    StackTrace trace;
    CaptureStackTrace(&trace, skip);
    EXPECT_EQ(trace.depth, 0) << skip;
  }
}

std::string signal_dump;
void* signal_pc = nullptr;

void DumpFromSignalContext(int, siginfo_t*, void* context) {
  signal_pc = GetPCFromContext(context);
  DumpStackTraceFromContext(context, &AppendToString, &signal_dump);
}

ABSL_ATTRIBUTE_NOINLINE void Opaque() { asm volatile("" ::: "memory"); }

// The trap leaves the program counter inside this function, just after the
// instruction, and the handler returns there. The function calls another,
// so it keeps a frame of its own (a leaf function keeps none, and the walk
// along the frame pointers then misses its caller).
ABSL_ATTRIBUTE_NOINLINE void TrapInNamedFunction() {
  asm volatile("int3" ::: "memory");
  Opaque();
  asm volatile("" ::: "memory");
}

ABSL_ATTRIBUTE_NOINLINE void CallerOfTheTrap() {
  TrapInNamedFunction();
  asm volatile("" ::: "memory");
}

TEST(DumpStackTest, FromSignalContextShowsTheInterruptedFrames) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_sigaction = &DumpFromSignalContext;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGTRAP, &action, &previous), 0);
  CallerOfTheTrap();
  sigaction(SIGTRAP, &previous, nullptr);

  EXPECT_NE(signal_pc, nullptr);
  // First the program counter, in the interrupted function, then the frames
  // that led to it, each with its frame size column.
  EXPECT_THAT(signal_dump, StartsWith("PC: @ "));
  EXPECT_THAT(signal_dump,
              ContainsRegex("^PC: @ +0x[0-9a-f]+ +[^\n]+  [^\n]*"
                            "TrapInNamedFunction"));
  EXPECT_THAT(signal_dump,
              ContainsRegex("\n    @ +0x[0-9a-f]+ +[^\n]+  [^\n]*"
                            "CallerOfTheTrap"));
  EXPECT_THAT(signal_dump,
              ContainsRegex("FromSignalContextShowsTheInterruptedFrames"));
  // The handler's own frames are not part of the interrupted stack.
  EXPECT_THAT(signal_dump, Not(HasSubstr("DumpFromSignalContext")));

  // Without a context: the caller's own stack, without a "PC: " line.
  std::string text;
  DumpStackTraceFromContext(nullptr, &AppendToString, &text);
  EXPECT_THAT(text, StartsWith("    @ "));
  EXPECT_THAT(text, ContainsRegex("FromSignalContextShowsTheInterruptedFrames"));
}

// A call through a null function pointer stops at program counter 0, with
// the return address of the call on top of the stack: the dump still has a
// "PC: " line and the frames of the caller.
void DumpToStderrAndLeave(int, siginfo_t*, void* context) {
  DumpStackTraceFromContext(context, &WriteToStderr, nullptr);
  _exit(0);
}

ABSL_ATTRIBUTE_NOINLINE void CallThroughNullPointer() {
  void (*volatile function)() = nullptr;
  function();
  asm volatile("" ::: "memory");
}

TEST(DumpStackDeathTest, ProgramCounterZeroStillShowsTheCaller) {
  EXPECT_EXIT(
      {
        struct sigaction action = {};
        action.sa_sigaction = &DumpToStderrAndLeave;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
        CallThroughNullPointer();
      },
      testing::ExitedWithCode(0),
      "^PC: @ +0x0  \\(unknown\\)  \\(unknown\\)\n"
      "    @ +0x[0-9a-f]+ +[^\n]+  [^\n]*CallThroughNullPointer[^\n]*\n"
      ".*ProgramCounterZeroStillShowsTheCaller");
}

// A profiling timer interrupts a thread that throws and catches without
// pause, and its handler dumps the interrupted stack each time. The throw
// runs inside the system unwinder most of the time, so the dump must not
// enter it again from the handler: no tick may call it, and none may crash.
std::atomic<int> storm_dumps{0};
std::atomic<int> storm_dumps_without_pc{0};

// What a tick's dump looked like: its first four characters.
struct TickDump {
  char first[5] = {};
  int lines = 0;
};

void RecordLine(const char* line, void* argument) {
  TickDump* dump = static_cast<TickDump*>(argument);
  if (dump->lines++ == 0) strncpy(dump->first, line, 4);
}

void DumpOnProfilingTick(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  TickDump dump;
  in_profiling_tick = true;
  DumpStackTraceFromContext(context, &RecordLine, &dump);
  in_profiling_tick = false;
  if (strcmp(dump.first, "PC: ") != 0) ++storm_dumps_without_pc;
  ++storm_dumps;
  errno = saved_errno;
}

ABSL_ATTRIBUTE_NOINLINE void ThrowAndCatchUntil(const std::atomic<bool>* stop) {
  int caught = 0;
  while (!stop->load(std::memory_order_relaxed)) {
    try {
      throw std::runtime_error("again");
    } catch (const std::runtime_error&) {
      ++caught;
    }
  }
  asm volatile("" ::"r"(caught) : "memory");
}

// Runs the storm for 1.5 s; exits 0 when every tick's dump began with its
// "PC: " line and none entered the unwinder.
void RunProfilingStorm() {
  FLAGS_symbolize_stacktrace = false;  // keeps each tick short
  struct sigaction action = {};
  action.sa_sigaction = &DumpOnProfilingTick;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPROF, &action, nullptr);
  std::atomic<bool> stop{false};
  std::thread worker(&ThrowAndCatchUntil, &stop);
  // The ticks go to the worker: this thread only waits.
  sigset_t profiling;
  sigemptyset(&profiling);
  sigaddset(&profiling, SIGPROF);
  pthread_sigmask(SIG_BLOCK, &profiling, nullptr);
  const itimerval every_200us = {{0, 200}, {0, 200}};
  setitimer(ITIMER_PROF, &every_200us, nullptr);
  usleep(1500 * 1000);
  const itimerval off = {};
  setitimer(ITIMER_PROF, &off, nullptr);
  stop = true;
  worker.join();
  fprintf(stderr, "dumps %d, without PC %d, unwinder entered %d\n",
          storm_dumps.load(), storm_dumps_without_pc.load(),
          unwinder_entries_in_ticks.load());
  exit(storm_dumps > 20 && storm_dumps_without_pc == 0 &&
               unwinder_entries_in_ticks == 0
           ? 0
           : 1);
}

TEST(DumpStackDeathTest, FromSignalContextWhileTheThreadThrows) {
  EXPECT_EXIT(RunProfilingStorm(), testing::ExitedWithCode(0),
              "dumps [0-9]+, without PC 0, unwinder entered 0\n");
}

TEST(WritersTest, StderrKeepsErrnoAndFileWrites) {
  testing::internal::CaptureStderr();
  errno = EINVAL;
  WriteToStderr("to stderr\n", nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");

  char buffer[64] = {};
  FILE* file = fmemopen(buffer, sizeof(buffer), "w");
  ASSERT_NE(file, nullptr);
  WriteToFile("to file\n", file);
  fclose(file);
  EXPECT_STREQ(buffer, "to file\n");
}

}  // namespace
}  // namespace base
}  // namespace zerin
