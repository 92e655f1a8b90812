#include "base/examine_stack.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <climits>
#include <initializer_list>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>

#include "absl/base/attributes.h"
#include "absl/debugging/symbolize.h"
#include "base/logging.h"
#include "base/testing/frameless_fault.h"
#include "client/base/thread_executor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// The system unwinder's entry points, as this library calls them, passed
// through to the system's; the calls made while a profiling tick's handler
// (below) dumps a stack interrupted inside the unwinder's own code are
// counted. Each is looked up at its first call, which the library makes as
// it loads, not in a handler.
std::atomic<bool> tick_interrupted_the_unwinder{false};
std::atomic<int> unwinder_entries_from_the_unwinder{0};

extern "C" int backtrace(void** buffer, int size) {
  using Backtrace = int (*)(void**, int);
  static const Backtrace system_backtrace =
      reinterpret_cast<Backtrace>(dlsym(RTLD_NEXT, "backtrace"));
  if (tick_interrupted_the_unwinder) ++unwinder_entries_from_the_unwinder;
  return system_backtrace(buffer, size);
}

extern "C" _Unwind_Reason_Code _Unwind_Backtrace(_Unwind_Trace_Fn trace,
                                                 void* argument) {
  using UnwindBacktrace = _Unwind_Reason_Code (*)(_Unwind_Trace_Fn, void*);
  static const UnwindBacktrace system_unwind_backtrace =
      reinterpret_cast<UnwindBacktrace>(dlsym(RTLD_NEXT, "_Unwind_Backtrace"));
  if (tick_interrupted_the_unwinder) ++unwinder_entries_from_the_unwinder;
  return system_unwind_backtrace(trace, argument);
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

// The frame-size line is written by hand (a profiling handler pays for it
// on every sample); it must give the formatted output's bytes exactly,
// widths overflowed and sizes not positive included.
TEST(DumpStackTest, FrameSizeLineIsTheFormattedOne) {
  const uintptr_t addresses[] = {0,          1,          0xab,
                                 0x1234,     0xffffffff, 0x7fffdeadbeef,
                                 0xffffffffffff, 0x100000000000000,
                                 UINTPTR_MAX};
  const int sizes[] = {INT_MIN, -1, 0, 1, 9, 10, 123456789, 999999999,
                       1000000000, INT_MAX};
  static const char kPcPrefix[5] = "PC: ";
  static const char kFramePrefix[5] = "    ";
  for (const char(*prefix)[5] : {&kPcPrefix, &kFramePrefix}) {
    for (const uintptr_t address : addresses) {
      for (const int size : sizes) {
        const void* pc = reinterpret_cast<const void*>(address);
        char want[100];
        if (size <= 0) {
          snprintf(want, sizeof(want), "%s@ %*p  (unknown)\n", *prefix, 18, pc);
        } else {
          snprintf(want, sizeof(want), "%s@ %*p  %9d\n", *prefix, 18, pc,
                   size);
        }
        std::string got;
        internal::WriteFrameSizeLine(*prefix, pc, size, &AppendToString, &got);
        EXPECT_EQ(got, want) << address << " " << size;
      }
    }
  }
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

// Installs `handler` for `signal` with SA_SIGINFO and `flags`; returns the
// action it replaced. A refused installation aborts: no case means anything
// without its handler.
struct sigaction InstallFaultHandler(int signal,
                                     void (*handler)(int, siginfo_t*, void*),
                                     int flags) {
  struct sigaction action = {};
  struct sigaction replaced = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, &replaced) != 0) abort();
  return replaced;
}

TEST(DumpStackTest, FromSignalContextShowsTheInterruptedFrames) {
  const struct sigaction previous =
      InstallFaultHandler(SIGTRAP, &DumpFromSignalContext, 0);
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

// A context need not be a live one, nor its registers sane: where the
// stack pointer and frame pointer lead to memory that is not mapped, the
// dump still writes its "PC: " line and returns.
TEST(DumpStackTest, FromAContextWhoseStackIsNotMapped) {
  const long page = sysconf(_SC_PAGESIZE);
  char* const pages =
      static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  memset(pages, 0, page);
  ASSERT_EQ(munmap(pages + page, page), 0);  // the second page: gone
  const uintptr_t unmapped = reinterpret_cast<uintptr_t>(pages + page);
  const struct {
    const char* name;
    uintptr_t stack_pointer;
  } kStacks[] = {
      {"unmapped page", unmapped + 64},
      {"last word before an unmapped page", unmapped - 8},
      {"non-canonical address", 0x414141414140},
      {"null", 0},
  };
  // The program counter is inside a function whose callers the tables
  // find from the stack pointer or the frame pointer.
  const uintptr_t pc = reinterpret_cast<uintptr_t>(&CallerOfTheTrap) + 4;
  for (const auto& stack : kStacks) {
    SCOPED_TRACE(stack.name);
    ucontext_t context;
    ASSERT_EQ(getcontext(&context), 0);
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(pc);
    const greg_t stack_pointer = static_cast<greg_t>(stack.stack_pointer);
    context.uc_mcontext.gregs[REG_RSP] = stack_pointer;
    context.uc_mcontext.gregs[REG_RBP] = stack_pointer;
    std::string text;
    DumpStackTraceFromContext(&context, &AppendToString, &text);
    EXPECT_THAT(text, ContainsRegex("^PC: @ [^\n]*CallerOfTheTrap"));
  }
  munmap(pages, page);
}

// The table of signal dumps below runs each case in a child process; the
// child's standard error must match the case's pattern.

// The executable segments of every loaded object, taken by the test itself
// (outside any handler) to check the dumped frames against.
struct CodeRanges {
  int count = 0;
  uintptr_t begin[512];
  uintptr_t end[512];
  bool Contain(uintptr_t address) const {
    for (int i = 0; i < count; ++i) {
      if (address >= begin[i] && address < end[i]) return true;
    }
    return false;
  }
};
CodeRanges code_ranges;

void TakeCodeRanges() {
  code_ranges.count = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
          if (code_ranges.count == 512) return 1;
          code_ranges.begin[code_ranges.count] = info->dlpi_addr + segment.p_vaddr;
          code_ranges.end[code_ranges.count++] =
              info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
        }
        return 0;
      },
      nullptr);
}

// The hook sees a dump's frames (the program counter first when there is
// one) and counts those that are no code.
int frames_outside_code = 0;
bool hook_saw_pc = false;
void CountFramesOutsideCode(void* const frames[], int count, DebugWriter*,
                            void*) {
  for (int i = hook_saw_pc ? 1 : 0; i < count; ++i) {
    if (!code_ranges.Contain(reinterpret_cast<uintptr_t>(frames[i]) - 1)) {
      ++frames_outside_code;
    }
  }
}

