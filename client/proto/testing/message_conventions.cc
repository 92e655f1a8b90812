/*
 * Runs a fixed battery of gtest expectations over generated protobuf message types, driving them
 * through reflection and comparing their deterministic serialized bytes. ExpectFileConventions
 * collects every message of a file, nested ones included, and hands each to
 * ExpectMessageConventions, which sends map entry types to their own path and otherwise checks
 * presence, closed enums, maps, wrong wire types, oneofs, required fields, and then merge, copy,
 * swap and clear on two messages filled with different seeds. The anonymous helpers build raw wire
 * records by hand with WireTag and WireVarint, so a test can feed exact bytes and expect the same
 * bytes back. Failures are reported through SCOPED_TRACE naming the file, type and field.
 */
#include "client/proto/testing/message_conventions.h"

#include <algorithm>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include "gmock/gmock.h"
#include "client/proto/testing/schema_expectations.h"
#include "gtest/gtest.h"

namespace zerin {
namespace schema_testing {

using ::google::protobuf::Descriptor;
using ::google::protobuf::EnumDescriptor;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::FileDescriptor;
using ::google::protobuf::Message;
using ::google::protobuf::MessageFactory;
using ::google::protobuf::OneofDescriptor;
using ::google::protobuf::Reflection;
using ::google::protobuf::TextFormat;
using ::google::protobuf::UnknownField;
using ::google::protobuf::UnknownFieldSet;

namespace {

// Protobuf wire type codes as they appear in the low three bits of a tag.
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kLengthDelimited = 2;
constexpr int kFixed32 = 5;

// Pre-order walk: a type is pushed before its nested types, depth first, so a parent always
// precedes its children in `out`.
void AddWithNested(const Descriptor* type, std::vector<const Descriptor*>* out) {
  out->push_back(type);
  for (int i = 0; i < type->nested_type_count(); ++i) {
    AddWithNested(type->nested_type(i), out);
  }
}

// Maps a field's declared type to the wire type it is written with; every type not listed (the
// integer, bool and enum kinds) is a varint.
int WireTypeOf(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      // The start-group wire type; WireValue has no branch for it.
      return 3;
    default:
      return kVarint;
  }
}

// A well-formed value of the given wire type (never a group).
std::string WireValue(int wire_type) {
  // Each result is a complete payload for its wire type, so a tag followed by it parses as one
  // record.
  switch (wire_type) {
    case kVarint:
      return WireVarint(1);
    case kFixed64:
      // Any eight bytes are a valid fixed64 payload; only the length matters.
      return std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    case kFixed32:
      return std::string("\x01\x02\x03\x04", 4);
    default:
      // Length-delimited: a length of 1 followed by exactly one byte.
      return WireVarint(1) + "a";
  }
}

// Looks only at the type's own fields, not into its sub-messages.
bool HasRequiredField(const Descriptor* type) {
  for (int i = 0; i < type->field_count(); ++i) {
    if (type->field(i)->is_required()) return true;
  }
  return false;
}

// A field number the type does not declare, for unknown-field checks.
int UnusedNumber(const Descriptor* type) {
  // A type with no fields yields 1.
  int max = 0;
  for (int i = 0; i < type->field_count(); ++i) {
    max = std::max(max, type->field(i)->number());
  }
  return max + 1;
}

// Deterministic, so that a map's entries come out in key order and two
// messages holding the same entries give the same bytes; for every other
// field it changes nothing.
std::string Bytes(const Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    // Partial, so a message missing required fields still yields its bytes instead of failing.
    EXPECT_TRUE(m.SerializePartialToCodedStream(&coded));
  }
  return out;
}

std::unique_ptr<Message> CopyOf(const Message& m) {
  // New() gives an empty object of the same concrete type, which CopyFrom then fills.
  std::unique_ptr<Message> copy(m.New());
  copy->CopyFrom(m);
  return copy;
}

// The value of a singular field, or of one element, as text.
std::string FieldText(const Message& m, const FieldDescriptor* f, int index = -1) {
  // An `index` of -1 reads a singular field; a non-negative one reads that element of a repeated
  // field.
  std::string out;
  TextFormat::PrintFieldValueToString(m, f, index, &out);
  return out;
}

// `fresh`: the message was never touched, so an absent message field must
// read its type's default instance itself (after a clear it reads the kept,
// emptied object).
void ExpectReadsDefault(const Message& m, const FieldDescriptor* f, bool fresh) {
  // Only for singular fields; every value is compared with the descriptor's declared or implied
  // default.
  SCOPED_TRACE(f->name());
  const Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      EXPECT_EQ(r->GetInt32(m, f), f->default_value_int32());
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      EXPECT_EQ(r->GetInt64(m, f), f->default_value_int64());
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      EXPECT_EQ(r->GetUInt32(m, f), f->default_value_uint32());
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      EXPECT_EQ(r->GetUInt64(m, f), f->default_value_uint64());
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      EXPECT_EQ(r->GetDouble(m, f), f->default_value_double());
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      EXPECT_EQ(r->GetFloat(m, f), f->default_value_float());
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      EXPECT_EQ(r->GetBool(m, f), f->default_value_bool());
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Without a declared default this is the first declared value.
      EXPECT_EQ(r->GetEnumValue(m, f), f->default_value_enum()->number());
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      EXPECT_EQ(r->GetString(m, f), f->default_value_string());
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (fresh) {
        // Compares addresses: an unset sub-message on an untouched message must be the shared
        // prototype, not a private copy.
        EXPECT_EQ(&r->GetMessage(m, f),
                  MessageFactory::generated_factory()->GetPrototype(f->message_type()));
      } else {
        // After a clear the sub-object may remain, so only its emptiness can be checked.
        EXPECT_EQ(r->GetMessage(m, f).ByteSizeLong(), 0u);
      }
      break;
  }
}

