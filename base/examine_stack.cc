#include "base/examine_stack.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <ostream>

#include "absl/base/attributes.h"
#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"
#include "base/absl_bridge.h"

namespace zerin {
namespace base {

ZERIN_DEFINE_FLAG("base/examine_stack", bool, symbolize_stacktrace, true,
                  "Symbolize the stack trace in the tombstone (and any stack "
                  "trace dumped with various Dump*StackTrace() functions)");
// Kept for the listings; dumps here carry no address map.
ZERIN_DEFINE_FLAG("base/examine_stack", bool, skip_address_map, false,
                  "Skip the address map in the tombstone");

namespace {

void WriteFrameLine(const char* prefix, void* pc, bool symbolize,
                    DebugWriter* writer, void* argument) {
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
    snprintf(line, sizeof(line), "%s@ %*p  %s\n", prefix, 18, pc, text);
    writer(line, argument);
  } else {
    char line[100];
    snprintf(line, sizeof(line), "%s@ %*p\n", prefix, 18, pc);
    writer(line, argument);
  }
}

// The return addresses of the calling thread, innermost first, leaving out
// `skip` frames besides this function's own. The system unwinder reads the
// unwind tables, so it also walks through libraries built without frame
// pointers (the flags library's and the test framework's among them). Not
// for signal handlers: the interrupted thread may be inside the unwinder.
// `skip` must be 0 or more and at most kMaxSkip (see ClampSkip).
ABSL_ATTRIBUTE_NOINLINE int CaptureFrames(void** frames, int max_frames,
                                          int skip) {
  void* all[kMaxStackFrames + 16];
  const int wanted = std::min<int>(max_frames + skip + 1,
                                   static_cast<int>(sizeof(all) / sizeof(all[0])));
  const int count = backtrace(all, wanted);
  int kept = 0;
  for (int i = skip + 1; i < count && kept < max_frames; ++i) {
    frames[kept++] = all[i];
  }
  return kept;
}

// A skip count as callers may pass it, made safe to index with and to add to:
// below 0 counts as 0; past the deepest stack the capture can see it leaves
// nothing.
constexpr int kMaxSkip = kMaxStackFrames + 16;
int ClampSkip(int skip) { return std::clamp(skip, 0, kMaxSkip); }

// A frame pointer that moves further than this up the stack in one step is
// taken as the end of the chain (it is most likely not a frame pointer).
constexpr uintptr_t kMaxFrameBytes = 100000;
// Frames past the dump's 32 are counted up to this many for its last line
// ("at least N more"): a walk takes at most 256 frames, as far as a
// backtrace of 256 reaches, so that a dump of a deep recursion costs no
// more than one of that.
constexpr int kMaxCountedFrames = 256 - kMaxStackFrames;

// Every read of memory the dump cannot trust (a stack the reported fault may
// have overwritten, and whatever its saved registers point to) is a copy the
// kernel makes: where the address is not readable the copy fails with an
// error instead of faulting, so a dump needs no signal handler of its own
// and leaves the process's signal handling alone. process_vm_readv on the
// process itself copies in one system call, without a lock, and another
// thread unmapping the memory meanwhile only makes it fail. It is not made
// where it may be refused (found out at load), nor on a thread that runs
// under a system call filter, which may answer a call it does not allow by
// killing the process: there each page is first checked by a system call
// every filter lets through and then read; memory unmapped in between could
// still fault there.
constexpr uintptr_t kPage = 4096;

// The blocks of stack the dumps in progress read into, eight pages each (a
// copy ends where the stack's mapping does, so a shallow stack costs no
// more for it). A dump takes one without waiting; one that finds them all
// taken (a dump nested in another's signal handler, or many threads
// dumping at once) reads smaller blocks into its own frame. They are kept
// out of the dump's frame so that a dump fits on a small alternate signal
// stack.
constexpr size_t kSharedBlockBytes = 8 * kPage;
constexpr int kSharedBlocks = 4;
uintptr_t shared_blocks[kSharedBlocks][kSharedBlockBytes / sizeof(uintptr_t)];

// What the dumps of one process share about it: the id its copies name
// (the one the last dump found) and which shared blocks are taken. The
// copy names a process by its id, and a process made by copying another's
// memory (fork, clone without CLONE_VM, at any moment: a signal handler
// may fork in the middle of a dump, and the child finish it) inherits the
// id of the one it was made from. So this lies in a page the kernel gives
// such a process filled with zeros (MADV_WIPEONFORK): it finds no id there
// and no block taken (their dumps go on only in the other process). A
// process that shares the memory (vfork, clone with CLONE_VM) shares the
// page too: every dump therefore asks the kernel for its own id as it
// begins, and only checks the page before and after each read.
struct ProcessState {
  std::atomic<pid_t> id{0};
  std::atomic<bool> block_taken[kSharedBlocks] = {};
};

// The page; null where the kernel cannot wipe it (before Linux 4.14), in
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
// this file's initializers have run. A dump made before then (from another
// file's initializer) uses kept_on_fork and copies into its own frame, so
// that one which goes on past them never shares a block with a dump begun
// after.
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

// The starts of loaded objects whose first page a dump found readable and
// holding an ELF header: later dumps take them as they are and spare the
// system call of the check. (Their headers and tables are read in place,
// within the mapping the loader reports: one unloaded meanwhile would make
// that fault whether or not it was checked before.)
constexpr int kCheckedObjects = 16;
std::atomic<uintptr_t> checked_object_start[kCheckedObjects];

bool CheckedBefore(uintptr_t start) {
  for (const std::atomic<uintptr_t>& checked : checked_object_start) {
    if (checked.load(std::memory_order_relaxed) == start) return true;
  }
  return false;
}

void RememberChecked(uintptr_t start) {
  const int first = static_cast<int>((start / kPage) % kCheckedObjects);
  for (int i = 0; i < kCheckedObjects; ++i) {
    std::atomic<uintptr_t>& slot =
        checked_object_start[(first + i) % kCheckedObjects];
    uintptr_t empty = 0;
    if (slot.compare_exchange_strong(empty, start, std::memory_order_relaxed)) {
      return;
    }
  }
  checked_object_start[first].store(start, std::memory_order_relaxed);
}

// An object the dynamic loader has mapped, as a dump found it.
struct LoadedObject {
  uintptr_t start = 0;  // its mapping: [start, end)
  uintptr_t end = 0;
  uintptr_t bias = 0;  // what its addresses are relative to
  // Its program headers, or null where its first page could not be read or
  // holds no ELF header whose program headers lie in it.
  const ElfW(Phdr)* segments = nullptr;
  int segment_count = 0;
  const uint8_t* eh_frame_header = nullptr;  // null: no unwind tables
};

// One walk's reads of a stack: its frames lie next to each other, so the
// kernel copies a block at a time from the first word read upwards (the
// direction a walk goes) and the walk reads the block's words from the copy
// (a copy cannot fault, whatever happens to the memory after). Also keeps
// the objects the walk's addresses were found in: a dump's frames come from
// a few of them.
// Made for one dump, on the dumping thread. errno may change.
class CheckedReader {
 public:
  CheckedReader()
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
  ~CheckedReader() {
    if (shared_ >= 0) {
      state_.block_taken[shared_].store(false, std::memory_order_release);
    }
  }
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

