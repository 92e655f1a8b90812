/*
 * Holds chunks in a deque and moves buffers in on each append, so no byte is copied except by
 * CopyTo(), which appends every chunk's bytes to the output. Size() sums chunk sizes on each call.
 */
#include "client/base/chunked_buffer.h"

#include <iterator>
#include <utility>

namespace zerin {

ChunkedBuffer::ChunkedBuffer(Buffer&& buffer) {
  chunks_.push_back(std::move(buffer));
}

void ChunkedBuffer::Append(Buffer&& buffer) {
  chunks_.push_back(std::move(buffer));
}

void ChunkedBuffer::Append(ChunkedBuffer&& other) {
  // Appending to itself would insert from the deque being grown and then clear it; returning keeps
  // the chunks as they are.
  if (&other == this) return;
  chunks_.insert(chunks_.end(), std::make_move_iterator(other.chunks_.begin()),
                 std::make_move_iterator(other.chunks_.end()));
  other.chunks_.clear();
}

int64_t ChunkedBuffer::Size() const {
  int64_t size = 0;
  for (const Buffer& chunk : chunks_) size += chunk.size();
  return size;
}

void ChunkedBuffer::PopFront() {
  if (!chunks_.empty()) chunks_.pop_front();
}

void ChunkedBuffer::CopyTo(Buffer& out) const {
  for (const Buffer& chunk : chunks_) out.Append(chunk.data(), chunk.size());
}

}  // namespace zerin
