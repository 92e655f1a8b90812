#include "base/examine_stack.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <execinfo.h>
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ostream>

#include "absl/base/attributes.h"
#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"
#include "base/absl_bridge.h"

namespace zerin {
namespace base {

ZERIN_DEFINE_FLAG("base/examine_stack", bool, symbolize_stacktrace, true,
                  "Symbolize the stack trace in the tombstone (and any stack "
                  "trace dumped with various Dump*StackTrace() functions)");
// Kept for the listings; dumps here carry no address map.
ZERIN_DEFINE_FLAG("base/examine_stack", bool, skip_address_map, false,
                  "Skip the address map in the tombstone");

namespace {

void WriteFrameLine(const char* prefix, void* pc, bool symbolize,
                    DebugWriter* writer, void* argument) {
  if (symbolize) {
    char symbol[1024];
    const char* text = "(unknown)";
    // The return address points after the call; the call itself is one byte
    // earlier, which matters when the call is a function's last instruction.
    if (absl::Symbolize(static_cast<char*>(pc) - 1, symbol, sizeof(symbol)) ||
        absl::Symbolize(pc, symbol, sizeof(symbol))) {
      text = symbol;
    }
    char line[1024];
    snprintf(line, sizeof(line), "%s@ %*p  %s\n", prefix, 18, pc, text);
    writer(line, argument);
  } else {
    char line[100];
    snprintf(line, sizeof(line), "%s@ %*p\n", prefix, 18, pc);
    writer(line, argument);
  }
}

// The return addresses of the calling thread, innermost first, leaving out
// `skip` frames besides this function's own. The system unwinder reads the
// unwind tables, so it also walks through libraries built without frame
// pointers (the flags library's and the test framework's among them). Not
// for signal handlers: the interrupted thread may be inside the unwinder.
// `skip` must be 0 or more and at most kMaxSkip (see ClampSkip).
ABSL_ATTRIBUTE_NOINLINE int CaptureFrames(void** frames, int max_frames,
                                          int skip) {
  void* all[kMaxStackFrames + 16];
  const int wanted = std::min<int>(max_frames + skip + 1,
                                   static_cast<int>(sizeof(all) / sizeof(all[0])));
  const int count = backtrace(all, wanted);
  int kept = 0;
  for (int i = skip + 1; i < count && kept < max_frames; ++i) {
    frames[kept++] = all[i];
  }
  return kept;
}

// A skip count as callers may pass it, made safe to index with and to add to:
// below 0 counts as 0; past the deepest stack the capture can see it leaves
// nothing.
constexpr int kMaxSkip = kMaxStackFrames + 16;
int ClampSkip(int skip) { return std::clamp(skip, 0, kMaxSkip); }

// A frame pointer that moves further than this up the stack in one step is
// taken as the end of the chain (it is most likely not a frame pointer).
constexpr uintptr_t kMaxFrameBytes = 100000;
// Frames past the dump's 32 are counted up to this many for its last line.
constexpr int kMaxCountedFrames = 1000;

// Reads the aligned word at `address` into `*value` when it can be read,
// which a system call finds out first (no fault, no lock). The word may lie
// in stack memory the address sanitizer would flag.
ABSL_ATTRIBUTE_NO_SANITIZE_ADDRESS bool ReadStackWord(uintptr_t address,
                                                      uintptr_t* value) {
  if (address % sizeof(uintptr_t) != 0 ||
      !absl_bridge::AddressIsReadable(reinterpret_cast<const void*>(address))) {
    return false;
  }
  *value = *reinterpret_cast<const uintptr_t*>(address);
  return true;
}

// Whether `address` lies in an executable segment of an object the dynamic
// loader has mapped (the program, a shared library, the vDSO). The loader's
// own lookup answers which object it is, without a lock and whenever the
// object was loaded (the system unwinder looks up its tables the same way);
// the object's program headers, mapped with it, say which of its segments
// hold code. Nothing is parsed from a file, nothing allocated, and the one
// memory read is checked first: safe in a signal handler. Code made at run
// time outside any object (a JIT's) counts as no code.
bool IsCode(uintptr_t address) {
  dl_find_object found;
  if (_dl_find_object(reinterpret_cast<void*>(address), &found) != 0 ||
      found.dlfo_link_map == nullptr) {
    return false;
  }
  const uintptr_t start = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
  // The first segment maps the file's start: the ELF header, and after it
  // the program headers (both in the first page for any object a linker
  // made; others are not looked into).
  const ElfW(Ehdr)* header = reinterpret_cast<const ElfW(Ehdr)*>(start);
  if (!absl_bridge::AddressIsReadable(header) ||
      memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_phentsize != sizeof(ElfW(Phdr)) ||
      header->e_phoff + header->e_phnum * sizeof(ElfW(Phdr)) > 4096) {
    return false;
  }
  const ElfW(Phdr)* segments =
      reinterpret_cast<const ElfW(Phdr)*>(start + header->e_phoff);
  const uintptr_t bias = found.dlfo_link_map->l_addr;
  for (int i = 0; i < header->e_phnum; ++i) {
    const ElfW(Phdr)& segment = segments[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const uintptr_t begin = bias + segment.p_vaddr;
    if (address >= begin && address - begin < segment.p_memsz) return true;
  }
  return false;
}

// A return address points after its call; the call itself, one byte
// earlier, is what must be code (the two differ when the call is the last
// instruction of a segment).
bool IsReturnAddress(uintptr_t address) {
  return address != 0 && IsCode(address - 1);
}

// Follows the chain of frame pointers from `fp`: each frame of code built
// with frame pointers holds its caller's frame pointer and, above it, the
// return address into the caller. Stores the return addresses, innermost
// first, with the frame size of each caller (0: not known), and counts in
// `*more` the frames past `max_frames`. The first frame must lie at most
// kMaxFrameBytes above `stack_pointer`, each next one higher up than the
// last and no further, and every return address must be in code: anything
// else ends the walk, so a register that holds no frame pointer (code
// without frame pointers uses it for data) gives no frame rather than a wild
// read or an invented one. Takes no lock, allocates nothing and never enters
// the system unwinder, so it is safe in a signal handler whatever the
// interrupted code was doing (throwing an exception, which runs the
// unwinder, included).
int WalkFramePointers(uintptr_t fp, uintptr_t stack_pointer, void** frames,
                      int* sizes, int max_frames, int* more) {
  int depth = 0;
  *more = 0;
  if (fp < stack_pointer || fp - stack_pointer > kMaxFrameBytes) return 0;
  uintptr_t next = 0;
  uintptr_t return_word = 0;
  while (ReadStackWord(fp, &next) &&
         ReadStackWord(fp + sizeof(uintptr_t), &return_word)) {
    // The outermost frame holds 0; anything else that is not code is no
    // return address, and the word below it was no frame pointer.
    if (!IsReturnAddress(return_word)) break;
    const bool next_is_plausible = next > fp && next - fp <= kMaxFrameBytes;
    if (depth < max_frames) {
      frames[depth] = reinterpret_cast<void*>(return_word);
      sizes[depth] = next_is_plausible ? static_cast<int>(next - fp) : 0;
      ++depth;
    } else if (++*more >= kMaxCountedFrames) {
      break;
    }
    if (!next_is_plausible) break;
    fp = next;
  }
  return depth;
}

#if defined(__linux__) && defined(__x86_64__)

// The unwinder's own library: a signal that interrupted it (a thread
// throwing an exception is inside it) must not enter it again, so dumps of
// such a context follow frame pointers instead. Found once, at load: the
// mapped range of the object that defines the unwinder's functions (one of
// them that no sanitizer runtime intercepts, as the address sanitizer does
// the throw's entry point).
struct CodeRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  bool Contains(uintptr_t address) const {
    return address >= begin && address < end;
  }
};

CodeRange FindUnwinderLibrary() {
  CodeRange range;
  dl_find_object found;
  if (_dl_find_object(reinterpret_cast<void*>(&_Unwind_GetCFA), &found) ==
      0) {
    range.begin = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
    range.end = reinterpret_cast<uintptr_t>(found.dlfo_map_end);
  }
  return range;
}

// The kernel returns from a signal handler through this code of the C
// library (mov $15, %rax; syscall: rt_sigreturn), and the unwinder
// recognises the frame it heads as a signal frame.
bool IsSignalReturn(uintptr_t address) {
  static constexpr unsigned char kSigreturn[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00,
                                                 0x00, 0x00, 0x0f, 0x05};
  return IsCode(address) && IsCode(address + sizeof(kSigreturn) - 1) &&
         memcmp(reinterpret_cast<const void*>(address), kSigreturn,
                sizeof(kSigreturn)) == 0;
}

// A dump's walk through the system unwinder, started in the handler: it
// passes the handler's own frames, stops at the first signal frame that is
// not the one of `context` (so it never unwinds any other interrupted code),
// and after it collects the interrupted frame's callers.
struct UnwindWalk {
  const void* context;  // the handler's ucontext_t, on the signal's frame
  uintptr_t pc;         // the program counter the interrupted frame has
  bool pc_is_return_address;  // the frame is the caller of a wild call
  bool probe_only;            // stop at the signal frame, once found
  void** frames;
  int* sizes;
  int max_frames;
  int depth = 0;
  int more = 0;
  int handler_frames = 0;
  bool found_signal_frame = false;
  bool found_interrupted_frame = false;
  uintptr_t last_stack_pointer = 0;
};

// Past this many frames without the signal frame, the context is not the
// one of a signal this thread is handling.
constexpr int kMaxHandlerFrames = 64;

_Unwind_Reason_Code CollectFrame(_Unwind_Context* frame, void* argument) {
  UnwindWalk* walk = static_cast<UnwindWalk*>(argument);
  const uintptr_t ip = _Unwind_GetIP(frame);
  // The stack pointer of this frame at its call (the callee's frame address).
  const uintptr_t stack_pointer = _Unwind_GetCFA(frame);
  if (!walk->found_signal_frame) {
    if (++walk->handler_frames > kMaxHandlerFrames) return _URC_END_OF_STACK;
    if (!IsSignalReturn(ip)) return _URC_NO_REASON;
    // The handler's frame ends where the kernel put the context.
    if (stack_pointer != reinterpret_cast<uintptr_t>(walk->context)) {
      return _URC_END_OF_STACK;
    }
    walk->found_signal_frame = true;
    return walk->probe_only ? _URC_END_OF_STACK : _URC_NO_REASON;
  }
  if (!walk->found_interrupted_frame) {
    // The interrupted function: the "PC: " line, or, after a wild call, the
    // caller the call returns to.
    if (ip != walk->pc) return _URC_END_OF_STACK;
    walk->found_interrupted_frame = true;
    walk->last_stack_pointer = stack_pointer;
    if (!walk->pc_is_return_address) return _URC_NO_REASON;
    walk->frames[walk->depth] = reinterpret_cast<void*>(ip + 1);
    walk->sizes[walk->depth++] = 0;
    return _URC_NO_REASON;
  }
  // A caller: its return address must be code, its frame above the last.
  if (!IsReturnAddress(ip) || stack_pointer < walk->last_stack_pointer) {
    return _URC_END_OF_STACK;
  }
  if (walk->depth > 0 && walk->more == 0) {
    // The last frame stored spans from its stack pointer up to this one's.
    const uintptr_t size = stack_pointer - walk->last_stack_pointer;
    walk->sizes[walk->depth - 1] =
        size <= kMaxFrameBytes ? static_cast<int>(size) : 0;
  }
  walk->last_stack_pointer = stack_pointer;
  if (walk->depth < walk->max_frames) {
    walk->frames[walk->depth] = reinterpret_cast<void*>(ip);
    walk->sizes[walk->depth++] = 0;
  } else if (++walk->more >= kMaxCountedFrames) {
    return _URC_END_OF_STACK;
  }
  return _URC_NO_REASON;
}

// The unwinder trusts the registers each frame saved on the stack, and the
// fault being reported may have overwritten them (an overrun past a return
// address, which the stack protector then reports with an abort): it can
// read where nothing is mapped. For the length of a walk, the dumping
// thread catches its own SIGSEGV and SIGBUS and leaves the unwinder, which
// then holds no lock, keeping the frames found so far. One walk at a time
// is guarded (the first to come; another thread's meanwhile is not), and a
// fault of any other thread during it goes back to the handler it had.
std::atomic<long> guarded_thread{0};
sigjmp_buf guarded_walk_exit;
struct sigaction faults_previous_action[2];  // SIGSEGV's, SIGBUS's

void LeaveTheUnwinder(int signal, siginfo_t*, void*) {
  if (guarded_thread.load() == syscall(SYS_gettid)) {
    siglongjmp(guarded_walk_exit, 1);
  }
  // Another thread's fault: it faults again, into its own handler.
  sigaction(signal, &faults_previous_action[signal == SIGSEGV ? 0 : 1],
            nullptr);
}

// Runs the unwinder over `walk`; false when it faulted.
ABSL_ATTRIBUTE_NOINLINE bool UnwindGuarded(UnwindWalk* walk) {
  long expected = 0;
  if (!guarded_thread.compare_exchange_strong(expected,
                                              syscall(SYS_gettid))) {
    _Unwind_Backtrace(&CollectFrame, walk);
    return true;
  }
  struct sigaction guard = {};
  guard.sa_sigaction = &LeaveTheUnwinder;
  guard.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&guard.sa_mask);
  sigaction(SIGSEGV, &guard, &faults_previous_action[0]);
  sigaction(SIGBUS, &guard, &faults_previous_action[1]);
  sigset_t faults;
  sigemptyset(&faults);
  sigaddset(&faults, SIGSEGV);
  sigaddset(&faults, SIGBUS);
  bool completed = false;
  // The mask saved here (the faults blocked, in their own handler) comes
  // back with the jump.
  if (sigsetjmp(guarded_walk_exit, 1) == 0) {
    sigset_t mask;
    pthread_sigmask(SIG_UNBLOCK, &faults, &mask);
    _Unwind_Backtrace(&CollectFrame, walk);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    completed = true;
  }
  sigaction(SIGSEGV, &faults_previous_action[0], nullptr);
  sigaction(SIGBUS, &faults_previous_action[1], nullptr);
  guarded_thread.store(0);
  return completed;
}

#endif  // defined(__linux__) && defined(__x86_64__)

// The "PC: " line of a context whose program counter is 0, in the form the
// frame-size dump gives the other lines.
void WriteNullPCLine(bool symbolize, DebugWriter* writer, void* argument) {
  char line[100];
  snprintf(line, sizeof(line), "PC: @ %*s  (unknown)%s\n", 18, "0x0",
           symbolize ? "  (unknown)" : "");
  writer(line, argument);
}

// The unwinder loads its support library on first use, which allocates;
// doing that at load keeps the dump paths allocation-free. The first call
// of each function the signal path uses also binds it, so no dump is the
// first to.
_Unwind_Reason_Code StopAtOnce(_Unwind_Context*, void*) {
  return _URC_END_OF_STACK;
}
const bool unwinder_ready = [] {
  void* frame[1];
  _Unwind_Backtrace(&StopAtOnce, nullptr);
  return backtrace(frame, 1) >= 0 &&
         IsCode(reinterpret_cast<uintptr_t>(&IsCode));
}();
#if defined(__linux__) && defined(__x86_64__)
const CodeRange unwinder_library = FindUnwinderLibrary();
#endif

}  // namespace

void WriteToStderr(const char* line, void*) {
  const int saved_errno = errno;
  size_t left = strlen(line);
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, line, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += n;
    left -= static_cast<size_t>(n);
  }
  errno = saved_errno;
}

