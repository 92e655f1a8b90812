#include "invalidations/http/zvt_connection_stream_reader.h"

#include <algorithm>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"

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
  field_number_ = 0;
  fault_.clear();
}

FieldBoundaryScanner::Result FieldBoundaryScanner::Malformed(
    std::string fault) {
  fault_ = std::move(fault);
  return Result::kMalformed;
}

FieldBoundaryScanner::Result FieldBoundaryScanner::Scan(absl::string_view bytes,
                                                        size_t max_field_size) {
  // Each pass reads one element (a tag and what it announces) that starts at
  // `position_`; an element cut short is read again from its tag next time,
  // which costs at most a tag and a length.
  const auto need_more = [&] {
    return bytes.size() >= max_field_size ? Result::kTooLarge
                                          : Result::kIncomplete;
  };
  for (;;) {
    size_t pos = position_;
    uint64_t tag_value = 0;
    switch (ReadVarint(bytes, &pos, kMaxTagBytes, &tag_value)) {
      case Read::kNeedMore:
        return need_more();
      case Read::kMalformed:
        return Malformed("a tag longer than 5 bytes");
      case Read::kDone:
        break;
    }
    const uint32_t tag = static_cast<uint32_t>(tag_value);
    const uint32_t number = tag >> 3;
    if (number == 0) return Malformed("field number 0");
    // Outside every group, a tag other than a group's end starts the
    // top-level field.
    if (open_groups_.empty() && (tag & 7) != kEndGroup) field_number_ = number;

    size_t element_end = 0;
    switch (tag & 7) {
      case kVarint: {
        uint64_t ignored;
        switch (ReadVarint(bytes, &pos, kMaxVarintBytes, &ignored)) {
          case Read::kNeedMore:
            return need_more();
          case Read::kMalformed:
            return Malformed(
                absl::StrCat("a varint longer than 10 bytes in field ", number));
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
            return Malformed(
                absl::StrCat("a length longer than 5 bytes in field ", number));
          case Read::kDone:
            break;
        }
        if (length > max_field_size) return Result::kTooLarge;
        element_end = pos + static_cast<size_t>(length);
        break;
      }
      case kStartGroup:
        open_groups_.push_back(number);
        position_ = pos;
        if (position_ >= max_field_size) return Result::kTooLarge;
        continue;
      case kEndGroup:
        if (open_groups_.empty()) {
          return Malformed(
              absl::StrCat("the end of group ", number, ", which is not open"));
        }
        if (open_groups_.back() != number) {
          return Malformed(absl::StrCat("group ", open_groups_.back(),
                                        " closed as group ", number));
        }
        open_groups_.pop_back();
        element_end = pos;
        break;
      default:
        return Malformed(
            absl::StrCat("wire type ", tag & 7, " in field ", number));
    }
    if (element_end > max_field_size) return Result::kTooLarge;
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

namespace {

// The top-level fields of a `StreamBody`, for log lines.
const char* StreamBodyFieldName(uint32_t number) {
  switch (number) {
    case 1:
      return "messages";
    case 2:
      return "status";
    case 15:
      return "noop";
    default:
      return "unknown";
  }
}

}  // namespace

StreamBodyReader::Result StreamBodyReader::End(Result result,
                                               absl::string_view fault) {
  ended_ = result;
  if (result == Result::kUnreadable) {
    const uint32_t number = scanner_.field_number();
    problem_ = number == 0
                   ? std::string(fault)
                   : absl::StrCat("field ", number, " (",
                                  StreamBodyFieldName(number), "): ", fault);
  }
  return result;
}

StreamBodyReader::Result StreamBodyReader::Append(const char* data, size_t size,
                                                  FieldCallback on_field) {
  if (size == 0) return Result::kOk;
  if (ended_ != Result::kOk) return ended_;
  // What ends the reading, by the scanner's verdict on the field.
  const auto end = [this](FieldBoundaryScanner::Result verdict) {
    return verdict == FieldBoundaryScanner::Result::kMalformed
               ? End(Result::kUnreadable, scanner_.fault())
               : End(Result::kTooBig);
  };
  static constexpr absl::string_view kRejected =
      "the parser rejects its contents";
  const char* next = data;
  const char* const last = data + size;
  // Each field is consumed before it is handed on, so that a callback that
  // throws leaves no field to be delivered twice.
  while (next < last) {
    if (unparsed_.empty()) {
      // Nothing held: read the field straight from the chunk.
      scanner_.Reset();
      const absl::string_view view(
          next,
          std::min<size_t>(static_cast<size_t>(last - next), kMaxFieldSize));
      const FieldBoundaryScanner::Result verdict =
          scanner_.Scan(view, kMaxFieldSize);
      if (verdict == FieldBoundaryScanner::Result::kComplete) {
        if (!Parse(next, scanner_.field_end())) {
          return End(Result::kUnreadable, kRejected);
        }
        next += scanner_.field_end();
        on_field(body_);
        continue;
      }
      if (verdict != FieldBoundaryScanner::Result::kIncomplete) {
        return end(verdict);
      }
      // The field does not complete in this chunk: hold its bytes, scanned
      // so far by `scanner_`.
    }
    const size_t held = unparsed_.size();
    const size_t take =
        std::min<size_t>(static_cast<size_t>(last - next), kMaxFieldSize - held);
    unparsed_.append(next, take);
    next += take;
    const FieldBoundaryScanner::Result verdict =
        scanner_.Scan(unparsed_, kMaxFieldSize);
    if (verdict == FieldBoundaryScanner::Result::kComplete) {
      // Give back what belongs to the following fields.
      const size_t field_size = scanner_.field_end();
      next -= unparsed_.size() - field_size;
      unparsed_.resize(field_size);
      if (!Parse(unparsed_.data(), field_size)) {
        return End(Result::kUnreadable, kRejected);
      }
      unparsed_.clear();
      on_field(body_);
      continue;
    }
    if (verdict != FieldBoundaryScanner::Result::kIncomplete) {
      return end(verdict);
    }
    // Incomplete: every byte of the chunk is held (the limit would have
    // made the field too large otherwise).
  }
  return Result::kOk;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
