/*
 * Maps push-service response codes to statuses, and gives the module's JSON parsing and member
 * access. A parse tries the quicker strict parser first and falls back to a jsoncpp reader with
 * fixed lenient settings. Member accessors check a value's type before any jsoncpp call that would
 * throw on it. Two small escaping helpers cover form bytes and single-quoted values.
 */
#include "invalidations/http/qmx_util.h"

#include <cstring>
#include <exception>
#include <memory>

#include "client/base/logging.h"
#include "client/common/soft_assert.h"
#include "invalidations/http/fast_json.h"
#include "json/reader.h"

namespace zerin {
namespace invalidations {

using ::orvel::ds::Status;

Status GetAndRecordStatusFromQuaselHttpCode(
    const std::string& name, QmxImplementationType implementation_type,
    int http_code, NetworkDelegate* network_delegate,
    MetricsDelegate* metrics_delegate) {
  // The soft assertion does not stop the mapping: 0 or -1 is still reported and ends as
  // TEMPORARILY_UNAVAILABLE with an ERROR line.
  ZERIN_SOFT_ASSERT(metrics_delegate, http_code > 0);
  if (http_code == 200) return orvel::ds::SUCCESS;

  // Reporting comes before mapping, so every code but 200 reaches the network delegate, 400 and
  // 429 included.
  network_delegate->RecordQuaselHttpError(implementation_type, http_code);
  if (http_code == 400) return orvel::ds::INVALID_ARGUMENT;
  if (http_code == 429) return orvel::ds::TEMPORARILY_UNAVAILABLE;
  if (IsQuaselRefusal(http_code)) return orvel::ds::AUTH_ERROR;
  ZERIN_LOG_ERROR("Quasel %s got unexpected response code %d", name.c_str(),
                  http_code);
  return orvel::ds::TEMPORARILY_UNAVAILABLE;
}

const char* StatusName(orvel::ds::Status status) {
  return orvel::ds::Status_Name(status).c_str();
}

bool ParseJson(const std::string& text, Json::Value* value) {
  return internal::ParseJsonText(text, value);
}

namespace internal {
namespace {

// The reader's defaults: comments allowed and kept, any value as root,
// trailing text ignored, duplicate keys allowed (the last one wins), nesting
// limited to 1000 levels.
const Json::CharReaderBuilder& ReaderBuilder() {
  // Built once, on the first call; the static's initialization is thread-safe, and the builder is
  // never deleted.
  static const Json::CharReaderBuilder* const builder = [] {
    auto* b = new Json::CharReaderBuilder();
    (*b)["allowComments"] = true;
    (*b)["collectComments"] = true;
    (*b)["strictRoot"] = false;
    (*b)["failIfExtra"] = false;
    (*b)["rejectDupKeys"] = false;
    (*b)["allowSingleQuotes"] = false;
    (*b)["allowSpecialFloats"] = false;
    (*b)["stackLimit"] = 1000;
    return b;
  }();
  return *builder;
}

bool IsScalar(const Json::Value& value) {
  return !value.isArray() && !value.isObject();
}

}  // namespace

// A text the strict parse rejects is parsed a second time by the lenient reader into the same
// `*value`. For example, "// note\n{...}" is accepted only by the second pass.
bool ParseJsonText(std::string_view text, Json::Value* value) {
  return FastParseJson(text, value) || LenientParseJson(text, value);
}

bool LenientParseJson(std::string_view text, Json::Value* value) {
  // A reader keeps no state between documents; one per thread saves its
  // construction on every frame.
  thread_local const std::unique_ptr<Json::CharReader> reader(
      ReaderBuilder().newCharReader());
  // jsoncpp reports depth and syntax errors by its return value, but an
  // allocation failure or a bug inside it could still throw: keep that from
  // crossing into the host's delegate call.
  try {
    return reader->parse(text.data(), text.data() + text.size(), value,
                         /*errs=*/nullptr);
  } catch (const std::exception&) {
    *value = Json::Value();
    return false;
  }
}

const Json::Value& JsonMember(const Json::Value& object, const char* key) {
  // The null value lives for the whole program, so the reference returned for a missing member
  // stays valid.
  static const Json::Value* const null_value = new Json::Value();
  if (!object.isObject()) return *null_value;
  // `find` only looks the member up; it never adds one to `object`, unlike `operator[]`.
  const Json::Value* member = object.find(key, key + strlen(key));
  return member != nullptr ? *member : *null_value;
}

bool JsonMemberAsText(const Json::Value& object, const char* key,
                      std::string* text) {
  // Cleared first, so `*text` is empty on every false return.
  text->clear();
  // A null object passes: its member lookup yields null, which is scalar and converts to the empty
  // text.
  if (!object.isObject() && !object.isNull()) return false;
  const Json::Value& member = JsonMember(object, key);
  // Arrays and objects are refused here, because `asString` would throw for them.
  if (!IsScalar(member)) return false;
  *text = member.asString();
  return true;
}

bool JsonMemberEquals(const Json::Value& object, const char* key,
                      std::string_view expected) {
  const Json::Value& member = JsonMember(object, key);
  if (!member.isString()) return false;
  const char* begin = nullptr;
  const char* end = nullptr;
  // When the string has no character data, it counts as the empty string.
  if (!member.getString(&begin, &end)) return expected.empty();
  return std::string_view(begin, static_cast<size_t>(end - begin)) == expected;
}

// The byte is unsigned, so bytes of 0x80 and above fall outside every range and are never
// unreserved.
bool IsUnreservedFormByte(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
         byte == '_' || byte == '~';
}

std::string EscapeSingleQuoted(const std::string& value) {
  std::string out;
  // Reserving the input's size fits a value with no escapes. Each `'` or `\` adds one byte, so
  // "it's" becomes the five bytes it\'s.
  out.reserve(value.size());
  AppendSingleQuoted(value, &out);
  return out;
}

void AppendSingleQuoted(std::string_view value, std::string* out) {
  for (char c : value) {
    if (c == '\'' || c == '\\') out->push_back('\\');
    out->push_back(c);
  }
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