void WriteLine(const char* text) { WriteToStderr(text, nullptr); }

// A single dump: the handler writes "dump:", the dump of the interrupted
// stack, the count of its frames outside code, then "own stack:" and the
// dump of the handler's own stack (the frame-pointer walk), and ends the
// process.
void DumpAndLeave(int, siginfo_t*, void* context) {
  WriteLine("dump:\n");
  hook_saw_pc = GetPCFromContext(context) != nullptr;
  SetDebugStackTraceHook(&CountFramesOutsideCode);
  DumpStackTraceFromContext(context, &WriteToStderr, nullptr);
  SetDebugStackTraceHook(nullptr);
  char line[64];
  snprintf(line, sizeof(line), "frames outside code: %d\nown stack:\n",
           frames_outside_code);
  WriteLine(line);
  DumpStackTraceFromContext(nullptr, &WriteToStderr, nullptr);
  _exit(0);
}

// Each case runs in a child forked from the test (whose own dumps read
// only the child's memory: see stack_memory_test.cc).
void DumpOnSignal(int signal, void (*trigger)()) {
  TakeCodeRanges();
  InstallFaultHandler(signal, &DumpAndLeave, 0);
  trigger();
  _exit(3);  // the trigger did not raise its signal
}

ABSL_ATTRIBUTE_NOINLINE void AbortInNamedFunction() {
  abort();
}
ABSL_ATTRIBUTE_NOINLINE void CallerOfTheAbort() {
  AbortInNamedFunction();
  asm volatile("" ::: "memory");
}
void Abort() { DumpOnSignal(SIGABRT, &CallerOfTheAbort); }

// A function whose frame an overrun wrote over (the canary check then
// aborts from inside it): its return address is no code.
ABSL_ATTRIBUTE_NOINLINE void AbortFromASmashedFrame() {
  void** const frame = static_cast<void**>(__builtin_frame_address(0));
  frame[1] = reinterpret_cast<void*>(0x414141414141);
  abort();
}
void AbortWithTheStackSmashed() {
  DumpOnSignal(SIGABRT, &AbortFromASmashedFrame);
}

// A function whose saved frame pointer of its caller an overrun wrote over:
// the caller's frame (found from it) lies where nothing is mapped.
ABSL_ATTRIBUTE_NOINLINE void AbortOverASmashedFramePointer() {
  void** const frame = static_cast<void**>(__builtin_frame_address(0));
  frame[0] = reinterpret_cast<void*>(0x414141414140);
  abort();
}
ABSL_ATTRIBUTE_NOINLINE void CallerOfTheSmashedFramePointer() {
  AbortOverASmashedFramePointer();
  asm volatile("" ::: "memory");
}
void AbortWithTheFramePointerSmashed() {
  DumpOnSignal(SIGABRT, &CallerOfTheSmashedFramePointer);
}

ABSL_ATTRIBUTE_NOINLINE void CheckFailsInNamedFunction() {
  static volatile bool holds = false;
  CHECK(holds) << "on purpose";
}
void FailACheck() { DumpOnSignal(SIGABRT, &CheckFailsInNamedFunction); }

// The fault's function leaves in the frame-pointer register the address of
// a stack object of this function that looks like a frame whose return
// address is a heap block.
ABSL_ATTRIBUTE_NOINLINE void CallerOfTheFramelessFault() {
  static char* const heap_block = new char[64];
  uintptr_t fake_frame[4] = {0, reinterpret_cast<uintptr_t>(heap_block), 0, 0};
  fake_frame[0] = reinterpret_cast<uintptr_t>(&fake_frame[2]);
  FaultWithoutFramePointer(fake_frame);
  asm volatile("" ::: "memory");
}
void FaultWithoutFramePointers() {
  DumpOnSignal(SIGSEGV, &CallerOfTheFramelessFault);
}

void TrapInExecutorClosure() {
  DumpOnSignal(SIGTRAP, [] {
    ThreadExecutorHandle worker("dump-test", /*tracer=*/nullptr);
    worker.PostTask(ZERIN_LOCATION(), [] { CallerOfTheTrap(); });
    pause();  // the worker's trap ends the process
  });
}

// The trap, on a thread under a system call filter that kills the process
// for the call that copies memory of another process (or of this one).
void TrapUnderASystemCallFilter() {
  DumpOnSignal(SIGTRAP, [] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {sizeof(filter) / sizeof(filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(4);
    }
    CallerOfTheTrap();
  });
}

ABSL_ATTRIBUTE_NOINLINE void CallThroughAddress(uintptr_t address) {
  void (*volatile function)() = reinterpret_cast<void (*)()>(address);
  function();
  asm volatile("" ::: "memory");
}
// Calls that take the address from memory: from a table, with an index
// register (as a virtual call does), and from a global pointer.
ABSL_ATTRIBUTE_NOINLINE void CallThroughATable(const uintptr_t* table) {
  asm volatile("call *8(%0,%1,8)" ::"r"(table), "r"(uintptr_t{1}) : "memory");
  asm volatile("" ::: "memory");
}
extern "C" void (*zerin_test_null_function)();
void (*zerin_test_null_function)() = nullptr;
ABSL_ATTRIBUTE_NOINLINE void CallThroughAGlobal() {
  asm volatile("call *zerin_test_null_function(%%rip)" ::: "memory");
  asm volatile("" ::: "memory");
}
void CallThroughTableEntry0xbad0() {
  DumpOnSignal(SIGSEGV, [] {
    static const uintptr_t table[] = {1, 2, 0xbad0};
    CallThroughATable(table);
  });
}
void CallThroughANullGlobal() {
  DumpOnSignal(SIGSEGV, &CallThroughAGlobal);
}
void CallThroughNull() {
  DumpOnSignal(SIGSEGV, [] { CallThroughAddress(0); });
}
void CallThrough0x10() {
  DumpOnSignal(SIGSEGV, [] { CallThroughAddress(0x10); });
}
void CallThroughDeadbeef() {
  DumpOnSignal(SIGSEGV, [] { CallThroughAddress(0xdeadbeef); });
}

