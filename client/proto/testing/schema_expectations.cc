/*
 * Implements the table checks and hex helpers declared in schema_expectations.h. ExpectFields and
 * ExpectExtensions both hand each row to ExpectField, which compares one field descriptor against
 * a name, number, label, type and the default as rendered by DefaultText. ExpectEnumValues
 * compares enum values directly. Each check asserts the count first, so the rows are then indexed
 * without running past either list. FromHex and ToHex are inverses for space-separated uppercase
 * byte pairs.
 */
#include "client/proto/testing/schema_expectations.h"

#include <cstdio>
#include <sstream>

#include "gtest/gtest.h"

namespace zerin {
namespace schema_testing {

// The switch covers every C++ type. A string default is written as is, without the quotes that
// DescribeFields adds. A float or double goes through the stream's default formatting of six
// significant digits.
std::string DefaultText(const FieldDescriptor* field) {
  if (!field->has_default_value()) return "(none)";
  std::ostringstream out;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out << field->default_value_int32();
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out << field->default_value_int64();
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out << field->default_value_uint32();
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out << field->default_value_uint64();
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      out << field->default_value_float();
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      out << field->default_value_double();
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out << (field->default_value_bool() ? "true" : "false");
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      out << field->default_value_enum()->name();
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      out << field->default_value_string();
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      out << "(message)";
      break;
  }
  return out.str();
}

namespace {

void ExpectField(const FieldDescriptor* f, const char* name, int number,
                 FieldDescriptor::Label label, FieldDescriptor::Type type,
                 const char* default_text) {
  SCOPED_TRACE(name);
  EXPECT_EQ(f->name(), name);
  EXPECT_EQ(f->number(), number);
  EXPECT_EQ(f->label(), label);
  EXPECT_EQ(f->type(), type) << f->type_name();
  // A null default_text (kNoDefault) stands for "(none)", so a row can require that the schema
  // declares no default at all.
  EXPECT_EQ(DefaultText(f), default_text == kNoDefault ? "(none)" : default_text);
}

}  // namespace

void ExpectFields(const google::protobuf::Descriptor* message,
                  const std::vector<FieldRow>& rows) {
  SCOPED_TRACE(message->full_name());
  // Rows must follow declared order, not field-number order, since field(i) walks declaration
  // order.
  ASSERT_EQ(message->field_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldRow& row = rows[i];
    ExpectField(message->field(i), row.name, row.number, row.label, row.type,
                row.default_text);
  }
}

void ExpectEnumValues(const google::protobuf::EnumDescriptor* e,
                      const std::vector<EnumRow>& rows) {
  SCOPED_TRACE(e->full_name());
  ASSERT_EQ(e->value_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < e->value_count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e->value(i)->name(), rows[i].name);
    EXPECT_EQ(e->value(i)->number(), rows[i].number);
  }
}

void ExpectExtensions(const google::protobuf::FileDescriptor* file,
                      const std::vector<ExtensionRow>& rows) {
  SCOPED_TRACE(file->name());
  ASSERT_EQ(file->extension_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < file->extension_count(); ++i) {
    const ExtensionRow& row = rows[i];
    const FieldDescriptor* f = file->extension(i);
    EXPECT_EQ(f->containing_type()->full_name(), row.extendee) << row.name;
    ExpectField(f, row.name, row.number, row.label, row.type, row.default_text);
  }
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  std::string digits;
  for (char c : hex) {
    if (c == ' ') continue;
    digits.push_back(c);
    if (digits.size() == 2) {
      // Each two collected characters become one byte, so "0A" gives 0x0A. Any character other
      // than a space, a newline included, counts as a digit.
      bytes.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  EXPECT_TRUE(digits.empty()) << "odd number of hex digits in " << hex;
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  std::string hex;
  char buf[4];
  // Reading as unsigned char keeps bytes of 0x80 and above from sign-extending, so 0xFF prints as
  // "FF". buf holds the two digits and the terminator.
  for (unsigned char c : bytes) {
    if (!hex.empty()) hex.push_back(' ');
    std::snprintf(buf, sizeof(buf), "%02X", c);
    hex += buf;
  }
  return hex;
}

}  // namespace schema_testing
}  // namespace zerin
