#include "base/examine_stack.h"

#include <errno.h>
#include <execinfo.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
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
// pointers (the flags library's and the test framework's among them).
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

// Room for the frames of a signal handler above the interrupted ones.
constexpr int kHandlerFrames = 32;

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
  int sizes[kMaxStackFrames] = {};  // not known: printed as "(unknown)"
  int depth = 0;
  int min_dropped = 0;
  void* const pc = GetPCFromContext(context);

  // The system unwinder, run from here, walks through the signal handler's
  // frames and the kernel's signal frame into the interrupted code, whose
  // first frame is the context's program counter itself. The frames after it
  // are the interrupted stack. Without a context, the stack is the caller's.
  void* all[kMaxStackFrames + kHandlerFrames];
  const int count = backtrace(all, kMaxStackFrames + kHandlerFrames);
  int first = -1;
  if (pc == nullptr) {
    first = 1;  // leave out this function's own frame
  } else {
    for (int i = 0; i < count; ++i) {
      if (all[i] == pc) {
        first = i + 1;
        break;
      }
    }
  }
  if (first >= 0) {
    const int available = std::max(count - first, 0);
    depth = std::min(available, kMaxStackFrames);
    min_dropped = available - depth;
    std::copy(all + first, all + first + depth, frames + 1);
  } else {
    // A context that is not on this thread's stack (saved earlier, or
    // another thread's): all that can be done is to unwind from its frame
    // pointers, which stop at code built without them.
    depth = absl::GetStackFramesWithContext(frames + 1, sizes, kMaxStackFrames,
                                            1, context, &min_dropped);
  }
  absl_bridge::DumpPCAndFrameSizesAndStackTrace(
      pc, frames + 1, sizes, depth, min_dropped, FLAGS_symbolize_stacktrace,
      writer, argument);
  if (DebugStackTraceHook hook = GetDebugStackTraceHook()) {
    if (pc != nullptr) {
      frames[0] = pc;
      hook(frames, depth + 1, writer, argument);
    } else {
      hook(frames + 1, depth, writer, argument);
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
