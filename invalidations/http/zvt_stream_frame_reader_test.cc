#include "invalidations/http/zvt_stream_frame_reader.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Error = ZvtStreamFrameReader::Error;

std::string Frame(const std::string& text) {
  return std::to_string(text.size()) + "\n" + text;
}

// Feeds `chunks` in order, collecting frames; stops at the first refusal.
struct Feed {
  std::vector<std::string> frames;
  std::vector<size_t> frames_after_chunk;
  bool all_read = true;
};

Feed Read(ZvtStreamFrameReader& reader, const std::vector<std::string>& chunks,
          int stop_after = -1) {
  Feed feed;
  for (const std::string& chunk : chunks) {
    bool read = reader.Read(chunk, [&](std::string_view frame) {
      feed.frames.emplace_back(frame);
      return static_cast<int>(feed.frames.size()) != stop_after;
    });
    feed.frames_after_chunk.push_back(feed.frames.size());
    if (!read) {
      feed.all_read = false;
      break;
    }
  }
  return feed;
}

TEST(ZvtStreamFrameReaderTest, EveryCompleteFrameIsDeliveredByTheCallThatCompletesIt) {
  const std::string stream = Frame("[[0,[{}]]]") + Frame("x") + Frame("yz");
  // Every way of cutting the stream in two, and byte by byte.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    ZvtStreamFrameReader reader;
    Feed feed = Read(reader, {stream.substr(0, cut), stream.substr(cut)});
    EXPECT_THAT(feed.frames, ElementsAre("[[0,[{}]]]", "x", "yz")) << cut;
    EXPECT_TRUE(feed.all_read);
    EXPECT_EQ(reader.buffered_size(), 0);
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  ZvtStreamFrameReader reader;
  Feed feed = Read(reader, bytes);
  EXPECT_THAT(feed.frames, ElementsAre("[[0,[{}]]]", "x", "yz"));
  // "x" is complete with byte 16 (index 15): delivered by that call.
  EXPECT_EQ(feed.frames_after_chunk[14], 1u);
  EXPECT_EQ(feed.frames_after_chunk[15], 2u);
}

TEST(ZvtStreamFrameReaderTest, LengthForms) {
  ZvtStreamFrameReader reader;
  // Leading zeros count for nothing; line feeds before a length are skipped.
  Feed feed = Read(reader, {"007\nabcdefg", "\n\n", "\n2\nhi"});
  EXPECT_THAT(feed.frames, ElementsAre("abcdefg", "hi"));
  EXPECT_TRUE(feed.all_read);
  // A line feed right after the length belongs to the frame text.
  feed = Read(reader, {"2\n\n\n"});
  EXPECT_THAT(feed.frames, ElementsAre("\n\n"));
  // A length line of as many digits as the longest frame is still read.
  feed = Read(reader, {std::string(9999, '0') + "1\nw"});
  EXPECT_THAT(feed.frames, ElementsAre("w"));
  EXPECT_EQ(reader.error(), Error::kNone);
}

TEST(ZvtStreamFrameReaderTest, ProtocolErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Error error;
    std::vector<std::string> frames_before;
  } cases[] = {
      {"zero length", {"1\na0\n[]"}, Error::kBadLength, {"a"}},
      {"zero length split", {"00", "0", "\n"}, Error::kBadLength, {}},
      {"letter in length", {"1x\n"}, Error::kBadLength, {}},
      {"text where a length belongs", {"[[0,[{}]]]"}, Error::kBadLength, {}},
      {"sign", {"-5\nabcde"}, Error::kBadLength, {}},
      {"just over the limit", {"10001\n"}, Error::kFrameTooLarge, {}},
      {"huge", {"99999999999999999999999999\n"}, Error::kFrameTooLarge, {}},
      {"huge split", {"1", "0", "0", "0", "1"}, Error::kFrameTooLarge, {}},
      // Leading zeros alone can never make a frame; they are not read for
      // ever.
      {"endless zeros", {"1\nz", std::string(10000, '0'), "0"},
       Error::kFrameTooLarge, {"z"}},
  };
  for (const Case& c : cases) {
    ZvtStreamFrameReader reader;
    Feed feed = Read(reader, c.chunks);
    EXPECT_FALSE(feed.all_read) << c.name;
    EXPECT_EQ(reader.error(), c.error) << c.name;
    EXPECT_EQ(feed.frames, c.frames_before) << c.name;
    // Stays refused.
    EXPECT_FALSE(reader.Read("1\na", [](std::string_view) { return true; }))
        << c.name;
  }
}

TEST(ZvtStreamFrameReaderTest, FrameOfTheLimitIsAccepted) {
  const std::string text(ZvtStreamFrameReader::kMaxFrameSize, 'x');
  ZvtStreamFrameReader reader;
  std::vector<std::string> chunks = {"10000\n"};
  for (size_t i = 0; i < text.size(); i += 999) chunks.push_back(text.substr(i, 999));
  Feed feed = Read(reader, chunks);
  ASSERT_EQ(feed.frames.size(), 1u);
  EXPECT_EQ(feed.frames[0], text);
  EXPECT_EQ(reader.error(), Error::kNone);
}

TEST(ZvtStreamFrameReaderTest, HoldsOnlyThePartialFrame) {
  ZvtStreamFrameReader reader;
  // 64 KiB of small frames in one chunk, ending inside a frame.
  std::string chunk;
  while (chunk.size() < 65536) chunk += Frame(std::string(100, 'a'));
  chunk += "100\n" + std::string(40, 'b');
  Feed feed = Read(reader, {chunk});
  EXPECT_TRUE(feed.all_read);
  EXPECT_EQ(reader.buffered_size(), 40);
  feed = Read(reader, {std::string(60, 'b')});
  EXPECT_THAT(feed.frames, ElementsAre(std::string(100, 'b')));
  EXPECT_EQ(reader.buffered_size(), 0);
}

TEST(ZvtStreamFrameReaderTest, StopsWhereTheCallbackSaysAndGoesOnLater) {
  ZvtStreamFrameReader reader;
  Feed feed = Read(reader, {Frame("a") + Frame("b") + Frame("c")},
                   /*stop_after=*/1);
  EXPECT_THAT(feed.frames, ElementsAre("a"));
  EXPECT_FALSE(feed.all_read);
  EXPECT_EQ(reader.error(), Error::kNone);
  // The rest of that data was dropped; the reader reads new data afresh.
  feed = Read(reader, {Frame("d")});
  EXPECT_THAT(feed.frames, ElementsAre("d"));
}

TEST(ZvtStreamFrameReaderTest, EmptyChunksChangeNothing) {
  ZvtStreamFrameReader reader;
  Feed feed = Read(reader, {"", "1", "", "\n", "", "z", ""});
  EXPECT_THAT(feed.frames, ElementsAre("z"));
  feed = Read(reader, {""});
  EXPECT_THAT(feed.frames, IsEmpty());
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
