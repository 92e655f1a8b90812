// Recognises the x86-64 instructions a word of a stack may point after. A
// word that is a return address was put there by a call, which ends right
// before it; a function pointer or other data that happens to point into
// code most often does not follow one. The walks of a stack ask:
//
//   if (!internal::EndsACall(word, &memory)) break;  // no return address
//
// The bytes are copied through the walk's reader, so an address where
// nothing is mapped only makes the answer false.

#ifndef ZERIN_BASE_CALL_DECODER_H_
#define ZERIN_BASE_CALL_DECODER_H_

#include <cstdint>

#include "base/stack_memory.h"

namespace zerin {
namespace base {
namespace internal {

// Whether a call instruction can end right before `address`: a direct call
// (E8 and a 32-bit offset) or an indirect one (FF /2, 2 to 7 bytes, with or
// without a REX prefix). Whatever it called.
bool EndsACall(uintptr_t address, CheckedReader* memory);

// Whether `address` is the C library's return from a signal handler (the
// handler's return address, which no call put there):
// mov $15, %rax; syscall (rt_sigreturn).
bool IsSignalReturn(uintptr_t address, CheckedReader* memory);

}  // namespace internal
}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_CALL_DECODER_H_
