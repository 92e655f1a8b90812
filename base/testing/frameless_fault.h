// A fault in code built without frame pointers, for the stack-dump tests:
//
//   uintptr_t fake_frame[2] = {...};
//   FaultWithoutFramePointer(fake_frame);  // SIGSEGV, never returns
//
// Code built that way may keep any value in the frame-pointer register; this
// function leaves `fake_frame` (a stack object of its caller, say) there and
// then writes to address 0.

#ifndef ZERIN_BASE_TESTING_FRAMELESS_FAULT_H_
#define ZERIN_BASE_TESTING_FRAMELESS_FAULT_H_

#include <cstdint>

namespace zerin {
namespace base {

void FaultWithoutFramePointer(const uintptr_t* fake_frame);

}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_TESTING_FRAMELESS_FAULT_H_
