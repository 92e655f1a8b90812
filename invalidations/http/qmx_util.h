// Helpers shared by the push transports and the topic subscriptions: the
// mapping of a push-service HTTP response code to a `Status`, and the module's
// one entry into the JSON reader with type-safe member access.
//
//   Status status = GetAndRecordStatusFromQuaselHttpCode(
//       "Ack", ZVT_STREAM, http_code, network_delegate, metrics_delegate);
//
//   Json::Value reply;
//   std::string token;
//   if (!ParseJson(body, &reply) ||
//       !internal::JsonMemberAsText(reply, "token", &token)) { ... }
//
// jsoncpp throws `Json::LogicError` when a member is looked up on a value
// that is neither an object nor null, or when an array or object is
// converted to text; the helpers below check the type first and never throw.

#ifndef ZERIN_INVALIDATIONS_HTTP_QMX_UTIL_H_
#define ZERIN_INVALIDATIONS_HTTP_QMX_UTIL_H_

#include <string>
#include <string_view>

#include "client/common/metrics_delegate.h"
#include "invalidations/network_delegate.h"
#include "json/value.h"
#include "zerin/client/proto/invalidations.pb.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace invalidations {

// Maps a response code of the push service: 200 is SUCCESS; every other code
// is first reported to `network_delegate->RecordQuaselHttpError` with
// `implementation_type`, then 400 gives INVALID_ARGUMENT, 429
// TEMPORARILY_UNAVAILABLE, 401 to 499 AUTH_ERROR, and anything else
// TEMPORARILY_UNAVAILABLE with an ERROR line naming `name` (the caller's
// label). A code that is not positive also fails a soft assertion.
orvel::ds::Status GetAndRecordStatusFromQuaselHttpCode(
    const std::string& name, QmxImplementationType implementation_type,
    int http_code, NetworkDelegate* network_delegate,
    MetricsDelegate* metrics_delegate);

// Whether `http_code` refuses the request as unauthorized (the codes that
// map to AUTH_ERROR above): the service's judgement on the data the request
// carried, whatever becomes of the rest of the exchange.
constexpr bool IsQuaselRefusal(int http_code) {
  return http_code >= 401 && http_code <= 499 && http_code != 429;
}

// The status's value name, for log lines; empty for a number the enumeration
// lacks (a host may complete a request with any number).
const char* StatusName(orvel::ds::Status status);

// Parses `text` as JSON (comments allowed, any value as root, trailing text
// ignored) into `*value`. An empty text is not valid JSON.
bool ParseJson(const std::string& text, Json::Value* value);

namespace internal {

// `ParseJson` over a view, so that a frame can be parsed where it lies.
// Plain documents take the quicker strict parse of fast_json.h; the rest go
// to `LenientParseJson`, with the same result.
bool ParseJsonText(std::string_view text, Json::Value* value);

// The lenient reader alone (jsoncpp with the settings above).
bool LenientParseJson(std::string_view text, Json::Value* value);

// The member `key` of `object` as text: a string gives its text, a number its
// decimal text, a boolean "true" or "false", a missing member or null the
// empty text. Returns false, leaving `*text` empty, when `object` is neither
// an object nor null or when the member is an array or an object.
bool JsonMemberAsText(const Json::Value& object, const char* key,
                      std::string* text);

// The member `key` of `object`, or null when it is missing or `object` is not
// an object.
const Json::Value& JsonMember(const Json::Value& object, const char* key);

// True when the member `key` of `object` is the string `expected` (a member
// of another type never equals a string).
bool JsonMemberEquals(const Json::Value& object, const char* key,
                      std::string_view expected);

// True for the bytes a form value keeps as they are: letters, digits and
// "-._~". Every other byte is sent as %XX, so a value cannot add a field to
// the form.
bool IsUnreservedFormByte(unsigned char byte);

// `value` with a backslash before each `'` and `\`, for the push service's
// request bodies that put values between single quotes: a value cannot end
// its quoted text early. Other bytes are kept as they are.
std::string EscapeSingleQuoted(const std::string& value);

// `EscapeSingleQuoted(value)` appended to `*out`.
void AppendSingleQuoted(std::string_view value, std::string* out);

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_HTTP_QMX_UTIL_H_
