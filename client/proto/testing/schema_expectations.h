// Test helpers that check a compiled schema against a table: the fields of a
// message, the values of an enum or the extensions of a file, each in declared
// order, plus hex conversion for byte-exact wire checks.
//
// A schema test takes every name it needs (these helpers, those of
// message_conventions.h, the protobuf descriptor and message types, and the
// label and type constants of the tables) with one using-directive:
//
//   namespace {
//   using namespace ::zerin::schema_testing;  // NOLINT(build/namespaces)
//
//   TEST(TokenSchemaTest, FieldsAndWireForm) {
//     ExpectFields(QmxToken::descriptor(), {
//         {"value", 1, kOptional, kString, kNoDefault},
//         {"creation_time_ms", 2, kOptional, kInt64, kNoDefault},
//     });
//     EXPECT_EQ(ToHex(token.SerializeAsString()), "0A 03 61 62 63 10 05");
//   }
//
// A row's `default_text` is the declared default as text (enum defaults by
// value name, floats as printed by an ostream), or kNoDefault when the schema
// declares none.
#ifndef CLIENT_PROTO_TESTING_SCHEMA_EXPECTATIONS_H_
#define CLIENT_PROTO_TESTING_SCHEMA_EXPECTATIONS_H_

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

namespace zerin {
namespace schema_testing {

using ::google::protobuf::Descriptor;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::EnumDescriptor;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::FileDescriptor;
using ::google::protobuf::Message;
using ::google::protobuf::MessageFactory;
using ::google::protobuf::Reflection;
using ::google::protobuf::UnknownFieldSet;

constexpr const char* kNoDefault = nullptr;
constexpr FieldDescriptor::Label kOptional = FieldDescriptor::LABEL_OPTIONAL;
constexpr FieldDescriptor::Label kRequired = FieldDescriptor::LABEL_REQUIRED;
constexpr FieldDescriptor::Label kRepeated = FieldDescriptor::LABEL_REPEATED;

// Field types as the tables name them; the fixed-width ones are rare enough to
// be spelled out.
constexpr FieldDescriptor::Type kString = FieldDescriptor::TYPE_STRING;
constexpr FieldDescriptor::Type kBytes = FieldDescriptor::TYPE_BYTES;
constexpr FieldDescriptor::Type kInt32 = FieldDescriptor::TYPE_INT32;
constexpr FieldDescriptor::Type kInt64 = FieldDescriptor::TYPE_INT64;
constexpr FieldDescriptor::Type kUint32 = FieldDescriptor::TYPE_UINT32;
constexpr FieldDescriptor::Type kUint64 = FieldDescriptor::TYPE_UINT64;
constexpr FieldDescriptor::Type kBool = FieldDescriptor::TYPE_BOOL;
constexpr FieldDescriptor::Type kFloat = FieldDescriptor::TYPE_FLOAT;
constexpr FieldDescriptor::Type kDouble = FieldDescriptor::TYPE_DOUBLE;
constexpr FieldDescriptor::Type kEnum = FieldDescriptor::TYPE_ENUM;
constexpr FieldDescriptor::Type kMessage = FieldDescriptor::TYPE_MESSAGE;

struct FieldRow {
  const char* name;
  int number;
  FieldDescriptor::Label label;
  FieldDescriptor::Type type;
  const char* default_text;
};

struct EnumRow {
  const char* name;
  int number;
};

struct ExtensionRow {
  const char* extendee;  // full name, e.g. "google.protobuf.FieldOptions"
  int number;
  FieldDescriptor::Label label;
  FieldDescriptor::Type type;
  const char* name;
  const char* default_text;
};

// The declared default of `field` as text, or "(none)" without one.
std::string DefaultText(const FieldDescriptor* field);

// Expects the fields of `message`, in declared order, to be exactly `rows`.
void ExpectFields(const google::protobuf::Descriptor* message,
                  const std::vector<FieldRow>& rows);

// Expects the values of `e`, in declared order, to be exactly `rows`.
void ExpectEnumValues(const google::protobuf::EnumDescriptor* e,
                      const std::vector<EnumRow>& rows);

// Expects the top-level extensions of `file`, in declared order, to be
// exactly `rows`.
void ExpectExtensions(const google::protobuf::FileDescriptor* file,
                      const std::vector<ExtensionRow>& rows);

// "0A 03 61" <-> the bytes 0x0A 0x03 0x61. Spaces are ignored on input.
std::string FromHex(const std::string& hex);
std::string ToHex(const std::string& bytes);

}  // namespace schema_testing
}  // namespace zerin

#endif  // CLIENT_PROTO_TESTING_SCHEMA_EXPECTATIONS_H_
