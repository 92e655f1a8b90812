// The constant tables of the UTF-8 routines. They are generated from the
// UTF-8 rules and from Unicode data (restricted to Unicode 12.0) by
// unilib_tables_test, which rebuilds unilib_tables.cc and checks that the
// committed file matches.

#ifndef ZERIN_UTIL_UTF8_INTERNAL_UNILIB_TABLES_H_
#define ZERIN_UTIL_UTF8_INTERNAL_UNILIB_TABLES_H_

#include <cstdint>

#include "util/utf8/internal/utf8statetable.h"

namespace zerin {
namespace utf8 {

// Scanners: 241 for well-formed (interchange-valid) text; 240 at a malformed
// or cut character, 242 at a surrogate (or a character not fit for
// interchange).
extern const Utf8StateTable StructurallyValidTable;
extern const Utf8StateTable InterchangeValidTable;

// Nonzero for the interchange-valid Latin-1 bytes.
extern const uint8_t InterchangeValidLatin1Table[256];
// Nonzero for every byte that is not an interchange-valid ASCII character.
extern const uint8_t InterchangeValid7BitTable[256];

// Case mappings (replacing tables).
extern const Utf8StateTable FoldTable;
extern const Utf8StateTable LowerTable;
extern const Utf8StateTable LowerWidthTable;
extern const Utf8StateTable LowerWidthKanaTable;
extern const Utf8StateTable UpperTable;
extern const Utf8StateTable TitleTable;

// Width conversions: a replacing table and a scanner that stops (242) at the
// first character the conversion would change.
extern const Utf8StateTable FullwidthAsciiTable;
extern const Utf8StateTable FullwidthAsciiScanTable;
extern const Utf8StateTable FullwidthAlnumTable;
extern const Utf8StateTable FullwidthAlnumScanTable;
extern const Utf8StateTable KanaHalfwidthTable;
extern const Utf8StateTable KanaHalfwidthScanTable;

// Entries 0 to 127: the ASCII byte in lower case. Entries 128 to 255: 1 where
// byte - 128 is an upper-case ASCII letter, else 0.
extern const uint8_t AsciiLowerTable[256];

}  // namespace utf8
}  // namespace zerin

#endif  // ZERIN_UTIL_UTF8_INTERNAL_UNILIB_TABLES_H_
