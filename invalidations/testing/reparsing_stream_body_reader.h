// ReparsingStreamBodyReader: what the connection stream reader must deliver,
// computed the slow way. After every byte it parses everything it holds; a
// success is one field. Tests and the fuzz target compare
// `internal::StreamBodyReader` with it, and the benchmark shows the
// quadratic cost that the real reader avoids.
//
//   ReparsingStreamBodyReader reference;
//   std::vector<std::string> fields;  // each field as a serialized StreamBody
//   if (!reference.Append(chunk, &fields)) {
//     // more than StreamBodyReader::kMaxUnparsedBytes held without a field
//   }

#ifndef ZERIN_INVALIDATIONS_TESTING_REPARSING_STREAM_BODY_READER_H_
#define ZERIN_INVALIDATIONS_TESTING_REPARSING_STREAM_BODY_READER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "zerin/rpc/stream_body.pb.h"

namespace zerin {
namespace testing {

class ReparsingStreamBodyReader {
 public:
  // Appends each field that `bytes` completes to `fields`. Returns false once
  // more bytes than the real reader's limit wait for a field.
  bool Append(const std::string& bytes, std::vector<std::string>* fields);

  size_t unparsed_size() const { return unparsed_.size(); }

 private:
  std::string unparsed_;
  vandor::rpc::StreamBody body_;
};

}  // namespace testing
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_TESTING_REPARSING_STREAM_BODY_READER_H_