// Sets a singular field to its default value (an empty message for a
// message field), which must still make it present.
void SetToDefault(Message* m, const FieldDescriptor* f) {
  const Reflection* r = m->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      r->SetInt32(m, f, f->default_value_int32());
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->SetInt64(m, f, f->default_value_int64());
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(m, f, f->default_value_uint32());
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(m, f, f->default_value_uint64());
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      r->SetDouble(m, f, f->default_value_double());
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      r->SetFloat(m, f, f->default_value_float());
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(m, f, f->default_value_bool());
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      r->SetEnumValue(m, f, f->default_value_enum()->number());
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      r->SetString(m, f, f->default_value_string());
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // MutableMessage alone creates the sub-message and marks the field present, leaving it
      // empty.
      r->MutableMessage(m, f);
      break;
  }
}

// Sets a singular field or appends one element to a repeated one; message fields are left alone.
// Example: seed 2 on field 7 gives 2007 for integers, 2007.5 for floating types, "s2007" for
// strings and true for bool since 2 is even gives false.
void SetScalar(Message* m, const FieldDescriptor* f, int seed) {
  const Reflection* r = m->GetReflection();
  const bool repeated = f->is_repeated();
  // Folding the field number in makes values differ between fields, and the seed times 1000 makes
  // them differ between seeds.
  const int v = seed * 1000 + f->number();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      repeated ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      repeated ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      repeated ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      repeated ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      repeated ? r->AddDouble(m, f, v + 0.5) : r->SetDouble(m, f, v + 0.5);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      repeated ? r->AddFloat(m, f, v + 0.5f) : r->SetFloat(m, f, v + 0.5f);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      repeated ? r->AddBool(m, f, seed % 2 == 1) : r->SetBool(m, f, seed % 2 == 1);
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const EnumDescriptor* e = f->enum_type();
      // Picks a declared value by index, wrapping around. Example: seed 1 on field 3 of an enum
      // with 4 values gives index 0.
      const int number = e->value((seed + f->number()) % e->value_count())->number();
      repeated ? r->AddEnumValue(m, f, number) : r->SetEnumValue(m, f, number);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string s = "s" + std::to_string(v);
      repeated ? r->AddString(m, f, s) : r->SetString(m, f, s);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
}

// Repeated fields count as present when they hold at least one element, singular ones by HasField.
bool Present(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  return f->is_repeated() ? r->FieldSize(m, f) > 0 : r->HasField(m, f);
}

// Checks that the message writes nothing, holds no unknown records, has no field or oneof set, and
// that every singular field reads its default.
void ExpectEmpty(const Message& m, bool fresh) {
  const Descriptor* type = m.GetDescriptor();
  EXPECT_EQ(m.ByteSizeLong(), 0u);
  EXPECT_EQ(Bytes(m), "");
  EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 0);
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    EXPECT_FALSE(Present(m, f)) << f->name();
    if (!f->is_repeated()) ExpectReadsDefault(m, f, fresh);
  }
  for (int i = 0; i < type->oneof_decl_count(); ++i) {
    EXPECT_FALSE(m.GetReflection()->HasOneof(m, type->oneof_decl(i)))
        << type->oneof_decl(i)->name();
  }
}

