// A move-only, growable array of bytes.
//
//   zerin::Buffer body(data, size);   // copies size bytes
//   body.Append(more, more_size);     // grows at least twofold
//   Consume(body.data(), body.size());
//
// Every array is zero-filled when allocated. Moving a `Buffer` transfers the
// array and leaves the source empty (size 0, capacity 0, no array).

#ifndef ZERIN_CLIENT_BASE_BUFFER_H_
#define ZERIN_CLIENT_BASE_BUFFER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zerin {

class Buffer {
 public:
  // Empty, without an array.
  Buffer() = default;

  // Size and capacity `len`, holding a copy of `len` bytes from `data` (an
  // array is allocated for `len` 0 too). `data` may be null only when `len`
  // is 0, and `len` is never negative: a call that breaks either rule is a
  // programming error, which stops a debug build and yields an empty buffer
  // otherwise.
  Buffer(const void* data, int64_t len);

  // A buffer holding the first `size` bytes of `bytes`; nullopt when `size`
  // is negative or larger than `bytes`. For sizes that come from outside.
  static std::optional<Buffer> FromPrefix(std::string_view bytes,
                                          int64_t size);

  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Sets the size to `n` (a negative `n` is treated as 0). Growing past the
  // capacity reallocates to the larger of twice the capacity and `n`, keeping
  // the bytes in use; shrinking keeps the array and its bytes.
  void Resize(int64_t n);

  // Sets the size to 0 and keeps the array.
  void Clear();

  // Appends `len` bytes from `data`, growing like `Resize`. Appending 0 bytes
  // (or a negative count) changes nothing.
  void Append(const void* data, int64_t len);

  int64_t size() const { return size_; }
  int64_t capacity() const { return capacity_; }
  const char* data() const { return data_.get(); }
  char* data() { return data_.get(); }
  std::string_view view() const {
    return std::string_view(data_.get(), static_cast<size_t>(size_));
  }

 private:
  void Grow(int64_t needed);

  int64_t size_ = 0;
  int64_t capacity_ = 0;
  std::unique_ptr<char[]> data_;
};

}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_BUFFER_H_
