// How the dump reads memory it cannot trust, and why a read never names a
// process other than the one the dump runs in.
//
// Every read is a copy the kernel makes: where the address is not readable
// the copy fails with an error instead of faulting, so a dump needs no
// signal handler of its own and leaves the process's signal handling alone.
// process_vm_readv on the process itself copies in one system call, without
// a lock, and another thread unmapping the memory meanwhile only makes it
// fail. It is not made where it may be refused (found out at load), nor on
// a thread that runs under a system call filter, which may answer a call it
// does not allow by killing the process: there each page is first checked
// by a system call every filter lets through and then read; memory
// unmapped in between could still fault there.
//
// The fork argument. A copy names a process by its id, and a process made
// by copying another's memory (fork, clone without CLONE_VM, at any
// moment: a signal handler may fork in the middle of a dump, and the child
// finish it) inherits the id the one it was made from had stored; a
// process that shares the memory (vfork, clone with CLONE_VM) shares it;
// and a stored id may name another process altogether in another pid
// namespace. So:
//  1. Every dump asks the kernel for its own id as it begins, whatever is
//     stored.
//  2. What the dumps of one process share about it (the id the last dump
//     found, which shared blocks are taken: a ProcessState) lies in a page
//     the kernel gives a process made by copying this one's memory filled
//     with zeros (MADV_WIPEONFORK). Such a process finds no id there and no
//     block taken (the dumps that took them go on only in the other
//     process). A process sharing the memory shares the page too, which is
//     why 1 holds and the page is only checked, before and after each
//     read.
//  3. Before each copy the id in the page is compared with the one the dump
//     reads. Another one (the page wiped by a fork since the dump began, or
//     set by a dump of another process sharing the memory) makes the dump
//     ask the kernel again.
//  4. Storing the id the kernel gave: a fork between the kernel's answer
//     and the store would leave the new process's page holding the id of
//     the one it was made from, which no later check would find. So the
//     kernel is asked again after the store, until the two agree (a fork
//     after that clears the page).
//  5. A fork in a signal handler between the check before a copy and the
//     system call: the new process's first copy then names the one it was
//     made from. That cannot be prevented without masking signals (which a
//     dump never touches), but the check after the copy finds it (the new
//     process's page is cleared) and its bytes are never used: the copy is
//     made again, in the new process, up to kCopyTries times.
//  6. Where the id has changed, the dump goes on in a new process, whose
//     page says the shared block is free (a dump there may have taken it
//     meanwhile): the walk leaves it, and what it copied there, behind, and
//     reads into its own frame from then on.
// Where the kernel cannot wipe a page (before Linux 4.14) the state lies in
// ordinary memory and each copy asks the kernel for the id, before it and
// after. A read of the dump's own memory (the page-checked reads, where no
// copy through the kernel is made) names no process and always stands. A
// dump made before this file's initializers have run (from another file's
// initializer) uses state of its own and copies into its own frame, so that
// one which goes on past them never shares a block with a dump begun after.

#include "base/stack_memory.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "base/absl_bridge.h"