// Parses `bytes` and expects every record of `f` in them to have been
// rejected into the unknown fields, `accepted` elements (or presence) kept,
// and the bytes to be written back unchanged.
std::unique_ptr<Message> ExpectRejected(const Descriptor* type,
                                        const FieldDescriptor* f,
                                        const std::string& bytes, int accepted,
                                        int rejected) {
  // Traces the input bytes so a failure shows exactly what was parsed.
  SCOPED_TRACE(ToHex(bytes));
  std::unique_ptr<Message> m = NewMessage(type);
  // Partial parse, so a type with required fields can still be parsed from a single record.
  EXPECT_TRUE(m->ParsePartialFromString(bytes));
  const Reflection* r = m->GetReflection();
  if (f->is_repeated()) {
    EXPECT_EQ(r->FieldSize(*m, f), accepted);
  } else {
    EXPECT_EQ(r->HasField(*m, f), accepted > 0);
  }
  const UnknownFieldSet& unknown = r->GetUnknownFields(*m);
  // Every rejected record must land in the unknown fields under `f`'s own number; no other number
  // may appear there.
  EXPECT_EQ(unknown.field_count(), rejected);
  for (int i = 0; i < unknown.field_count(); ++i) {
    EXPECT_EQ(unknown.field(i).number(), f->number());
  }
  // Returned so the caller can check what it writes back.
  return m;
}

}  // namespace

// Top-level types in declaration order, each followed by its nested types; enums are not included.
std::vector<const Descriptor*> AllMessages(const FileDescriptor* file) {
  std::vector<const Descriptor*> out;
  for (int i = 0; i < file->message_type_count(); ++i) {
    AddWithNested(file->message_type(i), &out);
  }
  return out;
}

std::unique_ptr<Message> NewMessage(const Descriptor* type) {
  // The generated factory returns null for a type with no compiled class; callers must check the
  // null result.
  const Message* prototype = MessageFactory::generated_factory()->GetPrototype(type);
  if (prototype == nullptr) {
    ADD_FAILURE() << "no generated class for " << type->full_name();
    return nullptr;
  }
  return std::unique_ptr<Message>(prototype->New());
}

// Fills a message through reflection: scalars via SetScalar, message fields recursively while
// `depth` stays positive, so recursive types terminate and message fields at depth 0 stay unset.
void FillMessage(Message* message, int seed, int depth) {
  const Descriptor* type = message->GetDescriptor();
  const Reflection* r = message->GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    const OneofDescriptor* oneof = f->containing_oneof();
    // Within a oneof only the member at index seed modulo member count is set, so seeds 1 and 2
    // pick different members of a two-member oneof.
    if (oneof != nullptr && f->index_in_oneof() != seed % oneof->field_count()) {
      continue;
    }
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      SetScalar(message, f, seed);
    } else if (depth > 0) {
      Message* sub =
          f->is_repeated() ? r->AddMessage(message, f) : r->MutableMessage(message, f);
      FillMessage(sub, seed, depth - 1);
    }
  }
}

std::vector<std::string> DescribeFields(const Descriptor* type) {
  // Indexed by FieldDescriptor::Label, whose values run from 1 to 3; index 0 is never used.
  static const char* const kLabels[] = {"", "optional", "required", "repeated"};
  std::vector<std::string> lines;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    // Builds lines such as `3 optional string name = "x" oneof kind deprecated`, with the type
    // given by full name for messages and enums.
    std::string line = std::to_string(f->number()) + " " + kLabels[f->label()] + " ";
    if (f->message_type() != nullptr) {
      line += f->message_type()->full_name();
    } else if (f->enum_type() != nullptr) {
      line += f->enum_type()->full_name();
    } else {
      line += FieldDescriptor::TypeName(f->type());
    }
    line += " " + f->name();
    if (f->has_default_value()) {
      const std::string text = DefaultText(f);
      // String and bytes defaults are wrapped in double quotes; other defaults are written bare.
      line += f->cpp_type() == FieldDescriptor::CPPTYPE_STRING ? " = \"" + text + "\""
                                                               : " = " + text;
    }
    if (f->containing_oneof() != nullptr) line += " oneof " + f->containing_oneof()->name();
    if (f->options().deprecated()) line += " deprecated";
    lines.push_back(line);
  }
  for (int i = 0; i < type->reserved_range_count(); ++i) {
    const Descriptor::ReservedRange* range = type->reserved_range(i);
    // `end` is exclusive.
    std::string line = "reserved " + std::to_string(range->start);
    // A range of one number prints alone; start 5 and end 8 prints `reserved 5-7`.
    if (range->end - 1 > range->start) line += "-" + std::to_string(range->end - 1);
    lines.push_back(line);
  }
  return lines;
}

// Base-128 encoding, least significant group first, with the high bit marking that more bytes
// follow. Example: 300 gives 0xAC 0x02.
std::string WireVarint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

std::string WireTag(int number, int wire_type) {
  // Field number shifted past the three wire-type bits; field 1 as a varint gives 0x08, field 2
  // length-delimited gives 0x12.
  return WireVarint((static_cast<uint64_t>(number) << 3) | wire_type);
}

