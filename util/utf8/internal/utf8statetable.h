// Table-driven state machine over UTF-8 text.
//
// One engine serves every UTF-8 task of the foundation library: finding the
// longest well-formed or interchange-valid prefix, case mapping and width
// conversion. A table is a set of rows of 2^row_shift entries; the machine
// reads one byte, looks up the entry for it in the current row, and either
// moves to another row (entries below 240) or leaves with an exit code
// (240 and up). Replacing tables rewrite characters through the exit codes
// 243 to 252, taking their data from the rows below the current state.
//
// All routines are free functions over constant tables and caller data; they
// may run on any thread at once.

#ifndef ZERIN_UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_
#define ZERIN_UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_

#include <cstddef>
#include <cstdint>

#include "absl/strings/string_view.h"
#include "unicode/edits.h"

namespace zerin {
namespace utf8 {

// Receives the length changes of a replacement, so that callers can map
// positions between the source and the converted text.
using EditsRecord = icu::Edits;

// Entry values from 240 up, and 239, which only replacement returns.
enum Utf8StateTableExit : int {
  kExitOutputFull = 239,
  kExitBadStructure = 240,
  kExitDone = 241,
  kExitRejected = 242,
  kExitReplaceLast1 = 243,
  kExitReplaceLast2 = 244,
  kExitReplaceLast3 = 245,
  kExitShrink2To1 = 246,
  kExitShrink3To1 = 247,
  kExitShrink3To2 = 248,
  kExitReplaceLookup = 249,
  kExitReplaceLookupWide = 250,
  kExitReplaceBoundaryByte = 251,
  kExitReplaceKana = 252,
  kExitDoAgain = 253,
};

// In 16-bit tables an exit code k is stored as 0x8000 + (k - 240).
constexpr uint16_t kWideExitBase = 0x8000;
constexpr uint16_t kExitDoAgain_2 = kWideExitBase + (kExitDoAgain - 240);

// One replacement of a lookup exit (249, 250, 252).
struct ReplacementEntry {
  // Low 7 bits: output bytes to remove. Top bit: after inserting, continue
  // in the row named by the byte that follows the inserted bytes.
  uint8_t delete_count;
  // Low 7 bits: bytes to insert. Top bit: when the text is not plain text,
  // use the next entry instead.
  uint8_t insert_count;
  // Position of the inserted bytes in `replacement_bytes`.
  uint16_t offset;
};
static_assert(sizeof(ReplacementEntry) == 4, "ReplacementEntry is 4 bytes");

struct Utf8StateTable {
  uint32_t initial_offset;        // position of the initial state in `states`
  uint32_t boundary_region_size;  // entries holding the character-boundary states
  uint32_t table_size;            // entries in `states`
  uint32_t expansion_limit;       // largest growth of one replacement
  uint32_t row_shift;             // a row has 2^row_shift entries (8 or 6)
  uint32_t entry_width;           // bytes per entry: 1, or 2 for the wide form
  uint32_t fast_low_bias;         // 4 copies of the lowest byte the fast skip passes
  uint32_t fast_high_bias;        // 4 copies of what sets the top bit of too-high bytes
  const void* states;
  const ReplacementEntry* replacements;
  const uint8_t* replacement_bytes;
  const uint8_t* fast_check;  // 256 bytes: nonzero where the machine must look
};

// Scans `text` from the initial state. Returns the exit code (241 when every
// byte passed) and sets `*bytes_consumed` to the length of the accepted
// prefix; a character that stops the scan is never part of it. The view form
// takes text of any length.
int StateTableScan(const Utf8StateTable& table, const char* text, int length,
                   int* bytes_consumed);
int StateTableScan(const Utf8StateTable& table, absl::string_view text,
                   size_t* bytes_consumed);

// As StateTableScan, first passing over pure ASCII without the table.
int StateTableScanSkippingAscii(const Utf8StateTable& table, const char* text,
                                int length, int* bytes_consumed);
int StateTableScanSkippingAscii(const Utf8StateTable& table,
                                absl::string_view text, size_t* bytes_consumed);

// Copies `source` to `output`, rewriting characters as the table says. The
// capacity must be at least the source length (else 239 at once). Returns the
// exit code; reports bytes consumed, bytes written and characters changed.
// A stop (239, 240, 242, 253) leaves the character that caused it unconsumed.
// `edits`, when given, receives the length changes.
int GenericReplace(const Utf8StateTable& table, const char* source,
                   int source_length, char* output, int output_capacity,
                   bool is_plain_text, EditsRecord* edits, int* bytes_consumed,
                   int* bytes_written, int* chars_changed);

// GenericReplace, repeated while it answers 253; the counts are summed. Like
// GenericReplace it answers 239 at once when `source` is longer than the
// capacity.
int GenericReplaceUntilDone(const Utf8StateTable& table, absl::string_view source,
                            char* output, int output_capacity, bool is_plain_text,
                            EditsRecord* edits, int* bytes_consumed,
                            int* bytes_written, int* chars_changed);

// GenericReplace over a 16-bit table; repeats by itself while it answers 253.
int GenericReplace2(const Utf8StateTable& table, absl::string_view source,
                    char* output, int output_capacity, bool is_plain_text,
                    EditsRecord* edits, int* bytes_consumed, int* bytes_written,
                    int* chars_changed);

// The final entry of the character at `*cursor` (0 for a bad or cut
// character); moves the cursor past it and reduces `*remaining`.
uint8_t LookupCharValue(const Utf8StateTable& table, const uint8_t** cursor,
                        int* remaining);
// Whether the final entry of the complete character at `text` is nonzero.
bool CharValueIsSet(const Utf8StateTable& table, const uint8_t* text);

// The same over the split layout, where three- and four-byte characters go
// through blocks of 2^(row_shift+4) entries with signed row offsets.
uint8_t LookupCharValueSplit(const Utf8StateTable& table,
                             const uint8_t** cursor, int* remaining);
bool CharValueIsSetSplit(const Utf8StateTable& table, const uint8_t* text);

// The same over a 16-bit table: the low byte of the final entry, or whether
// the entry is nonzero.
uint8_t LookupCharValue16(const Utf8StateTable& table, const uint8_t** cursor,
                          int* remaining);
bool CharValueIsSet16(const Utf8StateTable& table, const uint8_t* text);

// 241 with the offset of the first character whose final entry in the
// 16-bit table is nonzero (or the length); 240 with the offset of a bad or
// cut character.
int SpanUntilCharValue16(const Utf8StateTable& table, absl::string_view text,
                         size_t* offset);

namespace internal {

// Text longer than this goes to the routines that count in 32 bits piece by
// piece.
inline constexpr size_t kMaxPieceBytes = size_t{1} << 30;

// The length of the next piece of `text` (`size` bytes): all of it when it
// is at most `max_piece` bytes, else a little less, so that no character
// straddles the cut and no halfwidth sound mark (U+FF9E, U+FF9F) is cut off
// the letter before it, which it joins: a cut just before a mark that
// follows a letter moves back before the letter; a cut between two marks
// stays, however long their run (a mark after a mark stands alone). The
// tables decide each character on its own otherwise, so working piece by
// piece gives the same result as working on the whole.
size_t PieceLength(const char* text, size_t size,
                   size_t max_piece = kMaxPieceBytes);

}  // namespace internal

}  // namespace utf8
}  // namespace zerin

#endif  // ZERIN_UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_
