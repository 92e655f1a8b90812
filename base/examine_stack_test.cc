#include "base/examine_stack.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>

#include <climits>
#include <sstream>
#include <string>

#include "absl/base/attributes.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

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

ABSL_ATTRIBUTE_NOINLINE void RaiseFromNamedFunction() {
  raise(SIGUSR1);
  // Keeps the call above from becoming a tail call.
  asm volatile("" ::: "memory");
}

TEST(DumpStackTest, FromSignalContextShowsTheInterruptedFrames) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_sigaction = &DumpFromSignalContext;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  RaiseFromNamedFunction();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_NE(signal_pc, nullptr);
  // First the program counter, then the frames that led to it, each with
  // its frame size column.
  EXPECT_THAT(signal_dump, StartsWith("PC: @ "));
  EXPECT_THAT(signal_dump,
              ContainsRegex("\n    @ +0x[0-9a-f]+ +[^\n]+  [^\n]*"
                            "RaiseFromNamedFunction"));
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