// A direct call to a stub that jumps through a slot, as a call to another
// object's function goes: the slot holds no code (the object unloaded
// since, or the slot overwritten). Plain, and in the form with an end
// branch and a bnd prefix.
extern "C" void zerin_test_stub();
extern "C" void zerin_test_marked_stub();
extern "C" uintptr_t zerin_test_stub_slot;
uintptr_t zerin_test_stub_slot = 0xdead0000;
asm(R"(
    .text
    .globl zerin_test_stub
    .type zerin_test_stub, @function
zerin_test_stub:
    jmp *zerin_test_stub_slot(%rip)
    .size zerin_test_stub, .-zerin_test_stub
    .globl zerin_test_marked_stub
    .type zerin_test_marked_stub, @function
zerin_test_marked_stub:
    endbr64
    bnd jmp *zerin_test_stub_slot(%rip)
    .size zerin_test_marked_stub, .-zerin_test_marked_stub
)");
ABSL_ATTRIBUTE_NOINLINE void CallThroughAStub() {
  zerin_test_stub();
  asm volatile("" ::: "memory");
}
ABSL_ATTRIBUTE_NOINLINE void CallThroughAMarkedStub() {
  zerin_test_marked_stub();
  asm volatile("" ::: "memory");
}
void CallThroughAStubToNoCode() {
  DumpOnSignal(SIGSEGV, &CallThroughAStub);
}
void CallThroughAMarkedStubToNoCode() {
  DumpOnSignal(SIGSEGV, &CallThroughAMarkedStub);
}

// Calls through a null callback, the most common of crashes, in the three
// forms compiled code gives them: a plain call (`cb(); more();`), the same
// call in tail position (`jmp *%rdi`: the function that jumps has already
// left the stack, and the word on top is the return address of its own
// caller's call, which targets that function, not 0), and a virtual call in
// tail position on an object whose table of functions was zeroed
// (`jmp *(%rax)`). Written in assembly, with their unwind tables, so that
// every build (sanitizers, -O1, -O2) makes the same instructions; each comes
// with and without frame pointers. Every caller takes the callback (or the
// object) and hands it on.
extern "C" void zerin_test_caller_of_plain(const void* callback);
extern "C" void zerin_test_caller_of_tail(const void* callback);
extern "C" void zerin_test_caller_of_virtual(const void* object);
extern "C" void zerin_test_fp_caller_of_plain(const void* callback);
extern "C" void zerin_test_fp_caller_of_tail(const void* callback);
extern "C" void zerin_test_fp_caller_of_virtual(const void* object);
#define ZERIN_TEST_FUNCTION(name) \
  ".globl " name "\n.type " name ", @function\n" name ":\n.cfi_startproc\n"
#define ZERIN_TEST_END(name) ".cfi_endproc\n.size " name ", .-" name "\n"
// Without frame pointers: the frame is the return address and one word of
// alignment.
#define ZERIN_TEST_CALLER(name, callee)                                  \
  ZERIN_TEST_FUNCTION(name)                                              \
  "sub $8, %rsp\n.cfi_def_cfa_offset 16\ncall " callee "\n"              \
  "add $8, %rsp\n.cfi_def_cfa_offset 8\nret\n" ZERIN_TEST_END(name)
// With a frame pointer: %rbp holds the caller's frame while it runs.
#define ZERIN_TEST_FP_ENTER                                             \
  "push %rbp\n.cfi_def_cfa_offset 16\n.cfi_offset %rbp, -16\n"           \
  "mov %rsp, %rbp\n.cfi_def_cfa_register %rbp\n"
#define ZERIN_TEST_FP_LEAVE "pop %rbp\n.cfi_def_cfa %rsp, 8\n"
#define ZERIN_TEST_FP_CALLER(name, callee)                               \
  ZERIN_TEST_FUNCTION(name)                                              \
  ZERIN_TEST_FP_ENTER "call " callee "\n" ZERIN_TEST_FP_LEAVE "ret\n"    \
  ZERIN_TEST_END(name)
asm(".text\n"
    ZERIN_TEST_FUNCTION("zerin_test_more") "ret\n"
    ZERIN_TEST_END("zerin_test_more")
    // Without frame pointers.
    ZERIN_TEST_FUNCTION("zerin_test_plain_call")
    "sub $8, %rsp\n.cfi_def_cfa_offset 16\ncall *%rdi\n"
    "call zerin_test_more\nadd $8, %rsp\n.cfi_def_cfa_offset 8\nret\n"
    ZERIN_TEST_END("zerin_test_plain_call")
    ZERIN_TEST_FUNCTION("zerin_test_tail_call") "jmp *%rdi\n"
    ZERIN_TEST_END("zerin_test_tail_call")
    ZERIN_TEST_FUNCTION("zerin_test_virtual_tail_call")
    "mov (%rdi), %rax\njmp *(%rax)\n"
    ZERIN_TEST_END("zerin_test_virtual_tail_call")
    ZERIN_TEST_CALLER("zerin_test_caller_of_plain", "zerin_test_plain_call")
    ZERIN_TEST_CALLER("zerin_test_caller_of_tail", "zerin_test_tail_call")
    ZERIN_TEST_CALLER("zerin_test_caller_of_virtual",
                      "zerin_test_virtual_tail_call")
    // With frame pointers.
    ZERIN_TEST_FUNCTION("zerin_test_fp_plain_call") ZERIN_TEST_FP_ENTER
    "call *%rdi\ncall zerin_test_more\n" ZERIN_TEST_FP_LEAVE "ret\n"
    ZERIN_TEST_END("zerin_test_fp_plain_call")
    ZERIN_TEST_FUNCTION("zerin_test_fp_tail_call") ZERIN_TEST_FP_ENTER
    ZERIN_TEST_FP_LEAVE "jmp *%rdi\n"
    ZERIN_TEST_END("zerin_test_fp_tail_call")
    ZERIN_TEST_FUNCTION("zerin_test_fp_virtual_tail_call") ZERIN_TEST_FP_ENTER
    "mov (%rdi), %rax\n" ZERIN_TEST_FP_LEAVE "jmp *(%rax)\n"
    ZERIN_TEST_END("zerin_test_fp_virtual_tail_call")
    ZERIN_TEST_FP_CALLER("zerin_test_fp_caller_of_plain",
                         "zerin_test_fp_plain_call")
    ZERIN_TEST_FP_CALLER("zerin_test_fp_caller_of_tail",
                         "zerin_test_fp_tail_call")
    ZERIN_TEST_FP_CALLER("zerin_test_fp_caller_of_virtual",
                         "zerin_test_fp_virtual_tail_call"));
#undef ZERIN_TEST_FUNCTION
#undef ZERIN_TEST_END
#undef ZERIN_TEST_CALLER
#undef ZERIN_TEST_FP_ENTER
#undef ZERIN_TEST_FP_LEAVE
#undef ZERIN_TEST_FP_CALLER

// The object of the virtual call: its table of functions is all zeros.
const uintptr_t kZeroedTable[4] = {};
const uintptr_t* const kObjectWithAZeroedTable = kZeroedTable;

