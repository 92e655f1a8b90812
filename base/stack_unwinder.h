// The walk of a stack for the signal handler's dump: the frames of the code
// a signal interrupted, found from the unwind tables every object of the
// platform carries (so through system libraries and the Python interpreter,
// which keep no frame pointers, from any instruction), else along frame
// pointers; or the caller's own frames, along its frame pointers.
//
//   void* frames[kMaxStackFrames];
//   int sizes[kMaxStackFrames];
//   int more;
//   const int depth = internal::CaptureFromContext(
//       context, own_frame, frames, sizes, kMaxStackFrames, &more);
//
// Nothing here takes a lock, allocates, enters the system unwinder (the
// interrupted thread may be inside it, throwing an exception) or can fault
// on a stack the fault overwrote: a read that fails ends the walk. Every
// frame found lies in an executable segment of a loaded object, right after
// a call instruction (the return from a signal handler aside).

#ifndef ZERIN_BASE_STACK_UNWINDER_H_
#define ZERIN_BASE_STACK_UNWINDER_H_

#include <cstdint>

#include "absl/base/attributes.h"

namespace zerin {
namespace base {
namespace internal {

// The frames of the stack `context` (a signal handler's ucontext_t*)
// interrupted, innermost first, with their sizes (0: not known), at most
// `max_frames` of them; the count of those past that goes to `*more`
// (counted up to 256 frames in all). For a null context, the frames along
// the frame pointers from `own_frame`. Not inlined: its stack (the walk's)
// is given back before the frames are written, so that a dump fits on a
// small alternate signal stack.
ABSL_ATTRIBUTE_NOINLINE int CaptureFromContext(const void* context,
                                               uintptr_t own_frame,
                                               void** stack, int* stack_sizes,
                                               int max_frames, int* more);

}  // namespace internal
}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_STACK_UNWINDER_H_