namespace {

// A singular field set to its default must still be present, be written with its tag, survive a
// round trip, and disappear entirely once cleared.
void ExpectPresenceOfDefault(const Descriptor* type, const FieldDescriptor* f) {
  std::unique_ptr<Message> m = NewMessage(type);
  const Reflection* r = m->GetReflection();
  SetToDefault(m.get(), f);
  EXPECT_TRUE(r->HasField(*m, f));
  const std::string bytes = Bytes(*m);
  const std::string tag = WireTag(f->number(), WireTypeOf(f));
  // Only the leading tag is compared, since the value's encoding varies by type; comparing as hex
  // makes a mismatch readable.
  EXPECT_EQ(ToHex(bytes.substr(0, tag.size())), ToHex(tag));
  std::unique_ptr<Message> back = NewMessage(type);
  ASSERT_TRUE(back->ParsePartialFromString(bytes));
  EXPECT_TRUE(back->GetReflection()->HasField(*back, f));
  EXPECT_EQ(Bytes(*back), bytes);
  r->ClearField(m.get(), f);
  EXPECT_FALSE(r->HasField(*m, f));
  EXPECT_EQ(Bytes(*m), "");
  // Not fresh: after MutableMessage and ClearField a message field may keep its emptied object.
  ExpectReadsDefault(*m, f, /*fresh=*/false);
}

// A negative int32 is sign-extended to 64 bits on the wire, so -1 takes ten varint bytes for int32
// as well as int64.
void ExpectNegativeTakesTenBytes(const Descriptor* type, const FieldDescriptor* f) {
  std::unique_ptr<Message> m = NewMessage(type);
  const Reflection* r = m->GetReflection();
  if (f->type() == FieldDescriptor::TYPE_INT32) {
    r->SetInt32(m.get(), f, -1);
  } else {
    r->SetInt64(m.get(), f, -1);
  }
  // The tag's own size depends on the field number, so it is computed rather than assumed to be
  // one byte.
  EXPECT_EQ(m->ByteSizeLong(), WireTag(f->number(), kVarint).size() + 10);
  std::unique_ptr<Message> back = NewMessage(type);
  ASSERT_TRUE(back->ParsePartialFromString(Bytes(*m)));
  EXPECT_EQ(FieldText(*back, f), "-1");
}

// Checks that the field rejects enum numbers the type does not declare, parking them in the
// unknown fields in wire order.
void ExpectClosedEnum(const Descriptor* type, const FieldDescriptor* f) {
  const EnumDescriptor* e = f->enum_type();
  int max = e->value(0)->number();
  for (int i = 0; i < e->value_count(); ++i) max = std::max(max, e->value(i)->number());
  // The last declared value is used as the valid one; `undeclared` is one past the largest
  // declared number, so it cannot be declared.
  const int valid = e->value(e->value_count() - 1)->number();
  const int undeclared = max + 1;
  const std::string tag = WireTag(f->number(), kVarint);
  const std::string known = tag + WireVarint(valid);
  const std::string unknown = tag + WireVarint(undeclared);

  // Alone, an undeclared number leaves the field as it was.
  ExpectRejected(type, f, unknown, 0, 1);
  if (e->FindValueByNumber(-1) == nullptr) {
    // All 64 bits set is -1 as a varint; it is tested only when -1 is not itself declared.
    ExpectRejected(type, f, tag + WireVarint(~uint64_t{0}), 0, 1);
  }
  // After a declared one it keeps that value, and goes out after it.
  std::unique_ptr<Message> m = ExpectRejected(type, f, unknown + known, 1, 1);
  const Reflection* r = m->GetReflection();
  EXPECT_EQ(f->is_repeated() ? r->GetRepeatedEnumValue(*m, f, 0) : r->GetEnumValue(*m, f),
            valid);
  // Known fields are written before unknown ones, so the rejected record moves after the accepted
  // one.
  EXPECT_EQ(ToHex(Bytes(*m)), ToHex(known + unknown));

  if (f->is_repeated()) {
    // A packed run is taken too, its undeclared numbers set apart one by
    // one; output is unpacked.
    const std::string run = WireVarint(valid) + WireVarint(undeclared) + WireVarint(valid);
    const std::string packed =
        WireTag(f->number(), kLengthDelimited) + WireVarint(run.size()) + run;
    std::unique_ptr<Message> p = ExpectRejected(type, f, packed, 2, 1);
    EXPECT_EQ(ToHex(Bytes(*p)), ToHex(known + known + unknown));
    // An empty packed run adds no element and no unknown record.
    ExpectRejected(type, f, WireTag(f->number(), kLengthDelimited) + WireVarint(0), 0, 0);
  }
}

void ExpectWrongWireTypeKept(const Descriptor* type, const FieldDescriptor* f) {
  // Any wire type other than the field's own; fixed32 when the field is a varint, a varint
  // otherwise.
  const int wrong = WireTypeOf(f) == kVarint ? kFixed32 : kVarint;
  const std::string bytes = WireTag(f->number(), wrong) + WireValue(wrong);
  std::unique_ptr<Message> m = ExpectRejected(type, f, bytes, 0, 1);
  // The mismatched record is kept whole and written back byte for byte.
  EXPECT_EQ(ToHex(Bytes(*m)), ToHex(bytes));
}

// Setting each member in turn must clear the one before, and parsing all members' records together
// must leave only the last one set.
void ExpectOneofHoldsOneMember(const Descriptor* type, const OneofDescriptor* oneof) {
  SCOPED_TRACE(oneof->name());
  std::unique_ptr<Message> m = NewMessage(type);
  const Reflection* r = m->GetReflection();
  std::string wire;
  for (int k = 0; k < oneof->field_count(); ++k) {
    const FieldDescriptor* member = oneof->field(k);
    std::unique_ptr<Message> alone = NewMessage(type);
    SetToDefault(alone.get(), member);
    // Each member's record is taken from a separate message, so `wire` holds one record per member
    // in declaration order.
    wire += Bytes(*alone);
    SetToDefault(m.get(), member);
    EXPECT_EQ(r->GetOneofFieldDescriptor(*m, oneof), member);
    if (k > 0) {
      EXPECT_FALSE(r->HasField(*m, oneof->field(k - 1)));
    }
  }
  // On the wire the last member wins as well.
  std::unique_ptr<Message> parsed = NewMessage(type);
  ASSERT_TRUE(parsed->ParsePartialFromString(wire));
  EXPECT_EQ(parsed->GetReflection()->GetOneofFieldDescriptor(*parsed, oneof),
            oneof->field(oneof->field_count() - 1));
  EXPECT_EQ(Bytes(*parsed), Bytes(*m));
  r->ClearOneof(m.get(), oneof);
  EXPECT_FALSE(r->HasOneof(*m, oneof));
  EXPECT_EQ(Bytes(*m), "");
}

// `full` must already be initialised; each required field is removed in a copy, and each present
// sub-message whose type has required fields is emptied, to see that initialisation fails.
void ExpectRequiredChecked(const Message& full) {
  const Descriptor* type = full.GetDescriptor();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    SCOPED_TRACE(f->name());
    if (f->is_required()) {
      std::unique_ptr<Message> m = CopyOf(full);
      m->GetReflection()->ClearField(m.get(), f);
      EXPECT_FALSE(m->IsInitialized());
      EXPECT_THAT(m->InitializationErrorString(), ::testing::HasSubstr(f->name()));
      const std::string bytes = Bytes(*m);
      std::unique_ptr<Message> checked = NewMessage(type);
      // The checked parse must fail on bytes lacking a required field while the partial parse
      // accepts and rewrites them unchanged.
      EXPECT_FALSE(checked->ParseFromString(bytes));
      std::unique_ptr<Message> partial = NewMessage(type);
      EXPECT_TRUE(partial->ParsePartialFromString(bytes));
      EXPECT_FALSE(partial->IsInitialized());
      EXPECT_EQ(Bytes(*partial), bytes);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
               HasRequiredField(f->message_type()) && Present(full, f)) {
      // A sub-message lacking its own required fields fails the whole.
      std::unique_ptr<Message> m = CopyOf(full);
      const Reflection* r = m->GetReflection();
      // For a repeated field only the first element is emptied; Present guarantees it exists.
      Message* sub = f->is_repeated() ? r->MutableRepeatedMessage(m.get(), f, 0)
                                      : r->MutableMessage(m.get(), f);
      sub->Clear();
      EXPECT_FALSE(m->IsInitialized());
    }
  }
}

