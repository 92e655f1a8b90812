/*
 * Keeps the bytes that have not yet formed a StreamBody and reparses all of them after each new
 * byte. Each success yields one serialized body.
 */
#include "invalidations/testing/reparsing_stream_body_reader.h"

#include "invalidations/http/zvt_connection_stream_reader.h"

namespace zerin {
namespace testing {

bool ReparsingStreamBodyReader::Append(const std::string& bytes,
                                       std::vector<std::string>* fields) {
  for (char byte : bytes) {
    unparsed_.push_back(byte);
    if (body_.ParseFromString(unparsed_)) {
      unparsed_.clear();
      fields->push_back(body_.SerializeAsString());
    } else if (unparsed_.size() >
               invalidations::internal::StreamBodyReader::kMaxUnparsedBytes) {
      // Stops mid-chunk: later bytes of this call are neither held nor parsed.
      return false;
    }
  }
  return true;
}

}  // namespace testing
}  // namespace zerin
