// Test helpers that check, by reflection, the behaviour every generated
// proto2 message class shares, so that a schema's own tests only need its
// particular cases (field tables, byte examples):
//
//   TEST(PermissionSchemaTest, GeneratedMessageConventions) {
//     ExpectFileConventions(Permission::descriptor()->file());
//   }
//
// For every message type (nested ones included) ExpectMessageConventions
// checks:
//   - a new message is empty: size 0, no field present, every field reading
//     its declared default (a message field its type's default instance), no
//     oneof member held;
//   - presence: a singular field set to its default value is present, written
//     and read back as present; clearing it writes nothing again;
//   - a negative int32 or int64 takes a ten-byte varint;
//   - closed enums: a declared number is stored, an undeclared one (packed or
//     not, for a repeated enum) goes to the unknown fields under the field's
//     number and is written back after the known fields;
//   - a field arriving with another wire type goes to the unknown fields and
//     is written back unchanged;
//   - setting one member of a oneof clears the member held before;
//   - required fields: a message lacking one (directly, or in a sub-message)
//     is not initialised and names it; the checking parse refuses its bytes
//     while the partial parse takes them;
//   - a fully set message is written in field-number order and parses back
//     to the same bytes;
//   - merge: the result equals parsing the two messages' bytes one after the
//     other (scalars replaced, lists appended, sub-messages and oneof members
//     merged, unknown fields appended);
//   - maps: an entry record missing its key or value stands for their zeros
//     and is written back whole; a later entry for a key already held
//     replaces its value whole, on the wire as by merge, and keys only in
//     the destination stay;
//   - copy (also from itself) and Clear, unknown fields included.
//
// A map's entry type follows rules of its own, checked instead of the above:
// it always writes its key and then its value (unset ones as their zeros),
// drops any other record instead of keeping it, and with a message value is
// initialised only once the value exists; merge, copy, swap and Clear as for
// other messages, Clear leaving both unset but still written.
//
// Bytes are compared as written with deterministic serialisation, so that a
// map's entries come out in key order.
//
// Messages missing required fields are only ever serialised with the
// Partial calls: the plain ones refuse them fatally in debug builds.
#ifndef CLIENT_PROTO_TESTING_MESSAGE_CONVENTIONS_H_
#define CLIENT_PROTO_TESTING_MESSAGE_CONVENTIONS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace zerin {
namespace schema_testing {

// Every message type declared in `file`, each followed by its nested types,
// in declaration order.
std::vector<const google::protobuf::Descriptor*> AllMessages(
    const google::protobuf::FileDescriptor* file);

// A new, empty object of the generated class of `type`.
std::unique_ptr<google::protobuf::Message> NewMessage(
    const google::protobuf::Descriptor* type);

// Sets every field of `message` by reflection to a value derived from `seed`
// and the field number: every singular field, one element of every repeated
// field, and the member of every oneof whose index is `seed` modulo the
// number of members (the last one set wins). Message fields are filled in
// turn, down to `depth` levels, so that types that contain themselves end.
// Enum fields take declared values and strings are printable ASCII, so the
// result is always initialised. Different seeds give different values.
void FillMessage(google::protobuf::Message* message, int seed, int depth = 4);

// The fields of `type` as text, one line each in declared order:
// "<number> <label> <type> <name>", then " = <default>" when the schema
// declares one (strings quoted), " oneof <name>" for a oneof member and
// " deprecated" when so marked; then one "reserved <a>" or "reserved <a>-<b>"
// line per reserved number range. Scalar types are named as in the schema
// language ("int32", "string"), message and enum types by full name:
//
//   EXPECT_THAT(DescribeFields(Link::descriptor()),
//               ElementsAre("1 optional string url"));
std::vector<std::string> DescribeFields(const google::protobuf::Descriptor* type);

// The bytes of a tag and of a varint, for building wire input.
std::string WireTag(int number, int wire_type);
std::string WireVarint(uint64_t value);

// Runs the checks listed above on `type`.
void ExpectMessageConventions(const google::protobuf::Descriptor* type);

// Runs them on every message type of `file`.
void ExpectFileConventions(const google::protobuf::FileDescriptor* file);

}  // namespace schema_testing
}  // namespace zerin

#endif  // CLIENT_PROTO_TESTING_MESSAGE_CONVENTIONS_H_