// The record a map entry writes for its key or value while unset: the
// field's tag and its type's zero (length 0 for a string or a message).
std::string UnsetEntryRecord(const FieldDescriptor* f) {
  // Example: an int32 key as field 1 gives 08 00, a string value as field 2 gives 12 00.
  const int wire_type = WireTypeOf(f);
  std::string value;
  if (wire_type == kFixed64) {
    value.assign(8, '\0');
  } else if (wire_type == kFixed32) {
    value.assign(4, '\0');
  } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    // The default enum number is sign-extended to 64 bits before encoding, so a negative default
    // takes ten bytes.
    value = WireVarint(static_cast<uint64_t>(
        static_cast<int64_t>(f->default_value_enum()->number())));
  } else {
    value = WireVarint(0);
  }
  return WireTag(f->number(), wire_type) + value;
}

// Adds an entry to the map `f` of `m` whose key is derived from `key_seed`,
// and returns it for its value to be set.
Message* AddEntry(Message* m, const FieldDescriptor* f, int key_seed) {
  Message* entry = m->GetReflection()->AddMessage(m, f);
  // Key seeds 1 and 2 give distinct keys, such as 1001 and 2001 for an integer key or true and
  // false for a bool key.
  SetScalar(entry, f->message_type()->map_key(), key_seed);
  return entry;
}