void WriteToFile(const char* line, void* file) {
  fwrite(line, strlen(line), 1, static_cast<FILE*>(file));
}

void WriteToStream(const char* line, void* stream) {
  *static_cast<std::ostream*>(stream) << line;
}

void AppendToString(const char* line, void* text) {
  static_cast<std::string*>(text)->append(line);
}

void SetDebugStackTraceHook(DebugStackTraceHook hook) {
  absl_bridge::SetDebugStackTraceHook(hook);
}

DebugStackTraceHook GetDebugStackTraceHook() {
  return absl_bridge::GetDebugStackTraceHook();
}

ABSL_ATTRIBUTE_NOINLINE void DumpStackTraceTo(int skip, DebugWriter* writer,
                                              void* argument) {
  void* frames[kMaxStackFrames];
  const int count = CaptureFrames(frames, kMaxStackFrames, ClampSkip(skip) + 1);
  const bool symbolize = FLAGS_symbolize_stacktrace;
  for (int i = 0; i < count; ++i) {
    WriteFrameLine("    ", frames[i], symbolize, writer, argument);
  }
  if (DebugStackTraceHook hook = GetDebugStackTraceHook()) {
    hook(frames, count, writer, argument);
  }
}

void DumpPCAndStackTrace(void* pc, void* const frames[], int count,
                         DebugWriter* writer, void* argument) {
  const bool symbolize = FLAGS_symbolize_stacktrace;
  if (pc != nullptr) WriteFrameLine("PC: ", pc, symbolize, writer, argument);
  for (int i = 0; i < count; ++i) {
    WriteFrameLine("    ", frames[i], symbolize, writer, argument);
  }
}

