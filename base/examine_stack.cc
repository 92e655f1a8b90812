#include "base/examine_stack.h"

#include <errno.h>
#include <execinfo.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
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

// Follows the chain of frame pointers from `fp`: each frame of code built
// with frame pointers holds its caller's frame pointer and, above it, the
// return address into the caller. Stores the return addresses, innermost
// first, with the frame size of each caller (0: not known), and counts in
// `*more` the frames past `max_frames`. The first frame must lie at most
// kMaxFrameBytes above `stack_pointer`, each next one higher up than the
// last and no further: anything else ends the walk, so a register that holds
// no frame pointer gives no frame rather than a wild read. Takes no lock,
// allocates nothing and never enters the system unwinder, so it is safe in
// a signal handler whatever the interrupted code was doing (throwing an
// exception, which holds the unwinder, included).
int WalkFramePointers(uintptr_t fp, uintptr_t stack_pointer, void** frames,
                      int* sizes, int max_frames, int* more) {
  int depth = 0;
  *more = 0;
  if (fp < stack_pointer || fp - stack_pointer > kMaxFrameBytes) return 0;
  uintptr_t next = 0;
  uintptr_t return_word = 0;
  while (ReadStackWord(fp, &next) &&
         ReadStackWord(fp + sizeof(uintptr_t), &return_word)) {
    void* const return_address = reinterpret_cast<void*>(return_word);
    if (return_address == nullptr) break;  // the outermost frame
    const bool next_is_plausible = next > fp && next - fp <= kMaxFrameBytes;
    if (depth < max_frames) {
      frames[depth] = return_address;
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

// The "PC: " line of a context whose program counter is 0, in the form the
// frame-size dump gives the other lines.
void WriteNullPCLine(bool symbolize, DebugWriter* writer, void* argument) {
  char line[100];
  snprintf(line, sizeof(line), "PC: @ %*s  (unknown)%s\n", 18, "0x0",
           symbolize ? "  (unknown)" : "");
  writer(line, argument);
}

// The unwinder loads its support library on first use, which allocates;
// doing that at load keeps the dump paths allocation-free.
const bool unwinder_ready = [] {
  void* frame[1];
  return backtrace(frame, 1) >= 0;
}();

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

  // The frames come from the frame pointers, never from the system unwinder:
  // a handler may have interrupted the unwinder itself (a thread throwing an
  // exception), and entering it again from there is not safe.
  if (context == nullptr) {
    // The caller's own stack: the walk starts at this function's frame, so
    // its first return address is the caller's.
    const uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    depth = WalkFramePointers(fp, fp, stack, stack_sizes, kMaxStackFrames,
                              &more);
  } else {
#if defined(__linux__) && defined(__x86_64__)
    // The interrupted code's frame pointer leads to its callers; the
    // interrupted function itself is the "PC: " line.
    const ucontext_t* signal_context = static_cast<const ucontext_t*>(context);
    const uintptr_t sp =
        static_cast<uintptr_t>(signal_context->uc_mcontext.gregs[REG_RSP]);
    const uintptr_t fp =
        static_cast<uintptr_t>(signal_context->uc_mcontext.gregs[REG_RBP]);
    uintptr_t return_word = 0;
    if (pc == nullptr && ReadStackWord(sp, &return_word) && return_word != 0) {
      // A call through a null function pointer: no code ran at address 0,
      // and the call left its return address, into the caller, on top of the
      // stack. The frame pointer is still the caller's.
      stack[depth++] = reinterpret_cast<void*>(return_word);
    }
    depth += WalkFramePointers(fp, sp, stack + depth, stack_sizes + depth,
                               kMaxStackFrames - depth, &more);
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
