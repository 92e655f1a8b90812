#include "base/stack_unwinder.h"

#include <string.h>
#include <ucontext.h>

#include <algorithm>
#include <new>

#include "absl/debugging/stacktrace.h"
#include "base/call_decoder.h"
#include "base/examine_stack.h"
#include "base/loaded_objects.h"
#include "base/stack_memory.h"

namespace zerin {
namespace base {
namespace internal {
namespace {

// A frame pointer that moves further than this up the stack in one step is
// taken as the end of the chain (it is most likely not a frame pointer).
constexpr uintptr_t kMaxFrameBytes = 100000;
// Frames past the dump's 32 are counted up to this many for its last line
// ("at least N more"): a walk takes at most 256 frames, as far as a
// backtrace of 256 reaches, so that a dump of a deep recursion costs no
// more than one of that.
constexpr int kMaxCountedFrames = 256 - kMaxStackFrames;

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
                      CheckedReader* reader, LoadedObjects* objects,
                      void** frames, int* sizes, int max_frames, int* more) {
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
    if (!objects->IsReturnAddress(return_word)) break;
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
bool FindRules(uintptr_t pc, LoadedObjects* objects, LastCommon* last,
               FrameRules* rules, const Common** common_found) {
  const LoadedObject* const object = objects->Find(pc);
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
                  LoadedObjects* objects, LastCommon* last,
                  bool* caller_exact) {
  const uintptr_t pc = frame->value[kReturnAddress] - (exact_pc ? 0 : 1);
  Unfilled<FrameRules> found;
  const Common* common = nullptr;
  if (!FindRules(pc, objects, last, &found.value, &common)) return false;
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
                     LoadedObjects* objects, void** frames, int* sizes,
                     int depth, int max_frames, int* more) {
  *more = 0;
  uintptr_t last_stack_pointer = frame.value[kStackPointer];
  LastCommon last;
  while (StepToCaller(&frame, exact_pc, reader, objects, &last, &exact_pc)) {
    const uintptr_t pc = frame.value[kReturnAddress];
    const uintptr_t stack_pointer = frame.value[kStackPointer];
    // Across a signal's frame (after which the program counter is exact)
    // the interrupted code's stack may lie below the handler's: an
    // alternate stack placed above it.
    if (!(exact_pc ? objects->IsCode(pc) : objects->IsReturnAddress(pc)) ||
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

}  // namespace

int CaptureFromContext(const void* context, uintptr_t own_frame, void** stack,
                       int* stack_sizes, int max_frames, int* more) {
  int depth = 0;
  *more = 0;
  CheckedReader reader;
  LoadedObjects objects(&reader);
  if (context == nullptr) {
    return WalkFramePointers(own_frame, own_frame, &reader, &objects, stack,
                             stack_sizes, max_frames, more);
  }
#if defined(__linux__) && defined(__x86_64__)
  const ucontext_t& interrupted = *static_cast<const ucontext_t*>(context);
  cfi::Registers registers = cfi::FromContext(interrupted);
  const uintptr_t sp = registers.value[cfi::kStackPointer];
  const uintptr_t pc_word = registers.value[cfi::kReturnAddress];
  const bool pc_is_code = objects.IsCode(pc_word);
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
      objects.IsReturnAddress(return_word) &&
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
                                  &objects, stack, stack_sizes, depth,
                                  max_frames, more);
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
  return depth + WalkFramePointers(fp, sp, &reader, &objects, stack + depth,
                                   stack_sizes + depth, max_frames - depth,
                                   more);
#else
  return absl::GetStackFramesWithContext(stack, stack_sizes, max_frames, 1,
                                         context, more);
#endif
}

}  // namespace internal
}  // namespace base
}  // namespace zerin
