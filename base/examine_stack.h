// Stack-trace dumps: the calling thread's return addresses, one line per
// frame, through a writer callback. The dump paths allocate nothing (each line
// is formatted in a stack buffer), so they are safe on failure paths.

#ifndef ZERIN_BASE_EXAMINE_STACK_H_
#define ZERIN_BASE_EXAMINE_STACK_H_

#include <string>

#include "base/commandlineflags.h"

namespace zerin {
namespace base {

// With false, frame lines carry no symbol column.
ZERIN_DECLARE_FLAG(bool, symbolize_stacktrace);
ZERIN_DECLARE_FLAG(bool, skip_address_map);

constexpr int kMaxStackFrames = 32;

// Receives one terminated line of a dump and the caller's argument.
using DebugWriter = void(const char* line, void* argument);

// Writers: to file descriptor 2 (errno preserved), to a FILE*, to a
// std::ostream*, appended to a std::string*.
void WriteToStderr(const char* line, void* unused);
void WriteToFile(const char* line, void* file);
void WriteToStream(const char* line, void* stream);
void AppendToString(const char* line, void* text);

// Called after a dump with its frames, so a program can add its own lines.
using DebugStackTraceHook = void (*)(void* const frames[], int count,
                                     DebugWriter* writer, void* argument);
void SetDebugStackTraceHook(DebugStackTraceHook hook);
DebugStackTraceHook GetDebugStackTraceHook();

// The stack of the calling thread, leaving out `skip` innermost frames and
// the dump's own: "    @ <address>  <symbol>\n" per frame (at most 32), or
// "    @ <address>\n" while `symbolize_stacktrace` is false.
void DumpStackTraceTo(int skip, DebugWriter* writer, void* argument);

// Given frames (no capture, no hook); a non-null `pc` first gets a line of
// its own with "PC: " in place of the four spaces.
void DumpPCAndStackTrace(void* pc, void* const frames[], int count,
                         DebugWriter* writer, void* argument);

// The stack unwound from a signal handler's context (a ucontext_t*), with
// frame sizes, then the debug hook.
void DumpStackTraceFromContext(const void* context, DebugWriter* writer,
                               void* argument);

// "Stack trace:\n" followed by the lines of the calling thread's stack.
std::string CurrentStackTrace();

struct StackTrace {
  int depth = 0;
  void* frames[kMaxStackFrames];
};
// Captures up to 32 frames, leaving out `skip` frames besides its own.
void CaptureStackTrace(StackTrace* trace, int skip);

// Register dumps are not supported: writes one line that says so.
void DumpRegisters(const void* context, DebugWriter* writer, void* argument);
// Always null: dumps here carry no "PC: " line.
void* GetPCFromContext(const void* context);

}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_EXAMINE_STACK_H_
