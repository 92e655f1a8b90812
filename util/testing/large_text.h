// Text of several GiB for tests of the length handling, costing memory only
// for the pages a test writes to.
//
//   std::unique_ptr<LargeText> text = LargeText::Create(size_t{5} << 30);
//   if (text == nullptr) GTEST_SKIP() << "no address space";
//   text->Write(size_t{1} << 32, "\xFF");
//   absl::string_view view = text->view((size_t{1} << 32) + 200);
//
// Every byte starts as 'a': one small segment of shared memory is mapped
// again and again over the reserved range, copy-on-write, so the text is
// interchange-valid ASCII until a test writes something else into it.

#ifndef ZERIN_UTIL_TESTING_LARGE_TEXT_H_
#define ZERIN_UTIL_TESTING_LARGE_TEXT_H_

#include <cstddef>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"

namespace zerin {
namespace testing {

class LargeText {
 public:
  // Null (with the reason in `*error` when given) when the address space or
  // the mappings cannot be had.
  static std::unique_ptr<LargeText> Create(size_t size,
                                           std::string* error = nullptr);
  ~LargeText();
  LargeText(const LargeText&) = delete;
  LargeText& operator=(const LargeText&) = delete;

  size_t size() const { return size_; }
  const char* data() const { return data_; }
  // The first `length` bytes (at most size()).
  absl::string_view view(size_t length) const {
    return absl::string_view(data_, length);
  }
  // Overwrites bytes from `offset` on.
  void Write(size_t offset, absl::string_view bytes);

 private:
  LargeText(char* data, size_t size) : data_(data), size_(size) {}
  char* data_;
  size_t size_;
};

}  // namespace testing
}  // namespace zerin

#endif  // ZERIN_UTIL_TESTING_LARGE_TEXT_H_