template <void (*kCaller)(const void*), bool kVirtual>
void NullCall() {
  DumpOnSignal(SIGSEGV, [] {
    kCaller(kVirtual ? static_cast<const void*>(&kObjectWithAZeroedTable)
                     : nullptr);
  });
}

// Code made at run time (outside any object: no tables, no symbols) that
// pushes a function pointer and faults (ud2), with a frame pointer of its
// own or without: the top stack word is that pointer, not a return address,
// and the dump must not show it as the caller. The function pointed to
// follows another function's end and padding, as in compiled code; `abort`
// of the C library follows a call (to itself: the previous function's last
// instruction), which makes the pointer look like a return address.
extern "C" void zerin_test_pointed_to();
asm(R"(
    .text
    .p2align 4
    ret
    .p2align 4, 0xcc
    .globl zerin_test_pointed_to
    .type zerin_test_pointed_to, @function
zerin_test_pointed_to:
    ret
    .size zerin_test_pointed_to, .-zerin_test_pointed_to
)");

// How the generated code ends, with the pointer on top of the stack.
enum class GeneratedEnd {
  kFault,          // ud2: SIGILL inside the generated code
  kReturnToNoCode  // returns to an address where nothing is mapped: SIGSEGV
};
constexpr uintptr_t kNoCode = 0xdead0000;

struct GeneratedCall {
  bool frame_pointer;
  uintptr_t spilled;  // the word pushed last
  GeneratedEnd end;
};

ABSL_ATTRIBUTE_NOINLINE void CallGeneratedCode(const GeneratedCall& call) {
  uint8_t code[48];
  size_t size = 0;
  auto emit = [&](std::initializer_list<uint8_t> bytes) {
    for (uint8_t byte : bytes) code[size++] = byte;
  };
  auto push_word = [&](uintptr_t word) {
    emit({0x48, 0xb8});  // movabs $word, %rax
    memcpy(code + size, &word, sizeof(word));
    size += sizeof(word);
    emit({0x50});  // push %rax
  };
  // push %rbp; mov %rsp,%rbp
  if (call.frame_pointer) emit({0x55, 0x48, 0x89, 0xe5});
  push_word(call.spilled);
  if (call.end == GeneratedEnd::kFault) {
    emit({0x0f, 0x0b});  // ud2
  } else {
    push_word(kNoCode);
    emit({0xc3});  // ret
  }
  void* const page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) _exit(5);
  memcpy(page, code, size);
  if (mprotect(page, 4096, PROT_READ | PROT_EXEC) != 0) _exit(5);
  reinterpret_cast<void (*)()>(page)();
  asm volatile("" ::: "memory");
}
ABSL_ATTRIBUTE_NOINLINE void CallerOfGeneratedCode(const GeneratedCall& call) {
  CallGeneratedCode(call);
  asm volatile("" ::: "memory");
}
uintptr_t PointedTo() {
  return reinterpret_cast<uintptr_t>(&zerin_test_pointed_to);
}
uintptr_t AbortEntry() { return reinterpret_cast<uintptr_t>(&abort); }
// A case of generated code: the word `kSpilled` returns pushed last, and
// the signal its end raises.
template <bool kFramePointer, uintptr_t (*kSpilled)(), GeneratedEnd kEnd>
void GeneratedCode() {
  DumpOnSignal(kEnd == GeneratedEnd::kFault ? SIGILL : SIGSEGV, [] {
    CallerOfGeneratedCode({kFramePointer, kSpilled(), kEnd});
  });
}

