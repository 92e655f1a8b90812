/*
 * Checks the enterprise metadata schema file through its generated descriptors and classes. It
 * covers registration and imports, each message's fields rendered as one text line, reserved
 * numbers, enum values and their validity, byte-exact round trips, required fields, oneofs, merge,
 * copy and clear. Hex always goes through partial serialization and Parse through partial parsing,
 * so messages with unset required fields still produce and accept bytes. The expectation tables
 * are walked in the order the descriptors report, so adding, removing or reordering a declaration
 * in the schema surfaces as a row mismatch. Byte cases are deferred closures run under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "zerin/dataservice/proto/enterprise_metadata.pb.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "client/proto/testing/message_conventions.h"
#include "client/proto/testing/schema_expectations.h"
#include "gtest/gtest.h"
#include "zerin/kiro.pb.h"

namespace orvel {
namespace ds {
namespace {

using namespace ::zerin::schema_testing;  // NOLINT(build/namespaces)

// Responses that lack their required status must still be written and read,
// so every byte-level check goes through the partial calls.
std::string Hex(const Message& m) { return ToHex(m.SerializePartialAsString()); }

// Returns the message by value even when parsing fails; the failure is recorded with the input hex
// in its message. Partial parsing keeps unset required fields from failing the parse.
template <typename T>
T Parse(const std::string& hex) {
  T m;
  EXPECT_TRUE(m.ParsePartialFromString(FromHex(hex))) << hex;
  return m;
}

// Field numbers of `bytes` in wire order.
std::vector<int> WireNumbers(const std::string& bytes) {
  // An UnknownFieldSet parses any well-formed protobuf bytes without a schema: one entry per tag
  // occurrence, in wire order. A repeated field therefore shows up once per element.
  UnknownFieldSet set;
  EXPECT_TRUE(set.ParseFromString(bytes));
  std::vector<int> numbers;
  for (int i = 0; i < set.field_count(); ++i) numbers.push_back(set.field(i).number());
  return numbers;
}

// Any type declared in the file would reach it; AttributeSpec is used throughout.
const FileDescriptor* File() { return AttributeSpec::descriptor()->file(); }

// ---------------------------------------------------------------------------
// The file as registered.

TEST(EnterpriseMetadataFileTest, RegisteredNameImportsAndOptions) {
  const FileDescriptor* file = File();
  EXPECT_EQ(file->name(), "zerin/dataservice/proto/enterprise_metadata.proto");
  EXPECT_EQ(file->package(), "orvel.ds");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // The imports as declared; the comparison below is positional.
  const std::vector<std::string> imports = {
      "zerin/dataservice/proto/dataservice_request_descriptor.proto",
      "zerin/dataservice/proto/date.proto",
      "zerin/dataservice/proto/delta_type.proto",
      "zerin/dataservice/proto/item.proto",
      "zerin/dataservice/proto/permission.proto",
      "zerin/dataservice/proto/status.proto",
      "zerin/kiro.proto",
  };
  // ASSERT, so the indexed loop below never reads past the end of `imports`.
  ASSERT_EQ(file->dependency_count(), static_cast<int>(imports.size()));
  for (int i = 0; i < file->dependency_count(); ++i) {
    EXPECT_EQ(file->dependency(i)->name(), imports[i]);
  }
  EXPECT_EQ(file->options().GetExtension(kiro::js_namespace), "orvel.ds");
  // has_optimize_for is true only for an explicit option, so this requires the file to leave
  // optimize_for entirely unset rather than spelling out SPEED.
  EXPECT_FALSE(file->options().has_optimize_for());
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // 40 top-level messages; with nested types there are 56, as the message table checks.
  EXPECT_EQ(file->message_type_count(), 40);
  // The file is known to the generated pool by that name.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName(file->name()), file);
}

// One line per field, in declared order: "[label ]name=number type", the
// type relative to the package, plus the oneof, deprecation and any declared
// default.
std::string FieldsOf(const Descriptor* d) {
  // Builds, for example, "name=1 string deprecated" for AttributeValue's field 1, or
  // "type_options.text_options=8 Attribute.TextOptions" for a member of Attribute's oneof. Fields
  // are joined with ", ", and a message without fields gives "".
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (!out.empty()) out += ", ";
    // Repeated and required are mutually exclusive, and optional fields print no label, so at most
    // one of these two prefixes appears.
    if (f->is_repeated()) out += "repeated ";
    if (f->is_required()) out += "required ";
    // The oneof name prefixes each of its members, so moving a field into or out of a oneof
    // changes the line.
    if (f->containing_oneof() != nullptr) out += f->containing_oneof()->name() + ".";
    out += f->name() + "=" + std::to_string(f->number()) + " ";
    // type_name() gives scalar names such as "string" or "int64". Message and enum fields are
    // replaced by their full type name just below.
    std::string type = f->type_name();
    if (f->message_type() != nullptr) type = f->message_type()->full_name();
    if (f->enum_type() != nullptr) type = f->enum_type()->full_name();
    // A prefix test: rfind from position 0 matches only at the start. It drops the 9-character
    // "orvel.ds."; types from other packages would keep their full name.
    if (type.rfind("orvel.ds.", 0) == 0) type = type.substr(9);
    out += type;
    if (f->options().deprecated()) out += " deprecated";
    // No row expects " default", so declaring an explicit default on any field breaks the match.
    if (f->has_default_value()) out += " default";
  }
  return out;
}

std::vector<const Descriptor*> AllMessages() {
  // Qualified so that it calls the library's one-argument function; left unqualified, this
  // zero-argument wrapper would find and call itself.
  return ::zerin::schema_testing::AllMessages(File());
}

struct MessageRow {
  const char* name;  // relative to the package
  // Exactly the text FieldsOf produces for the message; "" for a message without fields.
  const char* fields;
};

// Every message of the file in declaration order, nested types directly after
// their outer type.
const MessageRow kMessages[] = {
    {"AppliedCategoriesRequest",
     "item_id=1 string, limit=2 int32, request_descriptor=3 DataserviceRequestDescriptor, "
     "item_stable_id=4 int64"},
    {"ChangeCategoryLinksRequest",
     "team_orvel_id=1 string, repeated link_categories=2 LinkedCategory, "
     "repeated unlink_categories=3 LinkedCategory, "
     "request_descriptor=4 DataserviceRequestDescriptor"},
    {"ChangeCategoryLinksResponse", "status=1 Status, team_orvel=2 Item"},
    {"CategoryMetadataRequest",
     "item_id=1 string, limit=2 int32, request_descriptor=3 DataserviceRequestDescriptor, "
     "item_stable_id=4 int64"},
    {"AppliedCategoriesResponse",
     "required status=1 Status, repeated applied_category=2 AppliedCategory, "
     "error_message=3 string"},
    {"CategoryMetadataResponse",
     "required status=1 Status, repeated category_metadata=2 CategoryMetadata, "
     "error_message=3 string"},
    {"CategoryMetadataDeltaResponse",
     "status=1 Status, repeated category_metadata=2 DeltaCategoryMetadata"},
    {"UpdateCategoryMetadataRequest",
     "item_id=1 string, repeated deltas=2 CategoryMetadataDelta, "
     "request_descriptor=3 DataserviceRequestDescriptor"},
    {"UpdateCategoryMetadataResponse", "required status=1 Status, error_message=3 string"},
    {"AppliedCategory", "name=1 string, repeated attribute_value=2 AttributeValue"},
    {"CategoryMetadata",
     "name=1 string, repeated attribute_value=2 AttributeValue, item_id=3 string"},
    {"AttributeValue",
     "value_type=4 AttributeValue.ValueType, boolean_value=5 bool, text_value=6 string, "
     "repeated text_values=7 string, long_text_value=8 string, selection_value=9 string, "
     "repeated selection_values=10 string, integer_value=11 int64, "
     "repeated integer_values=12 int64, user_value=15 Permission, "
     "repeated user_values=16 Permission, date_string_value=17 string, "
     "repeated user_scoped_values=13 UserScopedAttributeValue, id=14 string, "
     "name=1 string deprecated, simple_value=2 SimpleAttributeValue, "
     "repeated per_user_value=3 PerUserAttributeValue"},
    {"UserScopedAttributeValue",
     "user=1 Permission, value_type=2 AttributeValue.ValueType, boolean_value=3 bool, "
     "text_value=4 string, repeated text_values=5 string, selection_value=6 string, "
     "repeated selection_values=7 string, integer_value=8 int64, "
     "repeated integer_values=9 int64"},
    {"SimpleAttributeValue",
     "value_type=1 SimpleAttributeValue.ValueType, boolean_value=2 bool, "
     "short_text_value=3 string, repeated short_text_values=4 string, "
     "long_text_value=5 string, choice_set_value=6 string, "
     "repeated choice_set_values=7 string, integer_value=8 int64, "
     "repeated integer_values=9 int64"},
    {"PerUserAttributeValue", "user=1 Permission, value=2 SimpleAttributeValue"},
    {"CategoryMetadataDelta",
     "category_name=1 string, repeated value_deltas=2 CategoryAttributeValueDelta, "
     "remove_category=3 bool, repeated revert_attribute_ids=4 string"},
    {"CategoryAttributeValueDelta",
     "id=1 string, user_id=2 string, set_boolean_value=3 bool, set_text_value=4 string, "
     "repeated add_text_values=5 string, repeated set_text_values=6 string, "
     "set_long_text_value=7 string, set_selection_value=8 string, "
     "repeated add_selection_values=9 string, repeated set_selection_values=10 string, "
     "set_integer_value=11 int64, repeated add_integer_values=12 int64, "
     "repeated set_integer_values=13 int64, set_user_email_value=14 string, "
     "repeated add_user_email_values=15 string, repeated set_user_email_values=16 string, "
     "set_date_string_value=17 string"},
    {"PublishedCategoriesRequest",
     "limit=3 int32, request_descriptor=5 DataserviceRequestDescriptor"},
    {"PublishedCategoriesDeltaResponse", ""},
    {"PublishedCategoriesResponse",
     "required status=1 Status, repeated published_category=2 PublishedCategory, "
     "error_message=3 string"},
    {"PublishedCategoryRequest",
     "name=1 string, request_descriptor=2 DataserviceRequestDescriptor"},
    {"PublishedCategoryResponse",
     "required status=1 Status, published_category=2 PublishedCategory, "
     "error_message=3 string"},
    {"DisplayHints", "disabled=1 bool, hidden=2 bool, activated_in_all_orvels=3 bool"},
    {"PublishedCategory",
     "name=1 string, category_name=2 string, latest_name=14 string, title=3 string, "
     "description=4 string, repeated attributes=5 Attribute, created_by=6 Permission, "
     "updated_by=7 Permission, published_by=8 Permission, create_time_millis=9 int64, "
     "update_time_millis=10 int64, publish_time_millis=11 int64, "
     "display_hints=12 DisplayHints, capabilities=13 PublishedCategory.Capabilities"},
    {"PublishedCategory.Capabilities",
     "can_search=1 bool, can_apply=2 bool, can_link_to_team_orvel=3 bool"},
    {"Attribute",
     "id=1 string, query_guid=2 string, help_text=3 string, display_name=4 string, "
     "display_hints=5 DisplayHints, capabilities=6 Attribute.Capabilities, "
     "value_type=7 AttributeValue.ValueType, "
     "type_options.boolean_options=13 Attribute.BooleanOptions, "
     "type_options.date_options=19 Attribute.DateOptions, "
     "type_options.integer_list_options=12 Attribute.IntegerListOptions, "
     "type_options.integer_options=11 Attribute.IntegerOptions, "
     "type_options.long_text_options=10 Attribute.LongTextOptions, "
     "type_options.selection_list_options=15 Attribute.SelectionListOptions, "
     "type_options.selection_options=14 Attribute.SelectionOptions, "
     "type_options.text_list_options=9 Attribute.TextListOptions, "
     "type_options.text_options=8 Attribute.TextOptions, "
     "type_options.user_list_options=18 Attribute.UserListOptions, "
     "type_options.user_options=17 Attribute.UserOptions, "
     "type_options.user_scoped_options=16 Attribute.UserScopedOptions"},
    {"Attribute.Capabilities", "can_search=1 bool, can_write=2 bool"},
    {"Attribute.BooleanOptions", "true_label=1 string, false_label=2 string"},
    {"Attribute.SelectionOptions", "repeated choices=1 Attribute.SelectionOptions.Choice"},
    {"Attribute.SelectionOptions.Choice",
     "label=1 string, value=2 string, "
     "capabilities=3 Attribute.SelectionOptions.Choice.Capabilities, "
     "display_hints=4 DisplayHints"},
    {"Attribute.SelectionOptions.Choice.Capabilities", "can_search=1 bool, can_select=2 bool"},
    {"Attribute.SelectionListOptions",
     "max_entries=1 int32, options=2 Attribute.SelectionOptions"},
    {"Attribute.TextOptions", "min_size=1 int32, max_size=2 int32"},
    {"Attribute.TextListOptions", "max_entries=1 int32, options=2 Attribute.TextOptions"},
    {"Attribute.LongTextOptions", "min_size=1 int32, max_size=2 int32"},
    {"Attribute.IntegerOptions",
     "show_thousands_separator=1 bool, min_value=2 int64, max_value=3 int64"},
    {"Attribute.IntegerListOptions",
     "max_entries=1 int32, options=2 Attribute.IntegerOptions"},
    {"Attribute.UserScopedOptions",
     "can_read_collaborator_values=1 bool, subtype=2 AttributeValue.ValueType, "
     "attribute_options.text_options=3 Attribute.TextOptions, "
     "attribute_options.text_list_options=4 Attribute.TextListOptions, "
     "attribute_options.integer_options=5 Attribute.IntegerOptions, "
     "attribute_options.integer_list_options=6 Attribute.IntegerListOptions, "
     "attribute_options.boolean_options=7 Attribute.BooleanOptions, "
     "attribute_options.selection_options=8 Attribute.SelectionOptions, "
     "attribute_options.selection_list_options=9 Attribute.SelectionListOptions, "
     "attribute_options.user_options=10 Attribute.UserOptions, "
     "attribute_options.user_list_options=11 Attribute.UserListOptions, "
     "attribute_options.date_options=12 Attribute.DateOptions"},
    {"Attribute.UserOptions", ""},
    {"Attribute.UserListOptions", "max_entries=1 int32, options=2 Attribute.UserOptions"},
    {"Attribute.DateOptions",
     "date_format=1 Attribute.DateOptions.DateFormat deprecated, min_value=2 Date, "
     "max_value=3 Date, date_format_string=4 string"},
    {"DeltaCategoryMetadata",
     "required type=1 DeltaType, category_metadata=2 CategoryMetadata, "
     "prev_position=3 int32, position=4 int32"},
    {"CategoryQuerySpec", "repeated category_spec=1 CategorySpec"},
    {"CategorySpec", "category_name=1 string, repeated attributes=2 AttributeSpec"},
    {"AttributeSpec",
     "query_guid=1 string, user=2 Permission, invert=15 bool, "
     "query_spec.boolean_spec=3 BooleanSpec, query_spec.date_spec=14 CategoryDateSpec, "
     "query_spec.user_list_spec=11 CategoryUserListSpec, "
     "query_spec.user_spec=12 CategoryUserSpec, "
     "query_spec.integer_list_spec=9 IntegerListSpec, query_spec.integer_spec=8 IntegerSpec, "
     "query_spec.selection_list_spec=7 SelectionListSpec, "
     "query_spec.selection_spec=6 SelectionSpec, query_spec.text_list_spec=5 TextListSpec, "
     "query_spec.text_spec=4 TextSpec, "
     "query_spec.is_attribute_set_spec=10 IsAttributeSetSpec"},
    {"BooleanSpec", "operator=2 BooleanSpec.Operator, repeated values=3 bool"},
    {"TextSpec", "operator=2 TextSpec.Operator, repeated values=3 string"},
    {"TextListSpec", "operator=2 TextListSpec.Operator, repeated values=3 string"},
    {"SelectionSpec", "operator=2 SelectionSpec.Operator, repeated values=3 string"},
    {"SelectionListSpec", "operator=2 SelectionListSpec.Operator, repeated values=3 string"},
    {"IntegerSpec", "operator=2 IntegerSpec.Operator, repeated values=3 int64"},
    {"IntegerListSpec", "operator=2 IntegerListSpec.Operator, repeated values=3 int64"},
    {"CategoryUserSpec", "operator=2 CategoryUserSpec.Operator, repeated values=3 string"},
    {"CategoryUserListSpec",
     "operator=2 CategoryUserListSpec.Operator, repeated values=3 string"},
    {"CategoryDateSpec", "operator=2 CategoryDateSpec.Operator, repeated values=3 Date"},
    {"IsAttributeSetSpec", ""},
};

TEST(EnterpriseMetadataFileTest, MessagesInDeclaredOrderWithTheirFields) {
  // The order is the depth-first order of the descriptors, so nested types such as
  // PublishedCategory.Capabilities follow their outer type directly.
  const std::vector<const Descriptor*> all = AllMessages();
  // Checking the table size before indexing keeps kMessages[i] in range; the second check fixes
  // the total at 40 top-level plus 16 nested.
  ASSERT_EQ(all.size(), std::size(kMessages));
  ASSERT_EQ(all.size(), 56u);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(kMessages[i].name);
    // The table names are relative; the package prefix is added here to compare full names.
    EXPECT_EQ(all[i]->full_name(), std::string("orvel.ds.") + kMessages[i].name);
    EXPECT_EQ(FieldsOf(all[i]), kMessages[i].fields);
    // No message declares extension ranges.
    EXPECT_EQ(all[i]->extension_range_count(), 0);
    // Every type can be built from its descriptor alone, as the generic
    // message interfaces do.
    const Message* prototype = MessageFactory::generated_factory()->GetPrototype(all[i]);
    ASSERT_NE(prototype, nullptr);
    EXPECT_EQ(prototype->GetDescriptor(), all[i]);
    std::unique_ptr<Message> fresh(prototype->New());
    // A freshly created instance has no field present, so it writes nothing. Any default that
    // forced presence would show up here.
    EXPECT_EQ(fresh->SerializePartialAsString(), "");
  }
}

TEST(EnterpriseMetadataFileTest, ReservedNumbers) {
  // Three single-number reserved ranges: 1, 2 and 4. The limit field (3) and request_descriptor
  // (5) sit in between.
  const Descriptor* request = PublishedCategoriesRequest::descriptor();
  ASSERT_EQ(request->reserved_range_count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(request->reserved_range(i)->start, std::vector<int>({1, 2, 4})[i]);
    // Reserved ranges are half-open, so a single reserved number has end = start + 1.
    EXPECT_EQ(request->reserved_range(i)->end, request->reserved_range(i)->start + 1);
  }
  // UpdateCategoryMetadataResponse reserves only 2, between status 1 and error_message 3.
  const Descriptor* response = UpdateCategoryMetadataResponse::descriptor();
  ASSERT_EQ(response->reserved_range_count(), 1);
  EXPECT_EQ(response->reserved_range(0)->start, 2);
  EXPECT_EQ(response->reserved_range(0)->end, 3);
  // No message reserves names, and apart from these two none reserves numbers.
  for (const Descriptor* d : AllMessages()) {
    EXPECT_EQ(d->reserved_name_count(), 0) << d->full_name();
    if (d != request && d != response) {
      EXPECT_EQ(d->reserved_range_count(), 0) << d->full_name();
    }
  }
}

// Presence, closed enums, unknown fields, required fields, merge, copy and
// clear, as every generated message of the file has them.
TEST(EnterpriseMetadataFileTest, GeneratedMessageConventions) {
  ExpectFileConventions(File());
}

// One expected enum: its relative name, its values as text, and the generated IsValid function for
// the same enum.
struct EnumRow {
  const char* name;
  const char* values;  // NAME=number in declared order
  std::function<bool(int)> is_valid;
};

TEST(EnterpriseMetadataFileTest, EnumsInDeclaredOrderAndTheirValidity) {
  // Rows follow the order in which the loop below collects enums: messages in AllMessages order,
  // then each message's nested enums in declaration order. The file has no top-level enums.
  const EnumRow rows[] = {
      {"AttributeValue.ValueType",
       "UNKNOWN_VALUE_TYPE=0 BOOLEAN=1 DATE=12 INTEGER_LIST=8 INTEGER=7 TEXT_LIST=3 TEXT=2 "
       "LONG_TEXT=4 SELECTION_LIST=6 SELECTION=5 USER_SCOPED=9 USER_LIST=11 USER=10",
       AttributeValue_ValueType_IsValid},
      {"SimpleAttributeValue.ValueType",
       "UNKNOWN_VALUE_TYPE=0 BOOLEAN=1 SHORT_TEXT=2 SHORT_TEXT_LIST=3 LONG_TEXT=4 "
       "CHOICE_SET=5 CHOICE_SET_LIST=6 INTEGER=7 INTEGER_LIST=8",
       SimpleAttributeValue_ValueType_IsValid},
      {"Attribute.DateOptions.DateFormat",
       "DATE_FORMAT_UNSPECIFIED=0 FULL_DATE=1 LONG_DATE=2 MEDIUM_DATE=3 SHORT_DATE=4",
       Attribute_DateOptions_DateFormat_IsValid},
      {"BooleanSpec.Operator", "UNKNOWN_OPERATOR=0 EQUALS=1", BooleanSpec_Operator_IsValid},
      {"TextSpec.Operator", "UNKNOWN_OPERATOR=0 EQUALS=1 CONTAINS=2 STARTS_WITH=3",
       TextSpec_Operator_IsValid},
      {"TextListSpec.Operator", "UNKNOWN_OPERATOR=0 INCLUDES=1", TextListSpec_Operator_IsValid},
      {"SelectionSpec.Operator", "UNKNOWN_OPERATOR=0 EQUALS=1", SelectionSpec_Operator_IsValid},
      {"SelectionListSpec.Operator", "UNKNOWN_OPERATOR=0 INCLUDES=1",
       SelectionListSpec_Operator_IsValid},
      {"IntegerSpec.Operator", "UNKNOWN_OPERATOR=0 EQUALS=1 GREATER_THAN=2 LESS_THAN=3",
       IntegerSpec_Operator_IsValid},
      {"IntegerListSpec.Operator", "UNKNOWN_OPERATOR=0 INCLUDES=1",
       IntegerListSpec_Operator_IsValid},
      {"CategoryUserSpec.Operator", "UNKNOWN_OPERATOR=0 EQUALS=1",
       CategoryUserSpec_Operator_IsValid},
      {"CategoryUserListSpec.Operator", "UNKNOWN_OPERATOR=0 INCLUDES=1",
       CategoryUserListSpec_Operator_IsValid},
      {"CategoryDateSpec.Operator", "UNKNOWN_OPERATOR=0 EQUALS=1 GREATER_THAN=2 LESS_THAN=3",
       CategoryDateSpec_Operator_IsValid},
  };
  std::vector<const EnumDescriptor*> enums;
  for (const Descriptor* d : AllMessages()) {
    for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
  }
  // A count mismatch stops the test before rows[i] could be indexed out of range.
  ASSERT_EQ(enums.size(), std::size(rows));
  for (size_t i = 0; i < enums.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(enums[i]->full_name(), std::string("orvel.ds.") + rows[i].name);
    std::string values;
    // Values are listed in declared order, not numeric order; AttributeValue.ValueType, for
    // example, declares DATE=12 third.
    for (int v = 0; v < enums[i]->value_count(); ++v) {
      if (!values.empty()) values += " ";
      values += enums[i]->value(v)->name() + "=" + std::to_string(enums[i]->value(v)->number());
    }
    EXPECT_EQ(values, rows[i].values);
    // Dense from 0: valid exactly on 0..count-1.
    const int count = enums[i]->value_count();
    for (int n = 0; n < count; ++n) EXPECT_TRUE(rows[i].is_valid(n)) << n;
    // -2147483647 - 1 is the smallest int, written this way because the literal 2147483648 does
    // not fit in an int before negation.
    for (int n : {-1, count, 1000, -2147483647 - 1}) EXPECT_FALSE(rows[i].is_valid(n)) << n;
  }
}

// ---------------------------------------------------------------------------
// Byte-level examples: a message built or parsed, and the exact bytes it
// writes. Parsed inputs show where undeclared numbers, reserved fields and
// late-numbered fields end up.

struct ByteCase {
  // Describes the case, and is shown through SCOPED_TRACE on failure.
  const char* what;
  // Deferred so that it runs inside the case's trace; it already returns hex text, not raw bytes.
  std::function<std::string()> serialize;
  // Expected hex; an empty string means nothing is written.
  const char* hex;
};

// `fill` receives a pointer to a fresh message. The result is hex from partial serialization, so
// unset required fields do not stop the output.
template <typename T>
std::function<std::string()> Built(std::function<void(T*)> fill) {
  return [fill] {
    T m;
    fill(&m);
    return Hex(m);
  };
}

// Parses `input`, reporting any failure through Parse, and writes the message back. Unknown fields
// end up after all known ones.
template <typename T>
std::function<std::string()> Reparsed(const char* input) {
  return [input] { return Hex(Parse<T>(input)); };
}

TEST(EnterpriseMetadataWireTest, ByteExamples) {
  // One worked number: 81 80 80 80 10 is the varint 1 + 16*2^28 = 2^32+1. Stored into a 32-bit
  // enum, only the low 32 bits remain, which is 1, a declared value, so it is written back as 08
  // 01. The ten-byte negative varint instead stays unknown and is copied through unchanged.
  const ByteCase cases[] = {
      // Responses and their status.
      {"required status 0 is written back after nothing",
       Reparsed<AppliedCategoriesResponse>("08 00"), "08 00"},
      {"status 2^32+1 reads as SUCCESS", Reparsed<CategoryMetadataResponse>("08 81 80 80 80 10"),
       "08 01"},
      {"negative status stays unknown",
       Reparsed<UpdateCategoryMetadataResponse>("08 FF FF FF FF FF FF FF FF FF 01"),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"undeclared status 222 follows fields 2 and 3",
       Reparsed<PublishedCategoryResponse>("08 DE 01 12 00 1A 01 65"), "12 00 1A 01 65 08 DE 01"},
      {"valid status kept, a later undeclared one goes to unknown",
       Reparsed<ChangeCategoryLinksResponse>("08 03 08 00"), "08 03 08 00"},
      {"reserved 2 of UpdateCategoryMetadataResponse kept after fields 1 and 3",
       Reparsed<UpdateCategoryMetadataResponse>("12 01 78 08 01 1A 01 65"),
       "08 01 1A 01 65 12 01 78"},
      {"status before team_orvel", Built<ChangeCategoryLinksResponse>([](auto* m) {
         // The setters run in reverse order, but status (field 1) is still written before
         // team_orvel (field 2).
         m->mutable_team_orvel();
         m->set_status(AUTH_ERROR);
       }),
       "08 04 12 00"},
      {"DeltaCategoryMetadata in number order", Built<DeltaCategoryMetadata>([](auto* m) {
         // The setters run from field 4 down to field 1, and the output still runs 08, 12, 18, 20.
         m->set_position(2);
         m->set_prev_position(1);
         m->mutable_category_metadata();
         m->set_type(UPDATE);
       }),
       "08 04 12 00 18 01 20 02"},
      {"undeclared DeltaType 5", Reparsed<DeltaCategoryMetadata>("08 05 18 01"), "18 01 08 05"},
      // Published categories.
      {"reserved 1, 2 and 4 after fields 3 and 5",
       Reparsed<PublishedCategoriesRequest>("08 01 10 02 20 04 18 03 2A 00"),
       "18 03 2A 00 08 01 10 02 20 04"},
      {"negative limit takes ten bytes",
       Built<PublishedCategoriesRequest>([](auto* m) { m->set_limit(-1); }),
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"latest_name is declared third but written last", Built<PublishedCategory>([](auto* m) {
         // latest_name is field 14 although declared third. Its tag is 14*8 + 2 = 114, that is 72;
         // it follows capabilities, field 13, tag 6A.
         m->set_latest_name("z");
         m->mutable_capabilities();
         m->set_name("a");
       }),
       "0A 01 61 6A 00 72 01 7A"},
      {"three false capabilities", Built<PublishedCategory::Capabilities>([](auto* m) {
         // An explicitly set false has presence in proto2, so each of the three is written as a
         // zero varint.
         m->set_can_search(false);
         m->set_can_apply(false);
         m->set_can_link_to_team_orvel(false);
       }),
       "08 00 10 00 18 00"},
      {"empty message keeps whatever it receives",
       Reparsed<PublishedCategoriesDeltaResponse>("10 05 0A 01 61"), "10 05 0A 01 61"},
      // Attribute values.
      {"value_type 12 is DATE", Reparsed<AttributeValue>("20 0C"), "20 0C"},
      {"value_type 13 is written after all known fields",
       Reparsed<AttributeValue>("20 0D 0A 01 6E"), "0A 01 6E 20 0D"},
      {"first value_type 5 kept, 40 unknown", Reparsed<AttributeValue>("20 05 20 28"),
       "20 05 20 28"},
      {"9 is no SimpleAttributeValue type", Reparsed<SimpleAttributeValue>("08 09 10 01"),
       "10 01 08 09"},
      {"9 is USER_SCOPED", Reparsed<UserScopedAttributeValue>("10 09"), "10 09"},
      {"packed integer_values written unpacked", Reparsed<AttributeValue>("62 03 01 96 01"),
       "60 01 60 96 01"},
      {"packed and unpacked runs append in order",
       Reparsed<UserScopedAttributeValue>("48 05 4A 02 01 02 48 07"), "48 05 48 01 48 02 48 07"},
      {"negative integer element takes ten bytes",
       Built<SimpleAttributeValue>([](auto* m) { m->add_integer_values(-1); }),
       "48 FF FF FF FF FF FF FF FF FF 01"},
      {"deprecated name is kept and written first", Reparsed<AttributeValue>("12 00 0A 01 6E"),
       "0A 01 6E 12 00"},
      {"fields 16 and 17 take two-byte tags", Reparsed<AttributeValue>("8A 01 01 64 82 01 00"),
       "82 01 00 8A 01 01 64"},
      {"empty per-user element", Reparsed<AttributeValue>("1A 00"), "1A 00"},
      {"string bytes are not checked as UTF-8", Reparsed<AttributeValue>("32 02 FF FE"),
       "32 02 FF FE"},
      {"a string sent as a varint is unknown", Reparsed<AttributeValue>("30 01"), "30 01"},
      // Edits.
      {"remove_category false is written", Reparsed<CategoryMetadataDelta>("18 00"), "18 00"},
      {"empty revert id is an element", Built<CategoryMetadataDelta>([](auto* m) {
         // An empty string is still one element: a tag with length 0.
         m->add_revert_attribute_ids("");
       }),
       "22 00"},
      {"set_ and add_ text fields in number order",
       Built<CategoryAttributeValueDelta>([](auto* m) {
         // The output order is set_text_value (4), add_text_values (5), set_text_values (6), the
         // reverse of the calls.
         m->add_set_text_values("c");
         m->add_add_text_values("b");
         m->set_set_text_value("a");
       }),
       "22 01 61 2A 01 62 32 01 63"},
      {"set_integer_value -1",
       Built<CategoryAttributeValueDelta>([](auto* m) { m->set_set_integer_value(-1); }),
       "58 FF FF FF FF FF FF FF FF FF 01"},
      {"packed add_integer_values written unpacked",
       Reparsed<CategoryAttributeValueDelta>("62 02 03 04 68 05"), "60 03 60 04 68 05"},
      {"fields 16 and 17 of an edit", Built<CategoryAttributeValueDelta>([](auto* m) {
         // Fields 16 and 17 need two-byte tags: 16*8 + 2 = 130 is written 82 01, and 17*8 + 2 =
         // 138 is written 8A 01.
         m->set_set_date_string_value("d");
         m->add_set_user_email_values("u");
       }),
       "82 01 01 75 8A 01 01 64"},
      // Attribute options and definitions.
      {"hidden true", Built<DisplayHints>([](auto* m) { m->set_hidden(true); }), "10 01"},
      {"hidden false", Built<DisplayHints>([](auto* m) { m->set_hidden(false); }), "10 00"},
      {"an empty user_options member",
       Built<Attribute::UserScopedOptions>([](auto* m) { m->mutable_user_options(); }), "52 00"},
      {"undeclared subtype follows the member",
       Reparsed<Attribute::UserScopedOptions>("10 0D 1A 00"), "1A 00 10 0D"},
      {"undeclared date_format follows field 4",
       Reparsed<Attribute::DateOptions>("08 05 22 01 66"), "22 01 66 08 05"},
      {"UserOptions keeps everything as unknown",
       Reparsed<Attribute::UserOptions>("08 01 12 01 61"), "08 01 12 01 61"},
      {"plain fields, then the member", Built<Attribute>([](auto* m) {
         // text_options is oneof member 8 (tag 42 = 8*8 + 2), so it is written after id, field 1,
         // whatever the call order.
         m->mutable_text_options()->set_min_size(1);
         m->set_id("a");
       }),
       "0A 01 61 42 02 08 01"},
      {"an empty user_options member of Attribute",
       Built<Attribute>([](auto* m) { m->mutable_user_options(); }), "8A 01 00"},
      {"undeclared value_type 7 follows the member", Reparsed<Attribute>("38 0D 42 00"),
       "42 00 38 0D"},
      {"the value_type need not match the member", Reparsed<Attribute>("38 02 5A 02 10 07"),
       "38 02 5A 02 10 07"},
      // Category query specifications.
      {"one empty CategorySpec",
       Built<CategoryQuerySpec>([](auto* m) { m->add_category_spec(); }), "0A 00"},
      {"the member is written before invert", Built<AttributeSpec>([](auto* m) {
         // is_attribute_set_spec is member 10 (tag 52) and invert is field 15 (tag 78), so the
         // member lands between query_guid and invert.
         m->set_invert(true);
         m->mutable_is_attribute_set_spec();
         m->set_query_guid("q");
       }),
       "0A 01 71 52 00 78 01"},
      {"invert false", Reparsed<AttributeSpec>("78 00"), "78 00"},
      {"text_spec twice merges its values", Reparsed<AttributeSpec>("22 03 1A 01 61 22 03 1A 01 62"),
       "22 06 1A 01 61 1A 01 62"},
      {"booleans unpacked", Built<BooleanSpec>([](auto* m) {
         // The generated accessor carries a trailing underscore because `operator` is a C++
         // keyword.
         m->set_operator_(BooleanSpec::EQUALS);
         m->add_values(true);
         m->add_values(false);
       }),
       "10 01 18 01 18 00"},
      {"packed booleans", Reparsed<BooleanSpec>("1A 02 01 00"), "18 01 18 00"},
      {"a boolean varint 2 reads true", Reparsed<BooleanSpec>("18 02"), "18 01"},
      {"negative integer value", Built<IntegerSpec>([](auto* m) { m->add_values(-1); }),
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"packed integers", Reparsed<IntegerSpec>("1A 03 01 96 01"), "18 01 18 96 01"},
      {"undeclared TextSpec operator", Reparsed<TextSpec>("10 07 1A 01 61"), "1A 01 61 10 07"},
      {"undeclared two-value operator", Reparsed<CategoryUserListSpec>("10 02"), "10 02"},
      {"operator with high bits set reads as 1",
       Reparsed<IntegerListSpec>("10 81 80 80 80 10"), "10 01"},
      {"a varint value in a TextSpec is unknown", Reparsed<TextSpec>("18 01"), "18 01"},
      {"a varint value in a CategoryDateSpec is unknown", Reparsed<CategoryDateSpec>("18 01 1A 00"),
       "1A 00 18 01"},
      {"field 3 as a varint in AttributeSpec is unknown", Reparsed<AttributeSpec>("18 01"),
       "18 01"},
  };
  // Each closure runs inside its own case's trace.
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.serialize(), c.hex);
  }
}

// The numbers of an Attribute's and an AttributeSpec's oneof members decide
// their tags, whatever the declaration order.
TEST(EnterpriseMetadataWireTest, EveryOneofMemberWritesItsOwnTag) {
  // One oneof to walk: its message, its name, and for each member the bytes that member alone
  // writes when empty.
  struct Row {
    const Descriptor* message;
    const char* oneof;
    std::vector<std::pair<const char*, const char*>> members;  // name, empty-member bytes
  };
  // Members are listed in declaration order, while tags follow field numbers: text_options 8
  // writes 42, user_scoped_options 16 writes 82 01.
  const Row rows[] = {
      {Attribute::descriptor(), "type_options",
       {{"text_options", "42 00"}, {"text_list_options", "4A 00"},
        {"long_text_options", "52 00"}, {"integer_options", "5A 00"},
        {"integer_list_options", "62 00"}, {"boolean_options", "6A 00"},
        {"selection_options", "72 00"}, {"selection_list_options", "7A 00"},
        {"user_scoped_options", "82 01 00"}, {"user_options", "8A 01 00"},
        {"user_list_options", "92 01 00"}, {"date_options", "9A 01 00"}}},
      {AttributeSpec::descriptor(), "query_spec",
       {{"boolean_spec", "1A 00"}, {"text_spec", "22 00"}, {"text_list_spec", "2A 00"},
        {"selection_spec", "32 00"}, {"selection_list_spec", "3A 00"},
        {"integer_spec", "42 00"}, {"integer_list_spec", "4A 00"},
        {"is_attribute_set_spec", "52 00"}, {"user_list_spec", "5A 00"},
        {"user_spec", "62 00"}, {"date_spec", "72 00"}}},
  };
  for (const Row& row : rows) {
    ASSERT_NE(row.message->FindOneofByName(row.oneof), nullptr);
    // The member count must match the table, so a new oneof member cannot go unlisted.
    EXPECT_EQ(row.message->FindOneofByName(row.oneof)->field_count(),
              static_cast<int>(row.members.size()));
    // One message is reused for every member. Each round's selection clears the previous member,
    // so every serialization holds only the current one.
    std::unique_ptr<Message> m(
        MessageFactory::generated_factory()->GetPrototype(row.message)->New());
    for (const auto& [name, hex] : row.members) {
      SCOPED_TRACE(name);
      const FieldDescriptor* field = row.message->FindFieldByName(name);
      ASSERT_NE(field, nullptr);
      // Selecting a member replaces whichever the previous round selected.
      m->GetReflection()->MutableMessage(m.get(), field);
      EXPECT_EQ(Hex(*m), hex);
      // New() on the instance gives an empty message of the same concrete type.
      std::unique_ptr<Message> back(m->New());
      ASSERT_TRUE(back->ParsePartialFromString(FromHex(hex)));
      // Parsing the empty member's bytes must restore its presence.
      EXPECT_TRUE(back->GetReflection()->HasField(*back, field));
    }
  }
}

TEST(EnterpriseMetadataWireTest, AttributeValueWritesAllSeventeenFieldsInNumberOrder) {
  // Every field is set exactly once, and repeated fields get one element each, so each number 1 to
  // 17 appears once on the wire.
  AttributeValue m;
  m.set_value_type(AttributeValue::DATE);
  // False, 0 and empty values count as present once set, so they are written too.
  m.set_boolean_value(false);
  m.set_text_value("t");
  m.add_text_values("");
  m.set_long_text_value("l");
  m.set_selection_value("s");
  m.add_selection_values("s2");
  m.set_integer_value(0);
  m.add_integer_values(-3);
  // Creating the sub-message is enough for field 15 to be written, as an empty message.
  m.mutable_user_value();
  m.add_user_values();
  // The date string is an ordinary string; nothing here parses or checks it.
  m.set_date_string_value("2026-12-13");
  m.add_user_scoped_values()->set_value_type(AttributeValue::USER_SCOPED);
  m.set_id("id");
  // The deprecated name, set without its deprecated accessor.
  m.GetReflection()->SetString(&m, m.GetDescriptor()->FindFieldByName("name"), "name");
  m.mutable_simple_value()->set_value_type(SimpleAttributeValue::CHOICE_SET);
  m.add_per_user_value();
  // Partial serialization; none of the sub-messages set here needs it for this check.
  const std::string bytes = m.SerializePartialAsString();
  std::vector<int> expected;
  for (int n = 1; n <= 17; ++n) expected.push_back(n);
  // Fields 13 and 14 are declared before 1 to 3, yet the bytes run strictly from 1 to 17.
  EXPECT_EQ(WireNumbers(bytes), expected);

  AttributeValue back;
  ASSERT_TRUE(back.ParsePartialFromString(bytes));
  // Reading back and writing again reproduces the same bytes.
  EXPECT_EQ(back.SerializePartialAsString(), bytes);
  EXPECT_EQ(back.value_type(), AttributeValue::DATE);
  EXPECT_EQ(back.integer_values(0), -3);
  EXPECT_EQ(back.user_scoped_values(0).value_type(), AttributeValue::USER_SCOPED);
  // Every value set above is declared, so nothing lands in the unknown set.
  EXPECT_TRUE(back.GetReflection()->GetUnknownFields(back).empty());
  EXPECT_TRUE(back.IsInitialized());
}

TEST(EnterpriseMetadataWireTest, UndeclaredEnumNumbersKeepThePreviousValue) {
  // A rejected number neither sets nor changes the field; it is kept as an
  // unknown varint of the same number.
  const auto value = Parse<AttributeValue>("20 05 20 28");
  // The first varint, 5, sets SELECTION. The later 40 (28 in hex) is rejected and leaves the
  // stored value alone, whereas an accepted later value would replace it.
  EXPECT_TRUE(value.has_value_type());
  EXPECT_EQ(value.value_type(), AttributeValue::SELECTION);
  const auto& unknown = value.GetReflection()->GetUnknownFields(value);
  ASSERT_EQ(unknown.field_count(), 1);
  // The unknown entry keeps field number 4 and the raw value 40.
  EXPECT_EQ(unknown.field(0).number(), 4);
  EXPECT_EQ(unknown.field(0).varint(), 40u);

  // The rejected operator 7 leaves the field unset, reading UNKNOWN_OPERATOR, while the string
  // value after it is still read.
  const auto spec = Parse<TextSpec>("10 07 1A 01 61");
  EXPECT_FALSE(spec.has_operator_());
  EXPECT_EQ(spec.operator_(), TextSpec::UNKNOWN_OPERATOR);
  EXPECT_EQ(spec.values_size(), 1);

  // date_format is reached by reflection, keeping clear of its deprecated accessor.
  const auto options = Parse<Attribute::DateOptions>("08 05");
  EXPECT_FALSE(options.GetReflection()->HasField(
      options, options.GetDescriptor()->FindFieldByName("date_format")));
  // SimpleAttributeValue.ValueType only goes up to 8, so 9 is rejected.
  const auto simple = Parse<SimpleAttributeValue>("08 09");
  EXPECT_FALSE(simple.has_value_type());
  // The same 9 is USER_SCOPED in AttributeValue.ValueType, which UserScopedAttributeValue uses.
  const auto scoped = Parse<UserScopedAttributeValue>("10 09");
  EXPECT_EQ(scoped.value_type(), AttributeValue::USER_SCOPED);
}

// The two requests declare the same numbers and types (see the message table), so either one's
// bytes parse as the other.
TEST(EnterpriseMetadataWireTest, CategoryRequestsShareOneLayout) {
  AppliedCategoriesRequest applied;
  applied.set_item_id("i");
  // A negative int32 is written as a ten-byte varint, and it must read back as -5.
  applied.set_limit(-5);
  applied.mutable_request_descriptor();
  // 2^40 needs more than 32 bits, so it shows that item_stable_id is carried as a full int64.
  applied.set_item_stable_id(1LL << 40);
  CategoryMetadataRequest metadata;
  ASSERT_TRUE(metadata.ParsePartialFromString(applied.SerializePartialAsString()));
  EXPECT_EQ(metadata.item_id(), "i");
  EXPECT_EQ(metadata.limit(), -5);
  EXPECT_TRUE(metadata.has_request_descriptor());
  EXPECT_EQ(metadata.item_stable_id(), 1LL << 40);
  // Everything was recognised; nothing was left as unknown.
  EXPECT_TRUE(metadata.GetReflection()->GetUnknownFields(metadata).empty());
  AppliedCategoriesRequest again;
  ASSERT_TRUE(again.ParsePartialFromString(metadata.SerializePartialAsString()));
  // Going there and back gives identical bytes.
  EXPECT_EQ(Hex(again), Hex(applied));
}

// ---------------------------------------------------------------------------
// Required status and type.

TEST(EnterpriseMetadataRequiredTest, StatusOfEveryResponse) {
  struct Row {
    const Message* prototype;
    bool status_required;
  };
  // The first five declare status required. The last two have an optional status:
  // ChangeCategoryLinksResponse can fail only through its nested Item, and
  // CategoryMetadataDeltaResponse only through its DeltaCategoryMetadata elements.
  const Row rows[] = {
      {&AppliedCategoriesResponse::default_instance(), true},
      {&CategoryMetadataResponse::default_instance(), true},
      {&UpdateCategoryMetadataResponse::default_instance(), true},
      {&PublishedCategoriesResponse::default_instance(), true},
      {&PublishedCategoryResponse::default_instance(), true},
      {&ChangeCategoryLinksResponse::default_instance(), false},
      {&CategoryMetadataDeltaResponse::default_instance(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prototype->GetTypeName());
    const FieldDescriptor* status = row.prototype->GetDescriptor()->FindFieldByName("status");
    ASSERT_NE(status, nullptr);
    // Each response type is built through its default instance, so one loop covers all seven
    // classes.
    std::unique_ptr<Message> m(row.prototype->New());
    const auto* reflection = m->GetReflection();
    // Unset, yet reads SUCCESS.
    EXPECT_FALSE(reflection->HasField(*m, status));
    // GetEnumValue returns the enum number, so an unset status reads as SUCCESS's number.
    EXPECT_EQ(reflection->GetEnumValue(*m, status), SUCCESS);
    // A fresh message is initialized exactly when its status is optional.
    EXPECT_EQ(m->IsInitialized(), !row.status_required);
    // Set to SUCCESS counts as set.
    reflection->SetEnumValue(m.get(), status, SUCCESS);
    EXPECT_TRUE(m->IsInitialized());
    EXPECT_EQ(Hex(*m), "08 01");
    // Clear removes presence again, back to a fresh instance's state.
    m->Clear();
    EXPECT_FALSE(reflection->HasField(*m, status));
    EXPECT_EQ(m->IsInitialized(), !row.status_required);
    EXPECT_EQ(Hex(*m), "");

    // Undeclared numbers leave the status unset and are kept.
    for (const char* hex : {"08 00", "08 DE 01"}) {
      // 0 and 222 are both undeclared in Status.
      SCOPED_TRACE(hex);
      std::unique_ptr<Message> parsed(row.prototype->New());
      ASSERT_TRUE(parsed->ParsePartialFromString(FromHex(hex)));
      // Both are rejected, so status stays unset and reads as SUCCESS.
      EXPECT_FALSE(reflection->HasField(*parsed, status));
      EXPECT_EQ(reflection->GetEnumValue(*parsed, status), SUCCESS);
      EXPECT_EQ(parsed->IsInitialized(), !row.status_required);
      // The rejected value is written back unchanged from the unknown set.
      EXPECT_EQ(Hex(*parsed), hex);
      // The checking parse refuses exactly what IsInitialized refuses.
      std::unique_ptr<Message> checked(row.prototype->New());
      // ParseFromString also checks required fields: it returns false for the required-status
      // responses even though the bytes are well formed.
      EXPECT_EQ(checked->ParseFromString(FromHex(hex)), !row.status_required);
    }
  }
}

TEST(EnterpriseMetadataRequiredTest, NestedItemsAndDeltas) {
  ChangeCategoryLinksResponse links;
  links.mutable_team_orvel();  // an Item without its required id
  // IsInitialized descends into present sub-messages, so the Item missing its id fails the outer
  // message even after status is set.
  EXPECT_FALSE(links.IsInitialized());
  links.set_status(SUCCESS);
  EXPECT_FALSE(links.IsInitialized());
  links.mutable_team_orvel()->set_id("space");
  EXPECT_TRUE(links.IsInitialized());
  // Once team_orvel is cleared it is no longer checked, so the missing id stops mattering.
  links.mutable_team_orvel()->clear_id();
  links.clear_team_orvel();
  EXPECT_TRUE(links.IsInitialized());

  CategoryMetadataDeltaResponse deltas;
  EXPECT_TRUE(deltas.IsInitialized());
  // DeltaCategoryMetadata requires only type; its category_metadata is optional.
  deltas.add_category_metadata()->set_type(INSERT);  // no category_metadata: fine
  deltas.add_category_metadata()->set_type(MOVE);
  EXPECT_TRUE(deltas.IsInitialized());
  // This element has category_metadata but no type, which makes the whole response uninitialized
  // until type is set.
  auto* missing = deltas.add_category_metadata();
  missing->mutable_category_metadata()->set_name("c");
  EXPECT_FALSE(deltas.IsInitialized());
  missing->set_type(DELETE);
  EXPECT_TRUE(deltas.IsInitialized());

  DeltaCategoryMetadata delta;
  // An unset type reads INSERT, the default, but still fails the required check.
  EXPECT_FALSE(delta.IsInitialized());
  EXPECT_EQ(delta.type(), INSERT);
  delta.set_type(INSERT);
  EXPECT_TRUE(delta.IsInitialized());
  // Clear removes type and every other field with it.
  delta.Clear();
  EXPECT_FALSE(delta.has_type());
  EXPECT_EQ(delta.type(), INSERT);
  EXPECT_FALSE(delta.has_position());
  // Both 0 and 5 are rejected by DeltaType, so type stays unset and the message uninitialized.
  for (const char* hex : {"08 00", "08 05"}) {
    const auto parsed = Parse<DeltaCategoryMetadata>(hex);
    EXPECT_FALSE(parsed.has_type()) << hex;
    EXPECT_FALSE(parsed.IsInitialized()) << hex;
  }
}

TEST(EnterpriseMetadataRequiredTest, MessagesWithoutRequiredFieldsAreAlwaysInitialized) {
  // Only the five responses and DeltaCategoryMetadata declare a required
  // field; CategoryMetadataDeltaResponse and ChangeCategoryLinksResponse hold
  // one further down. Everything else answers true, even when nested values
  // are filled with empty sub-messages.
  const std::vector<std::string> may_be_uninitialized = {
      "orvel.ds.AppliedCategoriesResponse",     "orvel.ds.CategoryMetadataResponse",
      "orvel.ds.UpdateCategoryMetadataResponse", "orvel.ds.PublishedCategoriesResponse",
      "orvel.ds.PublishedCategoryResponse",      "orvel.ds.DeltaCategoryMetadata",
      "orvel.ds.CategoryMetadataDeltaResponse",  "orvel.ds.ChangeCategoryLinksResponse",
  };
  for (const Descriptor* d : AllMessages()) {
    // The expectation: a message may fail IsInitialized only if it is in the list above.
    const bool may_fail = std::find(may_be_uninitialized.begin(), may_be_uninitialized.end(),
                                    d->full_name()) != may_be_uninitialized.end();
    std::unique_ptr<Message> m(MessageFactory::generated_factory()->GetPrototype(d)->New());
    // Fill every message field with an empty sub-message.
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Scalar fields are skipped; only message fields can carry required fields further down.
      if (f->message_type() == nullptr) continue;
      if (f->is_repeated()) {
        // Repeated message fields get one empty element.
        m->GetReflection()->AddMessage(m.get(), f);
      } else if (f->containing_oneof() == nullptr) {
        // Singular fields outside oneofs are made present and empty. Oneof members are skipped
        // because selecting several would leave only the last.
        m->GetReflection()->MutableMessage(m.get(), f);
      }
    }
    // The listed messages fail because they either declare a required field left unset, or now
    // hold an empty Item or DeltaCategoryMetadata that does.
    EXPECT_EQ(m->IsInitialized(), !may_fail) << d->full_name();
  }
  CategoryQuerySpec query;
  // A four-level path ending in an empty Date; nothing on it is required.
  query.add_category_spec()->add_attributes()->mutable_date_spec()->add_values();
  EXPECT_TRUE(query.IsInitialized());
}

// ---------------------------------------------------------------------------
// Oneofs.

TEST(EnterpriseMetadataOneofTest, SwitchingMembersKeepsOnlyTheLast) {
  Attribute::UserScopedOptions options;
  // No member is selected yet, and an empty message has nothing required.
  EXPECT_EQ(options.attribute_options_case(), Attribute::UserScopedOptions::ATTRIBUTE_OPTIONS_NOT_SET);
  EXPECT_TRUE(options.IsInitialized());
  // Setting a second member drops the first, together with the max_size written into it.
  options.mutable_text_options()->set_max_size(9);
  options.mutable_date_options();
  // The case value equals the member's field number, 12 for date_options.
  EXPECT_EQ(options.attribute_options_case(), 12);
  EXPECT_FALSE(options.has_text_options());
  // The const getter of an unselected member is the default instance.
  EXPECT_EQ(&options.text_options(), &Attribute::TextOptions::default_instance());
  // Only the empty date_options is written: 12*8 + 2 = 98, that is 62.
  EXPECT_EQ(Hex(options), "62 00");

  options.mutable_text_options();
  // After text_options is selected, passing nullptr for date_options clears the whole oneof, so
  // the case becomes 0 rather than staying on text_options.
  options.set_allocated_date_options(nullptr);
  EXPECT_EQ(options.attribute_options_case(), 0);

  // The message takes ownership of the heap object passed in.
  options.set_allocated_integer_options(new Attribute::IntegerOptions);
  EXPECT_TRUE(options.has_integer_options());
  options.set_subtype(AttributeValue::INTEGER);
  // Clear drops the selected member and subtype together, leaving nothing to write.
  options.Clear();
  EXPECT_EQ(options.attribute_options_case(), 0);
  EXPECT_FALSE(options.has_subtype());
  EXPECT_EQ(Hex(options), "");
}

TEST(EnterpriseMetadataOneofTest, ParsingMergesTheSameMemberAndReplacesAnother) {
  // text_options (3) then integer_options (5): only the later remains.
  auto options = Parse<Attribute::UserScopedOptions>("1A 02 08 01 2A 02 10 07");
  // Case 5 is integer_options, read from 2A. Its min_value of 7 comes from the inner 10 07, and
  // the earlier text_options is gone.
  EXPECT_EQ(options.attribute_options_case(), 5);
  EXPECT_EQ(options.integer_options().min_value(), 7);
  EXPECT_EQ(Hex(options), "2A 02 10 07");

  // selection_options (8) twice: the choices of both, in wire order.
  options = Parse<Attribute::UserScopedOptions>(
      "42 05 0A 03 0A 01 61  42 05 0A 03 0A 01 62");
  // The same member read twice merges: the repeated choices of both occurrences are appended in
  // wire order.
  ASSERT_EQ(options.selection_options().choices_size(), 2);
  EXPECT_EQ(options.selection_options().choices(0).label(), "a");
  EXPECT_EQ(options.selection_options().choices(1).label(), "b");

  // Attribute: text_options (8) then date_options (19).
  const auto attribute = Parse<Attribute>("42 00 9A 01 00");
  // 9A 01 is 154 = 19*8 + 2, the tag of date_options.
  EXPECT_EQ(attribute.type_options_case(), 19);
  EXPECT_FALSE(attribute.has_text_options());

  // user_scoped_options (16) twice: one member, the later subtype wins, and
  // its inner oneof follows the same rules.
  const auto scoped = Parse<Attribute>("82 01 04 10 02 1A 00  82 01 04 10 05 42 00");
  // Both occurrences are user_scoped_options, so they merge. The later subtype, 5, overwrites 2,
  // and the inner oneof moves from text_options (1A, member 3) to selection_options (42, member
  // 8).
  ASSERT_EQ(scoped.type_options_case(), 16);
  EXPECT_EQ(scoped.user_scoped_options().subtype(), AttributeValue::SELECTION);
  EXPECT_EQ(scoped.user_scoped_options().attribute_options_case(), 8);

  // AttributeSpec: text_spec then is_attribute_set_spec.
  const auto spec = Parse<AttributeSpec>("22 00 52 00");
  // is_attribute_set_spec (52) replaces the earlier text_spec (22).
  EXPECT_EQ(spec.query_spec_case(), AttributeSpec::kIsAttributeSetSpec);
  EXPECT_FALSE(spec.has_text_spec());
  // The same member twice: a later operator overwrites.
  const auto text = Parse<AttributeSpec>("22 02 10 01 22 02 10 02");
  // Two occurrences of text_spec merge, and the later operator, 2, is CONTAINS.
  EXPECT_EQ(text.text_spec().operator_(), TextSpec::CONTAINS);
}

TEST(EnterpriseMetadataOneofTest, MergeTakesTheSourceMember) {
  Attribute::UserScopedOptions source;
  source.mutable_integer_options()->set_min_value(1);

  Attribute::UserScopedOptions same;
  same.mutable_integer_options()->set_min_value(5);
  same.mutable_integer_options()->set_max_value(9);
  // Same member on both sides: the two merge field by field, so the source's min_value overwrites
  // and the target's max_value stays.
  same.MergeFrom(source);
  EXPECT_EQ(same.integer_options().min_value(), 1);
  EXPECT_EQ(same.integer_options().max_value(), 9);

  Attribute::UserScopedOptions other;
  other.mutable_text_options()->set_min_size(3);
  // A different member in the source replaces the target's entirely; afterwards the two serialize
  // identically.
  other.MergeFrom(source);
  EXPECT_FALSE(other.has_text_options());
  EXPECT_EQ(Hex(other), Hex(source));

  // A source without a member leaves the destination's alone.
  Attribute keep;
  keep.mutable_date_options()->set_date_format_string("yyyy");
  Attribute plain;
  plain.set_id("a");
  // The source selects no member, so the target's date_options survives while the scalar id is
  // copied across.
  keep.MergeFrom(plain);
  EXPECT_EQ(keep.date_options().date_format_string(), "yyyy");
  EXPECT_EQ(keep.id(), "a");
  Attribute boolean;
  boolean.mutable_boolean_options()->set_true_label("yes");
  // A source member always wins, even over an existing different member.
  keep.MergeFrom(boolean);
  EXPECT_EQ(keep.type_options_case(), Attribute::kBooleanOptions);
  EXPECT_EQ(keep.boolean_options().true_label(), "yes");

  AttributeSpec target;
  target.mutable_integer_spec()->add_values(4);
  AttributeSpec text;
  text.mutable_text_spec()->add_values("t");
  text.set_invert(false);
  // integer_spec is replaced by text_spec, and invert, explicitly set to false, arrives as
  // present.
  target.MergeFrom(text);
  EXPECT_FALSE(target.has_integer_spec());
  EXPECT_EQ(target.text_spec().values(0), "t");
  EXPECT_TRUE(target.has_invert());
  // Merging an empty message changes nothing.
  target.MergeFrom(AttributeSpec());
  EXPECT_TRUE(target.has_text_spec());
}

TEST(EnterpriseMetadataOneofTest, CopiesAreDeep) {
  // The input has query_guid "q", an empty field 2, date_spec (72, member 14) holding one Date
  // whose year is 7, invert, and a trailing varint under number 3 that is kept unknown.
  AttributeSpec spec = Parse<AttributeSpec>("0A 01 71 12 00 72 04 1A 02 08 07 78 01 18 01");
  ASSERT_EQ(spec.query_spec_case(), AttributeSpec::kDateSpec);
  const std::string bytes = spec.SerializePartialAsString();
  // The copy is deep: changing or clearing the source's date_spec afterwards leaves the copy's
  // Date untouched.
  AttributeSpec copy(spec);
  spec.mutable_date_spec()->mutable_values(0)->set_year(1);
  spec.clear_query_spec();
  EXPECT_EQ(copy.date_spec().values(0).year(), 7);
  EXPECT_EQ(copy.SerializePartialAsString(), bytes);  // unknown field 3 included
  // Copying a message onto itself must leave it unchanged, unknown fields included.
  copy.CopyFrom(copy);
  EXPECT_EQ(copy.SerializePartialAsString(), bytes);

  // An item query request relies on these for its categories: copies append
  // entries, never merge them.
  CategoryQuerySpec query;
  *query.add_category_spec()->add_attributes() = copy;
  CategoryQuerySpec more;
  more.add_category_spec()->set_category_name("c");
  // MergeFrom appends category_spec elements after the destination's own, with no matching by
  // category name.
  more.MergeFrom(query);
  ASSERT_EQ(more.category_spec_size(), 2);
  EXPECT_EQ(more.category_spec(0).category_name(), "c");
  EXPECT_EQ(more.category_spec(1).attributes(0).SerializePartialAsString(), bytes);
  // Clear empties the repeated field.
  more.Clear();
  EXPECT_EQ(more.category_spec_size(), 0);
}

// ---------------------------------------------------------------------------
// Presence, merge and clear.

TEST(EnterpriseMetadataMessageTest, GettersOfUntouchedSubMessagesCreateNothing) {
  AttributeValue value;
  // Const getters of unset sub-messages return the shared default instance and create nothing, so
  // the message still writes no bytes.
  EXPECT_EQ(&value.simple_value(), &SimpleAttributeValue::default_instance());
  EXPECT_EQ(value.simple_value().value_type(), SimpleAttributeValue::UNKNOWN_VALUE_TYPE);
  EXPECT_EQ(&value.user_value(), &Permission::default_instance());
  EXPECT_FALSE(value.has_simple_value());
  EXPECT_EQ(Hex(value), "");
  // The same holds on default instances, here for fields whose types come from other files.
  EXPECT_EQ(&PublishedCategoryRequest::default_instance().request_descriptor(),
            &DataserviceRequestDescriptor::default_instance());
  EXPECT_EQ(&ChangeCategoryLinksResponse::default_instance().team_orvel(),
            &Item::default_instance());
  EXPECT_EQ(&Attribute::DateOptions::default_instance().min_value(), &Date::default_instance());
}

TEST(EnterpriseMetadataMessageTest, MergeAppendsListsAndOverwritesScalars) {
  CategoryAttributeValueDelta target;
  target.add_set_text_values("a");
  target.set_set_text_value("old");
  target.set_id("keep");
  CategoryAttributeValueDelta source;
  source.add_set_text_values("b");
  source.set_set_text_value("new");
  // Merge appends repeated values after the target's and overwrites singular fields the source has
  // set; fields the source leaves unset, such as id, stay.
  target.MergeFrom(source);
  ASSERT_EQ(target.set_text_values_size(), 2);
  EXPECT_EQ(target.set_text_values(0), "a");
  EXPECT_EQ(target.set_text_values(1), "b");
  EXPECT_EQ(target.set_text_value(), "new");
  EXPECT_EQ(target.id(), "keep");

  // Two published_category occurrences on the wire merge into one category.
  PublishedCategory first;
  first.set_name("a");
  first.set_title("t");
  first.add_attributes()->set_id("1");
  first.mutable_display_hints()->set_hidden(true);
  PublishedCategory second;
  second.set_name("b");
  second.add_attributes()->set_id("2");
  second.mutable_display_hints()->set_disabled(true);
  PublishedCategoryResponse both;
  // CopyFrom replaces the whole sub-message, so the second serialization carries only `second`'s
  // fields.
  both.mutable_published_category()->CopyFrom(first);
  std::string bytes = both.SerializePartialAsString();
  both.mutable_published_category()->CopyFrom(second);
  // The concatenated bytes hold published_category twice.
  bytes += both.SerializePartialAsString();
  // Parsing first clears `both`. The two occurrences then merge: name from the second overwrites,
  // title from the first stays, attributes append, and display_hints merges hidden from the first
  // with disabled from the second.
  ASSERT_TRUE(both.ParsePartialFromString(bytes));
  const PublishedCategory& merged = both.published_category();
  EXPECT_EQ(merged.name(), "b");
  EXPECT_EQ(merged.title(), "t");
  ASSERT_EQ(merged.attributes_size(), 2);
  EXPECT_EQ(merged.attributes(0).id(), "1");
  EXPECT_EQ(merged.attributes(1).id(), "2");
  EXPECT_TRUE(merged.display_hints().hidden());
  EXPECT_TRUE(merged.display_hints().disabled());
}

TEST(EnterpriseMetadataMessageTest, ClearDropsEverythingIncludingUnknownFields) {
  // Field 1 is reserved here, so its 08 01 is kept unknown, next to limit 3 and a
  // request_descriptor holding one field.
  auto request = Parse<PublishedCategoriesRequest>("08 01 18 03 2A 02 10 01");
  EXPECT_EQ(request.limit(), 3);
  // Clear also discards the unknown field, so nothing is written afterwards.
  request.Clear();
  EXPECT_FALSE(request.has_limit());
  EXPECT_FALSE(request.has_request_descriptor());
  EXPECT_EQ(Hex(request), "");

  auto response = Parse<PublishedCategoriesResponse>("08 03 12 00 1A 01 65");
  response.Clear();
  // After Clear, status reads as the default SUCCESS and the repeated and string fields are empty.
  EXPECT_EQ(response.status(), SUCCESS);
  EXPECT_EQ(response.published_category_size(), 0);
  EXPECT_EQ(response.error_message(), "");
  EXPECT_EQ(Hex(response), "");

  // Malformed input fails the parse but keeps what came before it.
  AttributeSpec truncated;
  // 22 05 announces a five-byte text_spec but only one byte follows, so parsing fails. The
  // query_guid read before the break stays in the message.
  EXPECT_FALSE(truncated.ParsePartialFromString(FromHex("0A 01 71 22 05 1A")));
  EXPECT_EQ(truncated.query_guid(), "q");
}

}  // namespace
}  // namespace ds
}  // namespace orvel
