// Stack-trace dumps: the calling thread's return addresses, one line per
// frame, through a writer callback. The dump paths allocate nothing (each line
// is formatted in a stack buffer), so they are safe on failure paths; only
// DumpStackTraceFromContext is also safe in a signal handler.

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
// the dump's own (a negative `skip` counts as 0): "    @ <address>  <symbol>\n" per frame (at most 32), or
// "    @ <address>\n" while `symbolize_stacktrace` is false.
void DumpStackTraceTo(int skip, DebugWriter* writer, void* argument);

// Given frames (no capture, no hook); a non-null `pc` first gets a line of
// its own with "PC: " in place of the four spaces.
void DumpPCAndStackTrace(void* pc, void* const frames[], int count,
                         DebugWriter* writer, void* argument);

// For a signal handler: a "PC: " line for the interrupted instruction of
// `context` (the handler's ucontext_t*), then the frames of the interrupted
// stack (at most 32, a last line saying how many more there were, counted
// up to 256 frames in all: "at least"), in the
// frame-size form "    @ <address>  <size or (unknown)>  <symbol>", then
// the debug hook. Only a null context means the caller's own stack (no
// "PC: " line), walked along frame pointers.
//
// The frames come from the unwind tables every object of the platform
// carries (.eh_frame), read by the dump itself, so it walks through code
// without frame pointers (system libraries, the Python interpreter) from any
// instruction, and through the frames of a signal the interrupted code was
// handling. It never enters the system unwinder, so it also walks a thread
// interrupted inside it (throwing an exception), and `context` need not be
// the live one of the signal being handled; a signal's frame is crossed to
// the interrupted stack wherever it lies (an alternate stack may lie above
// or below it). Where the interrupted code has
// no tables at all, the frame pointers serve (every target of this project
// is built with -fno-omit-frame-pointer; code without them ends that walk);
// a word of the stack that no table describes counts as a return address
// only where a call instruction ends right before it (a function pointer
// or other data often points into code). Code made at run time, outside
// any object, has no tables: its callers are the ones its frame pointers
// show, as far as each step checks, and none past that.
// Every address shown as a frame lies in an executable segment of an object
// the dynamic loader has mapped (found through its lock-free lookup, so
// objects loaded at any time count); the walk ends at the first that does
// not. A program counter where nothing runs (nothing readable is there, or
// the processor could not fetch the instruction there: a call through a
// null or wild function pointer) still gets its "PC: " line, and the frames
// start from the word on top of the stack where a call instruction ends
// right before it, whatever that call's target: a call in tail position
// jumps there from the function the call went to, and the caller is the
// frame that matters (so a word left on top by a return to a wild address
// is shown too where a call ends before it); `context` is only read.
// The dump does nothing to the process's signal handling: it installs no
// handler and changes no signal mask. Every read of the stack (which the
// fault being reported may have overwritten) and of what its saved
// registers point to is a copy the kernel makes (process_vm_readv on the
// process itself), which fails instead of faulting where nothing is mapped:
// the walk ends there and the dump keeps the frames found so far. The
// copies name the process the dump runs in, whatever made it (fork, vfork,
// clone, in another pid namespace, a fork in a signal handler in the middle
// of a dump; base/stack_memory.cc gives the argument). A fork in a signal
// handler at the instant between a read's check and its system call still
// makes one copy of the parent (preventing it would take masking signals),
// but its bytes are never used: the read is made again in the child. On a
// thread under a system call filter (which may kill the process for a call
// it does not allow), or where that call fails at load, each page is
// checked by a system call every filter allows before it is read (memory
// another thread unmaps between the two could fault). The unwind tables and
// program headers are read in place, within the mapping of their object
// (an object another thread unloads during the dump could make that fault,
// as it would the system unwinder).
// No lock, no allocation: safe in a handler as long as the writer is. It
// fits on the classic 8 KiB alternate signal stack (with the kernel's
// signal frame); on an alternate stack too small for the symbolizer the
// frames are written as with `symbolize_stacktrace` false.
void DumpStackTraceFromContext(const void* context, DebugWriter* writer,
                               void* argument);

namespace internal {

// One line of the frame-size dump without symbols, with no formatted-output
// machinery: `prefix` ("PC: " or four spaces), "@ ", `pc` right-aligned in
// 18 columns ("(nil)" for null), two spaces, then `size` right-aligned in 9
// columns, or "(unknown)" where it is not positive. The same bytes as
// snprintf's "%s@ %*p  %9d\n" with a width of 18.
void WriteFrameSizeLine(const char (&prefix)[5], const void* pc, int size,
                        DebugWriter* writer, void* argument);

}  // namespace internal

// "Stack trace:\n" followed by the lines of the calling thread's stack.
std::string CurrentStackTrace();

struct StackTrace {
  int depth = 0;
  void* frames[kMaxStackFrames];
};
// Captures up to 32 frames, leaving out `skip` frames besides its own (a
// negative `skip` counts as 0).
void CaptureStackTrace(StackTrace* trace, int skip);

// Register dumps are not supported: writes one line that says so.
void DumpRegisters(const void* context, DebugWriter* writer, void* argument);
// The program counter saved in a signal handler's context (x86-64 Linux);
// null for a null context or where it cannot be read.
void* GetPCFromContext(const void* context);

}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_EXAMINE_STACK_H_
