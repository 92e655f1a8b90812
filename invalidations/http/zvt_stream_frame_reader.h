// Cuts the body of the stream transport's downstream reply into frames.
//
// A frame is one or more ASCII decimal digits, a line feed, and then exactly
// as many bytes of (JSON) text as the digits say; frames follow one another
// with nothing between them. Line feeds before a length are skipped.
//
//   internal::ZvtStreamFrameReader reader;
//   for (const Buffer& chunk : chunks) {
//     if (!reader.Read(chunk.view(), [&](std::string_view frame) {
//           return Handle(frame);  // false stops reading
//         })) {
//       if (reader.error() != internal::ZvtStreamFrameReader::Error::kNone)
//         ...;  // protocol error: the stream cannot go on
//       break;
//     }
//   }
//
// Every frame that a call completes is delivered within that call, in order,
// whatever the chunking. Each byte is looked at once: a frame that lies whole
// inside one chunk is handed over where it lies; only a frame split over
// chunks is assembled, in a buffer no larger than the frame. A frame longer
// than `kMaxFrameSize` is refused as soon as its length is read, so the
// reader never holds more than that.

#ifndef ZERIN_INVALIDATIONS_HTTP_ZVT_STREAM_FRAME_READER_H_
#define ZERIN_INVALIDATIONS_HTTP_ZVT_STREAM_FRAME_READER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"

namespace zerin {
namespace invalidations {
namespace internal {

class ZvtStreamFrameReader {
 public:
  // The longest frame text accepted, in bytes.
  static constexpr int64_t kMaxFrameSize = 10000;

  enum class Error {
    kNone,
    // A length above kMaxFrameSize, or a length of more digits than that.
    kFrameTooLarge,
    // A length below 1, or a byte other than a digit or a line feed where a
    // length is expected.
    kBadLength,
  };

  // Returns false to stop reading.
  using FrameCallback = absl::FunctionRef<bool(std::string_view frame)>;

  ZvtStreamFrameReader() = default;
  ZvtStreamFrameReader(const ZvtStreamFrameReader&) = delete;
  ZvtStreamFrameReader& operator=(const ZvtStreamFrameReader&) = delete;

  // Reads `data`, calling `on_frame` for each frame it completes. Returns
  // true when all of `data` was read. Returns false, dropping the rest of
  // `data`, when `on_frame` returned false or at a protocol error; `error()`
  // tells them apart. After a protocol error every later call returns false
  // at once.
  bool Read(std::string_view data, FrameCallback on_frame);

  Error error() const { return error_; }

  // Bytes of the frame being assembled that are held between calls.
  int64_t buffered_size() const { return static_cast<int64_t>(frame_.size()); }

  // The length being read (0 while no digit has arrived) or of the frame
  // being assembled; for log lines.
  int64_t frame_length() const { return length_; }

 private:
  enum class State { kLength, kText };

  // Reads length digits from `data` starting at `*pos`; returns false at a
  // protocol error.
  bool ReadLength(std::string_view data, size_t* pos);

  State state_ = State::kLength;
  int64_t length_ = 0;
  int digits_ = 0;
  std::string frame_;
  Error error_ = Error::kNone;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_HTTP_ZVT_STREAM_FRAME_READER_H_
