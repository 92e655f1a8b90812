/*
 * Keeps Buffer's owned, zero-filled byte array: the constructor copies the given bytes, moves hand
 * the array over and zero the source's counts, and Resize() and Append() share Grow(), which
 * reallocates to at least twice the capacity.
 */
#include "client/base/buffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace zerin {

Buffer::Buffer(const void* data, int64_t len) {
  assert(len >= 0 && (data != nullptr || len == 0));
  // With asserts off, arguments that break the rule leave the buffer with size 0 and no array.
  if (len < 0 || (data == nullptr && len > 0)) return;  // stays empty
  // The trailing () zero-fills, and an array is made even for length 0, so data() is then not
  // null.
  data_.reset(new char[static_cast<size_t>(len)]());
  if (len > 0) memcpy(data_.get(), data, static_cast<size_t>(len));
  size_ = capacity_ = len;
}

std::optional<Buffer> Buffer::FromPrefix(std::string_view bytes,
                                         int64_t size) {
  // The negative check comes first so the cast to unsigned cannot turn a negative size into a huge
  // one.
  if (size < 0 || static_cast<uint64_t>(size) > bytes.size()) {
    return std::nullopt;
  }
  return Buffer(bytes.data(), size);
}

Buffer::Buffer(Buffer&& other) noexcept
    : size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      data_(std::move(other.data_)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    data_ = std::move(other.data_);
  }
  return *this;
}

void Buffer::Grow(int64_t needed) {
  if (needed <= capacity_) return;
  // Capacity 10 needing 15 gives 20; needing 25 gives 25.
  const int64_t capacity = std::max(2 * capacity_, needed);
  std::unique_ptr<char[]> grown(new char[static_cast<size_t>(capacity)]());
  // Only bytes in use move to the new array; bytes past the size are dropped and the new tail is
  // zero.
  if (size_ > 0) memcpy(grown.get(), data_.get(), static_cast<size_t>(size_));
  data_ = std::move(grown);
  capacity_ = capacity;
}

void Buffer::Resize(int64_t n) {
  if (n < 0) n = 0;
  Grow(n);
  size_ = n;
}

void Buffer::Clear() { size_ = 0; }

void Buffer::Append(const void* data, int64_t len) {
  // A null source or a count of zero or less leaves the buffer untouched.
  if (len <= 0 || data == nullptr) return;
  const int64_t old_size = size_;
  Grow(old_size + len);
  memcpy(data_.get() + old_size, data, static_cast<size_t>(len));
  size_ = old_size + len;
}

}  // namespace zerin
