// Built with -fomit-frame-pointer (base/CMakeLists.txt), like the system
// libraries a dump must walk through.
#include "base/testing/frameless_fault.h"

namespace zerin {
namespace base {

__attribute__((noinline)) void FaultWithoutFramePointer(
    const uintptr_t* fake_frame) {
  // The compiler saves and restores the register around this, as it does
  // for any callee-saved register code of this kind uses.
  asm volatile(
      "movq %0, %%rbp\n\t"
      "movl $0, 0\n\t" ::"r"(fake_frame)
      : "rbp", "memory");
}

}  // namespace base
}  // namespace zerin