  // The loaded object that `address` lies in; null where there is none.
  // The loader's own lookup answers which object it is, without a lock and
  // whenever the object was loaded (the system unwinder looks up its tables
  // the same way); its first page, which holds its ELF header and program
  // headers for any object a linker made, is checked before it is read.
  const LoadedObject* FindObject(uintptr_t address) {
    for (int i = 0; i < objects_; ++i) {
      const LoadedObject& object = object_[i];
      if (address - object.start < object.end - object.start) return &object;
    }
    dl_find_object found;
    if (_dl_find_object(reinterpret_cast<void*>(address), &found) != 0 ||
        found.dlfo_link_map == nullptr) {
      return nullptr;
    }
    LoadedObject& object = object_[next_object_];
    next_object_ = (next_object_ + 1) % kObjects;
    objects_ = std::min(objects_ + 1, kObjects);
    object = LoadedObject();
    object.start = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
    object.end = reinterpret_cast<uintptr_t>(found.dlfo_map_end);
    object.bias = found.dlfo_link_map->l_addr;
    object.eh_frame_header = static_cast<const uint8_t*>(found.dlfo_eh_frame);
    const ElfW(Ehdr)* header =
        reinterpret_cast<const ElfW(Ehdr)*>(object.start);
    // Readable: found so by an earlier dump, or now.
    const bool checked_before =
        object.start != 0 && CheckedBefore(object.start);
    uintptr_t word;
    if (!checked_before && (object.start % kPage != 0 ||
                            !Copy(object.start, &word, sizeof(word)))) {
      return &object;
    }
    if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_phentsize != sizeof(ElfW(Phdr)) ||
        header->e_phoff + header->e_phnum * sizeof(ElfW(Phdr)) > kPage) {
      return &object;
    }
    if (!checked_before) RememberChecked(object.start);
    object.segments =
        reinterpret_cast<const ElfW(Phdr)*>(object.start + header->e_phoff);
    object.segment_count = header->e_phnum;
    return &object;
  }

