// The dumps and the format of their lines. The frames of a signal's dump
// come from the walk of base/stack_unwinder.h, which reads the stack
// through base/stack_memory.h, checks each address against the objects of
// base/loaded_objects.h and asks base/call_decoder.h whether a call put a
// word there.

#include "base/examine_stack.h"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ostream>

#include "absl/base/attributes.h"
#include "absl/debugging/symbolize.h"
#include "base/absl_bridge.h"
#include "base/loaded_objects.h"
#include "base/stack_memory.h"
#include "base/stack_unwinder.h"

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

// The "PC: " line of a context whose program counter is 0, in the form the
// frame-size dump gives the other lines.
void WriteNullPCLine(bool symbolize, DebugWriter* writer, void* argument) {
  char line[100];
  snprintf(line, sizeof(line), "PC: @ %*s  (unknown)%s\n", 18, "0x0",
           symbolize ? "  (unknown)" : "");
  writer(line, argument);
}

}  // namespace

namespace internal {

// A line of the frame-size dump without symbols, as abseil's writes it
// ("%s@ %*p  %9d\n", or "(unknown)" for a size that is not positive, with
// the pointer in 18 columns), made without the formatted-output machinery:
// a profiling handler pays for it on every sample, and it keeps the dump's
// stack small. The line is filled from its end into spaces, so a field
// shorter than its columns is padded as it stands; the prefix is one of the
// dump's own, four characters.
void WriteFrameSizeLine(const char (&prefix)[5], const void* pc, int size,
                        DebugWriter* writer, void* argument) {
  char line[64];
  memset(line, ' ', sizeof(line));
  char* at = line + sizeof(line);
  *--at = 0;
  *--at = '\n';
  char* const size_end = at;
  if (size <= 0) {
    at -= 9;
    memcpy(at, "(unknown)", 9);
  } else {
    for (unsigned value = static_cast<unsigned>(size); value != 0;
         value /= 10) {
      *--at = static_cast<char>('0' + value % 10);
    }
    at = std::min(at, size_end - 9);
  }
  at -= 2;  // two spaces
  char* const address_end = at;
  uintptr_t address = reinterpret_cast<uintptr_t>(pc);
  if (address == 0) {
    at -= 5;
    memcpy(at, "(nil)", 5);
  } else {
    for (; address != 0; address >>= 4) {
      *--at = "0123456789abcdef"[address & 15];
    }
    *--at = 'x';
    *--at = '0';
  }
  at = std::min(at, address_end - 18);
  *--at = ' ';
  *--at = '@';
  at -= 4;
  memcpy(at, prefix, 4);
  writer(at, argument);
}

}  // namespace internal

namespace {

// The frame-size dump without symbols: abseil's lines (see above).
void WriteFrameSizes(void* pc, void* const frames[], const int sizes[],
                     int depth, int more, DebugWriter* writer,
                     void* argument) {
  if (pc != nullptr) {
    internal::WriteFrameSizeLine("PC: ", pc, 0, writer, argument);
  }
  for (int i = 0; i < depth; ++i) {
    internal::WriteFrameSizeLine("    ", frames[i], sizes[i], writer, argument);
  }
  if (more > 0) {
    char line[100];
    snprintf(line, sizeof(line), "    @ ... and at least %d more frames\n",
             more);
    writer(line, argument);
  }
}

// The unwinder loads its support library on first use, which allocates;
// doing that at load keeps the capture of the caller's own stack
// allocation-free. The first call of each function the signal path uses
// also binds it, so no dump is the first to (the reader's own are bound as
// its file loads).
const bool unwinder_ready = [] {
  void* frame[1];
  internal::CheckedReader reader;
  internal::LoadedObjects objects(&reader);
  const auto code = reinterpret_cast<uintptr_t>(&DumpStackTraceFromContext);
  return backtrace(frame, 1) >= 0 && objects.IsCode(code);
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

namespace {

// The symbolizer needs about 6 KiB of stack below the dump's frame (as
// measured on x86-64); this leaves room to spare.
constexpr uintptr_t kSymbolizerStackBytes = 8192;

// Whether the stack below `frame` has room for the symbolizer. Only a
// signal handler's alternate stack may not (the classic 8 KiB one of a
// crash handler for stack overflows, say; a thread's own stack is far
// larger): there the frames are written without their symbols rather than
// the handler running off its stack. Asking changes nothing.
bool RoomToSymbolize(uintptr_t frame) {
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0 ||
      (current.ss_flags & SS_ONSTACK) == 0) {
    return true;
  }
  const uintptr_t bottom = reinterpret_cast<uintptr_t>(current.ss_sp);
  return frame > bottom && frame - bottom >= kSymbolizerStackBytes;
}


}  // namespace

ABSL_ATTRIBUTE_NOINLINE void DumpStackTraceFromContext(const void* context,
                                                       DebugWriter* writer,
                                                       void* argument) {
  // frames[0] holds the program counter, when there is one, for the hook.
  void* frames[kMaxStackFrames + 1];
  int sizes[kMaxStackFrames + 1] = {};  // 0: not known, "(unknown)"
  void** const stack = frames + 1;
  int* const stack_sizes = sizes + 1;
  int more = 0;
  void* const pc = GetPCFromContext(context);
  // The walk's checked reads are system calls, which may set errno.
  const int saved_errno = errno;
  // For the caller's own stack the walk starts at this function's frame, so
  // its first return address is the caller's.
  const uintptr_t own_frame =
      reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const int depth = internal::CaptureFromContext(
      context, own_frame, stack, stack_sizes, kMaxStackFrames, &more);
  const bool symbolize =
      FLAGS_symbolize_stacktrace && RoomToSymbolize(own_frame);
  errno = saved_errno;
#if defined(__linux__) && defined(__x86_64__)
  if (context != nullptr && pc == nullptr) {
    WriteNullPCLine(symbolize, writer, argument);
  }
#endif
  if (symbolize) {
    absl_bridge::DumpPCAndFrameSizesAndStackTrace(
        pc, stack, stack_sizes, depth, more, symbolize, writer, argument);
  } else {
    WriteFrameSizes(pc, stack, stack_sizes, depth, more, writer, argument);
  }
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
