// Stack-trace dumps: the calling thread's return addresses, one line per
// frame, through a writer callback. The dump paths allocate nothing (each line
// is formatted in a stack buffer), so they are safe on failure paths.

#ifndef ZERIN_BASE_EXAMINE_STACK_H_
#define ZERIN_BASE_EXAMINE_STACK_H_

#include <string>

namespace zerin {
namespace base {

// Receives one terminated line of a dump and the caller's argument.
using DebugWriter = void(const char* line, void* argument);

// Writers: to file descriptor 2 (errno preserved), to a FILE*, to a
// std::ostream*, appended to a std::string*.
void WriteToStderr(const char* line, void* unused);
void WriteToFile(const char* line, void* file);
void WriteToStream(const char* line, void* stream);
void AppendToString(const char* line, void* text);

// Called after every dump with the frames, so a program can add its own lines.
using DebugStackTraceHook = void (*)(void* const* frames, int count,
                                     DebugWriter* writer, void* argument);
void SetDebugStackTraceHook(DebugStackTraceHook hook);
DebugStackTraceHook GetDebugStackTraceHook();

// The stack of the calling thread, leaving out `skip` innermost frames and
// the dump's own: "    @ <address>  <symbol>\n" per frame (at most 32).
void DumpStackTraceTo(int skip, DebugWriter* writer, void* argument);

}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_EXAMINE_STACK_H_