// A signal handler runs on an alternate stack placed above the stack of the
// thread it interrupted, and traps there: the dump crosses the signal's
// frame down to the interrupted code.
constexpr size_t kLowStackBytes = 1 << 20;
constexpr size_t kHighAltStackBytes = 64 << 10;
ABSL_ATTRIBUTE_NOINLINE void HandlerOnTheAltStack(int, siginfo_t*, void*) {
  TrapInNamedFunction();
  asm volatile("" ::: "memory");
}
ABSL_ATTRIBUTE_NOINLINE void InterruptedBelowTheAltStack() {
  raise(SIGUSR1);
  asm volatile("" ::: "memory");
}
void TrapOnAnAltStackAboveTheStack() {
  DumpOnSignal(SIGTRAP, [] {
    char* const region = static_cast<char*>(
        mmap(nullptr, kLowStackBytes + kHighAltStackBytes,
             PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (region == MAP_FAILED) _exit(5);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, region, kLowStackBytes);
    pthread_t thread;
    auto run = [](void* alt_stack) -> void* {
      stack_t stack = {};
      stack.ss_sp = alt_stack;
      stack.ss_size = kHighAltStackBytes;
      if (sigaltstack(&stack, nullptr) != 0) _exit(5);
      InstallFaultHandler(SIGUSR1, &HandlerOnTheAltStack, SA_ONSTACK);
      InterruptedBelowTheAltStack();
      return nullptr;
    };
    if (pthread_create(&thread, &attributes, run,
                       region + kLowStackBytes) != 0) {
      _exit(5);
    }
    pthread_join(thread, nullptr);
  });
}

// Storms: a profiling timer interrupts a worker thread without pause (only
// the worker: the main thread blocks the signal and waits) and its handler
// dumps the interrupted stack each time, for 1.5 s.
std::atomic<bool> storm_stop{false};

void RunStorm(void (*handler)(int, siginfo_t*, void*), void (*work)()) {
  TakeCodeRanges();
  FLAGS_symbolize_stacktrace = false;  // keeps each tick short
  InstallFaultHandler(SIGPROF, handler, SA_RESTART);
  std::thread worker(work);
  sigset_t profiling;
  sigemptyset(&profiling);
  sigaddset(&profiling, SIGPROF);
  pthread_sigmask(SIG_BLOCK, &profiling, nullptr);
  const itimerval every_200us = {{0, 200}, {0, 200}};
  setitimer(ITIMER_PROF, &every_200us, nullptr);
  usleep(1500 * 1000);
  const itimerval off = {};
  setitimer(ITIMER_PROF, &off, nullptr);
  storm_stop = true;
  worker.join();
}

// What a tick's dump looked like.
struct TickDump {
  char first[5] = {};  // its first four characters
  int frames = 0;
  void* frame[kMaxStackFrames + 1];
};

void RecordLine(const char* line, void* argument) {
  TickDump* dump = static_cast<TickDump*>(argument);
  if (dump->frames++ == 0) strncpy(dump->first, line, 4);
}

TickDump* tick_dump = nullptr;  // the one the hook fills
void RecordFrames(void* const frames[], int count, DebugWriter*, void*) {
  tick_dump->frames = count;
  for (int i = 0; i < count; ++i) tick_dump->frame[i] = frames[i];
}

// A thread parses a protobuf message (the runtime's own descriptor of its
// descriptor file: all of the parse runs in the runtime's library, built
// without frame pointers) over and over. Each tick's frames are kept and
// looked at after the storm, where they can be symbolized at leisure.
constexpr int kMaxParseTicks = 10000;
struct ParseTick {
  int frames;
  void* frame[kMaxStackFrames + 1];
};
ParseTick parse_ticks[kMaxParseTicks];
std::atomic<int> parse_tick_count{0};

ABSL_ATTRIBUTE_NOINLINE void ParseUntilStopped() {
  google::protobuf::FileDescriptorProto file;
  google::protobuf::FileDescriptorProto::descriptor()->file()->CopyTo(&file);
  const std::string bytes = file.SerializeAsString();
  int parsed = 0;
  while (!storm_stop.load(std::memory_order_relaxed)) {
    google::protobuf::FileDescriptorProto copy;
    parsed += copy.ParseFromString(bytes);
  }
  asm volatile("" ::"r"(parsed) : "memory");
}

void DumpParseTick(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  TickDump dump;
  tick_dump = &dump;
  SetDebugStackTraceHook(&RecordFrames);
  DumpStackTraceFromContext(context, &RecordLine, &dump);
  SetDebugStackTraceHook(nullptr);
  const int tick = parse_tick_count.load();
  if (tick < kMaxParseTicks) {
    parse_ticks[tick].frames = dump.frames;
    memcpy(parse_ticks[tick].frame, dump.frame, sizeof(dump.frame));
    parse_tick_count = tick + 1;
  }
  errno = saved_errno;
}

void ProfileAProtobufParse() {
  RunStorm(&DumpParseTick, &ParseUntilStopped);
  int showing_the_parser = 0;
  int outside_code = 0;
  for (int tick = 0; tick < parse_tick_count; ++tick) {
    bool shows_parser = false;
    for (int i = 1; i < parse_ticks[tick].frames; ++i) {  // [0]: the PC
      char* const address = static_cast<char*>(parse_ticks[tick].frame[i]);
      if (!code_ranges.Contain(reinterpret_cast<uintptr_t>(address) - 1)) {
        ++outside_code;
      }
      char symbol[1024];
      if (absl::Symbolize(address - 1, symbol, sizeof(symbol)) &&
          strstr(symbol, "ParseUntilStopped") != nullptr) {
        shows_parser = true;
      }
    }
    showing_the_parser += shows_parser;
  }
  const int ticks = parse_tick_count;
  fprintf(stderr, "dumps %d, showing the parser %d, frames outside code %d\n",
          ticks, showing_the_parser, outside_code);
  // Nearly every dump: a tick may land where no unwinder can see the
  // caller, or before or after the loop.
  exit(ticks > 20 && showing_the_parser * 100 >= ticks * 95 ? 0 : 1);
}

// A thread throws and catches without pause: the throw runs inside the
// system unwinder much of the time, and a dump must not enter it again from
// there. The unwinder's library is found by the test itself (through a
// function of it the address sanitizer does not intercept).
uintptr_t unwinder_begin = 0;
uintptr_t unwinder_end = 0;
std::atomic<int> throw_ticks{0};
std::atomic<int> throw_ticks_without_pc{0};
std::atomic<int> throw_ticks_in_the_unwinder{0};

void FindUnwinderLibrary() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&_Unwind_GetCFA), &info) == 0) {
    return;
  }
  const uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  for (int i = 0; i < code_ranges.count; ++i) {
    if (code_ranges.begin[i] >= base &&
        (unwinder_begin == 0 || code_ranges.begin[i] < unwinder_begin)) {
      unwinder_begin = code_ranges.begin[i];
      unwinder_end = code_ranges.end[i];
    }
  }
}

ABSL_ATTRIBUTE_NOINLINE void ThrowAndCatchUntilStopped() {
  int caught = 0;
  while (!storm_stop.load(std::memory_order_relaxed)) {
    try {
      throw std::runtime_error("again");
    } catch (const std::runtime_error&) {
      ++caught;
    }
  }
  asm volatile("" ::"r"(caught) : "memory");
}

void DumpThrowTick(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  const uintptr_t pc = reinterpret_cast<uintptr_t>(GetPCFromContext(context));
  const bool in_unwinder = pc >= unwinder_begin && pc < unwinder_end;
  TickDump dump;
  tick_interrupted_the_unwinder = in_unwinder;
  DumpStackTraceFromContext(context, &RecordLine, &dump);
  tick_interrupted_the_unwinder = false;
  if (strcmp(dump.first, "PC: ") != 0) ++throw_ticks_without_pc;
  if (in_unwinder) ++throw_ticks_in_the_unwinder;
  ++throw_ticks;
  errno = saved_errno;
}

void ProfileAThrow() {
  TakeCodeRanges();
  FindUnwinderLibrary();
  RunStorm(&DumpThrowTick, &ThrowAndCatchUntilStopped);
  fprintf(stderr,
          "dumps %d, without PC %d, in the unwinder %s, unwinder entered "
          "from there %d\n",
          throw_ticks.load(), throw_ticks_without_pc.load(),
          throw_ticks_in_the_unwinder > 0 ? "some" : "none",
          unwinder_entries_from_the_unwinder.load());
  exit(0);
}

// One frame line of a dump, with its frame size column.
#define FRAME(symbol) "    @ +0x[0-9a-f]+ +[^\n]+  [^\n]*" symbol "[^\n]*\n"
#define ANY_FRAMES "(    @ [^\n]*\n)*"
#define MAIN "    @ +0x[0-9a-f]+ +[^\n]+  main\n"
#define LIBC_START_MAIN "    @ +0x[0-9a-f]+ +[^\n]+  __libc_start_main\n"

struct DumpCase {
  const char* name;
  void (*run)();  // in the child: writes to standard error, exits 0
  const char* must_show;  // pattern over the child's standard error
};

