// A quicker road to the JSON values the push service sends, for the
// documents that need no leniency.
//
// The module's JSON reader (jsoncpp, set up in qmx_util.cc) is lenient: it
// takes comments, a scalar as the root, trailing text after the root,
// duplicate keys (the last one wins), numbers such as 01, raw control bytes
// inside strings, and refuses nesting deeper than its limit. It is also slow
// for small documents. The functions below first try a strict parse
// (RapidJSON's event reader, iterative, so deep nesting cannot exhaust the
// stack) that accepts only a plain subset of JSON: an array or object as the
// root, no comments, no floating-point numbers, no raw control bytes, at
// most `kMaxFastDepth` levels. On that subset both readers give the same
// value, and the strict one then answers; on anything else it answers
// "unsure" and the caller falls back to the lenient reader, so what the
// module accepts, and the values it reads, do not change.
//
//   Json::Value value;
//   if (!internal::FastParseJson(text, &value)) {
//     ...  // unsure: parse `text` with the lenient reader
//   }

#ifndef ZERIN_INVALIDATIONS_HTTP_FAST_JSON_H_
#define ZERIN_INVALIDATIONS_HTTP_FAST_JSON_H_

#include <string>
#include <string_view>

#include "json/value.h"

namespace zerin {
namespace invalidations {
namespace internal {

// Containers nested deeper than this are left to the lenient reader.
constexpr int kMaxFastDepth = 64;

// Parses `text` into `*value` when it lies in the strict subset; returns
// false otherwise (`*value` is then unspecified). A true answer gives the
// value the lenient reader would give.
bool FastParseJson(std::string_view text, Json::Value* value);

// What the stream transport reads of one downstream frame,
// [[<ignored>, [<message>]]], where the message is an object or null.
struct StreamFrameMessage {
  // "category" is the string "DataMessageOfDeath".
  bool death = false;
  // The message is an object (false for a null message).
  bool object = false;
  // "message_type" is the string "control": the service's own notice, not
  // a data message.
  bool control = false;
  // A control message whose "control_type" is the string
  // "CONNECTION_DRAINING".
  bool drain = false;
  // "message_id" and "from" are both scalars (or missing), so that they have
  // a text; false when either is an array or an object.
  bool ids_are_text = true;
  // Their texts: a string's own text, a number's decimal text, "true" or
  // "false", and the empty text for null or a missing member.
  std::string message_id;
  std::string from;
  // The member "data"; null when it is missing.
  Json::Value data;
};

// Reads the message of one frame. Returns false when `text` is not JSON or
// the value does not have the frame's shape. Uses the strict parse where it
// can and the lenient reader otherwise; the result is the same either way.
bool ReadStreamFrameMessage(std::string_view text, StreamFrameMessage* message);

// The two halves of `ReadStreamFrameMessage`, for tests that compare them:
// the strict one (false = unsure) and the lenient one.
bool FastReadStreamFrameMessage(std::string_view text,
                                StreamFrameMessage* message);
bool LenientReadStreamFrameMessage(std::string_view text,
                                   StreamFrameMessage* message);

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_HTTP_FAST_JSON_H_
