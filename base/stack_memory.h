// The stack dump's reader of its own process's memory. A walk of a stack
// makes one on its own frame and reads every word it cannot trust through
// it: the stack (which the fault being reported may have overwritten) and
// whatever the saved registers point to.
//
//   internal::CheckedReader memory;
//   uintptr_t word;
//   if (!memory.ReadWord(stack_pointer, &word)) return;  // nothing there
//
// A read that meets memory nothing maps fails instead of faulting, so a
// dump needs no signal handler of its own; every read names the process
// the dump runs in, whatever made it (fork, vfork, clone, a fork in a
// signal handler in the middle of a dump: see stack_memory.cc). No lock, no
// allocation: safe in a signal handler. errno may change.

#ifndef ZERIN_BASE_STACK_MEMORY_H_
#define ZERIN_BASE_STACK_MEMORY_H_

#include <stddef.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "absl/base/attributes.h"

namespace zerin {
namespace base {
namespace internal {

constexpr uintptr_t kPage = 4096;

// The dumps in progress read into shared blocks of this many, kept out of
// their frames so that a dump fits on a small alternate signal stack.
constexpr int kSharedBlocks = 4;

// What the dumps of one process share about it: the id its copies name
// (the one the last dump found) and which shared blocks are taken. It lies
// in a page the kernel wipes in a process made by copying this one's
// memory (see stack_memory.cc).
struct ProcessState {
  std::atomic<pid_t> id{0};
  std::atomic<bool> block_taken[kSharedBlocks] = {};
};

// One walk's reads of a stack: its frames lie next to each other, so the
// kernel copies a block at a time from the first word read upwards (the
// direction a walk goes) and the walk reads the block's words from the copy
// (a copy cannot fault, whatever happens to the memory after).
// Made for one dump, on the dumping thread. errno may change.
class CheckedReader {
 public:
  CheckedReader();
  ~CheckedReader();
  CheckedReader(const CheckedReader&) = delete;
  CheckedReader& operator=(const CheckedReader&) = delete;

  // Whether the word at `address` could be read, into `*value`.
  bool ReadWord(uintptr_t address, uintptr_t* value) {
    if (address % sizeof(uintptr_t) != 0) {
      return Copy(address, value, sizeof(*value));
    }
    if (state_.id.load(std::memory_order_relaxed) != process_id_) {
      StayInThisProcess();
    }
    if (address - block_ >= valid_ && !CopyBlockAt(address)) return false;
    *value = words_[(address - block_) / sizeof(uintptr_t)];
    return true;
  }

  // Copies the `size` bytes at `address` to `out`; false where any of them
  // cannot be read.
  bool Copy(uintptr_t address, void* out, size_t size) {
    return CopyPrefix(address, out, size) == size;
  }

 private:
  // A copy whose process changed under it is made again, up to this many
  // times (each change is a fork in a signal handler); past that the read
  // fails.
  static constexpr int kCopyTries = 4;

  ABSL_ATTRIBUTE_NOINLINE bool CopyBlockAt(uintptr_t address);
  size_t CopyPrefix(uintptr_t address, void* out, size_t size);
  size_t CopyOnce(uintptr_t address, void* out, size_t size);
  bool CopyStands();
  void StayInThisProcess();
  void Establish(pid_t now);

  const bool kernel_copies_;
  const bool wiped_on_fork_;  // whether state_ lies in the page
  ProcessState& state_;
  pid_t process_id_;  // the process this dump reads
  int shared_ = -1;   // the shared block taken, or -1
  // The block last copied: [block_, block_ + valid_) of the stack, in
  // words_ (a shared block, or own_words_ where none was free).
  uintptr_t block_ = 0;
  size_t valid_ = 0;
  uintptr_t* words_ = own_words_;
  size_t block_bytes_ = sizeof(own_words_);
  uintptr_t own_words_[16];
};

}  // namespace internal
}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_STACK_MEMORY_H_