ABSL_ATTRIBUTE_NOINLINE void DumpStackTraceFromContext(const void* context,
                                                       DebugWriter* writer,
                                                       void* argument) {
  // frames[0] holds the program counter, when there is one, for the hook.
  void* frames[kMaxStackFrames + 1];
  int sizes[kMaxStackFrames + 1] = {};  // 0: not known, "(unknown)"
  void** const stack = frames + 1;
  int* const stack_sizes = sizes + 1;
  int depth = 0;
  int more = 0;
  void* const pc = GetPCFromContext(context);

  if (context == nullptr) {
    // The caller's own stack: the walk starts at this function's frame, so
    // its first return address is the caller's.
    const uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    depth = WalkFramePointers(fp, fp, stack, stack_sizes, kMaxStackFrames,
                              &more);
  } else {
#if defined(__linux__) && defined(__x86_64__)
    // The live context of a signal sits on the signal's frame, writable (a
    // wild call's registers are changed below for the unwinder, and put back).
    greg_t* const registers = static_cast<ucontext_t*>(
        const_cast<void*>(context))->uc_mcontext.gregs;
    const greg_t saved_sp = registers[REG_RSP];
    const greg_t saved_pc = registers[REG_RIP];
    const uintptr_t sp = static_cast<uintptr_t>(saved_sp);
    const uintptr_t pc_word = reinterpret_cast<uintptr_t>(pc);
    const bool pc_is_code = IsCode(pc_word);
    // A call to an address that holds no code (null, near null, a freed or
    // garbage pointer) faults before anything runs there: the call's return
    // address, into the caller, is on top of the stack, and every other
    // register is still the caller's.
    uintptr_t return_word = 0;
    const bool wild_call = !pc_is_code && ReadStackWord(sp, &return_word) &&
                           IsReturnAddress(return_word);
    // The system unwinder reads the unwind tables every object of the
    // platform carries (frame pointers or not) and unwinds from any
    // instruction. It is entered unless the interrupted code is its own
    // (a thread throwing an exception): the frame-pointer walk serves there.
    bool unwound = false;
    if ((pc_is_code || wild_call) &&
        !unwinder_library.Contains(pc_is_code ? pc_word : return_word)) {
      UnwindWalk walk{context, pc_word, false, wild_call, stack, stack_sizes,
                      kMaxStackFrames};
      if (wild_call) {
        // First only find out that `context` is the live one of this
        // thread's signal (the unwinder must not step into a program
        // counter that is no code); then make it say the call returned, its
        // program counter inside the call, so the unwinder goes on from the
        // caller.
        UnwindGuarded(&walk);
        if (walk.found_signal_frame) {
          registers[REG_RIP] = static_cast<greg_t>(return_word - 1);
          registers[REG_RSP] = static_cast<greg_t>(sp + sizeof(uintptr_t));
          walk = UnwindWalk{context, return_word - 1, true, false, stack,
                            stack_sizes, kMaxStackFrames};
          UnwindGuarded(&walk);
          registers[REG_RIP] = saved_pc;
          registers[REG_RSP] = saved_sp;
        }
      } else {
        UnwindGuarded(&walk);
      }
      // No caller at all (code without unwind tables, say): the frame
      // pointers may still know one.
      unwound = walk.found_interrupted_frame && walk.depth > 0;
      depth = unwound ? walk.depth : 0;
      more = unwound ? walk.more : 0;
    }
    if (!unwound) {
      // Frame pointers: the interrupted code's leads to its callers; the
      // interrupted function itself is the "PC: " line. After a wild call
      // the frame pointer is still the caller's.
      depth = 0;
      if (wild_call) {
        stack[0] = reinterpret_cast<void*>(return_word);
        stack_sizes[depth++] = 0;
      }
      const uintptr_t fp = static_cast<uintptr_t>(registers[REG_RBP]);
      depth += WalkFramePointers(fp, sp, stack + depth, stack_sizes + depth,
                                 kMaxStackFrames - depth, &more);
    }
#else
    depth = absl::GetStackFramesWithContext(stack, stack_sizes, kMaxStackFrames,
                                            1, context, &more);
#endif
  }
  const bool symbolize = FLAGS_symbolize_stacktrace;
#if defined(__linux__) && defined(__x86_64__)
  if (context != nullptr && pc == nullptr) {
    WriteNullPCLine(symbolize, writer, argument);
  }
#endif
  absl_bridge::DumpPCAndFrameSizesAndStackTrace(
      pc, stack, stack_sizes, depth, more, symbolize, writer, argument);
  if (DebugStackTraceHook hook = GetDebugStackTraceHook()) {
    if (pc != nullptr) {
      frames[0] = pc;
      hook(frames, depth + 1, writer, argument);
    } else {
      hook(stack, depth, writer, argument);
    }
  }
}

std::string CurrentStackTrace() {
  std::string text = "Stack trace:\n";
  DumpStackTraceTo(1, &AppendToString, &text);
  return text;
}

ABSL_ATTRIBUTE_NOINLINE void CaptureStackTrace(StackTrace* trace, int skip) {
  trace->depth =
      CaptureFrames(trace->frames, kMaxStackFrames, ClampSkip(skip) + 1);
}

void DumpRegisters(const void*, DebugWriter* writer, void* argument) {
  writer("Register dump on this platform in not yet supported\n", argument);
}

void* GetPCFromContext(const void* context) {
#if defined(__linux__) && defined(__x86_64__)
  if (context == nullptr) return nullptr;
  const ucontext_t* signal_context = static_cast<const ucontext_t*>(context);
  return reinterpret_cast<void*>(signal_context->uc_mcontext.gregs[REG_RIP]);
#else
  (void)context;
  return nullptr;
#endif
}

}  // namespace base
}  // namespace zerin