namespace zerin {
namespace base {
namespace internal {
namespace {

// The blocks of stack the dumps in progress read into, eight pages each (a
// copy ends where the stack's mapping does, so a shallow stack costs no
// more for it). A dump takes one without waiting; one that finds them all
// taken (a dump nested in another's signal handler, or many threads
// dumping at once) reads smaller blocks into its own frame.
constexpr size_t kSharedBlockBytes = 8 * kPage;
uintptr_t shared_blocks[kSharedBlocks][kSharedBlockBytes / sizeof(uintptr_t)];

// The page of the process's state; null where the kernel cannot wipe it, in
// which case each copy asks for the id.
ProcessState* MapProcessState() {
  void* const page = mmap(nullptr, kPage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return nullptr;
  if (madvise(page, kPage, MADV_WIPEONFORK) != 0) {
    munmap(page, kPage);
    return nullptr;
  }
  return new (page) ProcessState();
}
ProcessState* const wiped_on_fork = MapProcessState();
// Also the one of a dump made before this file's initializers have run.
ProcessState kept_on_fork;
// The state the dumps use, and whose shared blocks they take: null until
// this file's initializers have run.
ProcessState* const blocks_state =
    wiped_on_fork != nullptr ? wiped_on_fork : &kept_on_fork;

pid_t OwnProcessId() { return static_cast<pid_t>(syscall(SYS_getpid)); }

// Copies the leading bytes of the `size` at `address` of process `pid` (the
// caller's own) that can be read to `out`, through the kernel, and returns
// how many. Each page is an element of the copy of its own, so a copy that
// meets memory it cannot read keeps what came before.
size_t CopyThroughTheKernel(pid_t pid, uintptr_t address, void* out,
                            size_t size) {
  constexpr int kMaxPieces = 8;
  if (size == 0 || address + size < address) return 0;
  iovec local = {out, size};
  iovec remote[kMaxPieces];
  int pieces = 0;
  for (size_t done = 0; done < size && pieces < kMaxPieces;) {
    const uintptr_t at = address + done;
    const size_t piece = std::min<size_t>(size - done, kPage - at % kPage);
    remote[pieces++] = {reinterpret_cast<void*>(at), piece};
    done += piece;
  }
  const long copied =
      syscall(SYS_process_vm_readv, pid, &local, 1, remote, pieces, 0);
  return copied > 0 ? static_cast<size_t>(copied) : 0;
}

// Whether the calling thread runs under a system call filter (filters are
// per thread, and a program may install one at any time).
bool UnderSystemCallFilter() { return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 0; }

const bool kernel_copies = !UnderSystemCallFilter() && [] {
  const uintptr_t word = 0x5a;
  uintptr_t copy = 0;
  return CopyThroughTheKernel(OwnProcessId(),
                              reinterpret_cast<uintptr_t>(&word), &copy,
                              sizeof(copy)) == sizeof(copy) &&
         copy == word;
}();

// The same without the kernel's copy: checks each page before it reads it.
// The bytes may lie in stack memory the address sanitizer would flag.
ABSL_ATTRIBUTE_NO_SANITIZE_ADDRESS size_t
CopyAfterCheckingEachPage(uintptr_t address, void* out, size_t size) {
  if (size == 0 || address + size < address) return 0;
  unsigned char* to = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < size) {
    const uintptr_t at = address + done;
    const uintptr_t probe = std::max(at & ~(kPage - 1), at & ~uintptr_t{7});
    if (!absl_bridge::AddressIsReadable(reinterpret_cast<const void*>(probe))) {
      break;
    }
    const size_t piece = std::min<size_t>(size - done, kPage - at % kPage);
    const volatile unsigned char* from =
        reinterpret_cast<const volatile unsigned char*>(at);
    for (size_t i = 0; i < piece; ++i) to[done + i] = from[i];
    done += piece;
  }
  return done;
}

}  // namespace

CheckedReader::CheckedReader()
    : kernel_copies_(kernel_copies && !UnderSystemCallFilter()),
      wiped_on_fork_(wiped_on_fork != nullptr),
      state_(blocks_state != nullptr ? *blocks_state : kept_on_fork),
      process_id_(OwnProcessId()) {
  if (state_.id.load(std::memory_order_relaxed) != process_id_) {
    Establish(process_id_);
  }
  for (int i = 0; i < kSharedBlocks && blocks_state != nullptr; ++i) {
    if (!state_.block_taken[i].exchange(true, std::memory_order_acquire)) {
      shared_ = i;
      words_ = shared_blocks[i];
      block_bytes_ = kSharedBlockBytes;
      break;
    }
  }
}

CheckedReader::~CheckedReader() {
  if (shared_ >= 0) {
    state_.block_taken[shared_].store(false, std::memory_order_release);
  }
}

// Copies the block that holds `address`; false where that word cannot be
// read. Where the block goes is chosen anew for each try: one that finds
// the dump in a new process has left the shared block.
bool CheckedReader::CopyBlockAt(uintptr_t address) {
  for (int tries = 0; tries < kCopyTries; ++tries) {
    valid_ = 0;
    if (kernel_copies_) StayInThisProcess();
    block_ = shared_ >= 0 ? address & ~(kPage - 1)
                          : address & ~(block_bytes_ - 1);
    const size_t copied = CopyOnce(block_, words_, block_bytes_);
    if (CopyStands()) {
      valid_ = copied & ~(sizeof(uintptr_t) - 1);
      return address - block_ < valid_;
    }
  }
  valid_ = 0;
  return false;
}

// Copies what can be read of the `size` bytes at `address` to `out` and
// returns how many leading bytes that was.
size_t CheckedReader::CopyPrefix(uintptr_t address, void* out, size_t size) {
  for (int tries = 0; tries < kCopyTries; ++tries) {
    if (kernel_copies_) StayInThisProcess();
    const size_t copied = CopyOnce(address, out, size);
    if (CopyStands()) return copied;
  }
  return 0;
}

// One copy, from the process the dump last found itself in.
size_t CheckedReader::CopyOnce(uintptr_t address, void* out, size_t size) {
  if (!kernel_copies_) return CopyAfterCheckingEachPage(address, out, size);
  return CopyThroughTheKernel(process_id_, address, out, size);
}

// Whether the copy just made named the process the thread runs in (5 at
// the head of this file).
bool CheckedReader::CopyStands() {
  if (!kernel_copies_) return true;
  if (wiped_on_fork_) {
    return state_.id.load(std::memory_order_relaxed) == process_id_;
  }
  return OwnProcessId() == process_id_;
}

// Keeps the reads in the process the thread now runs in (3 at the head of
// this file).
void CheckedReader::StayInThisProcess() {
  if (wiped_on_fork_ &&
      state_.id.load(std::memory_order_relaxed) == process_id_) {
    return;
  }
  Establish(OwnProcessId());
}

// Makes `now`, the id the kernel gave, the one the dump reads and the page
// holds (4 and 6 at the head of this file).
void CheckedReader::Establish(pid_t now) {
  for (;;) {
    if (now != process_id_ && wiped_on_fork_ && shared_ >= 0) {
      shared_ = -1;
      words_ = own_words_;
      block_bytes_ = sizeof(own_words_);
      valid_ = 0;
    }
    process_id_ = now;
    state_.id.store(now, std::memory_order_relaxed);
    if (!wiped_on_fork_) return;
    now = OwnProcessId();
    if (now == process_id_) return;
  }
}

namespace {

// The first call of each function the reads make binds it, at load rather
// than in a dump.
const bool reader_ready = [] {
  uintptr_t word = 0;
  CheckedReader reader;
  return reader.ReadWord(reinterpret_cast<uintptr_t>(&word), &word);
}();

}  // namespace

}  // namespace internal
}  // namespace base
}  // namespace zerin
