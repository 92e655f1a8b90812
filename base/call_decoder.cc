#include "base/call_decoder.h"

#include <string.h>

namespace zerin {
namespace base {
namespace internal {
namespace {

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

}  // namespace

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

bool IsSignalReturn(uintptr_t address, CheckedReader* reader) {
  static constexpr uint8_t kSignalReturn[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00,
                                              0x00, 0x00, 0x0f, 0x05};
  uint8_t bytes[sizeof(kSignalReturn)];
  return reader->Copy(address, bytes, sizeof(bytes)) &&
         memcmp(bytes, kSignalReturn, sizeof(bytes)) == 0;
}

}  // namespace internal
}  // namespace base
}  // namespace zerin
