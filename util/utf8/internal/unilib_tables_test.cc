// Generator of unilib_tables.cc, run as a test: it rebuilds every table from
// the UTF-8 rules and from ICU's Unicode data (only characters of Unicode
// 12.0 or earlier are mapped) and compares the result with the committed
// file byte for byte. To rewrite the file after a change here:
//
//   ZERIN_WRITE_UTF8_TABLES=1 build/unilib_tables_test
//
// Table layout: every row has 256 entries (row_shift 8), so a byte that is
// wrong for a state always finds 240 in its own row. The boundary region
// holds the initial state (with the data rows of its ASCII replacements) and,
// in the tables that return to a fast ASCII path, an "after a character"
// state whose ASCII entries are 253. Every inner state is followed by the
// data rows its replacements read (rows 1 to 3 below), and identical blocks
// are shared.

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "util/utf8/internal/utf8statetable.h"

namespace zerin {
namespace utf8 {
namespace {

using Row = std::array<uint8_t, 256>;

struct Action {
  enum Kind { kPass, kReject, kReplace, kKana };
  Kind kind = kPass;
  std::string out;     // the replacement
  std::string markup;  // when set: the replacement when the text is not plain
};

Action Pass() { return Action{}; }
Action Reject() { return Action{Action::kReject, "", ""}; }
Action Replace(std::string out, std::string markup = "") {
  return Action{Action::kReplace, std::move(out), std::move(markup)};
}

std::string Utf8(UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, 4, c, error);
  (void)error;
  return std::string(buf, n);
}

std::string Utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool InUnicode12(UChar32 c) {
  UVersionInfo age;
  u_charAge(c, age);
  return age[0] != 0 && (age[0] < 12 || (age[0] == 12 && age[1] == 0)) &&
         u_isdefined(c) == true;
}

bool AllInUnicode12(const std::string& utf8) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(utf8.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(utf8.data(), i, n, c);
    if (c < 0 || !InUnicode12(c)) return false;
  }
  return true;
}

// A mapping of a character of Unicode 12 whose result is also of Unicode 12;
// anything else stays unchanged.
Action MapIfUnicode12(UChar32 c, const std::string& mapped) {
  const std::string self = Utf8(c);
  if (mapped == self || !InUnicode12(c) || !AllInUnicode12(mapped)) {
    return Pass();
  }
  return Replace(mapped);
}

using ActionFn = std::function<Action(UChar32)>;

struct TableSpec {
  const char* name;    // the table's C++ name
  const char* prefix;  // prefix of its private arrays
  ActionFn action;     // for every scalar value
  bool ascii_do_again;
  bool replacing;
  uint32_t high_bias;
};

class TableBuilder {
 public:
  explicit TableBuilder(const TableSpec& spec) : spec_(spec) {}

  std::string Build();

 private:
  struct Cell {
    uint8_t code = 240;
    uint8_t data[3] = {0, 0, 0};  // rows 1 to 3 below
    int rows = 0;
  };

  Cell FinalCell(UChar32 c);
  int AddEntry(uint8_t del, uint8_t ins, const std::string& bytes);
  int Lookup(const std::string& source, const Action& a);
  uint8_t AddBlock(const std::vector<Row>& block);
  std::vector<Row> FinalBlock(uint32_t base_cp);
  uint8_t FinalNode(uint32_t base_cp);
  uint8_t ThreeByteLead(uint8_t lead);
  uint8_t FourByteLead(uint8_t lead);
  uint8_t FourByteSecond(uint8_t lead, uint8_t b1);

