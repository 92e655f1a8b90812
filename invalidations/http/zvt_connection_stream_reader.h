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
//     switch (reader.Append(chunk.data(), chunk.size(),
//                           [&](const StreamBody& body) {
//                             for (const std::string& entry : body.messages())
//                               Handle(entry);
//                           })) {
//       case StreamBodyReader::Result::kOk:
//         break;
//       case StreamBodyReader::Result::kUnreadable:
//         Log(reader.problem());
//         return false;  // cancel the request
//       case StreamBodyReader::Result::kTooBig:
//         return false;  // cancel the request
//     }
//   }
//
// A field is delivered exactly when parsing the bytes received since the
// previous delivered field as a `StreamBody` first succeeds; the reader finds
// that point from the wire format's tags and length prefixes and parses each
// field once, so its cost is linear in the bytes received whatever the chunk
// boundaries.
//
// A field whose bytes are still arriving waits for them, whatever the chunk
// boundaries. Bytes that no further bytes can make into a field end the
// reading at once, with `kUnreadable`: a malformed tag, length or group, or a
// complete field that the parser rejects (for instance a `status` with
// invalid UTF-8). Left to wait, they would hold every field behind them.
//
// At most `kMaxUnparsedBytes` bytes wait for a field to complete (a field
// of one byte more still completes, on its last byte). A longer field ends
// the reading with `kTooBig` as soon as that is known: from its length, or,
// for a group, when its bytes pass the limit. The limit bounds what one
// field may hold in memory; it is not a wait for unreadable bytes.

#ifndef ZERIN_INVALIDATIONS_HTTP_ZVT_CONNECTION_STREAM_READER_H_
#define ZERIN_INVALIDATIONS_HTTP_ZVT_CONNECTION_STREAM_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/strings/string_view.h"
#include "zerin/rpc/stream_body.pb.h"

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
    kTooLarge,    // the field would be longer than `max_field_size`
  };

  // Scans `bytes`, the field's bytes from its first one, resuming where the
  // previous call stopped; each call must pass the bytes of the previous one
  // plus any that arrived since.
  Result Scan(absl::string_view bytes, size_t max_field_size);

  // Valid after `kComplete`: the length of the field in bytes.
  size_t field_end() const { return field_end_; }

  // The field's number, once its tag has been read; 0 before.
  uint32_t field_number() const { return field_number_; }

  // Valid after `kMalformed`: what is wrong, in words, for a log line ("wire
  // type 6", "field number 0"). Never quotes the bytes.
  const std::string& fault() const { return fault_; }

  // Forgets the field, ready for the next one.
  void Reset();

 private:
  Result Malformed(std::string fault);

  size_t position_ = 0;                // start of the next unscanned element
  std::vector<uint32_t> open_groups_;  // field numbers of open groups
  size_t field_end_ = 0;
  uint32_t field_number_ = 0;
  std::string fault_;
};

class StreamBodyReader {
 public:
  // Bytes that may wait for a field to complete. One more byte without a
  // complete field ends the stream.
  static constexpr size_t kMaxUnparsedBytes = 10000;

  enum class Result {
    kOk,          // every byte was read
    kUnreadable,  // bytes that cannot be a field; `problem()` says why
    kTooBig,      // a field longer than kMaxUnparsedBytes + 1 bytes
  };

  using FieldCallback = absl::FunctionRef<void(const vandor::rpc::StreamBody&)>;

  StreamBodyReader() = default;
  StreamBodyReader(const StreamBodyReader&) = delete;
  StreamBodyReader& operator=(const StreamBodyReader&) = delete;

  // Reads `size` bytes; calls `on_field` for each top-level field they
  // complete, in stream order, before returning. After `kUnreadable` or
  // `kTooBig` the rest of the bytes is not read, and every later call with
  // bytes reports the same result again. The fields before the one that
  // ended the reading are delivered.
  Result Append(const char* data, size_t size, FieldCallback on_field);

  // Valid after `kUnreadable`: which field could not be read and what was
  // wrong with it ("field 2 (status): the parser rejects its contents"),
  // for a log line. Never quotes the field's bytes.
  const std::string& problem() const { return problem_; }

  // Bytes held for a field that has not completed yet.
  size_t unparsed_size() const { return unparsed_.size(); }

 private:
  // The largest field that completes: it may end on the byte that would
  // otherwise pass the limit.
  static constexpr size_t kMaxFieldSize = kMaxUnparsedBytes + 1;

  // Parses one complete field into `body_`; false when the parser rejects
  // it.
  bool Parse(const char* data, size_t size);

  // Ends the reading with `result`; `fault` says what is wrong with the
  // field being read (kUnreadable only).
  Result End(Result result, absl::string_view fault = {});

  std::string unparsed_;
  FieldBoundaryScanner scanner_;
  // kOk until the reading ended.
  Result ended_ = Result::kOk;
  std::string problem_;
  vandor::rpc::StreamBody body_;  // reused for every field
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_HTTP_ZVT_CONNECTION_STREAM_READER_H_
