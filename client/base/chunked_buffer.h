// A move-only sequence of byte buffers (chunks), in arrival order.
//
//   zerin::ChunkedBuffer received(std::move(first_chunk));
//   received.Append(std::move(more));        // moves chunks, copies no byte
//   for (const zerin::Buffer& chunk : received) Parse(chunk.view());
//   received.PopFront();
//
// Empty chunks are allowed and count as chunks: a chunked buffer holding only
// empty chunks is not `Empty()`, though its `Size()` is 0.

#ifndef ZERIN_CLIENT_BASE_CHUNKED_BUFFER_H_
#define ZERIN_CLIENT_BASE_CHUNKED_BUFFER_H_

#include <cstdint>
#include <deque>

#include "client/base/buffer.h"

namespace zerin {

class ChunkedBuffer {
 public:
  using const_iterator = std::deque<Buffer>::const_iterator;

  ChunkedBuffer() = default;
  // One chunk, moved from `buffer` (left empty).
  explicit ChunkedBuffer(Buffer&& buffer);

  ChunkedBuffer(ChunkedBuffer&&) noexcept = default;
  ChunkedBuffer& operator=(ChunkedBuffer&&) noexcept = default;
  ChunkedBuffer(const ChunkedBuffer&) = delete;
  ChunkedBuffer& operator=(const ChunkedBuffer&) = delete;

  // Adds `buffer` as one more chunk.
  void Append(Buffer&& buffer);
  // Moves every chunk of `other`, in order, to the end; `other` is left
  // empty. Chunks are neither merged nor split.
  void Append(ChunkedBuffer&& other);

  // Total bytes over all chunks.
  int64_t Size() const;
  // True when there is no chunk.
  bool Empty() const { return chunks_.empty(); }
  // Removes the first chunk; does nothing when there is none.
  void PopFront();

  const_iterator begin() const { return chunks_.begin(); }
  const_iterator end() const { return chunks_.end(); }

  // Appends the bytes of every chunk, in order, to `out`.
  void CopyTo(Buffer& out) const;

 private:
  std::deque<Buffer> chunks_;
};

}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_CHUNKED_BUFFER_H_
