#include "base/examine_stack.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <ostream>

#include "absl/base/attributes.h"
#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"

namespace zerin {
namespace base {
namespace {

constexpr int kMaxFrames = 32;
DebugStackTraceHook debug_stack_trace_hook = nullptr;

void WriteFrameLine(void* pc, bool symbolize, DebugWriter* writer,
                    void* argument) {
  const char* const kPrefix = "    ";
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
    snprintf(line, sizeof(line), "%s@ %*p  %s\n", kPrefix, 18, pc, text);
    writer(line, argument);
  } else {
    char line[100];
    snprintf(line, sizeof(line), "%s@ %*p\n", kPrefix, 18, pc);
    writer(line, argument);
  }
}

}  // namespace

bool SymbolizeStacktraceFlag();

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
  debug_stack_trace_hook = hook;
}

DebugStackTraceHook GetDebugStackTraceHook() { return debug_stack_trace_hook; }

ABSL_ATTRIBUTE_NOINLINE void DumpStackTraceTo(int skip, DebugWriter* writer,
                                              void* argument) {
  void* frames[kMaxFrames];
  const int count = absl::GetStackTrace(frames, kMaxFrames, skip + 1);
  const bool symbolize = SymbolizeStacktraceFlag();
  for (int i = 0; i < count; ++i) {
    WriteFrameLine(frames[i], symbolize, writer, argument);
  }
  if (debug_stack_trace_hook != nullptr) {
    debug_stack_trace_hook(frames, count, writer, argument);
  }
}

bool SymbolizeStacktraceFlag() { return true; }

}  // namespace base
}  // namespace zerin