const DumpCase kDumpCases[] = {
    // The C library's frames, the aborting function and every caller.
    {"abort", &Abort,
     "dump:\nPC: @ [^\n]*\n" ANY_FRAMES FRAME("raise") ANY_FRAMES FRAME("abort")
         FRAME("AbortInNamedFunction") FRAME("CallerOfTheAbort") ANY_FRAMES
             MAIN ANY_FRAMES "frames outside code: 0\n"},
    {"CHECK", &FailACheck,
     "dump:\nPC: @ [^\n]*\n" ANY_FRAMES FRAME("abort") ANY_FRAMES
         FRAME("CheckFailsInNamedFunction") ANY_FRAMES MAIN
             ANY_FRAMES "frames outside code: 0\n"},
    // The walk ends at the overwritten return address, and the dump ends.
    {"abort from a smashed frame", &AbortWithTheStackSmashed,
     "dump:\nPC: @ [^\n]*\n" ANY_FRAMES FRAME("abort")
         FRAME("AbortFromASmashedFrame") "frames outside code: 0\n"},
    // The caller's frame lies where nothing is mapped: the dump ends with
    // the frames found before it.
    {"abort over a smashed frame pointer", &AbortWithTheFramePointerSmashed,
     "dump:\nPC: @ [^\n]*\n" ANY_FRAMES FRAME("abort")
         FRAME("AbortOverASmashedFramePointer")
             FRAME("CallerOfTheSmashedFramePointer") "frames outside code: 0\n"
                 "own stack:\n"},
    // The frame-pointer register holds data: no frame from it, and the
    // caller is still found.
    {"fault in code without frame pointers", &FaultWithoutFramePointers,
     "dump:\nPC: @ [^\n]*FaultWithoutFramePointer[^\n]*\n"
         FRAME("CallerOfTheFramelessFault") ANY_FRAMES MAIN
             ANY_FRAMES "frames outside code: 0\n"},
    // Down to the worker thread's start, through the unwinder, and along the
    // frame pointers of the handler's own stack past the signal's frame to
    // the executor's loop (every library keeps them, in every build).
    {"trap in an executor closure", &TrapInExecutorClosure,
     "dump:\nPC: @ [^\n]*TrapInNamedFunction[^\n]*\n" FRAME("CallerOfTheTrap")
         ANY_FRAMES FRAME("RunSafely") ANY_FRAMES FRAME("Loop") ANY_FRAMES
             FRAME("_M_run") ANY_FRAMES "frames outside code: 0\n"
             "own stack:\n" ANY_FRAMES FRAME("CallerOfTheTrap") ANY_FRAMES
                 FRAME("RunSafely") ANY_FRAMES FRAME("Loop")},
    {"trap under a system call filter", &TrapUnderASystemCallFilter,
     "dump:\nPC: @ [^\n]*TrapInNamedFunction[^\n]*\n" FRAME("CallerOfTheTrap")
         ANY_FRAMES MAIN ANY_FRAMES "frames outside code: 0\n"},
    // A call to where no code is: the "PC: " line says where, and the
    // frames start with the caller.
    {"call through 0x0", &CallThroughNull,
     "dump:\nPC: @ +0x0  \\(unknown\\)  \\(unknown\\)\n"
         FRAME("CallThroughAddress") ANY_FRAMES MAIN
             ANY_FRAMES "frames outside code: 0\n"},
    {"call through 0x10", &CallThrough0x10,
     "dump:\nPC: @ +0x10  [^\n]*\n" FRAME("CallThroughAddress") ANY_FRAMES
         MAIN ANY_FRAMES "frames outside code: 0\n"},
    {"call through 0xdeadbeef", &CallThroughDeadbeef,
     "dump:\nPC: @ +0xdeadbeef  [^\n]*\n" FRAME("CallThroughAddress")
         ANY_FRAMES MAIN ANY_FRAMES "frames outside code: 0\n"},
    {"call through a table entry", &CallThroughTableEntry0xbad0,
     "dump:\nPC: @ +0xbad0  [^\n]*\n" FRAME("CallThroughATable") ANY_FRAMES
         MAIN ANY_FRAMES "frames outside code: 0\n"},
    {"call through a null global", &CallThroughANullGlobal,
     "dump:\nPC: @ +0x0  [^\n]*\n" FRAME("CallThroughAGlobal") ANY_FRAMES
         MAIN ANY_FRAMES "frames outside code: 0\n"},
    {"call through a stub whose slot holds no code", &CallThroughAStubToNoCode,
     "dump:\nPC: @ +0xdead0000  [^\n]*\n" FRAME("CallThroughAStub")
         ANY_FRAMES MAIN ANY_FRAMES "frames outside code: 0\n"},
    {"call through an end-branch, bnd stub whose slot holds no code",
     &CallThroughAMarkedStubToNoCode,
     "dump:\nPC: @ +0xdead0000  [^\n]*\n" FRAME("CallThroughAMarkedStub")
         ANY_FRAMES MAIN ANY_FRAMES "frames outside code: 0\n"},
    // A null callback called plainly, in tail position, and as a virtual
    // call in tail position, with frame pointers and without: the caller
    // that made the call (the one whose function jumped, for a tail call)
    // and the whole walk down to the C library's start of the program.
    {"null call", &NullCall<zerin_test_caller_of_plain, false>,
     "dump:\nPC: @ +0x0  [^\n]*\n" FRAME("zerin_test_plain_call")
         FRAME("zerin_test_caller_of_plain") ANY_FRAMES MAIN ANY_FRAMES
             LIBC_START_MAIN ANY_FRAMES "frames outside code: 0\n"},
    {"null call in tail position", &NullCall<zerin_test_caller_of_tail, false>,
     "dump:\nPC: @ +0x0  [^\n]*\n" FRAME("zerin_test_caller_of_tail")
         ANY_FRAMES MAIN ANY_FRAMES LIBC_START_MAIN ANY_FRAMES
             "frames outside code: 0\n"},
    {"virtual call on a zeroed table in tail position",
     &NullCall<zerin_test_caller_of_virtual, true>,
     "dump:\nPC: @ +0x0  [^\n]*\n" FRAME("zerin_test_caller_of_virtual")
         ANY_FRAMES MAIN ANY_FRAMES LIBC_START_MAIN ANY_FRAMES
             "frames outside code: 0\n"},
    {"null call, frame pointers",
     &NullCall<zerin_test_fp_caller_of_plain, false>,
     "dump:\nPC: @ +0x0  [^\n]*\n" FRAME("zerin_test_fp_plain_call")
         FRAME("zerin_test_fp_caller_of_plain") ANY_FRAMES MAIN ANY_FRAMES
             LIBC_START_MAIN ANY_FRAMES "frames outside code: 0\n"},
    {"null call in tail position, frame pointers",
     &NullCall<zerin_test_fp_caller_of_tail, false>,
     "dump:\nPC: @ +0x0  [^\n]*\n" FRAME("zerin_test_fp_caller_of_tail")
         ANY_FRAMES MAIN ANY_FRAMES LIBC_START_MAIN ANY_FRAMES
             "frames outside code: 0\n"},
    {"virtual call on a zeroed table in tail position, frame pointers",
     &NullCall<zerin_test_fp_caller_of_virtual, true>,
     "dump:\nPC: @ +0x0  [^\n]*\n" FRAME("zerin_test_fp_caller_of_virtual")
         ANY_FRAMES MAIN ANY_FRAMES LIBC_START_MAIN ANY_FRAMES
             "frames outside code: 0\n"},
    // Code made at run time, a function pointer on top of the stack: never
    // shown as a caller, not even one right after a call (abort). With a
    // frame pointer, the generated code's caller comes first; without, the
    // frame pointer leads to the caller's caller.
    {"generated code with a frame pointer",
     &GeneratedCode<true, PointedTo, GeneratedEnd::kFault>,
     "dump:\nPC: @ [^\n]*\n" FRAME("CallGeneratedCode")
         FRAME("CallerOfGeneratedCode") ANY_FRAMES "frames outside code: 0\n"},
    {"generated code without a frame pointer",
     &GeneratedCode<false, PointedTo, GeneratedEnd::kFault>,
     "dump:\nPC: @ [^\n]*\n" FRAME("CallerOfGeneratedCode") ANY_FRAMES
         "frames outside code: 0\n"},
    {"generated code with a frame pointer, abort on top of the stack",
     &GeneratedCode<true, AbortEntry, GeneratedEnd::kFault>,
     "dump:\nPC: @ [^\n]*\n" FRAME("CallGeneratedCode")
         FRAME("CallerOfGeneratedCode") ANY_FRAMES "frames outside code: 0\n"},
    {"generated code without a frame pointer, abort on top of the stack",
     &GeneratedCode<false, AbortEntry, GeneratedEnd::kFault>,
     "dump:\nPC: @ [^\n]*\n" FRAME("CallerOfGeneratedCode") ANY_FRAMES
         "frames outside code: 0\n"},
    // A return to where no code is: nothing tells it from a call there in
    // tail position, which must keep its caller, so the word on top of the
    // stack (it follows a call) comes first; the frame pointers then still
    // lead to the generated code's callers.
    {"return to no code, abort on top of the stack",
     &GeneratedCode<true, AbortEntry, GeneratedEnd::kReturnToNoCode>,
     "dump:\nPC: @ +0xdead0000  [^\n]*\n    @ [^\n]*\n"
         FRAME("CallGeneratedCode") FRAME("CallerOfGeneratedCode") ANY_FRAMES
             "frames outside code: 0\n"},
    // Through the signal's frame to the interrupted code below it.
    {"trap on an alternate stack above the stack",
     &TrapOnAnAltStackAboveTheStack,
     "dump:\nPC: @ [^\n]*TrapInNamedFunction[^\n]*\n"
         FRAME("HandlerOnTheAltStack") ANY_FRAMES
             FRAME("InterruptedBelowTheAltStack") ANY_FRAMES
                 "frames outside code: 0\n"},
    // The parse runs in a library without frame pointers: the dumps still
    // show the parsing function, and never a frame outside code.
    {"profiling a protobuf parse", &ProfileAProtobufParse,
     "dumps [0-9]+, showing the parser [0-9]+, frames outside code 0\n"},
    // No crash, every dump has its "PC: " line, and a dump of a thread
    // inside the unwinder's code never enters the unwinder.
    {"profiling a throw", &ProfileAThrow,
     "dumps [0-9]+, without PC 0, in the unwinder some, unwinder entered "
     "from there 0\n"},
};

