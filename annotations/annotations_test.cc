// Checks of the annotation schemas: registered names, every option as
// declared (extendee, number, type, default), option defaults as read from
// an option message, closed enums, and the value types' wire behaviour.

#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>

#include "client/proto/testing/schema_expectations.h"
#include "gtest/gtest.h"
#include "zerin/dataservice/proto/status.pb.h"
#include "zerin/framework/data/caching_annotations.pb.h"
#include "zerin/kiro.pb.h"
#include "zerin/logs/proto/logs_annotations/logs_annotations.pb.h"
#include "zerin/storage/datapol/annotations/proto/retention_annotations.pb.h"
#include "zerin/storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace zerin {
namespace {

using namespace ::zerin::schema_testing;  // NOLINT(build/namespaces)
using ::google::protobuf::FieldOptions;
using ::google::protobuf::FileOptions;
using ::google::protobuf::MessageOptions;

// Full names of the options messages, used as the extendee column of the ExpectExtensions rows
// below.
constexpr char kField[] = "google.protobuf.FieldOptions";
constexpr char kMessageOpts[] = "google.protobuf.MessageOptions";
constexpr char kFile[] = "google.protobuf.FileOptions";
// Import names expected in the files' dependency lists; kRetentionProto is both a checked file
// name and an import of the semantic file.
constexpr char kDescriptorProto[] = "google/protobuf/descriptor.proto";
constexpr char kRetentionProto[] =
    "zerin/storage/datapol/annotations/proto/retention_annotations.proto";
constexpr char kSemanticProto[] =
    "zerin/storage/datapol/annotations/proto/semantic_annotations.proto";

// The caching file declares no type; reach it through one of its options
// (which also keeps it linked in).
const FileDescriptor* CachingFile() {
  // Pins the number that the OptionsAsDeclared row for identified_by_field also expects.
  EXPECT_EQ(af::data::identified_by_field.number(), 126961309);
  // The lookup needs the package-qualified name and returns nullptr if the option is not in the
  // generated pool; callers must check before use.
  const FieldDescriptor* option =
      google::protobuf::DescriptorPool::generated_pool()->FindExtensionByName(
          "af.data.identified_by_field");
  // A missing option yields nullptr instead of a file, which the ASSERT_NE checks in the tests
  // then catch.
  return option == nullptr ? nullptr : option->file();
}

// Keeps the imports in declaration order, so comparing against a vector checks order and count as
// well as names. A file with no imports gives an empty vector, as the retention case expects.
std::vector<std::string> Dependencies(const FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->dependency_count(); ++i) {
    names.push_back(file->dependency(i)->name());
  }
  return names;
}

