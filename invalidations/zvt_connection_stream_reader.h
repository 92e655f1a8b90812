// Reader of the connection transport's downstream body.
//
// The body of the downstream request is, read as a whole, one serialized
// `vandor::rpc::StreamBody` that arrives over time: a run of top-level fields,
// each a `messages` entry, a `status` or a `noop`. `StreamBodyReader` takes
// the body's bytes as they arrive, in chunks of any size, and hands every
// top-level field to its caller as a `StreamBody` holding just that field,
// as soon as the field's last byte is there:
//
//   StreamBodyReader reader;
//   for (const Buffer& chunk : chunks) {
//     if (reader.Append(chunk.data(), chunk.size(), [&](const StreamBody& body)
//     {
//           for (const std::string& entry : body.messages()) Handle(entry);
//         }) == StreamBodyReader::Result::kTooBig) {
//       return false;  // cancel the request
//     }
//   }
//
// A field is delivered exactly when parsing the bytes received since the
// previous delivered field as a `StreamBody` first succeeds; the reader finds
// that point from the wire format's tags and length prefixes and parses each
// field once, so its cost is linear in the bytes received whatever the chunk
// boundaries.
//
// At most `kMaxUnparsedBytes` bytes wait for a field to complete: once more
// are held without a complete field, `Append` reports `kTooBig` and reads
// nothing further. A field that is malformed, or complete but rejected by the
// parser (for instance a `status` with invalid UTF-8), never completes: the
// bytes after it only accumulate until the limit is passed, as they would if
// the whole buffer were parsed again on every byte.

#ifndef ZERIN_INVALIDATIONS_ZVT_CONNECTION_STREAM_READER_H_
#define ZERIN_INVALIDATIONS_ZVT_CONNECTION_STREAM_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/strings/string_view.h"
#include "rpc/stream_body.pb.h"

namespace zerin {
namespace invalidations {
namespace internal {

// Where the first top-level field of a byte run ends, found incrementally.
// Exposed for the reader and its tests.
class FieldBoundaryScanner {
 public:
  enum class Result {
    kIncomplete,  // more bytes are needed
    kComplete,    // the field ends at `field_end()`
    kMalformed,   // no number of further bytes completes the field
  };

  // Scans `bytes`, the field's bytes from its first one, resuming where the
  // previous call stopped; each call must pass the bytes of the previous one
  // plus any that arrived since. A field longer than `max_field_size` counts
  // as malformed.
  Result Scan(absl::string_view bytes, size_t max_field_size);

  // Valid after `kComplete`: the length of the field in bytes.
  size_t field_end() const { return field_end_; }

  // Forgets the field, ready for the next one.
  void Reset();

 private:
  size_t position_ = 0;                // start of the next unscanned element
  std::vector<uint32_t> open_groups_;  // field numbers of open groups
  size_t field_end_ = 0;
};

class StreamBodyReader {
 public:
  // Bytes that may wait for a field to complete. One more byte without a
  // complete field ends the stream.
  static constexpr size_t kMaxUnparsedBytes = 10000;

  enum class Result {
    kOk,      // every byte was read
    kTooBig,  // more than kMaxUnparsedBytes without a complete field
  };

  using FieldCallback = absl::FunctionRef<void(const vandor::rpc::StreamBody&)>;

  StreamBodyReader() = default;
  StreamBodyReader(const StreamBodyReader&) = delete;
  StreamBodyReader& operator=(const StreamBodyReader&) = delete;

  // Reads `size` bytes; calls `on_field` for each top-level field they
  // complete, in stream order, before returning. After `kTooBig` the rest of
  // the bytes is not read and every later call with bytes reports `kTooBig`
  // again.
  Result Append(const char* data, size_t size, FieldCallback on_field);

  // Bytes held for a field that has not completed yet.
  size_t unparsed_size() const { return unparsed_.size(); }

 private:
  // The largest field that completes: it may end on the byte that would
  // otherwise pass the limit.
  static constexpr size_t kMaxFieldSize = kMaxUnparsedBytes + 1;

  // Parses one complete field into `body_`; false when the parser rejects
  // it.
  bool Parse(const char* data, size_t size);

  std::string unparsed_;
  FieldBoundaryScanner scanner_;
  // The held field can never complete: bytes only accumulate.
  bool stuck_ = false;
  bool too_big_ = false;
  vandor::rpc::StreamBody body_;  // reused for every field
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_ZVT_CONNECTION_STREAM_READER_H_