TEST(DumpStackDeathTest, FromSignalContext) {
  for (const DumpCase& dump_case : kDumpCases) {
    SCOPED_TRACE(dump_case.name);
    EXPECT_EXIT(dump_case.run(), testing::ExitedWithCode(0),
                dump_case.must_show);
  }
}

// A crash handler for stack overflows runs on an alternate signal stack,
// often of the classic 8 KiB with an inaccessible guard page below: a dump
// there must fit and show the whole stack; with symbols asked for, too,
// without them (the symbolizer alone needs more) where the stack is too
// small for it. The handler measures how much
// of the stack it used (the kernel's signal frame included) from the fill
// pattern it left, and writes it after the dump.
// The address sanitizer's instrumentation pads every stack array of the
// dump's code (and of the handler and the writer) and keeps more of their
// values on the stack: there the stack is twice the size. The Release
// stage runs the test as it is meant, on 8 KiB.
#if defined(ABSL_HAVE_ADDRESS_SANITIZER) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallAltStackBytes = 2 * 8192;
#else
constexpr size_t kSmallAltStackBytes = 8192;
#endif
constexpr unsigned char kUnused = 0xa5;
unsigned char* small_alt_stack = nullptr;

void DumpOnTheSmallStack(int, siginfo_t*, void* context) {
  WriteLine("dump:\n");
  DumpStackTraceFromContext(context, &WriteToStderr, nullptr);
  size_t untouched = 0;
  while (untouched < kSmallAltStackBytes &&
         small_alt_stack[untouched] == kUnused) {
    ++untouched;
  }
  char line[64];
  snprintf(line, sizeof(line), "used %zu of %zu bytes\n",
           kSmallAltStackBytes - untouched, kSmallAltStackBytes);
  WriteLine(line);
  _exit(0);
}

