/*
 * Checks Buffer's copying constructor, the bounds FromPrefix() accepts, moves that empty the
 * source, capacity growth with worked numbers, and ChunkedBuffer's chunk counting, in-order moves
 * without byte copies, CopyTo() and PopFront().
 */
#include "client/base/buffer.h"

#include <string>

#include "client/base/chunked_buffer.h"
#include "gtest/gtest.h"

namespace zerin {
namespace {

std::string Bytes(const Buffer& buffer) { return std::string(buffer.view()); }

TEST(BufferTest, ConstructionCopiesTheBytes) {
  const char data[] = "abc";
  Buffer buffer(data, 3);
  EXPECT_EQ(buffer.size(), 3);
  EXPECT_EQ(buffer.capacity(), 3);
  EXPECT_EQ(Bytes(buffer), "abc");
  // A different address shows the bytes were copied, not referenced.
  EXPECT_NE(buffer.data(), data);

  Buffer empty(data, 0);
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.capacity(), 0);
  EXPECT_NE(empty.data(), nullptr);  // a zero-length array of its own
  Buffer from_null(nullptr, 0);
  EXPECT_EQ(from_null.size(), 0);
}

TEST(BufferTest, FromPrefixRejectsSizesOutsideTheBytes) {
  EXPECT_EQ(Bytes(*Buffer::FromPrefix("abcdef", 3)), "abc");
  EXPECT_EQ(Bytes(*Buffer::FromPrefix("abc", 3)), "abc");
  EXPECT_EQ(Buffer::FromPrefix("abc", 0)->size(), 0);
  EXPECT_FALSE(Buffer::FromPrefix("abc", 4).has_value());
  EXPECT_FALSE(Buffer::FromPrefix("abc", -1).has_value());
  EXPECT_FALSE(Buffer::FromPrefix("", 1).has_value());
}

TEST(BufferTest, MoveLeavesTheSourceEmpty) {
  Buffer source("abcd", 4);
  Buffer moved(std::move(source));
  EXPECT_EQ(Bytes(moved), "abcd");
  EXPECT_EQ(source.size(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.capacity(), 0);
  EXPECT_EQ(source.data(), nullptr);

  Buffer target("xy", 2);
  target = std::move(moved);
  EXPECT_EQ(Bytes(target), "abcd");
  EXPECT_EQ(moved.size(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.data(), nullptr);
}

TEST(BufferTest, ResizeGrowsAtLeastTwofold) {
  Buffer buffer("0123456789", 10);
  buffer.Resize(15);
  // Growing 10 to 15 takes the larger of 2 × 10 and 15, and the added bytes read as zero.
  EXPECT_EQ(buffer.capacity(), 20);
  EXPECT_EQ(buffer.size(), 15);
  EXPECT_EQ(Bytes(buffer), std::string("0123456789\0\0\0\0\0", 15));

  Buffer other("0123456789", 10);
  other.Resize(25);
  // Here 25 exceeds twice 10, so the capacity is exactly 25.
  EXPECT_EQ(other.capacity(), 25);

  // Shrinking keeps the array; growing back within it shows the old bytes.
  other.Resize(2);
  EXPECT_EQ(other.capacity(), 25);
  other.Resize(10);
  EXPECT_EQ(Bytes(other), "0123456789");
  other.Clear();
  EXPECT_EQ(other.size(), 0);
  EXPECT_EQ(other.capacity(), 25);
}

TEST(BufferTest, Append) {
  Buffer buffer;
  buffer.Append("ab", 2);
  buffer.Append("", 0);
  EXPECT_EQ(Bytes(buffer), "ab");
  // From an empty buffer the first growth is max(0, 2) = 2; then max(4, 3) = 4, then max(8, 10) =
  // 10.
  EXPECT_EQ(buffer.capacity(), 2);
  buffer.Append("c", 1);
  EXPECT_EQ(Bytes(buffer), "abc");
  EXPECT_EQ(buffer.capacity(), 4);
  buffer.Append("defghij", 7);
  EXPECT_EQ(Bytes(buffer), "abcdefghij");
  EXPECT_EQ(buffer.capacity(), 10);
}

TEST(ChunkedBufferTest, SizeCountsEveryChunkAndEmptyChunksCount) {
  ChunkedBuffer chunks;
  EXPECT_TRUE(chunks.Empty());
  EXPECT_EQ(chunks.Size(), 0);
  chunks.Append(Buffer("abc", 3));
  chunks.Append(Buffer("", 0));
  chunks.Append(Buffer("defgh", 5));
  EXPECT_EQ(chunks.Size(), 8);
  EXPECT_FALSE(chunks.Empty());

  ChunkedBuffer only_empty{Buffer()};
  // One default Buffer is a chunk, so the container is not Empty() though it holds no bytes.
  EXPECT_FALSE(only_empty.Empty());
  EXPECT_EQ(only_empty.Size(), 0);
}

TEST(ChunkedBufferTest, AppendMovesChunksInOrderWithoutCopying) {
  Buffer first("ab", 2);
  const char* first_bytes = first.data();
  ChunkedBuffer chunks(std::move(first));
  EXPECT_EQ(first.size(), 0);  // NOLINT(bugprone-use-after-move)
  // The same address shows the chunk's array moved in, not copied.
  EXPECT_EQ(chunks.begin()->data(), first_bytes);

  ChunkedBuffer none;
  chunks.Append(std::move(none));
  // Appending an empty ChunkedBuffer adds no chunk.
  EXPECT_EQ(std::distance(chunks.begin(), chunks.end()), 1);

  ChunkedBuffer more;
  more.Append(Buffer("c", 1));
  more.Append(Buffer("de", 2));
  more.Append(Buffer("f", 1));
  chunks.Append(std::move(more));
  EXPECT_TRUE(more.Empty());  // NOLINT(bugprone-use-after-move)
  std::vector<std::string> seen;
  for (const Buffer& chunk : chunks) seen.push_back(Bytes(chunk));
  EXPECT_EQ(seen, (std::vector<std::string>{"ab", "c", "de", "f"}));

  Buffer out(">", 1);
  chunks.CopyTo(out);
  // CopyTo() appends after the existing '>' instead of replacing it.
  EXPECT_EQ(Bytes(out), ">abcdef");
}

TEST(ChunkedBufferTest, PopFront) {
  ChunkedBuffer chunks(Buffer("abc", 3));
  chunks.PopFront();
  EXPECT_TRUE(chunks.Empty());
  EXPECT_EQ(chunks.Size(), 0);
  chunks.PopFront();  // nothing to remove
  EXPECT_TRUE(chunks.Empty());
}

}  // namespace
}  // namespace zerin
