#include "util/utf8/internal/utf8statetable.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "unicode/edits.h"

namespace zerin {
namespace utf8 {
namespace {

inline bool IsContinuation(uint8_t c) { return (c & 0xC0) == 0x80; }

inline uint32_t LoadWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

// Whether some byte of `w` may need the state machine: below the low bias
// or, with the high bias added, at 0x80 or above. False positives are
// settled by the fast-check table.
inline bool WordMayNeedCheck(const Utf8StateTable& table, uint32_t w) {
  return (((w + table.fast_high_bias) | (w - table.fast_low_bias)) &
          0x80808080u) != 0;
}

// Moves `p` over bytes that the fast-check table lets the initial state pass,
// eight at a time; returns where the state machine must take over.
const uint8_t* FastSkip(const Utf8StateTable& table, const uint8_t* p,
                        const uint8_t* end) {
  const uint8_t* check = table.fast_check;
  while (end - p >= 8) {
    const uint32_t w0 = LoadWord(p);
    const uint32_t w1 = LoadWord(p + 4);
    if (WordMayNeedCheck(table, w0) || WordMayNeedCheck(table, w1)) {
      for (int i = 0; i < 8; ++i) {
        if (check[p[i]] != 0) return p + i;
      }
    }
    p += 8;
  }
  return p;
}

// The first byte of the character under way before `p`: back over the
// continuation bytes to the lead byte, never before `floor`.
inline const uint8_t* BackToCharStart(const uint8_t* p, const uint8_t* floor) {
  while (p > floor && IsContinuation(*(p - 1))) --p;
  return p > floor ? p - 1 : floor;
}

}  // namespace

int StateTableScan(const Utf8StateTable& table, const char* text, int length,
                   int* bytes_consumed) {
  *bytes_consumed = 0;
  if (length <= 0) return kExitDone;
  const uint8_t* const begin = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* const end = begin + length;
  const uint8_t* const init =
      static_cast<const uint8_t*>(table.states) + table.initial_offset;
  const uint32_t shift = table.row_shift;
  const uint32_t boundary = table.boundary_region_size;

  const uint8_t* src = begin;
  for (;;) {
    const uint8_t* const pass_start = src;
    src = FastSkip(table, src, end);
    const uint8_t* state = init;
    int exit_code = kExitDone;
    while (src < end) {
      const uint8_t e = state[*src];
      if (e >= 240) {
        exit_code = e;
        break;
      }
      state = init + (static_cast<uint32_t>(e) << shift);
      ++src;
    }
    const bool inside_char = static_cast<uint32_t>(state - init) >= boundary;
    if (src == end && exit_code == kExitDone) {
      if (inside_char) {
        // The text ends inside a character: it is not part of the prefix.
        *bytes_consumed =
            static_cast<int>(BackToCharStart(end, pass_start) - begin);
        return kExitBadStructure;
      }
      *bytes_consumed = length;
      return kExitDone;
    }
    // `src` is the byte whose entry is the exit code; when it arrived inside
    // a character, the character started at its lead byte.
    if (inside_char) src = BackToCharStart(src, pass_start);
    if (exit_code == kExitDoAgain && src > pass_start) continue;
    *bytes_consumed = static_cast<int>(src - begin);
    return exit_code;
  }
}

int StateTableScanSkippingAscii(const Utf8StateTable& table, const char* text,
                                int length, int* bytes_consumed) {
  *bytes_consumed = 0;
  if (length <= 0) return kExitDone;
  const uint8_t* const begin = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* const end = begin + length;
  const uint8_t* p = begin;
  for (;;) {
    while (end - p >= 8 &&
           ((LoadWord(p) | LoadWord(p + 4)) & 0x80808080u) == 0) {
      p += 8;
    }
    while (p < end && *p < 0x80) ++p;
    if (p == end) {
      *bytes_consumed = length;
      return kExitDone;
    }
    int consumed = 0;
    const int e = StateTableScan(table, reinterpret_cast<const char*>(p),
                                 static_cast<int>(end - p), &consumed);
    p += consumed;
    if (e != kExitDoAgain || consumed == 0) {
      *bytes_consumed = static_cast<int>(p - begin);
      return e;
    }
  }
}

namespace internal {

namespace {

inline bool StartsWithSoundMark(const uint8_t* p, size_t size) {
  return size >= 3 && p[0] == 0xEF && p[1] == 0xBE && (p[2] == 0x9E || p[2] == 0x9F);
}

// The nearest cut at or before `cut` that no character straddles: a byte
// that is not a continuation byte, within the 3 bytes a character may reach
// back. When all of them are continuation bytes, no character can straddle
// `cut` itself.
inline size_t CharBoundaryAtOrBefore(const uint8_t* p, size_t cut) {
  for (size_t back = 0; back <= 3 && back <= cut; ++back) {
    if (!IsContinuation(p[cut - back])) return cut - back;
  }
  return cut;
}

}  // namespace

size_t PieceLength(const char* text, size_t size, size_t max_piece) {
  if (size <= max_piece) return size;
  const uint8_t* const p = reinterpret_cast<const uint8_t*>(text);
  size_t cut = CharBoundaryAtOrBefore(p, max_piece);
  // A sound mark joins the character before it, unless that is a mark too: a
  // cut just before the first mark of a run moves back before the letter,
  // and a cut between two marks stays, however long the run.
  if (cut > 0 && StartsWithSoundMark(p + cut, size - cut)) {
    const size_t before = CharBoundaryAtOrBefore(p, cut - 1);
    if (!StartsWithSoundMark(p + before, size - before)) cut = before;
  }
  // Pieces far shorter than a character are for tests only; they must still
  // move on.
  return cut > 0 ? cut : max_piece;
}

}  // namespace internal

namespace {

// Scans a view of any length piece by piece with a 32-bit scanner. Each piece
// ends on a character boundary, so a piece accepted whole lets the scan go on
// in the initial state, exactly as it would without the cut.
template <typename Scan>
int ScanInPieces(Scan scan, absl::string_view text, size_t* bytes_consumed) {
  size_t pos = 0;
  for (;;) {
    const size_t piece = internal::PieceLength(text.data() + pos, text.size() - pos);
    int consumed = 0;
    const int e = scan(text.data() + pos, static_cast<int>(piece), &consumed);
    pos += static_cast<size_t>(consumed);
    if (e != kExitDone || pos == text.size()) {
      *bytes_consumed = pos;
      return e;
    }
  }
}

}  // namespace

int StateTableScan(const Utf8StateTable& table, absl::string_view text,
                   size_t* bytes_consumed) {
  return ScanInPieces(
      [&](const char* p, int n, int* consumed) {
        return StateTableScan(table, p, n, consumed);
      },
      text, bytes_consumed);
}

int StateTableScanSkippingAscii(const Utf8StateTable& table,
                                absl::string_view text, size_t* bytes_consumed) {
  return ScanInPieces(
      [&](const char* p, int n, int* consumed) {
        return StateTableScanSkippingAscii(table, p, n, consumed);
      },
      text, bytes_consumed);
}

namespace {

inline void AddUnchanged(EditsRecord* edits, int64_t n) {
  if (edits != nullptr && n > 0) edits->addUnchanged(static_cast<int32_t>(n));
}

inline void AddReplace(EditsRecord* edits, int old_length, int new_length) {
  if (edits != nullptr) edits->addReplace(old_length, new_length);
}

// How a table of one-byte entries stores its data: an exit code is the entry
// itself, and the replacement bytes of a cell are one byte per row below,
// the first byte in the deepest row.
struct NarrowEntries {
  using Entry = uint8_t;
  static bool IsExit(Entry e) { return e >= 240; }
  static int Code(Entry e) { return e; }
  // The `n` (1 to 3) replacement bytes of the cell at `cell`, first to last.
  static void Bytes(const Entry* init, uint32_t cell, uint32_t row, int n,
                    uint8_t* out) {
    for (int i = 0; i < n; ++i) out[i] = init[cell + (n - i) * row];
  }
  static uint8_t BoundaryByte(const Entry* init, uint32_t cell) {
    return init[cell + 256];
  }
  static uint32_t Index(const Entry* init, uint32_t cell, uint32_t step,
                        bool wide) {
    uint32_t index = init[cell + step];
    if (wide) index |= static_cast<uint32_t>(init[cell + 2 * step]) << 8;
    return index;
  }
  static uint32_t StateAfter(const uint8_t* bytes) { return bytes[0]; }
};

// Tables of two-byte entries: exit code k is 0x8000 + (k - 240), and the
// rows below hold two replacement bytes per entry, high byte first.
struct WideEntries {
  using Entry = uint16_t;
  static bool IsExit(Entry e) { return (e & kWideExitBase) != 0; }
  static int Code(Entry e) { return 240 + (e - kWideExitBase); }
  static void Bytes(const Entry* init, uint32_t cell, uint32_t row, int n,
                    uint8_t* out) {
    const Entry r1 = init[cell + row];
    if (n == 1) {
      out[0] = static_cast<uint8_t>(r1);
    } else if (n == 2) {
      out[0] = static_cast<uint8_t>(r1 >> 8);
      out[1] = static_cast<uint8_t>(r1);
    } else {
      out[0] = static_cast<uint8_t>(init[cell + 2 * row]);
      out[1] = static_cast<uint8_t>(r1 >> 8);
      out[2] = static_cast<uint8_t>(r1);
    }
  }
  static uint8_t BoundaryByte(const Entry* init, uint32_t cell) {
    return static_cast<uint8_t>(init[cell + 256]);
  }
  static uint32_t Index(const Entry* init, uint32_t cell, uint32_t step,
                        bool wide) {
    const Entry e = init[cell + step];
    return wide ? e : (e & 0xFFu);
  }
  static uint32_t StateAfter(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 8) | bytes[1];
  }
};

// One run of the replacing machine; see GenericReplace.
template <typename Traits>
int ReplaceRun(const Utf8StateTable& table, const char* source,
               int source_length, char* output, int output_capacity,
               bool is_plain_text, EditsRecord* edits, int* bytes_consumed,
               int* bytes_written, int* chars_changed) {
  using Entry = typename Traits::Entry;
  *bytes_consumed = 0;
  *bytes_written = 0;
  *chars_changed = 0;
  if (source_length < 0) source_length = 0;
  if (output_capacity < source_length) return kExitOutputFull;

  const Entry* const init =
      static_cast<const Entry*>(table.states) + table.initial_offset;
  const uint32_t shift = table.row_shift;
  const uint32_t row = 1u << shift;
  const uint32_t boundary = table.boundary_region_size;
  const uint8_t* const src_begin = reinterpret_cast<const uint8_t*>(source);
  const uint8_t* const src_end = src_begin + source_length;
  uint8_t* const dst_begin = reinterpret_cast<uint8_t*>(output);
  uint8_t* const dst_end = dst_begin + output_capacity;

  const uint8_t* src = src_begin;
  uint8_t* dst = dst_begin;
  const uint8_t* char_src = src;  // first byte of the character under way
  uint8_t* char_dst = dst;
  const uint8_t* recorded = src;  // source position the edits cover
  uint32_t state_pos = 0;
  int changed = 0;
  int exit_code = kExitDone;

  while (src < src_end) {
    if (state_pos < boundary) {
      char_src = src;
      char_dst = dst;
    }
    const uint8_t c = *src++;
    *dst++ = c;
    const uint32_t cell = state_pos + c;
    const Entry e = init[cell];
    if (!Traits::IsExit(e)) {
      state_pos = static_cast<uint32_t>(e) << shift;
      continue;
    }
    const int code = Traits::Code(e);
    switch (code) {
      case kExitReplaceLast1:
      case kExitReplaceLast2:
      case kExitReplaceLast3: {
        const int n = code - kExitReplaceLast1 + 1;
        Traits::Bytes(init, cell, row, n, dst - n);
        break;
      }
      case kExitShrink2To1:
      case kExitShrink3To1:
      case kExitShrink3To2: {
        const int kept = code == kExitShrink3To2 ? 2 : 1;
        Traits::Bytes(init, cell, row, kept, char_dst);
        const int dropped = static_cast<int>(dst - char_dst) - kept;
        dst = char_dst + kept;
        AddUnchanged(edits, (src - recorded) - dropped);
        AddReplace(edits, dropped, 0);
        recorded = src;
        break;
      }
      case kExitReplaceBoundaryByte:
        dst[-1] = Traits::BoundaryByte(init, cell);
        break;
      case kExitReplaceLookup:
      case kExitReplaceLookupWide:
      case kExitReplaceKana: {
        // 64-entry tables keep the index of boundary states 256 entries
        // apart, as their boundary rows are 256 wide.
        const uint32_t step = (shift == 6 && state_pos < boundary) ? 256u : row;
        const uint32_t index =
            Traits::Index(init, cell, step, code == kExitReplaceLookupWide);
        const ReplacementEntry* entry = &table.replacements[index];
        if ((entry->insert_count & 0x80) != 0 && !is_plain_text) ++entry;
        const int del = entry->delete_count & 0x7F;
        const int ins = entry->insert_count & 0x7F;
        // Room for this replacement and for the rest of the source.
        if ((dst_end - dst) + del - ins < src_end - src) {
          exit_code = kExitOutputFull;
          break;
        }
        dst -= del;
        std::memcpy(dst, table.replacement_bytes + entry->offset, ins);
        dst += ins;
        if (ins > del) {
          AddUnchanged(edits, src - recorded);
          AddReplace(edits, 0, ins - del);
          recorded = src;
        } else if (ins < del) {
          AddUnchanged(edits, (src - recorded) - (del - ins));
          AddReplace(edits, del - ins, 0);
          recorded = src;
        }
        if (code == kExitReplaceKana && src_end - src >= 3 && src[0] == 0xEF &&
            src[1] == 0xBE && (src[2] == 0x9E || src[2] == 0x9F)) {
          // A halfwidth voiced (9E) or semi-voiced (9F) sound mark joins the
          // letter just converted.
          const uint8_t last = src[-1];
          bool combined = false;
          if (src[2] == 0x9F) {
            if (last >= 0x8A && last <= 0x8E) {
              dst[-1] = static_cast<uint8_t>(dst[-1] + 2);
              combined = true;
            }
          } else {
            if (last == 0x80) {
              dst[-2] = 0x83;
              dst[-1] = 0x80;
            } else if (last == 0xB3) {
              dst[-2] = 0x83;
              dst[-1] = 0xB4;
            } else {
              dst[-1] = static_cast<uint8_t>(dst[-1] + 1);
            }
            combined = true;
          }
          if (combined) {
            AddUnchanged(edits, src - recorded);
            AddReplace(edits, 3, 0);
            src += 3;
            recorded = src;
          }
        }
        if ((entry->delete_count & 0x80) != 0) {
          state_pos = Traits::StateAfter(table.replacement_bytes + entry->offset + ins)
                      << shift;
          ++changed;
          continue;
        }
        break;
      }
      default:
        exit_code = code;
        break;
    }
    if (exit_code != kExitDone) break;
    ++changed;
    state_pos = 0;
  }

  if (exit_code == kExitDone && state_pos >= boundary) {
    exit_code = kExitBadStructure;
  }
  if (exit_code != kExitDone) {
    // The character that stopped the run is not consumed.
    src = char_src;
    dst = char_dst;
  }
  if (src > recorded) AddUnchanged(edits, src - recorded);
  *bytes_consumed = static_cast<int>(src - src_begin);
  *bytes_written = static_cast<int>(dst - dst_begin);
  *chars_changed = changed;
  return exit_code;
}

}  // namespace

int GenericReplace(const Utf8StateTable& table, const char* source,
                   int source_length, char* output, int output_capacity,
                   bool is_plain_text, EditsRecord* edits, int* bytes_consumed,
                   int* bytes_written, int* chars_changed) {
  const int e = ReplaceRun<NarrowEntries>(
      table, source, source_length, output, output_capacity, is_plain_text,
      edits, bytes_consumed, bytes_written, chars_changed);
  CHECK((e != kExitDoAgain) || (*bytes_consumed > 0))
      << "Internal error: GenericReplace source pointer did not advance.";
  return e;
}

int GenericReplace2(const Utf8StateTable& table, absl::string_view source,
                    char* output, int output_capacity, bool is_plain_text,
                    EditsRecord* edits, int* bytes_consumed, int* bytes_written,
                    int* chars_changed) {
  *bytes_consumed = 0;
  *bytes_written = 0;
  *chars_changed = 0;
  if (output_capacity < 0 || source.size() > static_cast<size_t>(output_capacity)) {
    return kExitOutputFull;
  }
  for (;;) {
    int consumed = 0, written = 0, changed = 0;
    const int code = ReplaceRun<WideEntries>(
        table, source.data() + *bytes_consumed,
        static_cast<int>(source.size()) - *bytes_consumed,
        output + *bytes_written, output_capacity - *bytes_written, is_plain_text,
        edits, &consumed, &written, &changed);
    *bytes_consumed += consumed;
    *bytes_written += written;
    *chars_changed += changed;
    // The exit code as the wide table stores it.
    const int e = code >= 240 ? kWideExitBase + (code - 240) : code;
    CHECK((e != kExitDoAgain_2) || (consumed > 0))
        << "Internal error: GenericReplace2 source pointer did not advance.";
    if (code != kExitDoAgain) return code;
  }
}

int GenericReplaceUntilDone(const Utf8StateTable& table, absl::string_view source,
                            char* output, int output_capacity, bool is_plain_text,
                            EditsRecord* edits, int* bytes_consumed,
                            int* bytes_written, int* chars_changed) {
  *bytes_consumed = 0;
  *bytes_written = 0;
  *chars_changed = 0;
  if (output_capacity < 0 || source.size() > static_cast<size_t>(output_capacity)) {
    return kExitOutputFull;
  }
  int e;
  do {
    int consumed = 0, written = 0, changed = 0;
    e = GenericReplace(table, source.data() + *bytes_consumed,
                       static_cast<int>(source.size()) - *bytes_consumed,
                       output + *bytes_written, output_capacity - *bytes_written,
                       is_plain_text, edits, &consumed, &written, &changed);
    *bytes_consumed += consumed;
    *bytes_written += written;
    *chars_changed += changed;
  } while (e == kExitDoAgain);
  return e;
}

namespace {

// The entry for `byte` in the row named by `row`.
template <typename Entry>
inline Entry Next(const Entry* init, uint32_t shift, Entry row, uint8_t byte) {
  return init[(static_cast<uint32_t>(row) << shift) + byte];
}

// Whether an entry is an exit code rather than a row number.
inline bool IsExit(uint8_t e) { return e >= 240; }
inline bool IsExit(uint16_t e) { return (e & kWideExitBase) != 0; }

// Follows the rows of a character of `n` bytes (1 to 4) from the initial
// state and returns its final entry. A character that leaves the machine
// before its last byte (a bad continuation byte, say) gives 0, instead of
// taking an exit code for a row number.
template <typename Entry>
inline Entry FinalEntry(const Utf8StateTable& table, const uint8_t* p, int n) {
  const Entry* init = static_cast<const Entry*>(table.states) + table.initial_offset;
  const uint32_t s = table.row_shift;
  Entry e = init[p[0]];
  for (int i = 1; i < n; ++i) {
    if (IsExit(e)) return 0;
    e = Next(init, s, e, p[i]);
  }
  return e;
}

// Bytes of the character at `p` by its lead byte, as the lookups accept it:
// 0 when the lead cannot start a character or fewer bytes remain.
inline int LookupLength(const uint8_t* p, int remaining) {
  const uint8_t b = p[0];
  if (b < 0x80) return 1;
  if (b >= 0xC0 && b <= 0xDF) return remaining >= 2 ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) return remaining >= 3 ? 3 : 0;
  if (b >= 0xF0 && b <= 0xF7) return remaining >= 4 ? 4 : 0;
  return 0;
}

inline int UncheckedLength(uint8_t b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Steps the cursor over one character and returns what `final_entry` finds
// for it; a byte that starts no complete character is stepped over alone and
// gives 0.
template <typename FinalEntryFn>
auto LookupAndAdvance(const uint8_t** cursor, int* remaining,
                      FinalEntryFn final_entry)
    -> decltype(final_entry(*cursor, 1)) {
  if (*remaining <= 0) return 0;
  const int n = LookupLength(*cursor, *remaining);
  if (n == 0) {
    ++*cursor;
    --*remaining;
    return 0;
  }
  const auto value = final_entry(*cursor, n);
  *cursor += n;
  *remaining -= n;
  return value;
}

}  // namespace

uint8_t LookupCharValue(const Utf8StateTable& table, const uint8_t** cursor,
                        int* remaining) {
  return LookupAndAdvance(cursor, remaining, [&](const uint8_t* p, int n) {
    return FinalEntry<uint8_t>(table, p, n);
  });
}

bool CharValueIsSet(const Utf8StateTable& table, const uint8_t* text) {
  return FinalEntry<uint8_t>(table, text, UncheckedLength(text[0])) != 0;
}

namespace {

// The split layout: three- and four-byte characters reach their final entry
// through a block of 2^(shift+4) entries holding signed row offsets.
inline uint8_t SplitFinalEntry(const Utf8StateTable& table, const uint8_t* p,
                               int n) {
  const uint8_t* init =
      static_cast<const uint8_t*>(table.states) + table.initial_offset;
  const uint32_t s = table.row_shift;
  if (n <= 2) return FinalEntry<uint8_t>(table, p, n);
  uint8_t row = init[p[0]];
  uint8_t index_byte = p[1], last = p[2];
  if (n == 4) {
    if (IsExit(row)) return 0;
    row = Next<uint8_t>(init, s, row, p[1]);
    index_byte = p[2];
    last = p[3];
  }
  if (IsExit(row)) return 0;
  const int64_t block = static_cast<int64_t>(row) << (s + 4);
  const int offset = static_cast<int8_t>(init[block + index_byte]);
  const int64_t pos = block + (static_cast<int64_t>(offset) << s) + last;
  // A signed offset could point outside the table; such a character has no
  // value.
  if (pos < 0 || pos >= static_cast<int64_t>(table.table_size)) return 0;
  return init[pos];
}

}  // namespace

uint8_t LookupCharValueSplit(const Utf8StateTable& table,
                             const uint8_t** cursor, int* remaining) {
  return LookupAndAdvance(cursor, remaining, [&](const uint8_t* p, int n) {
    return SplitFinalEntry(table, p, n);
  });
}

bool CharValueIsSetSplit(const Utf8StateTable& table, const uint8_t* text) {
  return SplitFinalEntry(table, text, UncheckedLength(text[0])) != 0;
}

uint8_t LookupCharValue16(const Utf8StateTable& table, const uint8_t** cursor,
                          int* remaining) {
  const uint16_t value =
      LookupAndAdvance(cursor, remaining, [&](const uint8_t* p, int n) {
        return FinalEntry<uint16_t>(table, p, n);
      });
  return static_cast<uint8_t>(value & 0xFF);
}

bool CharValueIsSet16(const Utf8StateTable& table, const uint8_t* text) {
  return FinalEntry<uint16_t>(table, text, UncheckedLength(text[0])) != 0;
}

int SpanUntilCharValue16(const Utf8StateTable& table, absl::string_view text,
                         size_t* offset) {
  const uint8_t* const begin = reinterpret_cast<const uint8_t*>(text.data());
  const size_t length = text.size();
  size_t pos = 0;
  while (pos < length) {
    const int n = LookupLength(begin + pos, static_cast<int>(std::min<size_t>(length - pos, 4)));
    if (n == 0) {
      *offset = pos;
      return kExitBadStructure;
    }
    for (int i = 1; i < n; ++i) {
      if (!IsContinuation(begin[pos + i])) {
        *offset = pos;
        return kExitBadStructure;
      }
    }
    if (FinalEntry<uint16_t>(table, begin + pos, n) != 0) break;
    pos += n;
  }
  *offset = pos;
  return kExitDone;
}

}  // namespace utf8
}  // namespace zerin