// A map keeps one value per key. An entry record missing its key or value
// stands for their zeros and is written back whole; a later entry for a key
// already held replaces its value whole, on the wire as by merge, while keys
// only in the destination stay.
void ExpectMapField(const Descriptor* type, const FieldDescriptor* f) {
  const FieldDescriptor* value = f->message_type()->map_value();
  const std::string tag = WireTag(f->number(), kLengthDelimited);
  const std::string unset =
      UnsetEntryRecord(f->message_type()->map_key()) + UnsetEntryRecord(value);
  std::unique_ptr<Message> bare = NewMessage(type);
  // An entry record of length zero still creates one entry.
  ASSERT_TRUE(bare->ParsePartialFromString(tag + WireVarint(0)));
  EXPECT_EQ(bare->GetReflection()->FieldSize(*bare, f), 1);
  // The empty entry is written back with explicit zero records for both key and value.
  EXPECT_EQ(ToHex(Bytes(*bare)), ToHex(tag + WireVarint(unset.size()) + unset));

  // Each entry's value is either filled from `seed` or left at its zero.
  auto set_value = [value](Message* entry, int seed) {
    // Seed 0 leaves the value at its zero, which for a message value is an empty but present
    // message.
    if (seed == 0) {
      SetToDefault(entry, value);
    } else if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      FillMessage(entry->GetReflection()->MutableMessage(entry, value), seed, 3);
    } else {
      SetScalar(entry, value, seed);
    }
  };
  // `dest` holds keys 1 and 2 with filled values; `source` holds key 1 with a zero value;
  // `expected` is what both merge and concatenated parsing must produce.
  std::unique_ptr<Message> dest = NewMessage(type);
  set_value(AddEntry(dest.get(), f, 1), 1);
  set_value(AddEntry(dest.get(), f, 2), 2);
  std::unique_ptr<Message> source = NewMessage(type);
  set_value(AddEntry(source.get(), f, 1), 0);
  std::unique_ptr<Message> expected = NewMessage(type);
  set_value(AddEntry(expected.get(), f, 1), 0);
  set_value(AddEntry(expected.get(), f, 2), 2);

  std::unique_ptr<Message> merged = CopyOf(*dest);
  merged->MergeFrom(*source);
  // Deterministic serialisation sorts entries by key, so the order entries were added does not
  // affect the comparison.
  EXPECT_EQ(ToHex(Bytes(*merged)), ToHex(Bytes(*expected)));
  std::unique_ptr<Message> parsed = NewMessage(type);
  ASSERT_TRUE(parsed->ParsePartialFromString(Bytes(*dest) + Bytes(*source)));
  EXPECT_EQ(ToHex(Bytes(*parsed)), ToHex(Bytes(*expected)));
}

