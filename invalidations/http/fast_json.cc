#include "invalidations/http/fast_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "invalidations/http/qmx_util.h"
#include "rapidjson/memorystream.h"
#include "rapidjson/reader.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

// Iterative: the parser's own stack lives on the heap, so no input can
// exhaust the thread's stack. Parsing stops after the root value, as the
// lenient reader ignores what follows it.
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;

using rapidjson::SizeType;

// A number the way the lenient reader stores it: a signed integer whenever
// it fits, unsigned only above the signed range.
Json::Value Integer(int64_t value) { return Json::Value(Json::Int64(value)); }
Json::Value Unsigned(uint64_t value) {
  return value <= static_cast<uint64_t>(INT64_MAX)
             ? Json::Value(Json::Int64(value))
             : Json::Value(Json::UInt64(value));
}

// Builds a Json::Value from the reader's events. Floating-point numbers and
// nesting deeper than `max_depth` stop the parse (the caller falls back).
class ValueBuilder {
 public:
  // `scalar_root`: whether a scalar may be the whole value.
  ValueBuilder(Json::Value* root, int max_depth, bool scalar_root)
      : root_(root), max_depth_(max_depth), scalar_root_(scalar_root) {}

  // True once a complete value has been built.
  bool done() const { return done_; }

  // A scalar value, whatever the reader's event for it.
  bool Put(Json::Value&& value) {
    if (open_.empty()) {
      if (!scalar_root_) return false;
      done_ = true;
    }
    *Slot() = std::move(value);
    return true;
  }

  bool Null() { return Put(Json::Value()); }
  bool Bool(bool b) { return Put(Json::Value(b)); }
  bool Int(int i) { return Put(Integer(i)); }
  bool Uint(unsigned u) { return Put(Integer(u)); }
  bool Int64(int64_t i) { return Put(Integer(i)); }
  bool Uint64(uint64_t u) { return Put(Unsigned(u)); }
  // The two readers may round or refuse a floating-point text differently.
  bool Double(double) { return false; }
  bool RawNumber(const char*, SizeType, bool) { return false; }
  bool String(const char* s, SizeType n, bool) {
    return Put(Json::Value(s, s + n));
  }
  bool StartObject() { return Open(Json::objectValue); }
  bool Key(const char* s, SizeType n, bool) {
    // An existing member is overwritten: the last of duplicate keys wins.
    key_slot_ = open_.back()->demand(s, s + n);
    return true;
  }
  bool EndObject(SizeType) { return End(); }
  bool StartArray() { return Open(Json::arrayValue); }
  bool EndArray(SizeType) { return End(); }

  // The end of the innermost open container.
  bool End() {
    open_.pop_back();
    if (open_.empty()) done_ = true;
    return true;
  }

 private:
  Json::Value* Slot() {
    if (open_.empty()) return root_;
    Json::Value* parent = open_.back();
    return parent->isArray() ? &parent->append(Json::Value()) : key_slot_;
  }
  bool Open(Json::ValueType type) {
    if (static_cast<int>(open_.size()) >= max_depth_) return false;
    Json::Value* slot = Slot();
    *slot = Json::Value(type);
    open_.push_back(slot);
    return true;
  }
  Json::Value* const root_;
  const int max_depth_;
  const bool scalar_root_;
  // The containers being filled, innermost last. Members of a map-based
  // Json::Value keep their address while siblings are added.
  std::vector<Json::Value*> open_;
  Json::Value* key_slot_ = nullptr;
  bool done_ = false;
};