TEST(AnnotationFilesTest, RegisteredNamesPackagesAndImports) {
  struct Case {
    const FileDescriptor* file;
    const char* name;
    const char* package;
    std::vector<std::string> dependencies;
  };
  // Each file is reached through a generated type or enum it declares; the caching file goes
  // through CachingFile because it has none. The semantic file must import retention before
  // descriptor, matching the order in which Dependencies collects them.
  const Case cases[] = {
      {kiro::JsType_descriptor()->file(), "zerin/kiro.proto", "kiro", {kDescriptorProto}},
      {logs_proto::MessageDetails::descriptor()->file(),
       "zerin/logs/proto/logs_annotations/logs_annotations.proto", "logs_proto",
       {kDescriptorProto}},
      {datapol::RetentionSpec::descriptor()->file(), kRetentionProto, "datapol", {}},
      {datapol::Qualifier::descriptor()->file(), kSemanticProto, "datapol",
       {kRetentionProto, kDescriptorProto}},
      {CachingFile(),
       "zerin/framework/data/caching_annotations.proto", "af.data",
       {kDescriptorProto, kSemanticProto}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT_NE inside the loop ends the whole test, so a null file stops the remaining cases from
    // running.
    ASSERT_NE(c.file, nullptr);
    EXPECT_EQ(c.file->name(), c.name);
    EXPECT_EQ(c.file->package(), c.package);
    EXPECT_EQ(c.file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(Dependencies(c.file), c.dependencies);
    // Every checked file must turn on arena allocation in its own file options.
    EXPECT_TRUE(c.file->options().cc_enable_arenas());
  }
}

// ---------------------------------------------------------------------------
// Code-generation hints

TEST(KiroSchemaTest, EnumsAndOptionsAsDeclared) {
  // INTEGER at 100 leaves a gap after STRING at 2.
  ExpectEnumValues(kiro::JsType_descriptor(),
                   {{"INT52", 0}, {"NUMBER", 1}, {"STRING", 2}, {"INTEGER", 100}});
  EXPECT_TRUE(kiro::JsType_descriptor()->FindValueByNumber(100)->options().deprecated());
  EXPECT_TRUE(kiro::DoNotUse_descriptor()->options().deprecated());
  ExpectEnumValues(kiro::DoNotUse_descriptor(), {{"DO_NOT_USE_UNKNOWN", 0}});
  // Validity follows the declared numbers only. 100 is valid although deprecated, and 3 falls in
  // the gap between 2 and 100.
  EXPECT_TRUE(kiro::JsType_IsValid(100));
  EXPECT_FALSE(kiro::JsType_IsValid(3));

  // Numbers need to be unique only per extendee, so 17701 and 17702 each appear on more than one
  // options message. Only use_broken_proto2_semantics declares an explicit default.
  ExpectExtensions(
      kiro::JsType_descriptor()->file(),
      {{kField, 17702, kOptional, kBool, "ignore", kNoDefault},
       {kField, 17703, kOptional, kEnum, "jstype", kNoDefault},
       {kField, 17704, kOptional, kString, "map_key", kNoDefault},
       {kField, 17705, kOptional, kBool, "use_broken_java_unsigned_serialization_behavior",
        kNoDefault},
       {kField, 17706, kOptional, kBool,
        "allow_broken_java_unsigned_deserialization_behavior", kNoDefault},
       {kMessageOpts, 17701, kOptional, kString, "message_id", kNoDefault},
       {kMessageOpts, 78050980, kOptional, kBool, "generate_xid", kNoDefault},
       {kMessageOpts, 81874859, kOptional, kBool, "generate_from_object", kNoDefault},
       {kMessageOpts, 17702, kOptional, kBool, "namespace_only", kNoDefault},
       {kMessageOpts, 22366751, kOptional, kEnum, "builder", kNoDefault},
       {kFile, 17701, kOptional, kBool, "response_proto", kNoDefault},
       {kFile, 17702, kOptional, kString, "js_namespace", kNoDefault},
       {kFile, 129271686, kOptional, kBool, "use_broken_proto2_semantics", "true"}});
  const FileDescriptor* file = kiro::JsType_descriptor()->file();
  for (const char* name : {"map_key", "use_broken_java_unsigned_serialization_behavior",
                           "allow_broken_java_unsigned_deserialization_behavior",
                           "builder"}) {
    // Extensions are looked up in the file by their short name; streaming the name labels
    // whichever one fails.
    EXPECT_TRUE(file->FindExtensionByName(name)->options().deprecated()) << name;
  }
}

TEST(KiroSchemaTest, AbsentOptionsReadTheirDefaults) {
  // This reads the declared "true" default, since the empty FileOptions sets nothing.
  EXPECT_TRUE(FileOptions().GetExtension(kiro::use_broken_proto2_semantics));
  // An enum option with no declared default reads as the first declared value, INT52 (0) here.
  EXPECT_EQ(FieldOptions().GetExtension(kiro::jstype), kiro::INT52);
  EXPECT_EQ(MessageOptions().GetExtension(kiro::builder), kiro::DO_NOT_USE_UNKNOWN);
  // A string option with no default reads as empty.
  EXPECT_EQ(FileOptions().GetExtension(kiro::js_namespace), "");
}

// ---------------------------------------------------------------------------
// Logs annotations

constexpr schema_testing::EnumRow kIdentifierTypes[] = {
    {"LOGSID_NONE", 0},
    {"LOGSID_IP_ADDRESS", 1},
    {"LOGSID_IP_ADDRESS_INTERNAL", 2},
    {"LOGSID_USER_AGENT", 3},
    {"LOGSID_SENSITIVE_TIMESTAMP", 4},
    {"LOGSID_SENSITIVE_LOCATION", 5},
    {"LOGSID_APPROXIMATE_LOCATION", 15},
    {"LOGSID_COARSE_LOCATION", 6},
    {"LOGSID_OTHER_LOCATION", 9},
    {"LOGSID_OTHER_VERSION_ID", 7},
    {"LOGSID_REFERER", 8},
    {"LOGSID_THIRD_PARTY_PARAMETERS", 16},
    {"LOGSID_OTHER_PSEUDONYMOUS_ID", 10},
    {"LOGSID_PREF", 11},
    {"IDENTIFIER_TYPE_12", 12},
    {"IDENTIFIER_TYPE_13", 13},
    {"LOGSID_CUSTOM_SESSION_ID", 14},
    {"LOGSID_OTHER_PERSONAL_ID", 20},
    {"IDENTIFIER_TYPE_21", 21},
    {"LOGSID_EMAIL", 22},
    {"LOGSID_USERNAME", 23},
    {"LOGSID_PHONE_NUMBER", 24},
    {"IDENTIFIER_TYPE_207", 207},
    {"LOGSID_OTHER_AUTHENTICATED_ID", 30},
    {"LOGSID_OTHER_UNAUTHENTICATED_ID", 31},
    {"LOGSID_PARTNER_OR_CUSTOMER_ID", 32},
    {"LOGSID_PUBLISHER_ID", 35},
    {"IDENTIFIER_TYPE_33", 33},
    {"LOGSID_FOCUS_GROUP_ID", 34},
    {"LOGSID_OTHER_MOBILE_DEVICE_ID", 50},
    {"IDENTIFIER_TYPE_51", 51},
    {"LOGSID_HARDWARE_ID", 52},
    {"LOGSID_MSISDN_ID", 53},
    {"LOGSID_BUILD_SERIAL_ID", 54},
    {"LOGSID_UDID_ID", 55},
    {"IDENTIFIER_TYPE_56", 56},
    {"IDENTIFIER_TYPE_57", 57},
    {"LOGSID_OTHER_IDENTIFYING_USER_INFO", 100},
    {"LOGSID_USER_INPUT", 200},
    {"LOGSID_DEMOGRAPHIC_INFO", 201},
    {"LOGSID_GENERIC_KEY", 202},
    {"LOGSID_GENERIC_VALUE", 203},
    {"LOGSID_COOKIE", 204},
    {"LOGSID_URL", 205},
    {"LOGSID_HTTPHEADER", 206},
};

// MessageDetails holds a repeated list of the nested Type, whose two string fields are both
// required; RequiredLogTypeReported relies on that.
TEST(LogsAnnotationsSchemaTest, TypesAndOptionsAsDeclared) {
  ExpectFields(logs_proto::MessageDetails::descriptor(),
               {{"may_appear_in", 1, kRepeated, kMessage, kNoDefault}});
  ExpectFields(logs_proto::MessageDetails_Type::descriptor(),
               {{"source_type", 1, kRequired, kString, kNoDefault},
                {"log_type", 2, kRequired, kString, kNoDefault}});
  // The table rows are not sorted by number; 15 sits between 5 and 6.
  ExpectEnumValues(logs_proto::IdentifierType_descriptor(),
                   {std::begin(kIdentifierTypes), std::end(kIdentifierTypes)});

  // Field-level options and their msg_ counterparts share numbers; 26652850 is even a bool on
  // FieldOptions and a string on MessageOptions. This works because each extendee has its own
  // number space.
  ExpectExtensions(
      logs_proto::MessageDetails::descriptor()->file(),
      {{kField, 21713708, kOptional, kEnum, "id_type", kNoDefault},
       {kField, 21623477, kOptional, kBool, "temp_logs_only", kNoDefault},
       {kField, 23459630, kOptional, kBool, "is_private_log", kNoDefault},
       {kField, 21596320, kOptional, kBool, "not_logged_in_druvell", kNoDefault},
       {kField, 26652850, kOptional, kBool, "is_encrypted", kNoDefault},
       {kField, 53697879, kOptional, kInt32, "max_recursion_depth", kNoDefault},
       {kField, 56871503, kOptional, kString,
        "druvell_filter_override_approved_by_logs_access", kNoDefault},
       {kMessageOpts, 21713708, kOptional, kEnum, "msg_id_type", kNoDefault},
       {kMessageOpts, 21623477, kOptional, kBool, "msg_temp_logs_only", kNoDefault},
       {kMessageOpts, 21596320, kOptional, kBool, "msg_not_logged_in_druvell", kNoDefault},
       {kMessageOpts, 21467048, kOptional, kMessage, "msg_details", kNoDefault},
       {kMessageOpts, 26652850, kOptional, kString, "field_encryption_key_name",
        kNoDefault},
       {kFile, 21596320, kOptional, kBool, "file_not_used_for_logging_except_enums",
        kNoDefault},
       {kFile, 28993747, kOptional, kBool, "file_vetted_for_logs_annotations",
        kNoDefault}});
}

TEST(LogsAnnotationsSchemaTest, IdentifierTypeValidity) {
  // The valid samples are the ends of declared runs: 16, 20, 24, 30, 35, 50, 57, 100, 200, 207.
  for (int n : {0, 16, 20, 24, 30, 35, 50, 57, 100, 200, 207}) {
    EXPECT_TRUE(logs_proto::IdentifierType_IsValid(n)) << n;
  }
  // The invalid samples each sit one step outside a run, such as 17 after 16, 58 after 57 and 208
  // after 207, plus -1 below 0.
  for (int n : {-1, 17, 19, 25, 29, 36, 49, 58, 99, 101, 199, 208}) {
    EXPECT_FALSE(logs_proto::IdentifierType_IsValid(n)) << n;
  }
  // Both unset options read LOGSID_NONE, the first declared value, 0.
  EXPECT_EQ(FieldOptions().GetExtension(logs_proto::id_type), logs_proto::LOGSID_NONE);
  EXPECT_EQ(MessageOptions().GetExtension(logs_proto::msg_id_type),
            logs_proto::LOGSID_NONE);
}

TEST(LogsAnnotationsSchemaTest, RequiredLogTypeReported) {
  logs_proto::MessageDetails details;
  details.add_may_appear_in()->set_source_type("s");
  // Only source_type is set, so the required log_type is still missing.
  EXPECT_FALSE(details.IsInitialized());
  MessageOptions options;
  *options.MutableExtension(logs_proto::msg_details) = details;
  // Initialization is checked through extensions as well, so the incomplete details inside
  // msg_details makes the whole MessageOptions uninitialized.
  EXPECT_FALSE(options.IsInitialized());
  // Only the local details is completed here; the check below is on it, not on options.
  details.mutable_may_appear_in(0)->set_log_type("l");
  EXPECT_TRUE(details.IsInitialized());
}

// The options a compiled schema sets read back typed through the extensions.
TEST(LogsAnnotationsSchemaTest, StatusFileCarriesItsOptions) {
  // These are the options status.proto itself declares, read back through the generated extension
  // identifiers.
  const FileOptions& options = orvel::ds::Status_descriptor()->file()->options();
  EXPECT_EQ(options.GetExtension(kiro::js_namespace), "orvel.ds");
  EXPECT_TRUE(options.GetExtension(logs_proto::file_not_used_for_logging_except_enums));
  EXPECT_TRUE(options.GetExtension(kiro::use_broken_proto2_semantics));
}

// An out-of-range enum option does not become the option's value.
TEST(LogsAnnotationsSchemaTest, UnknownEnumOptionValueStaysUnknown) {
  FieldOptions options;
  // id_type (21713708) = 17, then jstype (17703) = 3: neither is a value.
  ASSERT_TRUE(options.ParseFromString(FromHex("E0 B2 EA 52 11 B8 D2 08 03")));
  // Closed proto2 enums reject undeclared numbers on parse, so neither extension is set.
  EXPECT_FALSE(options.HasExtension(logs_proto::id_type));
  EXPECT_FALSE(options.HasExtension(kiro::jstype));
  // The two rejected values are kept as two unknown fields instead of being dropped.
  EXPECT_EQ(options.GetReflection()->GetUnknownFields(options).field_count(), 2);
  // Serializing writes the unknown fields back, giving the same bytes in the same order.
  EXPECT_EQ(ToHex(options.SerializeAsString()), "E0 B2 EA 52 11 B8 D2 08 03");

  // Same tags with in-range values; per the assertions below they are 16 and 2, so both extensions
  // take them.
  ASSERT_TRUE(options.ParseFromString(FromHex("E0 B2 EA 52 10 B8 D2 08 02")));
  EXPECT_EQ(options.GetExtension(logs_proto::id_type),
            logs_proto::LOGSID_THIRD_PARTY_PARAMETERS);
  EXPECT_EQ(options.GetExtension(kiro::jstype), kiro::STRING);
}

// ---------------------------------------------------------------------------
// Data-policy annotations

constexpr schema_testing::EnumRow kSemanticTypes[] = {
    {"ST_NOT_SPECIFIED", 0},
    {"ST_NOT_REQUIRED", 999},
    {"ST_PSEUDONYMOUS_ID", 1000},
    {"SEMANTIC_TYPE_1001", 1001},
    {"ST_PREF_ID", 1002},
    {"SEMANTIC_TYPE_1003", 1003},
    {"ST_ANALYTICS_ID", 1004},
    {"SEMANTIC_TYPE_1005", 1005},
    {"SEMANTIC_TYPE_1006", 1006},
    {"SEMANTIC_TYPE_1007", 1007},
    {"SEMANTIC_TYPE_1008", 1008},
    {"ST_IDENTIFYING_ID", 1100},
    {"ST_EMAIL_ID", 1102},
    {"ST_NAME", 1103},
    {"ST_PHONE_NUMBER", 1104},
    {"SEMANTIC_TYPE_1105", 1105},
    {"ST_USERNAME", 1106},
    {"SEMANTIC_TYPE_1107", 1107},
    {"SEMANTIC_TYPE_1108", 1108},
    {"ST_MEDICAL_RECORD_NUMBER", 1109},
    {"ST_PAYMENTS_RISK_DATA", 1110},
    {"ST_SPII_ID", 1200},
    {"ST_GOVERNMENT_ID_NUMBER", 1201},
    {"ST_HEALTHCARE_INFO", 1203},
    {"ST_SENSITIVE_BACKGROUND_INFO", 1204},
    {"ST_CARDHOLDER_DATA", 1202},
    {"ST_CHD_PAN", 1211},
    {"ST_CHD_INFO", 1212},
    {"ST_PAYMENTS_INFO", 1220},
    {"ST_CRITICAL_PAYMENT_INFO", 1221},
    {"ST_PAYMENT_ID", 1222},
    {"ST_LIMITED_USE_PAYMENTS_INFO", 1223},
    {"ST_PAYMENTS_INFERRED_REAL_IDENTITY", 1224},
    {"ST_PAYMENTS_TRANSACTION_INFO", 1240},
    {"ST_NETWORK_ENDPOINT", 1300},
    {"ST_IP_ADDRESS", 1301},
    {"ST_HARDWARE_ID", 1400},
    {"SEMANTIC_TYPE_1401", 1401},
    {"ST_SOFTWARE_ID", 1500},
    {"ST_USER_AGENT", 1501},
    {"ST_ANONYMOUS_DATA", 1600},
    {"ST_DEMOGRAPHIC_INFO", 1601},
    {"ST_LOCATION", 1700},
    {"ST_PRECISE_LOCATION", 1701},
    {"ST_COARSE_LOCATION", 1702},
    {"SEMANTIC_TYPE_1800", 1800},
    {"ST_CUSTOMER_ID", 1801},
    {"ST_PARTNER_ID", 1802},
    {"ST_PUBLISHER_ID", 1803},
    {"ST_USER_CONTENT", 1900},
    {"ST_USER_QUERY", 1901},
    {"ST_THIRD_PARTY_DATA", 2000},
    {"ST_TIMESTAMP", 2100},
    {"ST_SENSITIVE_TIMESTAMP", 2101},
    {"ST_SESSION_ID", 2300},
    {"ST_PERSONAL_DATA", 2400},
    {"SEMANTIC_TYPE_2500", 2500},
    {"ST_SECURITY_MATERIAL", 2600},
    {"ST_SECURITY_KEY", 2601},
    {"ST_ACCOUNT_CREDENTIAL", 2602},
    {"ST_PAYMENTS_PCI_SAD", 2603},
    {"ST_CONTENT_DEPENDENT", 9900},
    {"ST_DEBUG_INFO", 9901},
    {"ST_KEY_VALUE_PAIR", 9902},
    {"ST_KEY", 9903},
    {"ST_VALUE", 9904},
    {"ST_REFERER_URL", 9905},
};

// RetentionSpec declares explicit defaults of RT_DEFAULT and "*"; RetentionSpecDefaults checks
// what they do at run time.
TEST(DatapolSchemaTest, TypesAsDeclared) {
  ExpectFields(datapol::RetentionSpec::descriptor(),
               {{"desired_retention", 1, kOptional, kEnum, "RT_DEFAULT"},
                {"context", 2, kOptional, kString, "*"}});
  ExpectEnumValues(datapol::RetentionTag_descriptor(),
                   {{"RT_DEFAULT", 0}, {"RT_OBSOLETE", 1}, {"RT_WEEK", 10},
                    {"RT_MONTH", 20}, {"RT_5_WEEKS", 21}, {"RT_QUARTER", 30},
                    {"RT_HALF_A_YEAR", 40}, {"RT_YEAR", 50}, {"RT_16_MONTHS", 58},
                    {"RT_YEAR_AND_A_HALF", 60}, {"RT_2_YEARS", 70}, {"RT_3_YEARS", 80},
                    {"RT_ARCHIVAL", 1000}});
  // Every Qualifier field declares an explicit default. Number 12 is listed after 13, so the rows
  // are not sorted by number.
  ExpectFields(datapol::Qualifier::descriptor(),
               {{"is_public", 1, kOptional, kBool, "false"},
                {"is_vandor", 2, kOptional, kBool, "false"},
                {"other_user", 3, kOptional, kBool, "false"},
                {"is_partner", 4, kOptional, kBool, "false"},
                {"is_publisher", 5, kOptional, kBool, "false"},
                {"has_explicit_consent", 6, kOptional, kBool, "false"},
                {"is_encrypted", 7, kOptional, kBool, "false"},
                {"related_field", 8, kOptional, kInt32, "0"},
                {"non_user_location", 9, kOptional, kBool, "false"},
                {"limited_access", 10, kOptional, kBool, "false"},
                {"auto_delete_within_wipeout", 11, kOptional, kBool, "false"},
                {"auto_delete_within_180_days", 13, kOptional, kBool, "false"},
                {"is_access_target", 12, kOptional, kBool, "false"}});
  ExpectFields(datapol::LocationQualifier::descriptor(),
               {{"non_user_location", 1, kOptional, kBool, "false"},
                {"precise_location", 2, kOptional, kBool, "false"}});
  // FieldDetails and MessageDetails have the same shape, a repeated enum at number 1, so the same
  // bytes parse into both in SemanticTypeListsAcceptBothEncodings.
  ExpectFields(datapol::FieldDetails::descriptor(),
               {{"semantic_type", 1, kRepeated, kEnum, kNoDefault}});
  ExpectFields(datapol::MessageDetails::descriptor(),
               {{"semantic_type", 1, kRepeated, kEnum, kNoDefault}});
  ExpectEnumValues(datapol::SemanticType_descriptor(),
                   {std::begin(kSemanticTypes), std::end(kSemanticTypes)});
  // DataFormat runs without gaps from 0 to 7, so 8 is the first invalid number, as EnumValidity
  // checks.
  ExpectEnumValues(datapol::DataFormat_descriptor(),
                   {{"DF_NONE", 0}, {"DF_HTTPHEADER", 1}, {"DF_COOKIE", 2}, {"DF_URL", 3},
                    {"DF_CGI_ARGS", 4}, {"DF_HOST_ORDER", 5}, {"DF_BYTE_SWAPPED", 6},
                    {"DF_LOGGING_ELEMENT_TYPE_ID", 7}});
}

TEST(DatapolSchemaTest, OptionsAsDeclared) {
  // location_qualifier and msg_location_qualifier share 69646961 on different extendees. retention
  // and msg_retention are the only repeated options.
  ExpectExtensions(
      datapol::Qualifier::descriptor()->file(),
      {{kField, 40075780, kOptional, kEnum, "semantic_type", kNoDefault},
       {kField, 40270992, kOptional, kMessage, "qualifier", kNoDefault},
       {kField, 69646961, kOptional, kMessage, "location_qualifier", kNoDefault},
       {kField, 40093572, kOptional, kMessage, "field_details", kNoDefault},
       {kField, 40221563, kOptional, kEnum, "data_format", kNoDefault},
       {kField, 40223876, kRepeated, kMessage, "retention", kNoDefault},
       {kMessageOpts, 41149386, kOptional, kEnum, "msg_semantic_type", kNoDefault},
       {kMessageOpts, 41551199, kOptional, kMessage, "msg_qualifier", kNoDefault},
       {kMessageOpts, 69646961, kOptional, kMessage, "msg_location_qualifier", kNoDefault},
       {kMessageOpts, 41744383, kOptional, kMessage, "msg_details", kNoDefault},
       {kMessageOpts, 41909987, kRepeated, kMessage, "msg_retention", kNoDefault},
       {kFile, 43601160, kOptional, kBool, "file_vetted_for_datapol_annotations",
        kNoDefault},
       {kFile, 71304954, kOptional, kString, "file_vetting_status", kNoDefault}});
  // ASSERT_NE ends the test here if the caching option cannot be found in the generated pool.
  const FileDescriptor* caching = CachingFile();
  ASSERT_NE(caching, nullptr);
  // traversable is the only caching option on FieldOptions; the rest extend MessageOptions.
  ExpectExtensions(
      caching,
      {{kMessageOpts, 126961309, kOptional, kString, "identified_by_field", kNoDefault},
       {kMessageOpts, 126938462, kOptional, kString, "identified_by_fields", kNoDefault},
       {kMessageOpts, 166113596, kOptional, kBool, "identified_by_marked_contents",
        kNoDefault},
       {kMessageOpts, 126826999, kOptional, kBool, "window_scoped", kNoDefault},
       {kMessageOpts, 126344408, kOptional, kString, "requires_middleware", kNoDefault},
       {kMessageOpts, 126228498, kOptional, kInt32, "time_to_live_sec", kNoDefault},
       {kField, 125798095, kOptional, kBool, "traversable", kNoDefault}});
  // The caching file sets an option declared in the semantic file, which is why that file is among
  // its imports above.
  EXPECT_EQ(caching->options().GetExtension(datapol::file_vetting_status),
            "change-list-unrecorded");
  EXPECT_EQ(FieldOptions().GetExtension(datapol::semantic_type), datapol::ST_NOT_SPECIFIED);
  EXPECT_EQ(FieldOptions().GetExtension(datapol::data_format), datapol::DF_NONE);
  // An unset repeated extension has size 0, not a default element.
  EXPECT_EQ(FieldOptions().ExtensionSize(datapol::retention), 0);
}

// One number serves fields and messages side by side.
TEST(DatapolSchemaTest, SharedNumberOnBothExtendees) {
  FieldOptions field_options;
  field_options.MutableExtension(datapol::location_qualifier)->set_precise_location(true);
  MessageOptions message_options;
  message_options.MutableExtension(datapol::msg_location_qualifier)
      ->set_non_user_location(true);
  FieldOptions field_back;
  // Each options message is serialized and parsed into a fresh object of its own type, so the
  // shared number is resolved separately for each extendee.
  ASSERT_TRUE(field_back.ParseFromString(field_options.SerializeAsString()));
  EXPECT_TRUE(field_back.GetExtension(datapol::location_qualifier).precise_location());
  MessageOptions message_back;
  ASSERT_TRUE(message_back.ParseFromString(message_options.SerializeAsString()));
  EXPECT_TRUE(
      message_back.GetExtension(datapol::msg_location_qualifier).non_user_location());

  // Repeated retention options keep every element in order.
  FieldOptions retained;
  retained.AddExtension(datapol::retention)->set_desired_retention(datapol::RT_WEEK);
  // The two elements set different fields, so the read-back below can tell them apart by position.
  retained.AddExtension(datapol::retention)->set_context("logs");
  FieldOptions retained_back;
  ASSERT_TRUE(retained_back.ParseFromString(retained.SerializeAsString()));
  ASSERT_EQ(retained_back.ExtensionSize(datapol::retention), 2);
  EXPECT_EQ(retained_back.GetExtension(datapol::retention, 0).desired_retention(),
            datapol::RT_WEEK);
  EXPECT_EQ(retained_back.GetExtension(datapol::retention, 1).context(), "logs");
}

TEST(DatapolSchemaTest, EnumValidity) {
  // The valid samples are run ends: 999, 1008, 1100, 1110, 1224, 1240, 2603 and 9905, plus 0.
  for (int n : {0, 999, 1008, 1100, 1110, 1224, 1240, 2603, 9900, 9905}) {
    EXPECT_TRUE(datapol::SemanticType_IsValid(n)) << n;
  }
  // The invalid samples fall in gaps: 1 lies between 0 and 999, 1101 between 1100 and 1102, 1205
  // and 1210 between 1204 and 1211, 2200 between 2101 and 2300, and 9906 past 9905.
  for (int n : {-1, 1, 998, 1009, 1101, 1205, 1210, 2200, 9906}) {
    EXPECT_FALSE(datapol::SemanticType_IsValid(n)) << n;
  }
  EXPECT_FALSE(datapol::DataFormat_IsValid(8));
  EXPECT_TRUE(datapol::RetentionTag_IsValid(1000));
  // 2 falls between RT_OBSOLETE (1) and RT_WEEK (10).
  EXPECT_FALSE(datapol::RetentionTag_IsValid(2));
}

TEST(DatapolSchemaTest, RetentionSpecDefaults) {
  datapol::RetentionSpec spec;
  // The getters return the declared defaults while nothing is set, and the has_ checks stay false.
  EXPECT_EQ(spec.desired_retention(), datapol::RT_DEFAULT);
  EXPECT_EQ(spec.context(), "*");
  EXPECT_FALSE(spec.has_context());
  EXPECT_FALSE(spec.has_desired_retention());
  // Defaults are never written, so an untouched spec serializes to nothing.
  EXPECT_EQ(spec.SerializeAsString(), "");
  spec.set_context("logs");
  // Clear restores the declared default "*", not the empty string.
  spec.Clear();
  EXPECT_EQ(spec.context(), "*");
  EXPECT_FALSE(spec.has_context());

  // 2 is no RetentionTag: kept unknown, written back.
  ASSERT_TRUE(spec.ParseFromString(FromHex("08 02")));
  // Because 2 is undeclared, the field stays unset and reads its default, RT_DEFAULT.
  EXPECT_FALSE(spec.has_desired_retention());
  EXPECT_EQ(spec.desired_retention(), datapol::RT_DEFAULT);
  // The unknown value is written back, so the bytes come out unchanged.
  EXPECT_EQ(ToHex(spec.SerializeAsString()), "08 02");
}

TEST(DatapolSchemaTest, SemanticTypeListsAcceptBothEncodings) {
  struct Case {
    const char* label;
    const char* hex;
    std::vector<int> values;
    const char* reserialized;
  };
  // Both encodings must give the same values and reserialize to the same bytes, so the output does
  // not depend on how the input was packed. Empty input gives no values and no bytes.
  const Case cases[] = {
      // 1000, 1101, 9905: 1101 is no value and goes last, as unknown.
      {"packed", "0A 06 E8 07 CD 08 B1 4D", {1000, 9905}, "08 E8 07 08 B1 4D 08 CD 08"},
      {"unpacked", "08 E8 07 08 CD 08 08 B1 4D", {1000, 9905},
       "08 E8 07 08 B1 4D 08 CD 08"},
      {"empty", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    datapol::FieldDetails details;
    ASSERT_TRUE(details.ParseFromString(FromHex(c.hex)));
    // The repeated enum is copied into ints so it can be compared against the expected list
    // directly.
    EXPECT_EQ(std::vector<int>(details.semantic_type().begin(),
                               details.semantic_type().end()),
              c.values);
    EXPECT_EQ(ToHex(details.SerializeAsString()), c.reserialized);
    datapol::MessageDetails message_details;
    ASSERT_TRUE(message_details.ParseFromString(FromHex(c.hex)));
    // MessageDetails has the same layout as FieldDetails, so the same input must give the same
    // output.
    EXPECT_EQ(ToHex(message_details.SerializeAsString()), c.reserialized);
  }
}

}  // namespace
}  // namespace zerin