// A map's entry type taken by itself. It always writes its key and then its
// value, unset ones as their zeros; it drops every other record rather than
// keeping it; with a message value it is initialised only once the value
// exists.
void ExpectMapEntryConventions(const Descriptor* type) {
  // Entry types always declare exactly a key and a value, which map_key and map_value return.
  const FieldDescriptor* key = type->map_key();
  const FieldDescriptor* value = type->map_value();
  const bool message_value = value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
  const std::string unset = UnsetEntryRecord(key) + UnsetEntryRecord(value);

  std::unique_ptr<Message> fresh = NewMessage(type);
  ASSERT_NE(fresh, nullptr);
  const Reflection* r = fresh->GetReflection();
  for (const FieldDescriptor* f : {key, value}) {
    EXPECT_FALSE(r->HasField(*fresh, f)) << f->name();
    ExpectReadsDefault(*fresh, f, /*fresh=*/true);
  }
  // Unlike other messages, a fresh entry with neither field set still writes both zero records.
  EXPECT_EQ(fresh->ByteSizeLong(), unset.size());
  EXPECT_EQ(ToHex(Bytes(*fresh)), ToHex(unset));
  // An entry with a message value starts uninitialised and becomes initialised once the value
  // exists, unless the value's type has required fields.
  EXPECT_EQ(fresh->IsInitialized(), !message_value);
  if (message_value) {
    std::unique_ptr<Message> with_value = NewMessage(type);
    r->MutableMessage(with_value.get(), value);
    EXPECT_EQ(with_value->IsInitialized(), !HasRequiredField(value->message_type()));
  }

  // Filled: the key's record, then the value's, read back the same.
  std::unique_ptr<Message> a = NewMessage(type);
  FillMessage(a.get(), 1);
  const std::string a_bytes = Bytes(*a);
  UnknownFieldSet records;
  // Parsing into a bare UnknownFieldSet splits the bytes into raw records without any schema.
  ASSERT_TRUE(records.ParseFromString(a_bytes));
  ASSERT_EQ(records.field_count(), 2);
  EXPECT_EQ(records.field(0).number(), key->number());
  EXPECT_EQ(records.field(1).number(), value->number());
  std::unique_ptr<Message> back = NewMessage(type);
  ASSERT_TRUE(back->ParsePartialFromString(a_bytes));
  EXPECT_EQ(ToHex(Bytes(*back)), ToHex(a_bytes));

  // Another number, or the key with another wire type, is skipped.
  const int wrong = WireTypeOf(key) == kVarint ? kFixed32 : kVarint;
  // An undeclared number and the key under the wrong wire type; the entry type must drop both
  // rather than keep them as unknown fields.
  const std::string noise = WireTag(UnusedNumber(type), kVarint) + WireVarint(1) +
                            WireTag(key->number(), wrong) + WireValue(wrong);
  std::unique_ptr<Message> noisy = NewMessage(type);
  ASSERT_TRUE(noisy->ParsePartialFromString(a_bytes + noise));
  EXPECT_EQ(r->GetUnknownFields(*noisy).field_count(), 0);
  EXPECT_EQ(ToHex(Bytes(*noisy)), ToHex(a_bytes));

  // Merge is the same as parsing one entry's bytes after the other's: the
  // later key wins, a message value merges.
  std::unique_ptr<Message> b = NewMessage(type);
  FillMessage(b.get(), 2);
  std::unique_ptr<Message> merged = CopyOf(*a);
  merged->MergeFrom(*b);
  std::unique_ptr<Message> concatenated = NewMessage(type);
  ASSERT_TRUE(concatenated->ParsePartialFromString(a_bytes + Bytes(*b)));
  EXPECT_EQ(ToHex(Bytes(*merged)), ToHex(Bytes(*concatenated)));
  // Both seeds set the key, so after merge the key must read as b's.
  EXPECT_EQ(FieldText(*merged, key), FieldText(*b, key));

  // Copy, also from itself, and swap.
  std::unique_ptr<Message> copy = CopyOf(*a);
  EXPECT_EQ(Bytes(*copy), a_bytes);
  copy->CopyFrom(*copy);
  EXPECT_EQ(Bytes(*copy), a_bytes);
  // The reflection of `fresh` serves any object of the same type.
  r->Swap(copy.get(), b.get());
  EXPECT_EQ(Bytes(*b), a_bytes);

  // Clear: both unset again, and written as such.
  merged->Clear();
  for (const FieldDescriptor* f : {key, value}) {
    EXPECT_FALSE(r->HasField(*merged, f)) << f->name();
    ExpectReadsDefault(*merged, f, /*fresh=*/false);
  }
  EXPECT_EQ(ToHex(Bytes(*merged)), ToHex(unset));
}

}  // namespace