template <typename Handler>
bool RunReader(std::string_view text, Handler* handler) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  if (reader.Parse<kParseFlags>(stream, *handler).IsError()) return false;
  // Text after the root is ignored by the lenient reader, but a comment
  // there would be kept with the value: only white space is let through.
  for (size_t i = stream.Tell(); i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Reads [[<ignored>, [<message>]]] and the members of the message that the
// stream transport uses; every other shape stops the parse.
class FrameHandler {
 public:
  explicit FrameHandler(StreamFrameMessage* message) : message_(message) {}

  bool Null() { return Scalar(Json::Value()); }
  bool Bool(bool b) { return Scalar(Json::Value(b)); }
  bool Int(int i) { return Scalar(Integer(i)); }
  bool Uint(unsigned u) { return Scalar(Integer(u)); }
  bool Int64(int64_t i) { return Scalar(Integer(i)); }
  bool Uint64(uint64_t u) { return Scalar(Unsigned(u)); }
  bool Double(double) { return false; }
  bool RawNumber(const char*, SizeType, bool) { return false; }
  bool String(const char* s, SizeType n, bool) {
    if (data_) return data_->String(s, n, false) && DataDone();
    if (skip_ > 0) return true;
    if (depth_ != kMessageDepth) {
      // A string message is not one the frame allows.
      return depth_ != kListDepth && Element(/*container=*/false);
    }
    const std::string_view text(s, n);
    switch (member_) {
      case Member::kCategory:
        death_ = text == "DataMessageOfDeath";
        return true;
      case Member::kMessageType:
        control_ = text == "control";
        return true;
      case Member::kControlType:
        draining_ = text == "CONNECTION_DRAINING";
        return true;
      case Member::kMessageId:
        message_->message_id.assign(s, n);
        message_id_is_text_ = true;
        return true;
      case Member::kFrom:
        message_->from.assign(s, n);
        from_is_text_ = true;
        return true;
      case Member::kData:
        message_->data = Json::Value(s, s + n);
        return true;
      case Member::kOther:
        return true;
    }
    return true;
  }
  bool StartObject() { return Open(/*object=*/true); }
  bool Key(const char* s, SizeType n, bool) {
    if (data_) return data_->Key(s, n, false);
    if (skip_ > 0) return true;
    member_ = MemberOf(std::string_view(s, n));
    return true;
  }
  bool EndObject(SizeType) { return Close(); }
  bool StartArray() { return Open(/*object=*/false); }
  bool EndArray(SizeType) { return Close(); }

  // The whole frame was read and has the frame's shape.
  bool Finish() {
    if (depth_ != 0 || elements_[0] != 1) return false;
    message_->death = death_;
    message_->object = object_;
    message_->control = control_;
    message_->drain = control_ && draining_;
    message_->ids_are_text = message_id_is_text_ && from_is_text_;
    if (!message_id_is_text_) message_->message_id.clear();
    if (!from_is_text_) message_->from.clear();
    return true;
  }

 private:
  // Depths, counted in open containers: the root array, the pair, the list
  // of one message, and the members of the message.
  static constexpr int kRootDepth = 1;
  static constexpr int kPairDepth = 2;
  static constexpr int kListDepth = 3;
  static constexpr int kMessageDepth = 4;

  enum class Member {
    kCategory,
    kMessageType,
    kControlType,
    kMessageId,
    kFrom,
    kData,
    kOther,
  };

  static Member MemberOf(std::string_view key) {
    if (key == "message_id") return Member::kMessageId;
    if (key == "from") return Member::kFrom;
    if (key == "data") return Member::kData;
    if (key == "category") return Member::kCategory;
    if (key == "message_type") return Member::kMessageType;
    if (key == "control_type") return Member::kControlType;
    return Member::kOther;
  }

  // One more element in the container at `depth_`; whether the frame's
  // shape allows it there.
  bool Element(bool container) {
    if (depth_ < 1 || depth_ > kListDepth) return false;
    const int index = elements_[depth_ - 1]++;
    switch (depth_) {
      case kRootDepth:  // [<pair>]
        return index == 0 && container;
      case kPairDepth:  // [<ignored>, <list>]
        return index == 0 || (index == 1 && container);
      case kListDepth:  // [<message>], checked by the callers
        return index == 0;
    }
    return false;
  }

  // A scalar value where the frame allows one.
  bool Scalar(Json::Value&& value) {
    if (data_) return data_->Put(std::move(value)) && DataDone();
    if (skip_ > 0) return true;
    if (depth_ == kListDepth) {
      // Only a null message is a scalar the frame allows.
      if (!value.isNull() || !Element(/*container=*/false)) return false;
      return true;
    }
    if (depth_ != kMessageDepth) return Element(/*container=*/false);
    switch (member_) {
      case Member::kCategory:
        death_ = false;
        return true;
      case Member::kMessageType:
        control_ = false;
        return true;
      case Member::kControlType:
        draining_ = false;
        return true;
      case Member::kMessageId:
        message_id_is_text_ = true;
        message_->message_id = value.asString();
        return true;
      case Member::kFrom:
        from_is_text_ = true;
        message_->from = value.asString();
        return true;
      case Member::kData:
        message_->data = std::move(value);
        return true;
      case Member::kOther:
        return true;
    }
    return true;
  }

  bool Open(bool object) {
    if (data_) return (object ? data_->StartObject() : data_->StartArray());
    if (skip_ > 0 || (depth_ == kPairDepth && elements_[kPairDepth - 1] == 0)) {
      // Inside the ignored element or another member's value: only its
      // nesting is counted.
      if (skip_ == 0 && !Element(/*container=*/true)) return false;
      return ++skip_ + depth_ <= kMaxFastDepth;
    }
    if (depth_ == kMessageDepth) {
      // A container as a member's value.
      switch (member_) {
        case Member::kCategory:
          death_ = false;
          break;
        case Member::kMessageType:
          control_ = false;
          break;
        case Member::kControlType:
          draining_ = false;
          break;
        case Member::kMessageId:
          message_id_is_text_ = false;
          break;
        case Member::kFrom:
          from_is_text_ = false;
          break;
        case Member::kData:
          data_builder_.emplace(&message_->data,
                                kMaxFastDepth - kMessageDepth,
                                /*scalar_root=*/true);
          data_ = &*data_builder_;
          return object ? data_->StartObject() : data_->StartArray();
        case Member::kOther:
          break;
      }
      return ++skip_ + depth_ <= kMaxFastDepth;
    }
    // The root, the pair and the list are arrays; the message an object.
    if (object != (depth_ == kListDepth)) return false;
    if (depth_ > 0 && !Element(/*container=*/true)) return false;
    if (object) object_ = true;
    ++depth_;
    return true;
  }

  bool Close() {
    if (data_) return data_->End() && DataDone();
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (depth_ <= kListDepth) {
      // Each of the three arrays holds exactly its elements.
      const int count = elements_[depth_ - 1];
      if (count != (depth_ == kPairDepth ? 2 : 1)) return false;
    }
    --depth_;
    return true;
  }

  bool DataDone() {
    if (data_->done()) {
      data_ = nullptr;
      data_builder_.reset();
    }
    return true;
  }

  StreamFrameMessage* const message_;
  int depth_ = 0;
  // Elements seen in the root, the pair and the list.
  int elements_[kListDepth] = {0, 0, 0};
  // Open containers inside a value that is not read.
  int skip_ = 0;
  Member member_ = Member::kOther;
  // The last value of each member decides, as the last of duplicate keys
  // wins.
  bool death_ = false;
  bool object_ = false;
  bool control_ = false;
  bool draining_ = false;
  bool message_id_is_text_ = true;
  bool from_is_text_ = true;
  // Builds "data" while its container value is being read.
  std::optional<ValueBuilder> data_builder_;
  ValueBuilder* data_ = nullptr;
};

}  // namespace

