// Throughput of the UTF-8 routines: the well-formedness check on ASCII,
// mixed and CJK text beside ICU's conversion check on the same bytes, the
// Cord check on a fragmented Cord, the plain state-table scan, and case
// folding.

#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/unilib_tables.h"
#include "util/utf8/internal/utf8statetable.h"

namespace {

constexpr size_t kSize = 64 * 1024;

std::string Repeat(const std::string& piece) {
  std::string out;
  while (out.size() + piece.size() <= kSize) out += piece;
  return out;
}

// The inputs: 0 ASCII, 1 mixed (mostly ASCII with Latin and a little CJK
// and emoji), 2 CJK, 3 Latin-1 letters (for case folding).
const std::string& Text(int kind) {
  static const std::string* texts = new std::string[4]{
      Repeat("The quick brown fox jumps over the lazy dog. 0123456789\n"),
      Repeat("Caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC" "5, "
             "\xE6\x9D\xB1\xE4\xBA\xAC and \xF0\x9F\x98\x80 plus plain words. "),
      Repeat("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86"
             "\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\xE3\x80\x81\xE4\xB8\xAD"
             "\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC\xE3\x80\x82"),
      Repeat("\xC3\x80\xC3\x89\xC3\x8E\xC3\x96\xC3\x9C\xC3\xA0\xC3\xA9\xC3\xAE"
             "\xC3\xB6\xC3\xBC\xC3\x9F "),
  };
  return texts[kind];
}

const char* const kNames[] = {"ascii", "mixed", "cjk", "latin1"};

void BM_IsStructurallyValidUtf8(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(zerin::utf8::IsStructurallyValidUtf8(text));
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_IsStructurallyValidUtf8)->DenseRange(0, 2);

// ICU's check: a preflighting conversion to UTF-16, which fails on the
// first ill-formed sequence.
void BM_IcuStrFromUtf8Check(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    benchmark::DoNotOptimize(status != U_INVALID_CHAR_FOUND);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_IcuStrFromUtf8Check)->DenseRange(0, 2);

void BM_StateTableScan(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t consumed;
    benchmark::DoNotOptimize(
        zerin::utf8::StateTableScan(zerin::utf8::StructurallyValidTable, text, &consumed));
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_StateTableScan)->DenseRange(0, 2);

// A Cord of 100-byte chunks, so that many characters straddle a boundary.
void BM_IsStructurallyValidUtf8Cord(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  absl::Cord cord;
  for (size_t i = 0; i < text.size(); i += 100) {
    cord.Append(absl::Cord(text.substr(i, 100)));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(zerin::utf8::IsStructurallyValidUtf8Cord(cord));
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_IsStructurallyValidUtf8Cord)->DenseRange(0, 2);

void BM_FoldCaseString(benchmark::State& state) {
  static const int kKinds[] = {0, 3, 2};
  const int kind = kKinds[state.range(0)];
  const std::string& text = Text(kind);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zerin::utf8::FoldCaseString(text));
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  state.SetLabel(kNames[kind]);
}
BENCHMARK(BM_FoldCaseString)->DenseRange(0, 2);

}  // namespace