// Map entry types take their own path; every other type runs the per-field checks, then the
// whole-message checks on messages filled with seeds 1 and 2.
void ExpectMessageConventions(const Descriptor* type) {
  SCOPED_TRACE(type->full_name());
  if (type->options().map_entry()) {
    ExpectMapEntryConventions(type);
    return;
  }
  std::unique_ptr<Message> fresh = NewMessage(type);
  ASSERT_NE(fresh, nullptr);
  ExpectEmpty(*fresh, /*fresh=*/true);
  // A fresh message is initialised exactly when its type declares no required field of its own.
  EXPECT_EQ(fresh->IsInitialized(), !HasRequiredField(type));

  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    SCOPED_TRACE(f->name());
    // Presence and the ten-byte check apply only to singular fields; the enum, map and
    // wrong-wire-type checks run for every field that qualifies.
    if (!f->is_repeated()) ExpectPresenceOfDefault(type, f);
    if (!f->is_repeated() && (f->type() == FieldDescriptor::TYPE_INT32 ||
                              f->type() == FieldDescriptor::TYPE_INT64)) {
      ExpectNegativeTakesTenBytes(type, f);
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) ExpectClosedEnum(type, f);
    if (f->is_map()) ExpectMapField(type, f);
    ExpectWrongWireTypeKept(type, f);
  }
  for (int i = 0; i < type->oneof_decl_count(); ++i) {
    // A oneof with one member has no other member to displace.
    if (type->oneof_decl(i)->field_count() > 1) {
      ExpectOneofHoldsOneMember(type, type->oneof_decl(i));
    }
  }

  // A fully set message: initialised, written in field-number order, and
  // read back to the same bytes.
  std::unique_ptr<Message> a = NewMessage(type);
  FillMessage(a.get(), 1);
  EXPECT_TRUE(a->IsInitialized()) << a->InitializationErrorString();
  const std::string a_known = Bytes(*a);
  UnknownFieldSet records;
  ASSERT_TRUE(records.ParseFromString(a_known));
  // Adjacent records only; equal numbers are allowed because repeated fields write one record per
  // element.
  for (int i = 1; i < records.field_count(); ++i) {
    EXPECT_LE(records.field(i - 1).number(), records.field(i).number());
  }
  std::unique_ptr<Message> back = NewMessage(type);
  // The checked parse must succeed here, since the filled message must be initialised.
  ASSERT_TRUE(back->ParseFromString(a_known));
  EXPECT_EQ(ToHex(Bytes(*back)), ToHex(a_known));
  ExpectRequiredChecked(*a);

  // Merge is the same as parsing one message's bytes after the other's. The
  // two seeds give a map different keys, so its merge holds both entries.
  std::unique_ptr<Message> b = NewMessage(type);
  FillMessage(b.get(), 2);
  const int extra = UnusedNumber(type);
  // One unknown record on each side, under a number the type does not use, to show merge keeps
  // both.
  a->GetReflection()->MutableUnknownFields(a.get())->AddVarint(extra, 1);
  b->GetReflection()->MutableUnknownFields(b.get())->AddVarint(extra, 2);
  std::unique_ptr<Message> merged = CopyOf(*a);
  merged->MergeFrom(*b);
  std::unique_ptr<Message> concatenated = NewMessage(type);
  ASSERT_TRUE(concatenated->ParsePartialFromString(Bytes(*a) + Bytes(*b)));
  EXPECT_EQ(ToHex(Bytes(*merged)), ToHex(Bytes(*concatenated)));
  const Reflection* r = merged->GetReflection();
  EXPECT_EQ(r->GetUnknownFields(*merged).field_count(), 2);
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    SCOPED_TRACE(f->name());
    if (f->is_repeated()) {
      // Repeated fields append: the merge holds a's elements followed by b's.
      EXPECT_EQ(r->FieldSize(*merged, f), r->FieldSize(*a, f) + r->FieldSize(*b, f));
      if (r->FieldSize(*a, f) > 0 && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        EXPECT_EQ(FieldText(*merged, f, 0), FieldText(*a, f, 0));
      }
    } else if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && r->HasField(*b, f)) {
      EXPECT_EQ(FieldText(*merged, f), FieldText(*b, f));
    }
  }
  std::unique_ptr<Message> unchanged = CopyOf(*a);
  // Merging a fresh, empty message changes nothing.
  unchanged->MergeFrom(*fresh);
  EXPECT_EQ(Bytes(*unchanged), Bytes(*a));

  // Copy replaces everything, unknown fields included; from itself it does
  // nothing.
  std::unique_ptr<Message> copy = CopyOf(*a);
  EXPECT_EQ(Bytes(*copy), Bytes(*a));
  copy->CopyFrom(*b);
  EXPECT_EQ(Bytes(*copy), Bytes(*b));
  // `before` includes a's unknown record.
  const std::string before = Bytes(*a);
  a->CopyFrom(*a);
  EXPECT_EQ(Bytes(*a), before);

  // Swap exchanges everything.
  a->GetReflection()->Swap(a.get(), copy.get());
  EXPECT_EQ(Bytes(*a), Bytes(*b));
  EXPECT_EQ(Bytes(*copy), before);

  // Clear empties everything; the emptied object parses again.
  merged->Clear();
  // Not fresh, since Clear may keep sub-message objects.
  ExpectEmpty(*merged, /*fresh=*/false);
  EXPECT_EQ(merged->IsInitialized(), !HasRequiredField(type));
  // The cleared object must be reusable: parsing `before` into it must restore exactly those
  // bytes.
  ASSERT_TRUE(merged->ParsePartialFromString(before));
  EXPECT_EQ(Bytes(*merged), before);
}

void ExpectFileConventions(const FileDescriptor* file) {
  SCOPED_TRACE(file->name());
  // AllMessages includes nested types, which for a map field include its generated entry type.
  for (const Descriptor* type : AllMessages(file)) ExpectMessageConventions(type);
}

}  // namespace schema_testing
}  // namespace zerin