 private:
  // Copies the block that holds `address`; false where that word cannot be
  // read. Where the block goes is chosen anew for each try: one that finds
  // the dump in a new process has left the shared block.
  ABSL_ATTRIBUTE_NOINLINE bool CopyBlockAt(uintptr_t address) {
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

  // A copy whose process changed under it is made again, up to this many
  // times (each change is a fork in a signal handler); past that the read
  // fails.
  static constexpr int kCopyTries = 4;

  // Copies what can be read of the `size` bytes at `address` to `out` and
  // returns how many leading bytes that was.
  size_t CopyPrefix(uintptr_t address, void* out, size_t size) {
    for (int tries = 0; tries < kCopyTries; ++tries) {
      if (kernel_copies_) StayInThisProcess();
      const size_t copied = CopyOnce(address, out, size);
      if (CopyStands()) return copied;
    }
    return 0;
  }

  // One copy, from the process the dump last found itself in.
  size_t CopyOnce(uintptr_t address, void* out, size_t size) {
    if (!kernel_copies_) return CopyAfterCheckingEachPage(address, out, size);
    return CopyThroughTheKernel(process_id_, address, out, size);
  }

  // Whether the copy just made named the process the thread runs in. A
  // signal handler may fork between the check before a copy and the system
  // call: the new process's first copy then names the one it was made from.
  // That cannot be prevented without masking signals, but it is found here
  // (the new process's page is cleared; without the page the kernel is
  // asked) and its bytes are never used. A read of the dump's own memory
  // names no process and always stands.
  bool CopyStands() {
    if (!kernel_copies_) return true;
    if (wiped_on_fork_) {
      return state_.id.load(std::memory_order_relaxed) == process_id_;
    }
    return OwnProcessId() == process_id_;
  }

  // Keeps the reads in the process the thread now runs in: before each, the
  // id in the page is compared with the one the dump reads (without the
  // page, each copy asks the kernel, before it and after). Another one (the
  // page wiped in a process made by copying this one's memory since the
  // dump began, or set by a dump of another process sharing the memory)
  // makes it ask the kernel again.
  void StayInThisProcess() {
    if (wiped_on_fork_ &&
        state_.id.load(std::memory_order_relaxed) == process_id_) {
      return;
    }
    Establish(OwnProcessId());
  }

  // Makes `now`, the id the kernel gave, the one the dump reads and the
  // page holds. A fork between the kernel's answer and the store would
  // leave the new process's page holding the id of the one it was made
  // from, which no later check would find: so the kernel is asked again
  // after the store, until the two agree (a fork after that clears the
  // page). Where the id has changed, the dump goes on in a new process,
  // whose page says the shared block is free (a dump there may have taken
  // it meanwhile): the walk leaves it, and what it copied there, behind.
  void Establish(pid_t now) {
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
  static constexpr int kObjects = 4;
  int objects_ = 0;
  int next_object_ = 0;
  LoadedObject object_[kObjects];
};

// Whether `address` lies in an executable segment of an object the dynamic
// loader has mapped (the program, a shared library, the vDSO): the object's
// program headers, mapped with it, say which of its segments hold code.
// Nothing is parsed from a file, nothing allocated: safe in a signal
// handler. Code made at run time outside any object is not counted: no
// frame of it is shown (it has no tables and no symbols to show it by).
bool IsCode(uintptr_t address, CheckedReader* reader) {
  const LoadedObject* object = reader->FindObject(address);
  if (object == nullptr) return false;
  for (int i = 0; i < object->segment_count; ++i) {
    const ElfW(Phdr)& segment = object->segments[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const uintptr_t begin = object->bias + segment.p_vaddr;
    if (address >= begin && address - begin < segment.p_memsz) return true;
  }
  return false;
}

// A return address points after its call; the call itself, one byte
// earlier, is what must be code (the two differ when the call is the last
// instruction of a segment).
bool IsReturnAddress(uintptr_t address, CheckedReader* reader) {
  return address != 0 && IsCode(address - 1, reader);
}

// The length of an indirect near call (opcode FF, the ModRM byte's middle
// field 2) from its opcode on, given the ModRM byte and the byte after it
// (a SIB byte where the ModRM byte says one follows); 0 for any other
// instruction. Prefixes (REX, notrack) come before the opcode and change
// neither.
int IndirectCallLength(uint8_t modrm, uint8_t sib) {
  if (((modrm >> 3) & 7) != 2) return 0;
  const int mod = modrm >> 6;
  const int rm = modrm & 7;
  if (mod == 3) return 2;  // call *%reg
  int length = 2;
  if (rm == 4) {  // a SIB byte; with no base register a 32-bit displacement
    ++length;
    if (mod == 0 && (sib & 7) == 5) length += 4;
  } else if (mod == 0 && rm == 5) {
    length += 4;  // relative to the instruction pointer
  }
  if (mod == 1) length += 1;
  if (mod == 2) length += 4;
  return length;
}

// The longest call instruction: a REX prefix, FF, ModRM, SIB and a 32-bit
// displacement.
constexpr int kLongestCall = 8;

// Copies the kLongestCall bytes that end right before `address` to the end
// of `bytes` and returns how many of them could be read (those of the page
// of `address - 1`, where the one before is not mapped).
int CopyBytesBefore(uintptr_t address, CheckedReader* reader,
                    uint8_t (&bytes)[kLongestCall]) {
  int n = kLongestCall;
  if (address < kLongestCall) return 0;
  if (!reader->Copy(address - n, bytes, n)) {
    const uintptr_t page = (address - 1) & ~(kPage - 1);
    n = static_cast<int>(address - page);
    if (n >= kLongestCall ||
        !reader->Copy(page, bytes + kLongestCall - n, n)) {
      return 0;
    }
  }
  return n;
}

// Whether a call instruction can end right before `address`: a direct call
// (E8 and a 32-bit offset) or an indirect one (FF /2, 2 to 7 bytes). A word
// of a stack that is a return address was put there by one; a function
// pointer or other data that happens to point into code most often was not.
// The bytes are copied through `reader`.
bool EndsACall(uintptr_t address, CheckedReader* reader) {
#if !defined(__x86_64__)
  return true;  // the instruction encodings below are x86-64's
#endif
  uint8_t bytes[kLongestCall];
  const int n = CopyBytesBefore(address, reader, bytes);
  const uint8_t* const end = bytes + kLongestCall;
  if (n >= 5 && end[-5] == 0xe8) return true;
  for (int length = 2; length <= kLongestCall - 1 && length <= n; ++length) {
    const uint8_t* const call = end - length;
    if (call[0] == 0xff &&
        IndirectCallLength(call[1], length > 2 ? call[2] : 0) == length) {
      return true;
    }
  }
  return false;
}

// Whether `address` is the C library's return from a signal handler (the
// handler's return address, which no call put there):
// mov $15, %rax; syscall (rt_sigreturn).
bool IsSignalReturn(uintptr_t address, CheckedReader* reader) {
  static constexpr uint8_t kSignalReturn[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00,
                                              0x00, 0x00, 0x0f, 0x05};
  uint8_t bytes[sizeof(kSignalReturn)];
  return reader->Copy(address, bytes, sizeof(bytes)) &&
         memcmp(bytes, kSignalReturn, sizeof(bytes)) == 0;
}

// Follows the chain of frame pointers from `fp`: each frame of code built
// with frame pointers holds its caller's frame pointer and, above it, the
// return address into the caller. Stores the return addresses, innermost
// first, with the frame size of each caller (0: not known), and counts in
// `*more` the frames past `max_frames`. The first frame must lie at most
// kMaxFrameBytes above `stack_pointer`, each next one higher up than the
// last and no further (past a signal handler's frame: anywhere), and every
// return address must be in code, right after a call: anything
// else ends the walk, so a register that holds no frame pointer (code
// without frame pointers uses it for data) gives no frame rather than a wild
// read or an invented one. Takes no lock, allocates nothing and never enters
// the system unwinder, so it is safe in a signal handler whatever the
// interrupted code was doing (throwing an exception, which runs the
// unwinder, included).
int WalkFramePointers(uintptr_t fp, uintptr_t stack_pointer,
                      CheckedReader* reader, void** frames, int* sizes,
                      int max_frames, int* more) {
  int depth = 0;
  *more = 0;
  if (fp < stack_pointer || fp - stack_pointer > kMaxFrameBytes) return 0;
  uintptr_t next = 0;
  uintptr_t return_word = 0;
  while (fp % sizeof(uintptr_t) == 0 && reader->ReadWord(fp, &next) &&
         reader->ReadWord(fp + sizeof(uintptr_t), &return_word)) {
    // The outermost frame holds 0; anything else that is not code right
    // after a call is no return address, and the word below it was no frame
    // pointer. A signal handler's frame returns to the signal's return and
    // holds the frame pointer of the interrupted code, which may run on
    // another stack (the handler's alternate stack may lie above or below).
    if (!IsReturnAddress(return_word, reader)) break;
    const bool signal_return = IsSignalReturn(return_word, reader);
    if (!signal_return && !EndsACall(return_word, reader)) break;
    const bool next_is_near = next > fp && next - fp <= kMaxFrameBytes;
    const bool next_is_plausible = next_is_near || (signal_return && next != 0);
    if (depth < max_frames) {
      frames[depth] = reinterpret_cast<void*>(return_word);
      sizes[depth] = next_is_near ? static_cast<int>(next - fp) : 0;
      ++depth;
    } else if (++*more >= kMaxCountedFrames) {
      break;
    }
    if (!next_is_plausible) break;
    fp = next;
  }
  return depth;
}

#if defined(__linux__) && defined(__x86_64__)

// The walk of a signal handler's dump: the interrupted frame's callers, found
// from the unwind tables (.eh_frame) that every object of the platform
// carries, frame pointers or not, so it passes through system libraries and
// the Python interpreter from any instruction. The tables are read where the
// dynamic loader mapped them, found through its lock-free lookup; the
// registers the frames saved are read through a CheckedReader. Nothing here
// takes a lock, allocates, enters the system unwinder (the interrupted
// thread may be inside it, throwing an exception) or can fault on a stack
// the fault overwrote: a read that fails ends the walk.
namespace cfi {

// The registers of a frame, by their numbers in the unwind tables.
constexpr int kRegisters = 17;
constexpr int kFramePointer = 6;
constexpr int kStackPointer = 7;
constexpr int kReturnAddress = 16;  // the caller's program counter

struct Registers {
  uintptr_t value[kRegisters] = {};
  bool known[kRegisters] = {};
};

Registers FromContext(const ucontext_t& context) {
  static constexpr int kContextRegister[kRegisters] = {
      REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
      REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
      REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  Registers registers;
  for (int i = 0; i < kRegisters; ++i) {
    registers.value[i] =
        static_cast<uintptr_t>(context.uc_mcontext.gregs[kContextRegister[i]]);
    registers.known[i] = true;
  }
  return registers;
}

// Whether nothing can run at `pc`: nothing is readable there, or the
// processor reported, in `context` (that of the fault being handled), that
// it could not fetch the instruction there.
bool NothingRunsAt(const ucontext_t& context, uintptr_t pc,
                   CheckedReader* reader) {
  constexpr greg_t kPageFault = 14;           // the trap's number
  constexpr greg_t kInstructionFetch = 0x10;  // in its error code
  const greg_t* const gregs = context.uc_mcontext.gregs;
  if (gregs[REG_TRAPNO] == kPageFault &&
      (gregs[REG_ERR] & kInstructionFetch) != 0 &&
      static_cast<uintptr_t>(gregs[REG_CR2]) == pc) {
    return true;
  }
  uint8_t byte;
  return !reader->Copy(pc, &byte, sizeof(byte));
}

// Bounded reads of a table in a loaded object: past `end` counts as an
// error, never as a read.
struct Cursor {
  const uint8_t* at;
  const uint8_t* end;
  bool failed = false;

  bool Has(size_t bytes) {
    if (failed || static_cast<size_t>(end - at) < bytes) failed = true;
    return !failed;
  }
  // Reads a table entry's 32-bit length and narrows the cursor to the
  // entry. False for a terminator, a 64-bit entry (not used by this
  // platform's tables) or an entry that runs past the end.
  bool Enter() {
    const uint32_t length = Fixed<uint32_t>();
    if (failed || length == 0 || length == 0xffffffff ||
        length > static_cast<size_t>(end - at)) {
      return false;
    }
    end = at + length;
    return true;
  }
  template <typename T>
  T Fixed() {
    T value{};
    if (Has(sizeof(T))) {
      memcpy(&value, at, sizeof(T));
      at += sizeof(T);
    }
    return value;
  }
  uint64_t Unsigned() {  // ULEB128
    uint64_t value = 0;
    for (int shift = 0; Has(1); shift += 7) {
      const uint8_t byte = *at++;
      if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return 0;
  }
  int64_t Signed() {  // SLEB128
    uint64_t value = 0;
    int shift = 0;
    for (; Has(1);) {
      const uint8_t byte = *at++;
      if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) {
        if (shift < 64 && (byte & 0x40) != 0) value |= ~uint64_t{0} << shift;
        return static_cast<int64_t>(value);
      }
    }
    return 0;
  }
  // A pointer in one of the table encodings (DW_EH_PE_*): absolute, or
  // relative to where it is stored or to `data_base`.
  uintptr_t Pointer(uint8_t encoding, uintptr_t data_base) {
    if (encoding == 0xff) return 0;  // omitted
    const uintptr_t stored_at = reinterpret_cast<uintptr_t>(at);
    uintptr_t value = 0;
    switch (encoding & 0x0f) {
      case 0x00: value = Fixed<uint64_t>(); break;
      case 0x01: value = Unsigned(); break;
      case 0x02: value = Fixed<uint16_t>(); break;
      case 0x03: value = Fixed<uint32_t>(); break;
      case 0x04: value = Fixed<uint64_t>(); break;
      case 0x09: value = static_cast<uintptr_t>(Signed()); break;
      case 0x0a: value = static_cast<uintptr_t>(Fixed<int16_t>()); break;
      case 0x0b: value = static_cast<uintptr_t>(Fixed<int32_t>()); break;
      case 0x0c: value = static_cast<uintptr_t>(Fixed<int64_t>()); break;
      default: failed = true; return 0;
    }
    switch (encoding & 0x70) {
      case 0x00: break;
      case 0x10: value += stored_at; break;  // relative to itself
      case 0x30: value += data_base; break;  // relative to the table header
      default: failed = true; return 0;
    }
    if ((encoding & 0x80) != 0) failed = true;  // indirect: not in these tables
    return value;
  }
};

// How to find a register of the caller (or the frame's canonical frame
// address, its stack pointer before the call) from the frame.
struct Rule {
  enum Kind : uint8_t {
    kSameValue,        // kept by the callee (also the default)
    kUndefined,        // not recoverable (the return address: no caller)
    kOffset,           // saved at CFA + number
    kValueOffset,      // is CFA + number
    kRegister,         // held in register `number`
    kExpression,       // saved at the address the expression computes
    kValueExpression,  // is what the expression computes
  };
  // 16 bytes: a walk keeps a few sets of rules on the stack of a signal
  // handler, which may be a small alternate one.
  Kind kind = kSameValue;
  uint32_t expression_size = 0;
  union {
    int64_t number = 0;  // an offset or a register
    const uint8_t* expression;
  };

  static Rule Number(Kind kind, int64_t number) {
    Rule rule;
    rule.kind = kind;
    rule.number = number;
    return rule;
  }
  static Rule Expression(Kind kind, const uint8_t* at, uint32_t size) {
    Rule rule;
    rule.kind = kind;
    rule.expression = at;
    rule.expression_size = size;
    return rule;
  }
};

struct FrameRules {
  int cfa_register = kStackPointer;
  uint32_t cfa_expression_size = 0;
  int64_t cfa_offset = 0;
  const uint8_t* cfa_expression = nullptr;  // in place of the two above
  Rule rule[kRegisters];
};

// Room for a T the walk fills in before it reads it: a set of rules is a
// few hundred bytes, and zero-filling ones that are overwritten anyway cost
// every frame of a dump more than the rest of its rule handling.
template <typename T>
union Unfilled {
  Unfilled() {}
  T value;
};

// What the common entry (CIE) says for every frame description under it.
struct Common {
  uint64_t code_align = 1;
  int64_t data_align = 1;
  uint64_t return_column = kReturnAddress;
  uint8_t pointer_encoding = 0;
  bool augmented = false;  // "z": a length before the frame's extra data
  bool signal_frame = false;  // "S": the frame of a signal's return
  Cursor instructions{nullptr, nullptr};
};

// A factored offset of the tables times its factor, wrapping (never
// overflowing) on a nonsensical one.
int64_t Scaled(uint64_t factored, int64_t factor) {
  return static_cast<int64_t>(factored * static_cast<uint64_t>(factor));
}

bool ParseCommon(const uint8_t* entry, const uint8_t* end, Common* common) {
  Cursor in{entry, end};
  if (!in.Enter()) return false;
  if (in.Fixed<uint32_t>() != 0) return false;  // no common entry
  const uint8_t version = in.Fixed<uint8_t>();
  if (version != 1 && version != 3) return false;
  const char* augmentation = reinterpret_cast<const char*>(in.at);
  while (in.Has(1) && *in.at != 0) ++in.at;
  in.Fixed<uint8_t>();
  if (in.failed) return false;  // no end to the augmentation string
  common->code_align = in.Unsigned();
  common->data_align = in.Signed();
  common->return_column =
      version == 1 ? in.Fixed<uint8_t>() : in.Unsigned();
  if (augmentation[0] == 'z') {
    common->augmented = true;
    const uint64_t size = in.Unsigned();
    if (!in.Has(size)) return false;
    Cursor data{in.at, in.at + size};
    in.at += size;
    for (const char* c = augmentation + 1; *c != 0; ++c) {
      if (*c == 'R') {
        common->pointer_encoding = data.Fixed<uint8_t>();
      } else if (*c == 'L') {
        data.Fixed<uint8_t>();
      } else if (*c == 'P') {
        data.Pointer(data.Fixed<uint8_t>() & 0x7f, 0);
      } else if (*c == 'S') {
        common->signal_frame = true;
      } else {
        return false;
      }
    }
    if (data.failed) return false;
  } else if (augmentation[0] != 0) {
    return false;
  }
  common->instructions = in;
  return !in.failed;
}

// Runs the table's instructions for the code up to and including `pc` (all
// of them for the common entry's, whose rules `initial` then is null).
bool RunInstructions(Cursor in, const Common& common, uintptr_t location,
                     uintptr_t pc, const FrameRules* initial,
                     FrameRules* rules) {
  // Tables of compiled code nest no deeper than 1 (those of the C library,
  // its C++ runtime and the Python interpreter included); each state kept
  // costs the walk's stack (which may be a small alternate one) 296 bytes.
  constexpr int kMaxRemembered = 2;
  Unfilled<FrameRules> remembered[kMaxRemembered];  // [0, depth) are set
  int depth = 0;
  auto track = [](uint64_t reg) { return reg < kRegisters; };
  while (in.at < in.end && !in.failed) {
    const uint8_t op = in.Fixed<uint8_t>();
    uint64_t reg = op & 0x3f;
    uint64_t delta = 0;
    switch (op & 0xc0) {
      case 0x40:  // advance_loc
        delta = reg;
        break;
      case 0x80: {  // offset
        const int64_t offset = Scaled(in.Unsigned(), common.data_align);
        if (track(reg)) {
          rules->rule[reg] = Rule::Number(Rule::kOffset, offset);
        }
        continue;
      }
      case 0xc0:  // restore
        if (initial == nullptr) return false;
        if (track(reg)) rules->rule[reg] = initial->rule[reg];
        continue;
      default:
        switch (op) {
          case 0x00:  // nop
            continue;
          case 0x01:  // set_loc
            location = in.Pointer(common.pointer_encoding, 0);
            if (location > pc) return !in.failed;
            continue;
          case 0x02: delta = in.Fixed<uint8_t>(); break;   // advance_loc1
          case 0x03: delta = in.Fixed<uint16_t>(); break;  // advance_loc2
          case 0x04: delta = in.Fixed<uint32_t>(); break;  // advance_loc4
          case 0x05:    // offset_extended
          case 0x11:    // offset_extended_sf
          case 0x14:    // val_offset
          case 0x15: {  // val_offset_sf
            reg = in.Unsigned();
            const bool is_signed = op == 0x11 || op == 0x15;
            const uint64_t factor = is_signed
                                        ? static_cast<uint64_t>(in.Signed())
                                        : in.Unsigned();
            const Rule::Kind kind =
                op == 0x05 || op == 0x11 ? Rule::kOffset : Rule::kValueOffset;
            if (track(reg)) {
              rules->rule[reg] =
                  Rule::Number(kind, Scaled(factor, common.data_align));
            }
            continue;
          }
          case 0x06:  // restore_extended
            reg = in.Unsigned();
            if (initial == nullptr) return false;
            if (track(reg)) rules->rule[reg] = initial->rule[reg];
            continue;
          case 0x07:  // undefined
          case 0x08:  // same_value
            reg = in.Unsigned();
            if (track(reg)) {
              rules->rule[reg] = Rule::Number(
                  op == 0x07 ? Rule::kUndefined : Rule::kSameValue, 0);
            }
            continue;
          case 0x09: {  // register
            reg = in.Unsigned();
            const uint64_t from = in.Unsigned();
            if (track(reg)) {
              if (!track(from)) return false;
              rules->rule[reg] =
                  Rule::Number(Rule::kRegister, static_cast<int64_t>(from));
            }
            continue;
          }
          case 0x0a:  // remember_state
            if (depth == kMaxRemembered) return false;
            new (&remembered[depth++].value) FrameRules(*rules);
            continue;
          case 0x0b:  // restore_state
            if (depth == 0) return false;
            *rules = remembered[--depth].value;
            continue;
          case 0x0c:    // def_cfa
          case 0x12: {  // def_cfa_sf
            rules->cfa_register = static_cast<int>(in.Unsigned());
            rules->cfa_offset = op == 0x0c
                                    ? static_cast<int64_t>(in.Unsigned())
                                    : Scaled(static_cast<uint64_t>(in.Signed()),
                                             common.data_align);
            rules->cfa_expression = nullptr;
            continue;
          }
          case 0x0d:  // def_cfa_register
            rules->cfa_register = static_cast<int>(in.Unsigned());
            rules->cfa_expression = nullptr;
            continue;
          case 0x0e:  // def_cfa_offset
            rules->cfa_offset = static_cast<int64_t>(in.Unsigned());
            continue;
          case 0x13:  // def_cfa_offset_sf
            rules->cfa_offset =
                Scaled(static_cast<uint64_t>(in.Signed()), common.data_align);
            continue;
          case 0x0f: {  // def_cfa_expression
            const uint64_t size = in.Unsigned();
            if (!in.Has(size) || size > UINT32_MAX) return false;
            rules->cfa_expression = in.at;
            rules->cfa_expression_size = static_cast<uint32_t>(size);
            in.at += size;
            continue;
          }
          case 0x10:    // expression
          case 0x16: {  // val_expression
            reg = in.Unsigned();
            const uint64_t size = in.Unsigned();
            if (!in.Has(size) || size > UINT32_MAX) return false;
            if (track(reg)) {
              rules->rule[reg] = Rule::Expression(
                  op == 0x10 ? Rule::kExpression : Rule::kValueExpression,
                  in.at, static_cast<uint32_t>(size));
            }
            in.at += size;
            continue;
          }
          case 0x2e:  // GNU_args_size
            in.Unsigned();
            continue;
          case 0x2f: {  // GNU_negative_offset_extended
            reg = in.Unsigned();
            const int64_t offset = Scaled(-in.Unsigned(), common.data_align);
            if (track(reg)) {
              rules->rule[reg] = Rule::Number(Rule::kOffset, offset);
            }
            continue;
          }
          default:
            return false;
        }
    }
    location += delta * common.code_align;
    if (location > pc) break;
  }
  return !in.failed;
}

// The common entry a walk used last, and the rules its instructions set:
// consecutive frames mostly share one.
struct LastCommon {
  const uint8_t* at = nullptr;
  Common common;
  FrameRules initial;
};

// The rules for the frame whose code is at `pc`, from the object's sorted
// table of frame descriptions, made in `*rules` (room for them, not yet
// made); false where there is none. `*common_found` is the
// frame's common entry (`last` keeps the one parsed last).
bool FindRules(uintptr_t pc, CheckedReader* reader, LastCommon* last,
               FrameRules* rules, const Common** common_found) {
  const LoadedObject* const object = reader->FindObject(pc);
  if (object == nullptr || object->eh_frame_header == nullptr) return false;
  const uint8_t* const begin = reinterpret_cast<const uint8_t*>(object->start);
  const uint8_t* const end = reinterpret_cast<const uint8_t*>(object->end);
  const uint8_t* const header = object->eh_frame_header;
  if (header < begin || header >= end) return false;
  const uintptr_t base = reinterpret_cast<uintptr_t>(header);
  Cursor in{header, end};
  const uint8_t version = in.Fixed<uint8_t>();
  const uint8_t frame_encoding = in.Fixed<uint8_t>();
  const uint8_t count_encoding = in.Fixed<uint8_t>();
  const uint8_t table_encoding = in.Fixed<uint8_t>();
  in.Pointer(frame_encoding, base);
  // The binary search table, as every linker writes it: pairs of 4-byte
  // offsets from the header (the code's start, its description).
  if (version != 1 || count_encoding == 0xff || table_encoding != 0x3b) {
    return false;
  }
  const uintptr_t count = in.Pointer(count_encoding, base);
  if (in.failed || count == 0 ||
      count > static_cast<uintptr_t>(end - in.at) / 8) {
    return false;
  }
  const uint8_t* const table = in.at;
  auto start_of = [&](uintptr_t i) {
    int32_t offset;
    memcpy(&offset, table + 8 * i, sizeof(offset));
    return base + static_cast<intptr_t>(offset);
  };
  uintptr_t low = 0;
  uintptr_t high = count;  // the entry is the last whose start is <= pc
  while (high - low > 1) {
    const uintptr_t middle = low + (high - low) / 2;
    (start_of(middle) <= pc ? low : high) = middle;
  }
  if (start_of(low) > pc) return false;
  int32_t description_offset;
  memcpy(&description_offset, table + 8 * low + 4, sizeof(description_offset));
  const uint8_t* const description = header + description_offset;
  if (description < begin || description >= end) return false;

  Cursor fde{description, end};
  if (!fde.Enter()) return false;
  const uint8_t* const common_at = fde.at - fde.Fixed<uint32_t>();
  if (fde.failed || common_at < begin || common_at >= end) return false;
  if (common_at != last->at) {
    last->at = nullptr;
    last->common = Common();
    last->initial = FrameRules();
    if (!ParseCommon(common_at, end, &last->common) ||
        last->common.return_column != kReturnAddress ||
        !RunInstructions(last->common.instructions, last->common, 0,
                         UINTPTR_MAX, nullptr, &last->initial)) {
      return false;
    }
    last->at = common_at;
  }
  const Common* const common = &last->common;
  *common_found = common;
  const uintptr_t code_start = fde.Pointer(common->pointer_encoding, 0);
  const uintptr_t code_size = fde.Pointer(common->pointer_encoding & 0x0f, 0);
  if (fde.failed || pc < code_start || pc - code_start >= code_size) {
    return false;
  }
  if (common->augmented) {
    const uint64_t size = fde.Unsigned();
    if (!fde.Has(size)) return false;
    fde.at += size;
  }
  new (rules) FrameRules(last->initial);
  return RunInstructions(fde, *common, code_start, pc, &last->initial, rules);
}

// Evaluates a location expression of the tables (the operations compilers
// and the C library put there); `cfa`, when given, is pushed first.
bool Evaluate(const uint8_t* at, const uint8_t* end, const Registers& frame,
              const uintptr_t* cfa, CheckedReader* reader, uintptr_t* result) {
  constexpr int kMaxStack = 16;
  uintptr_t stack[kMaxStack];
  int depth = 0;
  if (cfa != nullptr) stack[depth++] = *cfa;
  Cursor in{at, end};
  while (in.at < in.end && !in.failed) {
    const uint8_t op = in.Fixed<uint8_t>();
    uintptr_t value = 0;
    bool push = true;
    if (op >= 0x30 && op <= 0x4f) {  // lit0..lit31
      value = op - 0x30;
    } else if ((op >= 0x70 && op <= 0x8f) || op == 0x92) {  // breg, bregx
      const uint64_t reg = op == 0x92 ? in.Unsigned() : op - 0x70;
      const int64_t offset = in.Signed();
      if (reg >= kRegisters || !frame.known[reg]) return false;
      value = frame.value[reg] + static_cast<uintptr_t>(offset);
    } else {
      switch (op) {
        case 0x03: value = in.Fixed<uint64_t>(); break;  // addr
        case 0x08: value = in.Fixed<uint8_t>(); break;
        case 0x09: value = static_cast<uintptr_t>(in.Fixed<int8_t>()); break;
        case 0x0a: value = in.Fixed<uint16_t>(); break;
        case 0x0b: value = static_cast<uintptr_t>(in.Fixed<int16_t>()); break;
        case 0x0c: value = in.Fixed<uint32_t>(); break;
        case 0x0d: value = static_cast<uintptr_t>(in.Fixed<int32_t>()); break;
        case 0x0e: value = in.Fixed<uint64_t>(); break;
        case 0x0f: value = static_cast<uintptr_t>(in.Fixed<int64_t>()); break;
        case 0x10: value = in.Unsigned(); break;
        case 0x11: value = static_cast<uintptr_t>(in.Signed()); break;
        case 0x96: push = false; break;  // nop
        default: {
          push = false;
          // The rest work on the stack's top one or two values.
          const bool unary = op == 0x06 || op == 0x12 || op == 0x13 ||
                             op == 0x19 || op == 0x1f || op == 0x20 ||
                             op == 0x23;
          if (depth < (unary ? 1 : 2)) return false;
          uintptr_t& top = stack[depth - 1];
          const uintptr_t second = unary ? 0 : stack[depth - 2];
          switch (op) {
            case 0x06:  // deref
              if (!reader->ReadWord(top, &top)) return false;
              break;
            case 0x12:  // dup
              if (depth == kMaxStack) return false;
              stack[depth] = top;
              ++depth;
              break;
            case 0x13: --depth; break;  // drop
            case 0x19:                  // abs
              top = static_cast<intptr_t>(top) < 0 ? -top : top;
              break;
            case 0x1f: top = -top; break;              // neg
            case 0x20: top = ~top; break;              // not
            case 0x23: top += in.Unsigned(); break;    // plus_uconst
            case 0x14:                                 // over
              if (depth == kMaxStack) return false;
              stack[depth] = second;
              ++depth;
              break;
            case 0x16:  // swap
              std::swap(stack[depth - 1], stack[depth - 2]);
              break;
            default: {
              const uintptr_t a = second;
              const uintptr_t b = top;
              const intptr_t signed_a = static_cast<intptr_t>(a);
              const intptr_t signed_b = static_cast<intptr_t>(b);
              uintptr_t r;
              switch (op) {
                case 0x1a: r = a & b; break;
                case 0x1c: r = a - b; break;
                case 0x1e: r = a * b; break;
                case 0x21: r = a | b; break;
                case 0x22: r = a + b; break;
                case 0x24: r = b < 64 ? a << b : 0; break;
                case 0x25: r = b < 64 ? a >> b : 0; break;
                case 0x26:
                  r = static_cast<uintptr_t>(static_cast<intptr_t>(a) >>
                                             (b < 64 ? b : 63));
                  break;
                case 0x27: r = a ^ b; break;
                case 0x29: r = a == b; break;
                case 0x2a: r = signed_a >= signed_b; break;
                case 0x2b: r = signed_a > signed_b; break;
                case 0x2c: r = signed_a <= signed_b; break;
                case 0x2d: r = signed_a < signed_b; break;
                case 0x2e: r = a != b; break;
                default: return false;  // branches and the rest: not used here
              }
              --depth;
              stack[depth - 1] = r;
            }
          }
        }
      }
    }
    if (push) {
      if (depth == kMaxStack) return false;
      stack[depth++] = value;
    }
  }
  if (in.failed || depth == 0) return false;
  *result = stack[depth - 1];
  return true;
}

// Moves `frame` to its caller. `exact_pc`: the frame's program counter is
// the instruction itself (the interrupted one), not a return address past a
// call. Sets `*caller_exact` for the caller. False at the end of the stack
// or where the tables or a read fail.
bool StepToCaller(Registers* frame, bool exact_pc, CheckedReader* reader,
                  LastCommon* last, bool* caller_exact) {
  const uintptr_t pc = frame->value[kReturnAddress] - (exact_pc ? 0 : 1);
  Unfilled<FrameRules> found;
  const Common* common = nullptr;
  if (!FindRules(pc, reader, last, &found.value, &common)) return false;
  const FrameRules& rules = found.value;
  uintptr_t cfa = 0;
  if (rules.cfa_expression != nullptr) {
    if (!Evaluate(rules.cfa_expression,
                  rules.cfa_expression + rules.cfa_expression_size, *frame,
                  nullptr, reader, &cfa)) {
      return false;
    }
  } else {
    if (rules.cfa_register < 0 || rules.cfa_register >= kRegisters ||
        !frame->known[rules.cfa_register]) {
      return false;
    }
    cfa = frame->value[rules.cfa_register] +
          static_cast<uintptr_t>(rules.cfa_offset);
  }
  Registers caller = *frame;
  caller.value[kStackPointer] = cfa;
  caller.known[kStackPointer] = true;
  for (int reg = 0; reg < kRegisters; ++reg) {
    const Rule& rule = rules.rule[reg];
    uintptr_t address = 0;
    switch (rule.kind) {
      case Rule::kSameValue:
        continue;
      case Rule::kUndefined:
        caller.known[reg] = false;
        continue;
      case Rule::kOffset:
        caller.known[reg] = reader->ReadWord(
            cfa + static_cast<uintptr_t>(rule.number), &caller.value[reg]);
        continue;
      case Rule::kValueOffset:
        caller.value[reg] = cfa + static_cast<uintptr_t>(rule.number);
        caller.known[reg] = true;
        continue;
      case Rule::kRegister:
        caller.value[reg] = frame->value[rule.number];
        caller.known[reg] = frame->known[rule.number];
        continue;
      case Rule::kExpression:
        caller.known[reg] =
            Evaluate(rule.expression, rule.expression + rule.expression_size,
                     *frame, &cfa,
                     reader, &address) &&
            reader->ReadWord(address, &caller.value[reg]);
        continue;
      case Rule::kValueExpression:
        caller.known[reg] = Evaluate(rule.expression,
                                     rule.expression + rule.expression_size,
                                     *frame, &cfa, reader, &caller.value[reg]);
        continue;
    }
  }
  if (!caller.known[kReturnAddress]) return false;
  *frame = caller;
  *caller_exact = common->signal_frame;
  return true;
}

// The callers of `frame`, innermost first, stored after the `depth` frames
// already in `frames` (the last of which, if any, is `frame`), with the
// frame size of each (0: not known); returns the new depth, and counts the
// frames past `max_frames` in `*more`. A caller must be code, its stack
// pointer above the last one.
int WalkUnwindTables(Registers frame, bool exact_pc, CheckedReader* reader,
                     void** frames, int* sizes, int depth, int max_frames,
                     int* more) {
  *more = 0;
  uintptr_t last_stack_pointer = frame.value[kStackPointer];
  LastCommon last;
  while (StepToCaller(&frame, exact_pc, reader, &last, &exact_pc)) {
    const uintptr_t pc = frame.value[kReturnAddress];
    const uintptr_t stack_pointer = frame.value[kStackPointer];
    // Across a signal's frame (after which the program counter is exact)
    // the interrupted code's stack may lie below the handler's: an
    // alternate stack placed above it.
    if (!(exact_pc ? IsCode(pc, reader) : IsReturnAddress(pc, reader)) ||
        (stack_pointer < last_stack_pointer && !exact_pc)) {
      break;
    }
    if (depth > 0 && *more == 0) {
      // The last frame stored spans from its stack pointer up to this one's.
      const uintptr_t size = stack_pointer - last_stack_pointer;
      sizes[depth - 1] = stack_pointer >= last_stack_pointer &&
                                 size <= kMaxFrameBytes
                             ? static_cast<int>(size)
                             : 0;
    }
    last_stack_pointer = stack_pointer;
    if (depth < max_frames) {
      frames[depth] = reinterpret_cast<void*>(pc);
      sizes[depth++] = 0;
    } else if (++*more >= kMaxCountedFrames) {
      break;
    }
  }
  return depth;
}

}  // namespace cfi

#endif  // defined(__linux__) && defined(__x86_64__)

// The "PC: " line of a context whose program counter is 0, in the form the
// frame-size dump gives the other lines.
void WriteNullPCLine(bool symbolize, DebugWriter* writer, void* argument) {
  char line[100];
  snprintf(line, sizeof(line), "PC: @ %*s  (unknown)%s\n", 18, "0x0",
           symbolize ? "  (unknown)" : "");
  writer(line, argument);
}

}  // namespace

namespace internal {

// A line of the frame-size dump without symbols, as abseil's writes it
// ("%s@ %*p  %9d\n", or "(unknown)" for a size that is not positive, with
// the pointer in 18 columns), made without the formatted-output machinery:
// a profiling handler pays for it on every sample, and it keeps the dump's
// stack small. The line is filled from its end into spaces, so a field
// shorter than its columns is padded as it stands; the prefix is one of the
// dump's own, four characters.
void WriteFrameSizeLine(const char (&prefix)[5], const void* pc, int size,
                        DebugWriter* writer, void* argument) {
  char line[64];
  memset(line, ' ', sizeof(line));
  char* at = line + sizeof(line);
  *--at = 0;
  *--at = '\n';
  char* const size_end = at;
  if (size <= 0) {
    at -= 9;
    memcpy(at, "(unknown)", 9);
  } else {
    for (unsigned value = static_cast<unsigned>(size); value != 0;
         value /= 10) {
      *--at = static_cast<char>('0' + value % 10);
    }
    at = std::min(at, size_end - 9);
  }
  at -= 2;  // two spaces
  char* const address_end = at;
  uintptr_t address = reinterpret_cast<uintptr_t>(pc);
  if (address == 0) {
    at -= 5;
    memcpy(at, "(nil)", 5);
  } else {
    for (; address != 0; address >>= 4) {
      *--at = "0123456789abcdef"[address & 15];
    }
    *--at = 'x';
    *--at = '0';
  }
  at = std::min(at, address_end - 18);
  *--at = ' ';
  *--at = '@';
  at -= 4;
  memcpy(at, prefix, 4);
  writer(at, argument);
}

}  // namespace internal

namespace {

// The frame-size dump without symbols: abseil's lines (see above).
void WriteFrameSizes(void* pc, void* const frames[], const int sizes[],
                     int depth, int more, DebugWriter* writer,
                     void* argument) {
  if (pc != nullptr) {
    internal::WriteFrameSizeLine("PC: ", pc, 0, writer, argument);
  }
  for (int i = 0; i < depth; ++i) {
    internal::WriteFrameSizeLine("    ", frames[i], sizes[i], writer, argument);
  }
  if (more > 0) {
    char line[100];
    snprintf(line, sizeof(line), "    @ ... and at least %d more frames\n",
             more);
    writer(line, argument);
  }
}

// The unwinder loads its support library on first use, which allocates;
// doing that at load keeps the capture of the caller's own stack
// allocation-free. The first call of each function the signal path uses
// also binds it, so no dump is the first to.
const bool unwinder_ready = [] {
  void* frame[1];
  uintptr_t word = 0;
  CheckedReader reader;
  return backtrace(frame, 1) >= 0 &&
         IsCode(reinterpret_cast<uintptr_t>(&IsCode), &reader) &&
         reader.ReadWord(reinterpret_cast<uintptr_t>(&word), &word);
}();

}  // namespace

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
  absl_bridge::SetDebugStackTraceHook(hook);
}

DebugStackTraceHook GetDebugStackTraceHook() {
  return absl_bridge::GetDebugStackTraceHook();
}

ABSL_ATTRIBUTE_NOINLINE void DumpStackTraceTo(int skip, DebugWriter* writer,
                                              void* argument) {
  void* frames[kMaxStackFrames];
  const int count = CaptureFrames(frames, kMaxStackFrames, ClampSkip(skip) + 1);
  const bool symbolize = FLAGS_symbolize_stacktrace;
  for (int i = 0; i < count; ++i) {
    WriteFrameLine("    ", frames[i], symbolize, writer, argument);
  }
  if (DebugStackTraceHook hook = GetDebugStackTraceHook()) {
    hook(frames, count, writer, argument);
  }
}

void DumpPCAndStackTrace(void* pc, void* const frames[], int count,
                         DebugWriter* writer, void* argument) {
  const bool symbolize = FLAGS_symbolize_stacktrace;
  if (pc != nullptr) WriteFrameLine("PC: ", pc, symbolize, writer, argument);
  for (int i = 0; i < count; ++i) {
    WriteFrameLine("    ", frames[i], symbolize, writer, argument);
  }
}

namespace {

// The symbolizer needs about 6 KiB of stack below the dump's frame (as
// measured on x86-64); this leaves room to spare.
constexpr uintptr_t kSymbolizerStackBytes = 8192;

// Whether the stack below `frame` has room for the symbolizer. Only a
// signal handler's alternate stack may not (the classic 8 KiB one of a
// crash handler for stack overflows, say; a thread's own stack is far
// larger): there the frames are written without their symbols rather than
// the handler running off its stack. Asking changes nothing.
bool RoomToSymbolize(uintptr_t frame) {
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0 ||
      (current.ss_flags & SS_ONSTACK) == 0) {
    return true;
  }
  const uintptr_t bottom = reinterpret_cast<uintptr_t>(current.ss_sp);
  return frame > bottom && frame - bottom >= kSymbolizerStackBytes;
}

// The frames of the stack `context` interrupted, innermost first, with
// their sizes (0: not known), at most `max_frames` of them; the count of
// those past that goes to `*more`. For a null context, the frames along the
// frame pointers from `own_frame`. Not inlined: its stack (the walk's) is
// given back before the frames are written, so that a dump fits on a small
// alternate signal stack.
ABSL_ATTRIBUTE_NOINLINE int CaptureFromContext(const void* context,
                                               uintptr_t own_frame,
                                               void** stack, int* stack_sizes,
                                               int max_frames, int* more) {
  int depth = 0;
  *more = 0;
  CheckedReader reader;
  if (context == nullptr) {
    return WalkFramePointers(own_frame, own_frame, &reader, stack, stack_sizes,
                             max_frames, more);
  }
#if defined(__linux__) && defined(__x86_64__)
  const ucontext_t& interrupted = *static_cast<const ucontext_t*>(context);
  cfi::Registers registers = cfi::FromContext(interrupted);
  const uintptr_t sp = registers.value[cfi::kStackPointer];
  const uintptr_t pc_word = registers.value[cfi::kReturnAddress];
  const bool pc_is_code = IsCode(pc_word, &reader);
  // A call to an address that holds no code at all (null, near null, a
  // freed or garbage pointer, a table of functions zeroed) faults before
  // anything runs there: the return address into the caller is on top of
  // the stack, and every other register is still the caller's. The walk
  // then starts from that caller, as if the call had returned, wherever
  // nothing runs at the program counter and a call instruction ends right
  // before the word on top, whatever that call's target: a call in tail
  // position jumps to the wild address from the function the call went to,
  // which has left the stack already, and its caller is the frame a crash
  // report needs. (A return to a wild address leaves whatever was above it
  // on top; where that follows a call it is shown as a caller too, a rarer
  // crash than a null callback.) Code made at run time, outside any object,
  // is code without tables: its callers are the ones its frame pointers
  // show, as far as each step checks, and no guess.
  uintptr_t return_word = 0;
  const bool wild_call =
      !pc_is_code && cfi::NothingRunsAt(interrupted, pc_word, &reader) &&
      sp % sizeof(uintptr_t) == 0 && reader.ReadWord(sp, &return_word) &&
      IsReturnAddress(return_word, &reader) &&
      EndsACall(return_word, &reader);
  if (pc_is_code || wild_call) {
    if (wild_call) {
      registers.value[cfi::kReturnAddress] = return_word;
      // The caller's stack pointer as the call left it, past its push.
      registers.value[cfi::kStackPointer] = sp + sizeof(uintptr_t);
      stack[depth] = reinterpret_cast<void*>(return_word);
      stack_sizes[depth++] = 0;
    }
    depth = cfi::WalkUnwindTables(registers, /*exact_pc=*/!wild_call, &reader,
                                  stack, stack_sizes, depth, max_frames, more);
    // No caller found (code without unwind tables, say): the frame
    // pointers may still know one.
    if (depth > (wild_call ? 1 : 0)) return depth;
  }
  // Frame pointers: the interrupted code's leads to its callers; the
  // interrupted function itself is the "PC: " line. After a wild call the
  // frame pointer is still the caller's.
  depth = 0;
  if (wild_call) {
    stack[0] = reinterpret_cast<void*>(return_word);
    stack_sizes[depth++] = 0;
  }
  const uintptr_t fp = registers.value[cfi::kFramePointer];
  return depth + WalkFramePointers(fp, sp, &reader, stack + depth,
                                   stack_sizes + depth, max_frames - depth,
                                   more);
#else
  return absl::GetStackFramesWithContext(stack, stack_sizes, max_frames, 1,
                                         context, more);
#endif
}

}  // namespace

ABSL_ATTRIBUTE_NOINLINE void DumpStackTraceFromContext(const void* context,
                                                       DebugWriter* writer,
                                                       void* argument) {
  // frames[0] holds the program counter, when there is one, for the hook.
  void* frames[kMaxStackFrames + 1];
  int sizes[kMaxStackFrames + 1] = {};  // 0: not known, "(unknown)"
  void** const stack = frames + 1;
  int* const stack_sizes = sizes + 1;
  int more = 0;
  void* const pc = GetPCFromContext(context);
  // The walk's checked reads are system calls, which may set errno.
  const int saved_errno = errno;
  // For the caller's own stack the walk starts at this function's frame, so
  // its first return address is the caller's.
  const uintptr_t own_frame =
      reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const int depth = CaptureFromContext(context, own_frame, stack, stack_sizes,
                                       kMaxStackFrames, &more);
  const bool symbolize =
      FLAGS_symbolize_stacktrace && RoomToSymbolize(own_frame);
  errno = saved_errno;
#if defined(__linux__) && defined(__x86_64__)
  if (context != nullptr && pc == nullptr) {
    WriteNullPCLine(symbolize, writer, argument);
  }
#endif
  if (symbolize) {
    absl_bridge::DumpPCAndFrameSizesAndStackTrace(
        pc, stack, stack_sizes, depth, more, symbolize, writer, argument);
  } else {
    WriteFrameSizes(pc, stack, stack_sizes, depth, more, writer, argument);
  }
  if (DebugStackTraceHook hook = GetDebugStackTraceHook()) {
    if (pc != nullptr) {
      frames[0] = pc;
      hook(frames, depth + 1, writer, argument);
    } else {
      hook(stack, depth, writer, argument);
    }
  }
}

std::string CurrentStackTrace() {
  std::string text = "Stack trace:\n";
  DumpStackTraceTo(1, &AppendToString, &text);
  return text;
}

ABSL_ATTRIBUTE_NOINLINE void CaptureStackTrace(StackTrace* trace, int skip) {
  trace->depth =
      CaptureFrames(trace->frames, kMaxStackFrames, ClampSkip(skip) + 1);
}

void DumpRegisters(const void*, DebugWriter* writer, void* argument) {
  writer("Register dump on this platform in not yet supported\n", argument);
}

void* GetPCFromContext(const void* context) {
#if defined(__linux__) && defined(__x86_64__)
  if (context == nullptr) return nullptr;
  const ucontext_t* signal_context = static_cast<const ucontext_t*>(context);
  return reinterpret_cast<void*>(signal_context->uc_mcontext.gregs[REG_RIP]);
#else
  (void)context;
  return nullptr;
#endif
}

}  // namespace base
}  // namespace zerin