  const TableSpec& spec_;
  std::vector<Row> rows_;
  std::map<std::vector<Row>, uint8_t> blocks_;
  uint8_t after_row_ = 0;
  std::vector<ReplacementEntry> entries_;
  std::string bytes_;
  std::map<std::string, int> byte_offsets_;
  // (source length, replacement, markup replacement) -> entry index.
  std::map<std::tuple<size_t, std::string, std::string>, int> entry_index_;
};

int TableBuilder::AddEntry(uint8_t del, uint8_t ins, const std::string& bytes) {
  auto found = byte_offsets_.find(bytes);
  int offset;
  if (found != byte_offsets_.end()) {
    offset = found->second;
  } else {
    offset = static_cast<int>(bytes_.size());
    bytes_ += bytes;
    byte_offsets_[bytes] = offset;
  }
  EXPECT_LT(offset, 65536);
  entries_.push_back(ReplacementEntry{del, ins, static_cast<uint16_t>(offset)});
  return static_cast<int>(entries_.size()) - 1;
}

int TableBuilder::Lookup(const std::string& source, const Action& a) {
  const auto key = std::make_tuple(source.size(), a.out, a.markup);
  auto found = entry_index_.find(key);
  if (found != entry_index_.end()) return found->second;
  const uint8_t del = static_cast<uint8_t>(source.size());
  int index;
  if (a.markup.empty()) {
    index = AddEntry(del, static_cast<uint8_t>(a.out.size()), a.out);
  } else {
    index = AddEntry(del, static_cast<uint8_t>(0x80 | a.out.size()), a.out);
    AddEntry(del, static_cast<uint8_t>(a.markup.size()), a.markup);
  }
  entry_index_[key] = index;
  return index;
}

TableBuilder::Cell TableBuilder::FinalCell(UChar32 c) {
  Cell cell;
  const Action a = spec_.action(c);
  const std::string src = Utf8(c);
  const size_t n = src.size();
  switch (a.kind) {
    case Action::kPass:
      cell.code = (c < 0x80) ? 0 : after_row_;
      return cell;
    case Action::kReject:
      cell.code = kExitRejected;
      return cell;
    case Action::kReplace:
    case Action::kKana:
      break;
  }
  const std::string& out = a.out;
  const size_t m = out.size();
  if (a.kind == Action::kReplace && a.markup.empty() && m == n) {
    size_t first = 0;
    while (first < n && src[first] == out[first]) ++first;
    const size_t k = n - first;
    if (k == 0) {
      cell.code = (c < 0x80) ? 0 : after_row_;
      return cell;
    }
    if (k <= 3) {
      cell.code = static_cast<uint8_t>(kExitReplaceLast1 + k - 1);
      for (size_t j = 1; j <= k; ++j) cell.data[j - 1] = out[n - j];
      cell.rows = static_cast<int>(k);
      return cell;
    }
  }
  if (a.kind == Action::kReplace && a.markup.empty() && m < n) {
    if (n == 2 && m == 1) {
      cell.code = kExitShrink2To1;
      cell.data[0] = out[0];
      cell.rows = 1;
      return cell;
    }
    if (n == 3 && m == 1) {
      cell.code = kExitShrink3To1;
      cell.data[0] = out[0];
      cell.rows = 1;
      return cell;
    }
    if (n == 3 && m == 2) {
      cell.code = kExitShrink3To2;
      cell.data[1] = out[0];
      cell.data[0] = out[1];
      cell.rows = 2;
      return cell;
    }
  }
  const int index = Lookup(src, a);
  if (a.kind == Action::kKana) {
    EXPECT_LT(index, 256) << "kana replacements need an 8-bit index";
    cell.code = kExitReplaceKana;
    cell.data[0] = static_cast<uint8_t>(index);
    cell.rows = 1;
  } else if (index < 256) {
    cell.code = kExitReplaceLookup;
    cell.data[0] = static_cast<uint8_t>(index);
    cell.rows = 1;
  } else {
    cell.code = kExitReplaceLookupWide;
    cell.data[0] = static_cast<uint8_t>(index & 0xFF);
    cell.data[1] = static_cast<uint8_t>(index >> 8);
    cell.rows = 2;
  }
  return cell;
}

uint8_t TableBuilder::AddBlock(const std::vector<Row>& block) {
  auto found = blocks_.find(block);
  if (found != blocks_.end()) return found->second;
  const size_t row = rows_.size();
  EXPECT_LT(row + block.size(), 241u) << spec_.name << " has too many rows";
  for (const Row& r : block) rows_.push_back(r);
  blocks_[block] = static_cast<uint8_t>(row);
  return static_cast<uint8_t>(row);
}

// The rows of a state reading the last byte of the characters base_cp + 0 to
// base_cp + 63 (continuation bytes 0x80 to 0xBF).
std::vector<Row> TableBuilder::FinalBlock(uint32_t base_cp) {
  Row row;
  row.fill(kExitBadStructure);
  std::vector<Row> data;
  for (int b = 0; b < 64; ++b) {
    const Cell cell = FinalCell(static_cast<UChar32>(base_cp + b));
    row[0x80 + b] = cell.code;
    while (static_cast<int>(data.size()) < cell.rows) {
      Row zero;
      zero.fill(0);
      data.push_back(zero);
    }
    for (int k = 0; k < cell.rows; ++k) data[k][0x80 + b] = cell.data[k];
  }
  std::vector<Row> block{row};
  block.insert(block.end(), data.begin(), data.end());
  return block;
}

uint8_t TableBuilder::FinalNode(uint32_t base_cp) {
  return AddBlock(FinalBlock(base_cp));
}

uint8_t TableBuilder::ThreeByteLead(uint8_t lead) {
  Row row;
  row.fill(kExitBadStructure);
  const int lo = lead == 0xE0 ? 0xA0 : 0x80;
  for (int b1 = lo; b1 <= 0xBF; ++b1) {
    if (lead == 0xED && b1 >= 0xA0) {
      row[b1] = kExitRejected;  // an encoded surrogate
      continue;
    }
    row[b1] = FinalNode(((lead & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6));
  }
  return AddBlock({row});
}

uint8_t TableBuilder::FourByteSecond(uint8_t lead, uint8_t b1) {
  Row row;
  row.fill(kExitBadStructure);
  for (int b2 = 0x80; b2 <= 0xBF; ++b2) {
    row[b2] = FinalNode(((lead & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) |
                        ((b2 & 0x3Fu) << 6));
  }
  return AddBlock({row});
}

uint8_t TableBuilder::FourByteLead(uint8_t lead) {
  Row row;
  row.fill(kExitBadStructure);
  const int lo = lead == 0xF0 ? 0x90 : 0x80;
  const int hi = lead == 0xF4 ? 0x8F : 0xBF;
  for (int b1 = lo; b1 <= hi; ++b1) row[b1] = FourByteSecond(lead, static_cast<uint8_t>(b1));
  return AddBlock({row});
}

std::string Decimal(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%u", v);
  return buf;
}

void EmitBytes(std::ostringstream& out, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (i % 24 == 0) out << (i == 0 ? "    " : "\n    ");
    out << Decimal(data[i]) << ",";
  }
  out << "\n";
}

std::string TableBuilder::Build() {
  // The boundary block: the initial state, the data rows of its ASCII
  // replacements, then (optionally) the state after a non-ASCII character.
  Row initial;
  initial.fill(kExitBadStructure);
  std::vector<Row> initial_data;
  for (int b = 0; b < 0x80; ++b) {
    const Cell cell = FinalCell(b);
    initial[b] = cell.code;
    while (static_cast<int>(initial_data.size()) < cell.rows) {
      Row zero;
      zero.fill(0);
      initial_data.push_back(zero);
    }
    for (int k = 0; k < cell.rows; ++k) initial_data[k][b] = cell.data[k];
  }
  const size_t boundary_rows = 1 + initial_data.size() + (spec_.ascii_do_again ? 1 : 0);
  rows_.resize(boundary_rows);
  if (spec_.ascii_do_again) after_row_ = static_cast<uint8_t>(boundary_rows - 1);
  for (int lead = 0xC2; lead <= 0xDF; ++lead) {
    initial[lead] = FinalNode((lead & 0x1Fu) << 6);
  }
  for (int lead = 0xE0; lead <= 0xEF; ++lead) initial[lead] = ThreeByteLead(lead);
  for (int lead = 0xF0; lead <= 0xF4; ++lead) initial[lead] = FourByteLead(lead);
  rows_[0] = initial;
  for (size_t k = 0; k < initial_data.size(); ++k) rows_[1 + k] = initial_data[k];
  if (spec_.ascii_do_again) {
    Row after = initial;
    for (int b = 0; b < 0x80; ++b) after[b] = kExitDoAgain;
    rows_[after_row_] = after;
  }

  uint8_t fast_check[256];
  for (int b = 0; b < 256; ++b) fast_check[b] = initial[b] != 0 ? 1 : 0;

  std::ostringstream out;
  const std::string p = spec_.prefix;
  out << "// " << spec_.name << ": " << rows_.size() << " rows, "
      << entries_.size() << " replacements.\n";
  out << "const uint8_t " << p << "States[] = {\n";
  for (const Row& r : rows_) EmitBytes(out, r.data(), r.size());
  out << "};\n";
  if (!entries_.empty()) {
    out << "const ReplacementEntry " << p << "Replacements[] = {\n";
    for (size_t i = 0; i < entries_.size(); ++i) {
      const ReplacementEntry& e = entries_[i];
      out << (i % 6 == 0 ? "    " : " ") << "{" << unsigned(e.delete_count) << ", "
          << unsigned(e.insert_count) << ", " << e.offset << "},";
      if (i % 6 == 5 || i + 1 == entries_.size()) out << "\n";
    }
    out << "};\n";
    out << "const uint8_t " << p << "ReplacementBytes[] = {\n";
    EmitBytes(out, reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size());
    out << "};\n";
  }
  out << "const uint8_t " << p << "FastCheck[256] = {\n";
  EmitBytes(out, fast_check, 256);
  out << "};\n";
  out << "}  // namespace\n\n";
  char biases[64];
  std::snprintf(biases, sizeof(biases), "0x20202020u, 0x%08Xu", spec_.high_bias);
  out << "const Utf8StateTable " << spec_.name << " = {\n"
      << "    0, " << boundary_rows * 256 << ", " << rows_.size() * 256 << ", "
      << (spec_.replacing ? 12 : 0) << ", 8, 1, " << biases << ",\n"
      << "    " << p << "States, "
      << (entries_.empty() ? std::string("nullptr, nullptr, ")
                           : p + "Replacements, " + p + "ReplacementBytes, ")
      << p << "FastCheck};\n\nnamespace {\n\n";
  return out.str();
}

// ---- The behaviour of each table.

bool IsInterchangeValidScalar(UChar32 c) {
  if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D) return true;
  if (c >= 0x20 && c <= 0x7E) return true;
  if (c >= 0xA0 && c <= 0xD7FF) return true;
  if (c >= 0xE000 && c <= 0x10FFFF) {
    if (c >= 0xFDD0 && c <= 0xFDEF) return false;
    if ((c & 0xFFFE) == 0xFFFE) return false;
    return true;
  }
  return false;
}

Action FoldAction(UChar32 c) {
  UChar src[2];
  int32_t n = 0;
  UBool error = false;
  U16_APPEND(src, n, 2, c, error);
  (void)error;
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t m = u_strFoldCase(dst, 8, src, n, U_FOLD_CASE_DEFAULT, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  return MapIfUnicode12(c, Utf8(icu::UnicodeString(dst, m)));
}

Action LowerAction(UChar32 c) { return MapIfUnicode12(c, Utf8(u_tolower(c))); }
Action UpperAction(UChar32 c) { return MapIfUnicode12(c, Utf8(u_toupper(c))); }
Action TitleAction(UChar32 c) { return MapIfUnicode12(c, Utf8(u_totitle(c))); }

// Fullwidth digits and letters to ASCII, keeping case; 0 for others.
char FullwidthAlnum(UChar32 c) {
  if (c >= 0xFF10 && c <= 0xFF19) return static_cast<char>('0' + (c - 0xFF10));
  if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<char>('A' + (c - 0xFF21));
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char>('a' + (c - 0xFF41));
  return 0;
}

Action LowerWidthAction(UChar32 c) {
  const char a = FullwidthAlnum(c);
  if (a != 0) {
    const char lower = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
    return Replace(std::string(1, lower));
  }
  return LowerAction(c);
}

// The compatibility decomposition of a width variant (a halfwidth katakana
// gives its fullwidth form).
std::string WidthDecomposition(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  EXPECT_TRUE(U_SUCCESS(status));
  icu::UnicodeString d;
  if (!nfkc->getRawDecomposition(c, d)) return std::string();
  return Utf8(d);
}

bool IsVoiceableHalfwidthKana(UChar32 c) {
  return c == 0xFF73 || (c >= 0xFF76 && c <= 0xFF84) || (c >= 0xFF8A && c <= 0xFF8E);
}

Action LowerWidthKanaAction(UChar32 c) {
  if (c >= 0xFF65 && c <= 0xFF9F) {
    const std::string full = WidthDecomposition(c);
    EXPECT_FALSE(full.empty()) << std::hex << c;
    Action a = Replace(full);
    if (IsVoiceableHalfwidthKana(c)) a.kind = Action::kKana;
    return a;
  }
  return LowerWidthAction(c);
}

Action FullwidthAsciiAction(UChar32 c) {
  if (c == 0x3000) return Replace(" ");
  if (c >= 0xFF01 && c <= 0xFF5E) {
    const char a = static_cast<char>(0x21 + (c - 0xFF01));
    const std::string plain(1, a);
    switch (a) {
      case '"': return Replace(plain, "&quot;");
      case '&': return Replace(plain, "&amp;");
      case '\'': return Replace(plain, "&apos;");
      case '<': return Replace(plain, "&lt;");
      case '>': return Replace(plain, "&gt;");
      default: return Replace(plain);
    }
  }
  if (c == 0xFF5F) return Replace(Utf8(0x2985));
  if (c == 0xFF60) return Replace(Utf8(0x2986));
  static const UChar32 kNarrow[] = {0x00A2, 0x00A3, 0x00AC, 0x00AF,
                                    0x00A6, 0x00A5, 0x20A9};
  if (c >= 0xFFE0 && c <= 0xFFE6) return Replace(Utf8(kNarrow[c - 0xFFE0]));
  return Pass();
}

Action FullwidthAlnumAction(UChar32 c) {
  const char a = FullwidthAlnum(c);
  return a != 0 ? Replace(std::string(1, a)) : Pass();
}

bool IsHalfwidthKanaSource(UChar32 c) {
  return c == 0x3001 || c == 0x3002 || (c >= 0x300C && c <= 0x300F) ||
         (c >= 0x3099 && c <= 0x309C) || (c >= 0x30A1 && c <= 0x30ED) ||
         c == 0x30EF || (c >= 0x30F2 && c <= 0x30F4) || c == 0x30F7 ||
         (c >= 0x30FA && c <= 0x30FC);
}

// Fullwidth katakana and Japanese punctuation to their halfwidth forms.
std::map<UChar32, std::string> HalfwidthKanaMap() {
  std::map<UChar32, std::string> narrow;  // fullwidth character -> halfwidth
  for (UChar32 h = 0xFF61; h <= 0xFF9F; ++h) {
    const std::string full = WidthDecomposition(h);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(full);
    if (u.countChar32() == 1) narrow.emplace(u.char32At(0), Utf8(h));
  }
  narrow[0x309B] = Utf8(0xFF9E);
  narrow[0x309C] = Utf8(0xFF9F);
  narrow[0x300E] = Utf8(0xFF62);
  narrow[0x300F] = Utf8(0xFF63);
  std::map<UChar32, std::string> result;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  for (UChar32 c = 0x3000; c <= 0x30FF; ++c) {
    if (!IsHalfwidthKanaSource(c)) continue;
    auto direct = narrow.find(c);
    if (direct != narrow.end()) {
      result[c] = direct->second;
      continue;
    }
    // A voiced letter: its base letter followed by the halfwidth mark.
    icu::UnicodeString d;
    EXPECT_TRUE(nfd->getDecomposition(c, d)) << std::hex << c;
    std::string out;
    for (int32_t i = 0; i < d.length(); i = d.moveIndex32(i, 1)) {
      auto part = narrow.find(d.char32At(i));
      EXPECT_NE(part, narrow.end()) << std::hex << c;
      if (part != narrow.end()) out += part->second;
    }
    result[c] = out;
  }
  return result;
}

Action KanaHalfwidthAction(UChar32 c) {
  static const std::map<UChar32, std::string>* map =
      new std::map<UChar32, std::string>(HalfwidthKanaMap());
  auto found = map->find(c);
  return found != map->end() ? Replace(found->second) : Pass();
}

// The scanner of a width conversion stops at what the conversion changes.
ActionFn ScanOf(ActionFn convert) {
  return [convert](UChar32 c) {
    return convert(c).kind == Action::kPass ? Pass() : Reject();
  };
}

const std::vector<TableSpec>& Specs() {
  static const std::vector<TableSpec>* specs = new std::vector<TableSpec>{
      {"StructurallyValidTable", "kStructurallyValid", [](UChar32) { return Pass(); },
       true, false, 0},
      {"InterchangeValidTable", "kInterchangeValid",
       [](UChar32 c) { return IsInterchangeValidScalar(c) ? Pass() : Reject(); },
       true, false, 0x01010101u},
      {"FoldTable", "kFold", FoldAction, true, true, 0},
      {"LowerTable", "kLower", LowerAction, true, true, 0},
      {"LowerWidthTable", "kLowerWidth", LowerWidthAction, true, true, 0},
      {"LowerWidthKanaTable", "kLowerWidthKana", LowerWidthKanaAction, true, true, 0},
      {"UpperTable", "kUpper", UpperAction, false, true, 0},
      {"TitleTable", "kTitle", TitleAction, false, true, 0},
      {"FullwidthAsciiTable", "kFullwidthAscii", FullwidthAsciiAction, false, true, 0},
      {"FullwidthAsciiScanTable", "kFullwidthAsciiScan", ScanOf(FullwidthAsciiAction),
       false, false, 0},
      {"FullwidthAlnumTable", "kFullwidthAlnum", FullwidthAlnumAction, false, true, 0},
      {"FullwidthAlnumScanTable", "kFullwidthAlnumScan", ScanOf(FullwidthAlnumAction),
       false, false, 0},
      {"KanaHalfwidthTable", "kKanaHalfwidth", KanaHalfwidthAction, false, true, 0},
      {"KanaHalfwidthScanTable", "kKanaHalfwidthScan", ScanOf(KanaHalfwidthAction),
       false, false, 0},
  };
  return *specs;
}

std::string ByteTable(const char* name, const std::function<uint8_t(int)>& value) {
  std::ostringstream out;
  uint8_t bytes[256];
  for (int b = 0; b < 256; ++b) bytes[b] = value(b);
  out << "const uint8_t " << name << "[256] = {\n";
  EmitBytes(out, bytes, 256);
  out << "};\n\n";
  return out.str();
}

std::string GenerateTablesFile() {
  std::ostringstream out;
  out << "// Generated by unilib_tables_test from the UTF-8 rules and ICU's "
         "Unicode data\n"
         "// (Unicode 12.0 and earlier). Do not edit; see unilib_tables_test.cc.\n\n"
         "#include \"util/utf8/internal/unilib_tables.h\"\n\n"
         "#include <cstdint>\n\n"
         "#include \"util/utf8/internal/utf8statetable.h\"\n\n"
         "namespace zerin {\nnamespace utf8 {\n\n";
  out << ByteTable("InterchangeValidLatin1Table", [](int b) -> uint8_t {
    return IsInterchangeValidScalar(b) ? 1 : 0;
  });
  out << ByteTable("InterchangeValid7BitTable", [](int b) -> uint8_t {
    return (b < 0x80 && IsInterchangeValidScalar(b)) ? 0 : 1;
  });
  out << ByteTable("AsciiLowerTable", [](int b) -> uint8_t {
    if (b < 128) return (b >= 'A' && b <= 'Z') ? b - 'A' + 'a' : b;
    const int a = b - 128;
    return (a >= 'A' && a <= 'Z') ? 1 : 0;
  });
  out << "namespace {\n\n";
  for (const TableSpec& spec : Specs()) {
    TableBuilder builder(spec);
    out << builder.Build();
  }
  out << "}  // namespace\n\n}  // namespace utf8\n}  // namespace zerin\n";
  return out.str();
}

std::string CommittedPath() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/') + 1) + "unilib_tables.cc";
}

TEST(UnilibTablesTest, CommittedTablesMatchTheGenerator) {
  const std::string generated = GenerateTablesFile();
  const char* write = std::getenv("ZERIN_WRITE_UTF8_TABLES");
  if (write != nullptr && write[0] == '1') {
    std::ofstream(CommittedPath(), std::ios::binary) << generated;
  }
  std::ifstream in(CommittedPath(), std::ios::binary);
  ASSERT_TRUE(in.good()) << CommittedPath();
  std::stringstream committed;
  committed << in.rdbuf();
  // Not EXPECT_EQ: a mismatch would print two files of several megabytes.
  EXPECT_TRUE(committed.str() == generated)
      << "unilib_tables.cc is out of date; regenerate it with "
         "ZERIN_WRITE_UTF8_TABLES=1";
}

// The filtered ICU data gives the mappings known from Unicode 12.
TEST(UnilibTablesTest, MappingsAreThoseOfUnicode12) {
  struct Case {
    ActionFn fn;
    UChar32 c;
    std::string expected;  // empty: unchanged
  };
  const Case cases[] = {
      {FoldAction, 0x00DF, "ss"},
      {FoldAction, 0x1E9E, "ss"},
      {FoldAction, 0x0130, "i\xCC\x87"},
      {FoldAction, 0xFB01, "fi"},
      {FoldAction, 0x03C2, "\xCF\x83"},
      {FoldAction, 0xAB70, "\xE1\x8E\xA0"},  // Cherokee small a -> capital
      {FoldAction, 0xFF21, "\xEF\xBD\x81"},
      {LowerAction, 0x0130, "i"},
      {LowerAction, 0x1E9E, "\xC3\x9F"},
      {LowerAction, 0x023A, "\xE2\xB1\xA5"},
      {LowerAction, 0x13A0, "\xEA\xAD\xB0"},
      {LowerAction, 0xA7C7, ""},  // Unicode 13
      {LowerAction, 0x2C2F, ""},  // Unicode 14
      {UpperAction, 0x00DF, ""},
      {UpperAction, 0x01C6, "\xC7\x84"},
      {UpperAction, 0x1F80, "\xE1\xBE\x88"},
      {UpperAction, 0x10D0, "\xE1\xB2\x90"},  // Mkhedruli -> Mtavruli
      {TitleAction, 0x01C6, "\xC7\x85"},
      {TitleAction, 0x01C4, "\xC7\x85"},
      {TitleAction, 0x10D0, ""},
      {KanaHalfwidthAction, 0x30AC, "\xEF\xBD\xB6\xEF\xBE\x9E"},
      {KanaHalfwidthAction, 0x300E, "\xEF\xBD\xA2"},
      {KanaHalfwidthAction, 0x30FC, "\xEF\xBD\xB0"},
      {KanaHalfwidthAction, 0x30F0, ""},
  };
  for (const Case& c : cases) {
    const Action a = c.fn(c.c);
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << c.c);
    if (c.expected.empty()) {
      EXPECT_EQ(a.kind, Action::kPass);
    } else {
      EXPECT_EQ(a.out, c.expected);
    }
  }
}

}  // namespace
}  // namespace utf8
}  // namespace zerin