bool FastParseJson(std::string_view text, Json::Value* value) {
  *value = Json::Value();
  ValueBuilder builder(value, kMaxFastDepth, /*scalar_root=*/false);
  return RunReader(text, &builder) && builder.done();
}

bool FastReadStreamFrameMessage(std::string_view text,
                                StreamFrameMessage* message) {
  *message = StreamFrameMessage();
  FrameHandler handler(message);
  return RunReader(text, &handler) && handler.Finish();
}

bool LenientReadStreamFrameMessage(std::string_view text,
                                   StreamFrameMessage* message) {
  *message = StreamFrameMessage();
  Json::Value root;
  // The frame's shape: [[<ignored>, [<message>]]].
  if (!LenientParseJson(text, &root) || !root.isArray() || root.size() != 1 ||
      !root[0].isArray() || root[0].size() != 2 || !root[0][1].isArray() ||
      root[0][1].size() != 1 ||
      !(root[0][1][0].isObject() || root[0][1][0].isNull())) {
    return false;
  }
  const Json::Value& value = root[0][1][0];
  message->death = JsonMemberEquals(value, "category", "DataMessageOfDeath");
  message->object = value.isObject();
  message->control = JsonMemberEquals(value, "message_type", "control");
  message->drain = message->control &&
                   JsonMemberEquals(value, "control_type",
                                    "CONNECTION_DRAINING");
  const bool id_is_text =
      JsonMemberAsText(value, "message_id", &message->message_id);
  const bool from_is_text = JsonMemberAsText(value, "from", &message->from);
  message->ids_are_text = id_is_text && from_is_text;
  message->data = JsonMember(value, "data");
  return true;
}

bool ReadStreamFrameMessage(std::string_view text,
                            StreamFrameMessage* message) {
  return FastReadStreamFrameMessage(text, message) ||
         LenientReadStreamFrameMessage(text, message);
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
