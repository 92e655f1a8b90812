#include "invalidations/http/zvt_stream_frame_reader.h"

#include <algorithm>

namespace zerin {
namespace invalidations {
namespace internal {

bool ZvtStreamFrameReader::ReadLength(std::string_view data, size_t* pos) {
  for (; *pos < data.size(); ++*pos) {
    char c = data[*pos];
    if (c >= '0' && c <= '9') {
      length_ = length_ * 10 + (c - '0');
      ++digits_;
      // Checked per digit, so the number never grows past the limit and a
      // long run of digits cannot overflow it. A length line longer than the
      // limit (leading zeros) is refused too: it would be read for ever.
      if (length_ > kMaxFrameSize || digits_ > kMaxFrameSize) {
        error_ = Error::kFrameTooLarge;
        return false;
      }
    } else if (c == '\n') {
      if (digits_ == 0) continue;  // a line feed before the length
      if (length_ < 1) {
        error_ = Error::kBadLength;
        return false;
      }
      ++*pos;
      state_ = State::kText;
      frame_.clear();
      return true;
    } else {
      error_ = Error::kBadLength;
      return false;
    }
  }
  return true;
}

bool ZvtStreamFrameReader::Read(std::string_view data, FrameCallback on_frame) {
  if (error_ != Error::kNone) return false;
  size_t pos = 0;
  while (pos < data.size()) {
    if (state_ == State::kLength) {
      if (!ReadLength(data, &pos)) return false;
      continue;
    }
    size_t missing = static_cast<size_t>(length_) - frame_.size();
    size_t available = data.size() - pos;
    if (frame_.empty() && available >= missing) {
      // The whole frame lies in this chunk: hand it over where it lies.
      std::string_view frame = data.substr(pos, missing);
      pos += missing;
      state_ = State::kLength;
      length_ = 0;
      digits_ = 0;
      if (!on_frame(frame)) return false;
      continue;
    }
    if (frame_.empty()) frame_.reserve(static_cast<size_t>(length_));
    size_t take = std::min(missing, available);
    frame_.append(data.data() + pos, take);
    pos += take;
    if (frame_.size() < static_cast<size_t>(length_)) break;
    state_ = State::kLength;
    length_ = 0;
    digits_ = 0;
    bool keep_reading = on_frame(frame_);
    frame_.clear();  // keeps the capacity for the next split frame
    if (!keep_reading) return false;
  }
  return true;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