void DumpOnASmallAltStack(bool symbolize) {
  FLAGS_symbolize_stacktrace = symbolize;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* const mapping = static_cast<char*>(
      mmap(nullptr, page + kSmallAltStackBytes, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (mapping == MAP_FAILED || mprotect(mapping, page, PROT_NONE) != 0) {
    _exit(5);
  }
  small_alt_stack = reinterpret_cast<unsigned char*>(mapping + page);
  memset(small_alt_stack, kUnused, kSmallAltStackBytes);
  stack_t stack = {};
  stack.ss_sp = small_alt_stack;
  stack.ss_size = kSmallAltStackBytes;
  if (sigaltstack(&stack, nullptr) != 0) _exit(5);
  InstallFaultHandler(SIGTRAP, &DumpOnTheSmallStack, SA_ONSTACK);
  CallerOfTheTrap();
  _exit(3);
}

TEST(DumpStackDeathTest, FitsOnASmallAlternateSignalStack) {
  // The whole stack, down to main (without symbols: as many frames).
  const struct {
    bool symbolize;
    const char* must_show;
  } kCases[] = {
      {false, "dump:\nPC: @ [^\n]*\n(    @ [^\n]*\n){6,}used [0-9]+ of"},
      {true, "dump:\nPC: @ [^\n]*\n(    @ [^\n]*\n){6,}used [0-9]+ of"},
  };
  for (const auto& dump_case : kCases) {
    SCOPED_TRACE(dump_case.symbolize ? "with symbols" : "without symbols");
    EXPECT_EXIT(DumpOnASmallAltStack(dump_case.symbolize),
                testing::ExitedWithCode(0), dump_case.must_show);
  }
}

// A program's own signal handling while another thread dumps stacks back to
// back (a profiler's handler, say): each case below runs in a child process
// whose handler for SIGSEGV and SIGBUS is the program's own, counts what went
// wrong over many tries and writes "bad <count> of <tries>".
std::atomic<bool> dumper_stop{false};
std::atomic<long> dumps_done{0};
std::atomic<pid_t> dumper_thread{0};

void DiscardLine(const char*, void*) {}

void DumpTickOfTheDumper(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  DumpStackTraceFromContext(context, &DiscardLine, nullptr);
  ++dumps_done;
  errno = saved_errno;
}

// The program's handler: counts the signals sent to it (a fault of the
// tests would be a bug of theirs; it ends the process).
std::atomic<int> sent_faults_seen{0};
void ProgramFaultHandler(int signal, siginfo_t* info, void*) {
  if (info->si_code > 0) {
    ::signal(signal, SIG_DFL);
    return;
  }
  ++sent_faults_seen;
}

// The handler (or SIG_DFL, SIG_IGN) now in place for `signal`, as an address.
uintptr_t FaultHandlerNow(int signal) {
  struct sigaction now = {};
  sigaction(signal, nullptr, &now);
  return reinterpret_cast<uintptr_t>(now.sa_handler);  // shares the union
}
uintptr_t AddressOf(void (*handler)(int, siginfo_t*, void*)) {
  return reinterpret_cast<uintptr_t>(handler);
}

// Runs `tries` of `attempt` (true: it went right) with a thread dumping its
// own interrupted stack without pause, and writes the count that went wrong.
void WhileAnotherThreadDumps(int tries, bool (*attempt)()) {
  FLAGS_symbolize_stacktrace = false;  // keeps each dump to its walk
  InstallFaultHandler(SIGSEGV, &ProgramFaultHandler, 0);
  InstallFaultHandler(SIGBUS, &ProgramFaultHandler, 0);
  InstallFaultHandler(SIGUSR2, &DumpTickOfTheDumper, SA_RESTART);
  std::thread dumper([] {
    dumper_thread = static_cast<pid_t>(syscall(SYS_gettid));
    while (!dumper_stop) raise(SIGUSR2);
  });
  while (dumps_done < 20) usleep(100);
  int bad = 0;
  for (int i = 0; i < tries; ++i) bad += !attempt();
  dumper_stop = true;
  dumper.join();
  char line[64];
  snprintf(line, sizeof(line), "bad %d of %d\n", bad, tries);
  WriteLine(line);
  _exit(0);
}

void Spin(int microseconds) {
  timespec start;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000 +
               (now.tv_nsec - start.tv_nsec) / 1000 <
           microseconds);
}

// Any read of the dispositions finds the program's handlers.
void ReadDispositions() {
  WhileAnotherThreadDumps(20000, [] {
    return FaultHandlerNow(SIGSEGV) == AddressOf(&ProgramFaultHandler) &&
           FaultHandlerNow(SIGBUS) == AddressOf(&ProgramFaultHandler);
  });
}

// A handler another thread installs (a crash reporter) is the one in place
// right after, and a while after; and the one it replaced is the last one
// installed.
void ReporterHandler(int, siginfo_t*, void*) {}
void InstallReportersInTurn() {
  WhileAnotherThreadDumps(2000, [] {
    static int turn = 0;
    auto* const mine = ++turn % 2 ? &ReporterHandler : &ProgramFaultHandler;
    auto* const last = turn % 2 ? &ProgramFaultHandler : &ReporterHandler;
    const bool replaced_last =
        InstallFaultHandler(SIGSEGV, mine, 0).sa_sigaction == last;
    const bool right_after = FaultHandlerNow(SIGSEGV) == AddressOf(mine);
    Spin(50);
    return replaced_last && right_after &&
           FaultHandlerNow(SIGSEGV) == AddressOf(mine);
  });
}

// A SIGSEGV that is sent, not faulted, reaches the program's handler
// whichever thread it is sent to.
bool SendFaultTo(pid_t thread) {
  const int before = sent_faults_seen;
  syscall(SYS_tgkill, getpid(), thread, SIGSEGV);
  for (int waited = 0; waited < 2000 && sent_faults_seen == before; ++waited) {
    usleep(50);
  }
  return sent_faults_seen == before + 1;
}
void SendFaultsToTheDumpingThread() {
  WhileAnotherThreadDumps(300, [] { return SendFaultTo(dumper_thread); });
}
void SendFaultsToAnotherThread() {
  WhileAnotherThreadDumps(300, [] {
    return SendFaultTo(static_cast<pid_t>(syscall(SYS_gettid)));
  });
}

// A one-shot reporter (reset to the default as it runs) reports a sent
// SIGSEGV once and stays reset.
std::atomic<int> one_shot_reports{0};
void OneShotReporter(int, siginfo_t*, void*) { ++one_shot_reports; }
void ReportOnce() {
  WhileAnotherThreadDumps(1000, [] {
    const int before = one_shot_reports;
    InstallFaultHandler(SIGSEGV, &OneShotReporter, SA_RESETHAND);
    raise(SIGSEGV);
    const bool reported = one_shot_reports == before + 1;
    bool stayed_reset = true;
    for (int i = 0; i < 20; ++i) {
      stayed_reset &= FaultHandlerNow(SIGSEGV) ==
                      reinterpret_cast<uintptr_t>(SIG_DFL);
      Spin(5);
    }
    return reported && stayed_reset;
  });
}

// A child forked meanwhile starts with the program's handlers.
void ForkChildren() {
  WhileAnotherThreadDumps(300, [] {
    const pid_t child = fork();
    if (child == 0) {
      _exit(FaultHandlerNow(SIGSEGV) == AddressOf(&ProgramFaultHandler) &&
                    FaultHandlerNow(SIGBUS) == AddressOf(&ProgramFaultHandler)
                ? 0
                : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child &&
           WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
}

TEST(DumpStackDeathTest, LeavesTheProgramsSignalHandlingAlone) {
  const struct {
    const char* name;
    void (*run)();
  } kCases[] = {
      {"dispositions read during dumps", &ReadDispositions},
      {"handlers installed during dumps", &InstallReportersInTurn},
      {"SIGSEGV sent to the dumping thread", &SendFaultsToTheDumpingThread},
      {"SIGSEGV sent to another thread", &SendFaultsToAnotherThread},
      {"one-shot reporter", &ReportOnce},
      {"children forked during dumps", &ForkChildren},
  };
  for (const auto& dump_case : kCases) {
    SCOPED_TRACE(dump_case.name);
    EXPECT_EXIT(dump_case.run(), testing::ExitedWithCode(0), "bad 0 of ");
  }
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
