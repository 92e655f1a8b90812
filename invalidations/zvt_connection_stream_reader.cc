#include "invalidations/zvt_connection_stream_reader.h"

#include <algorithm>

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

// The parser's own limits: a tag takes at most 5 bytes, a length at most 5,
// a varint value at most 10.
constexpr size_t kMaxTagBytes = 5;
constexpr size_t kMaxLengthBytes = 5;
constexpr size_t kMaxVarintBytes = 10;

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

enum class Read { kDone, kNeedMore, kMalformed };

// Reads a varint of at most `max_bytes` bytes at `*pos`; on kDone advances
// `*pos` past it. The value wraps modulo 2^64 like the parser's.
Read ReadVarint(absl::string_view bytes, size_t* pos, size_t max_bytes,
                uint64_t* value) {
  uint64_t result = 0;
  for (size_t i = 0; i < max_bytes; ++i) {
    if (*pos + i >= bytes.size()) return Read::kNeedMore;
    const uint8_t byte = static_cast<uint8_t>(bytes[*pos + i]);
    if (7 * i < 64) result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      *pos += i + 1;
      *value = result;
      return Read::kDone;
    }
  }
  return Read::kMalformed;
}

}  // namespace

void FieldBoundaryScanner::Reset() {
  position_ = 0;
  open_groups_.clear();
  field_end_ = 0;
}

FieldBoundaryScanner::Result FieldBoundaryScanner::Scan(absl::string_view bytes,
                                                        size_t max_field_size) {
  // Each pass reads one element (a tag and what it announces) that starts at
  // `position_`; an element cut short is read again from its tag next time,
  // which costs at most a tag and a length.
  const auto need_more = [&] {
    return bytes.size() >= max_field_size ? Result::kMalformed
                                          : Result::kIncomplete;
  };
  for (;;) {
    size_t pos = position_;
    uint64_t tag_value = 0;
    switch (ReadVarint(bytes, &pos, kMaxTagBytes, &tag_value)) {
      case Read::kNeedMore:
        return need_more();
      case Read::kMalformed:
        return Result::kMalformed;
      case Read::kDone:
        break;
    }
    const uint32_t tag = static_cast<uint32_t>(tag_value);
    const uint32_t number = tag >> 3;
    if (number == 0) return Result::kMalformed;

    size_t element_end = 0;
    switch (tag & 7) {
      case kVarint: {
        uint64_t ignored;
        switch (ReadVarint(bytes, &pos, kMaxVarintBytes, &ignored)) {
          case Read::kNeedMore:
            return need_more();
          case Read::kMalformed:
            return Result::kMalformed;
          case Read::kDone:
            break;
        }
        element_end = pos;
        break;
      }
      case kFixed64:
        element_end = pos + 8;
        break;
      case kFixed32:
        element_end = pos + 4;
        break;
      case kLengthDelimited: {
        uint64_t length = 0;
        switch (ReadVarint(bytes, &pos, kMaxLengthBytes, &length)) {
          case Read::kNeedMore:
            return need_more();
          case Read::kMalformed:
            return Result::kMalformed;
          case Read::kDone:
            break;
        }
        if (length > max_field_size) return Result::kMalformed;
        element_end = pos + static_cast<size_t>(length);
        break;
      }
      case kStartGroup:
        open_groups_.push_back(number);
        position_ = pos;
        if (position_ >= max_field_size) return Result::kMalformed;
        continue;
      case kEndGroup:
        if (open_groups_.empty() || open_groups_.back() != number) {
          return Result::kMalformed;
        }
        open_groups_.pop_back();
        element_end = pos;
        break;
      default:
        return Result::kMalformed;
    }
    if (element_end > max_field_size) return Result::kMalformed;
    if (element_end > bytes.size()) return need_more();
    position_ = element_end;
    if (open_groups_.empty()) {
      field_end_ = element_end;
      return Result::kComplete;
    }
  }
}

constexpr size_t StreamBodyReader::kMaxUnparsedBytes;
constexpr size_t StreamBodyReader::kMaxFieldSize;

bool StreamBodyReader::Parse(const char* data, size_t size) {
  return body_.ParseFromArray(data, static_cast<int>(size));
}

StreamBodyReader::Result StreamBodyReader::Append(const char* data, size_t size,
                                                  FieldCallback on_field) {
  if (size == 0) return Result::kOk;
  if (too_big_) return Result::kTooBig;
  const char* next = data;
  const char* const end = data + size;
  // Each field is consumed before it is handed on, so that a callback that
  // throws leaves no field to be delivered twice.
  while (next < end) {
    if (unparsed_.empty()) {
      // Nothing held: read the field straight from the chunk.
      scanner_.Reset();
      const absl::string_view view(
          next,
          std::min<size_t>(static_cast<size_t>(end - next), kMaxFieldSize));
      switch (scanner_.Scan(view, kMaxFieldSize)) {
        case FieldBoundaryScanner::Result::kComplete:
          if (Parse(next, scanner_.field_end())) {
            next += scanner_.field_end();
            on_field(body_);
            continue;
          }
          stuck_ = true;
          break;
        case FieldBoundaryScanner::Result::kMalformed:
          stuck_ = true;
          break;
        case FieldBoundaryScanner::Result::kIncomplete:
          break;
      }
      // The field does not complete in this chunk: hold its bytes, scanned
      // so far by `scanner_`.
    }
    const size_t held = unparsed_.size();
    const size_t take =
        std::min<size_t>(static_cast<size_t>(end - next), kMaxFieldSize - held);
    unparsed_.append(next, take);
    next += take;
    if (!stuck_) {
      switch (scanner_.Scan(unparsed_, kMaxFieldSize)) {
        case FieldBoundaryScanner::Result::kComplete: {
          // Give back what belongs to the following fields.
          const size_t field_size = scanner_.field_end();
          next -= unparsed_.size() - field_size;
          unparsed_.resize(field_size);
          if (Parse(unparsed_.data(), field_size)) {
            unparsed_.clear();
            on_field(body_);
            continue;
          }
          stuck_ = true;
          break;
        }
        case FieldBoundaryScanner::Result::kMalformed:
          stuck_ = true;
          break;
        case FieldBoundaryScanner::Result::kIncomplete:
          break;
      }
    }
    if (unparsed_.size() > kMaxUnparsedBytes) {
      too_big_ = true;
      return Result::kTooBig;
    }
  }
  return Result::kOk;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
