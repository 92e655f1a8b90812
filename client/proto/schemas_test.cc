// Checks of the client's own schemas: registered names, every field and enum
// value as declared, defaults and presence, closed-enum handling of unknown
// numbers, and byte-exact wire forms.

#include <string>
#include <vector>

#include "client/proto/testing/schema_expectations.h"
#include "gtest/gtest.h"
#include "zerin/client/proto/cache_type.pb.h"
#include "zerin/client/proto/field_event.pb.h"
#include "zerin/client/proto/invalidations.pb.h"
#include "zerin/client/proto/options.pb.h"
#include "zerin/client/proto/orvel_api_options.pb.h"
#include "zerin/client/proto/trace_event.pb.h"
#include "zerin/dataservice/proto/item.pb.h"
#include "zerin/dataservice/proto/query.pb.h"
#include "zerin/logs/proto/logs_annotations/logs_annotations.pb.h"

namespace zerin {
namespace {

using namespace ::zerin::schema_testing;  // NOLINT(build/namespaces)

// Parses `hex` into a fresh `M`, expecting success.
template <typename M>
M Parse(const std::string& hex) {
  // Starts from a default-constructed message, so the parsed bytes alone decide which fields are
  // present; a failed parse is only flagged with EXPECT, and the caller still checks whatever was
  // read.
  M m;
  EXPECT_TRUE(m.ParseFromString(FromHex(hex))) << hex;
  return m;
}

// ---------------------------------------------------------------------------
// Files as a whole

struct FileCase {
  // Reached through a generated type of that file, or through an enum's descriptor for a file that
  // declares no message.
  const FileDescriptor* file;
  const char* name;
  const char* package;
  // Compared as a whole vector, so an added, dropped or reordered import fails the test.
  std::vector<std::string> dependencies;
  // Top-level names only, in the order the file declares them; nested types such as
  // TraceEvent::Type don't appear here.
  std::vector<std::string> messages;
  std::vector<std::string> enums;
};

TEST(ClientSchemaFilesTest, RegisteredNamesImportsAndTopLevelOrder) {
  // field_event.proto declares no message, so its file is reached through the FieldEvent enum
  // descriptor; its single import provides the file option that FieldEventSchemaTest reads.
  const FileCase cases[] = {
      {QmxToken::descriptor()->file(), "zerin/client/proto/invalidations.proto", "zerin", {},
       {"QmxCredentials", "QmxToken"}, {"QmxImplementationType"}},
      {TraceEvent::descriptor()->file(), "zerin/client/proto/trace_event.proto", "zerin", {},
       {"TraceLocation", "TraceEventArgument", "TraceEvent", "TraceEventList",
        "BraskTraceContext"},
       {}},
      {FieldEvent_descriptor()->file(), "zerin/client/proto/field_event.proto", "zerin",
       {"zerin/logs/proto/logs_annotations/logs_annotations.proto"}, {}, {"FieldEvent"}},
      {NullableCachedCorpusType::descriptor()->file(), "zerin/client/proto/cache_type.proto",
       "zerin", {}, {"NullableCachedCorpusType"}, {"CachedCorpusType"}},
      {OrvelApiOptions::descriptor()->file(), "zerin/client/proto/orvel_api_options.proto",
       "zerin", {}, {"OrvelApiOptions"}, {"BackendInstance", "InetFamily"}},
      {options::TokenBucketOptions::descriptor()->file(), "zerin/client/proto/options.proto",
       "zerin.options",
       {"zerin/client/proto/cache_type.proto", "zerin/client/proto/orvel_api_options.proto",
        "zerin/dataservice/proto/item.proto", "zerin/dataservice/proto/query.proto"},
       {"TokenBucketOptions", "ContentCacheOptions", "BackfillOptions",
        "ExponentialBackoffOptions", "TestingOptions", "InitializeOptions"},
       {"LogLevel", "SchemaGroup"}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.file->name(), c.name);
    EXPECT_EQ(c.file->package(), c.package);
    // Every file is proto2, which the later tests rely on: fields have explicit presence, enums
    // are closed so unknown numbers go to unknown fields, and declared defaults apply while a
    // field is absent.
    EXPECT_EQ(c.file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    std::vector<std::string> deps, messages, enums;
    for (int i = 0; i < c.file->dependency_count(); ++i) {
      deps.push_back(c.file->dependency(i)->name());
    }
    for (int i = 0; i < c.file->message_type_count(); ++i) {
      messages.push_back(c.file->message_type(i)->name());
    }
    for (int i = 0; i < c.file->enum_type_count(); ++i) {
      enums.push_back(c.file->enum_type(i)->name());
    }
    EXPECT_EQ(deps, c.dependencies);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(enums, c.enums);
    // None of these files declares an extension or a service at top level.
    EXPECT_EQ(c.file->extension_count(), 0);
    EXPECT_EQ(c.file->service_count(), 0);
  }
}

// ---------------------------------------------------------------------------
// Push authentication records

TEST(InvalidationsSchemaTest, FieldsAndValuesAsDeclared) {
  ExpectFields(QmxCredentials::descriptor(),
               {{"client_id", 1, kOptional, kString, kNoDefault},
                {"security_token", 2, kOptional, kString, kNoDefault},
                {"version_info", 3, kOptional, kString, kNoDefault}});
  ExpectFields(QmxToken::descriptor(),
               {{"value", 1, kOptional, kString, kNoDefault},
                {"creation_time_ms", 2, kOptional, kInt64, kNoDefault}});
  // A closed enum whose names cover exactly 0 to 2, which the two loops below confirm with numbers
  // on each side.
  ExpectEnumValues(QmxImplementationType_descriptor(),
                   {{"UNKNOWN_QMX_IMPLEMENTATION_TYPE", 0},
                    {"ZVT_STREAM", 1},
                    {"ZVT_CONNECTION", 2}});
  for (int n : {0, 1, 2}) EXPECT_TRUE(QmxImplementationType_IsValid(n)) << n;
  for (int n : {-1, 3, 100}) EXPECT_FALSE(QmxImplementationType_IsValid(n)) << n;
}

// The stored form of a token, as the host keeps it between runs.
struct TokenWireCase {
  const char* label;
  const char* hex;
  const char* value;
  int64_t creation_time_ms;
  // Tells an absent value apart from a present but empty one; the "bytes not checked" row has a
  // value, the "empty" row has none.
  bool has_value;
  // Usually the input itself, which shows that a round trip loses nothing, unknown fields
  // included.
  const char* reserialized;
};

TEST(InvalidationsSchemaTest, TokenWireForm) {
  const TokenWireCase cases[] = {
      {"empty", "", "", 0, false, ""},
      {"both fields", "0A 03 61 62 63 10 05", "abc", 5, true, "0A 03 61 62 63 10 05"},
      {"real creation time", "0A 03 61 62 63 10 80 D0 95 FF BC 31", "abc",
       1700000000000, true, "0A 03 61 62 63 10 80 D0 95 FF BC 31"},
      {"negative time takes ten bytes", "10 FF FF FF FF FF FF FF FF FF 01", "", -1,
       false, "10 FF FF FF FF FF FF FF FF FF 01"},
      {"unknown field kept", "18 01", "", 0, false, "18 01"},
      {"bytes not checked as UTF-8", "0A 02 FF FE", "\xFF\xFE", 0, true, "0A 02 FF FE"},
      {"wrong wire type kept as unknown", "08 01", "", 0, false, "08 01"},
  };
  for (const TokenWireCase& c : cases) {
    SCOPED_TRACE(c.label);
    // In "0A 03 61 62 63 10 05", tag 0A is field 1 with a length of 3 ("abc") and tag 10 is field
    // 2 as a varint (5); every row uses just these two tags or deliberately wrong ones.
    const QmxToken token = Parse<QmxToken>(c.hex);
    // FF FE isn't valid UTF-8, yet the parse succeeds, because proto2 string fields are not
    // validated.
    EXPECT_EQ(token.value(), c.value);
    EXPECT_EQ(token.has_value(), c.has_value);
    // -1 in an int64 is sign-extended to 64 bits, so its varint needs nine FF bytes plus a final
    // 01.
    EXPECT_EQ(token.creation_time_ms(), c.creation_time_ms);
    // "18 01" is field 3, which QmxToken lacks, and "08 01" is field 1 sent as a varint while
    // field 1 is a string; both are kept as unknown fields and written back as read.
    EXPECT_EQ(ToHex(token.SerializeAsString()), c.reserialized);
  }
}

TEST(InvalidationsSchemaTest, MalformedInputFails) {
  // Each input is cut short: a length larger than the bytes that follow, a tag with no length or
  // value, a varint whose last byte still has its continuation bit, or a length far beyond the
  // input. The framing fails before any field type matters, so both messages reject them.
  for (const char* hex : {"0A 03 61 62", "0A", "10", "10 80", "0A 80 80 80 80 80 01"}) {
    SCOPED_TRACE(hex);
    QmxToken token;
    EXPECT_FALSE(token.ParseFromString(FromHex(hex)));
    QmxCredentials credentials;
    EXPECT_FALSE(credentials.ParseFromString(FromHex(hex)));
  }
}

TEST(InvalidationsSchemaTest, CredentialsWrittenInNumberOrderAndParseReplaces) {
  QmxCredentials credentials;
  credentials.set_version_info("v");
  credentials.set_security_token("s");
  credentials.set_client_id("c");
  const std::string bytes = credentials.SerializeAsString();
  // The setters ran in reverse, yet the bytes come out as fields 1, 2 and 3, each a
  // length-delimited record of one character.
  EXPECT_EQ(ToHex(bytes), "0A 01 63 12 01 73 1A 01 76");

  // Parsing clears what the message held before.
  QmxCredentials other;
  other.set_security_token("old");
  // ParseFromString clears the message before reading, so the earlier security_token is gone
  // rather than merged.
  ASSERT_TRUE(other.ParseFromString(FromHex("0A 01 63")));
  EXPECT_EQ(other.client_id(), "c");
  EXPECT_FALSE(other.has_security_token());
  EXPECT_EQ(other.security_token(), "");
  // A message with nothing present serializes to no bytes at all.
  EXPECT_EQ(QmxCredentials().SerializeAsString(), "");
}

// ---------------------------------------------------------------------------
// Trace events

TEST(TraceEventSchemaTest, FieldsAsDeclared) {
  // All three fields are required, which the required-field test depends on; identifier carries
  // number 2 and file number 1, so file is written first.
  ExpectFields(TraceLocation::descriptor(),
               {{"identifier", 2, kRequired, kString, kNoDefault},
                {"file", 1, kRequired, kString, kNoDefault},
                {"line", 3, kRequired, kInt32, kNoDefault}});
  ExpectFields(TraceEventArgument::descriptor(),
               {{"key", 1, kRequired, kString, kNoDefault},
                {"value", 2, kRequired, kString, kNoDefault}});
  // Only location carries required fields; arg repeats TraceEventArgument, whose key and value are
  // both required as well.
  ExpectFields(TraceEvent::descriptor(),
               {{"type", 1, kOptional, kEnum, kNoDefault},
                {"id", 2, kOptional, kUint64, kNoDefault},
                {"parent_id", 3, kOptional, kUint64, kNoDefault},
                {"thread_id", 4, kOptional, kUint64, kNoDefault},
                {"wall_timestamp_usec", 5, kOptional, kUint64, kNoDefault},
                {"cpu_timestamp_usec", 6, kOptional, kUint64, kNoDefault},
                {"location", 7, kOptional, kMessage, kNoDefault},
                {"name", 8, kOptional, kString, kNoDefault},
                {"arg", 9, kRepeated, kMessage, kNoDefault}});
  // Type has no value 0, so an absent type reads THREAD_NAME, its first value, as DefaultEvent
  // checks.
  ExpectEnumValues(TraceEvent::Type_descriptor(),
                   {{"THREAD_NAME", 1}, {"BEGIN", 2}, {"END", 3}});
  ExpectFields(TraceEventList::descriptor(),
               {{"event", 1, kRepeated, kMessage, kNoDefault}});
  // Fixed-width numbers throughout; parent_span_id declares an explicit default of 0 and number 4,
  // while trace_mask has number 3.
  ExpectFields(BraskTraceContext::descriptor(),
               {{"trace_id", 1, kOptional, FieldDescriptor::TYPE_FIXED64, kNoDefault},
                {"span_id", 2, kOptional, FieldDescriptor::TYPE_FIXED64, kNoDefault},
                {"parent_span_id", 4, kOptional, FieldDescriptor::TYPE_FIXED64, "0"},
                {"trace_mask", 3, kOptional, FieldDescriptor::TYPE_FIXED32, kNoDefault},
                {"inverse_sampling_probability", 5, kOptional,
                 FieldDescriptor::TYPE_DOUBLE, kNoDefault}});
}

TEST(TraceEventSchemaTest, DefaultEvent) {
  const TraceEvent event;
  EXPECT_FALSE(event.has_type());
  // A proto2 enum field without a declared default reads its first listed value.
  EXPECT_EQ(event.type(), TraceEvent::THREAD_NAME);
  EXPECT_EQ(event.id(), 0u);
  EXPECT_EQ(event.thread_id(), 0u);
  EXPECT_FALSE(event.has_location());
  // location() on an absent sub-message returns the default instance, so its line reads 0 while
  // has_location stays false.
  EXPECT_EQ(event.location().line(), 0);
  EXPECT_EQ(event.name(), "");
  EXPECT_EQ(event.arg_size(), 0);
  // Required fields inside location only count once location is present, so the empty event is
  // initialized.
  EXPECT_TRUE(event.IsInitialized());
  EXPECT_EQ(event.SerializeAsString(), "");
}

TEST(TraceEventSchemaTest, LocationWrittenInNumberOrder) {
  TraceLocation location;
  location.set_identifier("f");
  location.set_file("a.cc");
  location.set_line(3);
  // Field number order: "0A 04" is file (1) holding "a.cc", "12 01" is identifier (2) holding "f",
  // and "18 03" is line (3) as a varint.
  EXPECT_EQ(ToHex(location.SerializeAsString()), "0A 04 61 2E 63 63 12 01 66 18 03");

  BraskTraceContext context;
  context.set_inverse_sampling_probability(1.0);
  context.set_parent_span_id(4);
  context.set_trace_mask(3);
  context.set_span_id(2);
  context.set_trace_id(1);
  // Tags 09, 11, 1D, 21 and 29 are fields 1 to 5; each fixed64 record holds eight little-endian
  // bytes and fixed32 holds four, so trace_mask (3) lands between span_id and parent_span_id, and
  // the last eight bytes are the double 1.0.
  EXPECT_EQ(ToHex(context.SerializeAsString()),
            "09 01 00 00 00 00 00 00 00 "
            "11 02 00 00 00 00 00 00 00 "
            "1D 03 00 00 00 "
            "21 04 00 00 00 00 00 00 00 "
            "29 00 00 00 00 00 00 F0 3F");
}

TEST(TraceEventSchemaTest, RequiredFieldsReportedNotRejected) {
  struct Case {
    const char* label;
    bool initialized;
    // A plain function pointer; the captureless lambdas in the table convert to it.
    void (*fill)(TraceEvent*);
  };
  const Case cases[] = {
      {"no location, no args", true, [](TraceEvent*) {}},
      {"full location", true,
       [](TraceEvent* e) {
         e->mutable_location()->set_file("a.cc");
         e->mutable_location()->set_identifier("f");
         e->mutable_location()->set_line(1);
       }},
      {"location lacks line", false,
       [](TraceEvent* e) {
         e->mutable_location()->set_file("a.cc");
         e->mutable_location()->set_identifier("f");
       }},
      {"complete arg", true,
       [](TraceEvent* e) {
         auto* arg = e->add_arg();
         arg->set_key("k");
         arg->set_value("v");
       }},
      {"arg lacks value", false, [](TraceEvent* e) { e->add_arg()->set_key("k"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TraceEvent event;
    c.fill(&event);
    // The check is recursive: a location lacking line, or an arg lacking value, makes the whole
    // event uninitialized.
    EXPECT_EQ(event.IsInitialized(), c.initialized);
    // The incomplete record still travels: partial parsing keeps it whole.
    TraceEventList list;
    *list.add_event() = event;
    // The list reports the same result because it checks each nested event.
    EXPECT_EQ(list.IsInitialized(), c.initialized);
    TraceEventList back;
    // The Partial forms skip the required-field check, so even an incomplete event survives the
    // round trip.
    ASSERT_TRUE(back.ParsePartialFromString(list.SerializePartialAsString()));
    // Compared as bytes, which shows nothing in the nested event was dropped or changed.
    EXPECT_EQ(back.event(0).SerializePartialAsString(), event.SerializePartialAsString());
  }
}

TEST(TraceEventSchemaTest, UnknownTypeStaysUnknownAndCopiesKeepIt) {
  // "08 04" gives type the number 4, outside THREAD_NAME to END (1 to 3); "10 07" sets id to 7.
  const TraceEvent event = Parse<TraceEvent>("08 04 10 07");
  EXPECT_FALSE(event.has_type());
  EXPECT_EQ(event.type(), TraceEvent::THREAD_NAME);
  EXPECT_EQ(event.id(), 7u);
  // The rejected 4 is kept under field number 1 as a varint unknown field rather than dropped.
  const auto& unknown = event.GetReflection()->GetUnknownFields(event);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1);
  EXPECT_EQ(unknown.field(0).varint(), 4u);

  // A copy (what the host is handed) carries the unknown field along.
  const TraceEvent copy(event);
  // Known fields are written first and unknown ones after, so the output reverses the input's
  // order.
  EXPECT_EQ(ToHex(copy.SerializeAsString()), "10 07 08 04");
}

// ---------------------------------------------------------------------------
// Field events

constexpr schema_testing::EnumRow kFieldEventValues[] = {
    {"UNKNOWN_FIELD_EVENT", 0},
    {"VUNEL_FILES_GET", 2},
    {"VUNEL_FILES_UPDATE", 3},
    {"VUNEL_FILES_INSERT", 4},
    {"VUNEL_FILES_COPY", 5},
    {"VUNEL_FILES_REMOVE", 6},
    {"VUNEL_FILES_DELETE", 7},
    {"VUNEL_FILES_GENERATEID", 8},
    {"VUNEL_FILES_LIST", 9},
    {"VUNEL_CHANGES_GET_LARGEST_ID", 10},
    {"VUNEL_CHANGES_LIST", 11},
    {"VUNEL_REVISIONS_GET", 12},
    {"VUNEL_REVISIONS_UPDATE", 13},
    {"VUNEL_REVISIONS_LIST", 14},
    {"VUNEL_GET_ROOT_ID", 15},
    {"VUNEL_BATCH_REQUEST", 16},
    {"VUNEL_FILES_GENERATEIDS", 17},
    {"TOTAL_SYNC_TIME", 18},
    {"VUNEL_SETTINGS_LIST", 19},
    {"VUNEL_TEAM_ORVELS_LIST", 20},
    {"VUNEL_TEAM_ORVEL_GET", 21},
    {"INITIALIZE_COMPLETE", 22},
    {"CONTENT_READ_CACHE_HIT", 23},
    {"CONTENT_READ_CACHE_MISS", 24},
    {"DATABASE_CORRUPTION", 25},
    {"VUNEL_OUT_OF_ORDER_BATCH_RESPONSES", 26},
    {"BACKFILL_DOWNLOAD_TIME", 27},
    {"CONTENT_CACHE_DATABASE_CORRUPTION", 28},
    {"DATABASE_CORRUPTION_RECOVERY_DROP_INDEXES", 29},
    {"SQLITE_IO_ERROR", 30},
    {"METADATA_DATABASE_CORRUPTION", 31},
    {"PREFETCHED_EXISTING_CLOUD_ID", 32},
    {"CHANGE_LOG_FETCH_TIME", 33},
    {"LIST_CHANGES_REQUEST", 34},
    {"LIST_CHANGES_REQUEST_TEAM_ORVEL", 35},
    {"VUNEL_WORKSPACES_LIST", 36},
    {"VUNEL_WORKSPACES_UPDATE", 37},
    {"VUNEL_WORKSPACES_INSERT", 38},
    {"VUNEL_WORKSPACES_DELETE", 39},
    {"VUNEL_WORKSPACES_GET", 40},
    {"PROXY_FOR_URL_RESOLUTION", 41},
    {"VUNEL_APPROVALS_LIST", 42},
    {"VUNEL_APPROVALS_GET", 43},
    {"VUNEL_APPROVAL_EVENTS_LIST", 44},
    {"VUNEL_APPROVALS_INSERT", 45},
    {"VUNEL_APPROVALS_CANCEL", 46},
    {"VUNEL_APPROVALS_COMMENT", 47},
    {"VUNEL_APPROVALS_APPROVE", 48},
    {"VUNEL_APPROVALS_DECLINE", 49},
    {"VUNEL_APPROVALS_RECORD_DECISION", 50},
    {"VUNEL_APPROVALS_SET_DUE_TIME", 51},
    {"VUNEL_APPROVALS_CHANGE_REVIEWERS", 52},
};

TEST(FieldEventSchemaTest, ValuesAsDeclared) {
  // The table skips 1, so the descriptor must hold exactly these names and numbers with no value
  // 1.
  ExpectEnumValues(FieldEvent_descriptor(),
                   {std::begin(kFieldEventValues), std::end(kFieldEventValues)});
  // Number 22 maps to its name both through the generated helper and through the descriptor
  // lookup.
  EXPECT_EQ(FieldEvent_Name(INITIALIZE_COMPLETE), "INITIALIZE_COMPLETE");
  EXPECT_EQ(FieldEvent_descriptor()->FindValueByNumber(22)->name(), "INITIALIZE_COMPLETE");
  // A file-level option defined in the logs annotations proto, which is why field_event.proto
  // imports it.
  EXPECT_TRUE(FieldEvent_descriptor()->file()->options().GetExtension(
      logs_proto::file_not_used_for_logging_except_enums));
}

TEST(FieldEventSchemaTest, Validity) {
  // Every number from 0 to 52 is valid except 1, the gap in the table.
  for (int n = 0; n <= 52; ++n) EXPECT_EQ(FieldEvent_IsValid(n), n != 1) << n;
  for (int n : {-1, 53, 1000}) EXPECT_FALSE(FieldEvent_IsValid(n)) << n;
}

// ---------------------------------------------------------------------------
// Cached corpus type

TEST(CacheTypeSchemaTest, FieldsAndValuesAsDeclared) {
  // Wrapping the enum in a message with one optional field lets absence be told apart from
  // FENCE_ONLY, the value 0.
  ExpectFields(NullableCachedCorpusType::descriptor(),
               {{"value", 1, kOptional, kEnum, kNoDefault}});
  ExpectEnumValues(CachedCorpusType_descriptor(),
                   {{"FENCE_ONLY", 0}, {"LINKED_FOLDERS", 1}, {"LINKED_ITEMS", 2},
                    {"FULL", 3}});
}

TEST(CacheTypeSchemaTest, AbsentIsNotFenceOnly) {
  struct Case {
    const char* hex;
    bool has_value;
    CachedCorpusType value;
    const char* reserialized;
  };
  const Case cases[] = {
      {"", false, FENCE_ONLY, ""},
      {"08 00", true, FENCE_ONLY, "08 00"},
      {"08 07", false, FENCE_ONLY, "08 07"},
      {"08 02 08 03", true, FULL, "08 03"},
      {"08 02 08 07", true, LINKED_ITEMS, "08 02 08 07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // "08 00" is present with value 0; "08 07" holds no valid value, so 7 is kept unknown and
    // has_value stays false; in "08 02 08 03" the last occurrence wins and only FULL is written;
    // in "08 02 08 07" the valid 2 stays and 7 is written after it.
    const auto m = Parse<NullableCachedCorpusType>(c.hex);
    EXPECT_EQ(m.has_value(), c.has_value);
    // An absent field reads FENCE_ONLY too, so only has_value separates the first and second rows.
    EXPECT_EQ(m.value(), c.value);
    EXPECT_EQ(ToHex(m.SerializeAsString()), c.reserialized);
  }
  NullableCachedCorpusType m;
  m.set_value(FENCE_ONLY);
  // Set explicitly, the zero value is present and written, although it equals the default.
  EXPECT_EQ(ToHex(m.SerializeAsString()), "08 00");
}

// ---------------------------------------------------------------------------
// Data-service API options

TEST(OrvelApiOptionsSchemaTest, FieldsAsDeclared) {
  // Defaults are declared as proto text; numbers 1, 17, 20 to 22 and 30 are skipped, and the
  // reserved-range check below accounts for them.
  ExpectFields(
      OrvelApiOptions::descriptor(),
      {{"qa_server", 2, kOptional, kString, "https://qa.invalid"},
       {"cacerts_path", 3, kOptional, kString, kNoDefault},
       {"user_agent", 4, kOptional, kString, kNoDefault},
       {"client_id", 5, kOptional, kString, kNoDefault},
       {"client_secret", 6, kOptional, kString, kNoDefault},
       {"redirect_uri", 7, kOptional, kString, "urn:ietf:wg:oauth:2.0:oob"},
       {"token_uri", 8, kOptional, kString, "https://oauth.invalid/o/oauth2/token"},
       {"auth_uri", 9, kOptional, kString, "https://oauth.invalid/o/oauth2/cl"},
       {"scopes", 10, kRepeated, kString, kNoDefault},
       {"proxy_config", 11, kOptional, kString, kNoDefault},
       {"OBSOLETE_proxy_port", 12, kOptional, kInt32, kNoDefault},
       {"refresh_token", 13, kOptional, kString, kNoDefault},
       {"access_token", 14, kOptional, kString, kNoDefault},
       {"email", 15, kOptional, kString, kNoDefault},
       {"email_verified", 16, kOptional, kBool, "false"},
       {"oauth_timeout_ms", 18, kOptional, kInt64, "60000"},
       {"cloud_store_timeout_ms", 19, kOptional, kInt64, "60000"},
       {"backend_instance", 23, kOptional, kEnum, "PROD"},
       {"num_prefetched_cloud_ids", 24, kOptional, kInt32, "1000"},
       {"authorize_new_user", 25, kOptional, kBool, "false"},
       {"request_trace_email", 26, kOptional, kString, kNoDefault},
       {"request_trace_token", 27, kOptional, kString, kNoDefault},
       {"unsafe_network", 28, kOptional, kBool, "false"},
       {"request_trace_regex", 29, kOptional, kString, kNoDefault},
       {"language_code", 31, kOptional, kString, kNoDefault},
       {"browser_auth_uri", 32, kOptional, kString, "https://oauth.invalid/o/oauth2/auth"},
       {"disable_crl_check", 33, kOptional, kBool, "false"},
       {"proxy_exceptions", 34, kOptional, kString, kNoDefault},
       {"inet_family", 35, kOptional, kEnum, "ANY"},
       {"brask_trace_regex", 36, kOptional, kString, kNoDefault},
       {"metadata_server_auth_uri", 37, kOptional, kString, kNoDefault},
       {"use_legacy_domain_permission_behavior", 38, kOptional, kBool, "true"}});

  const auto* d = OrvelApiOptions::descriptor();
  std::vector<int> reserved;
  for (int i = 0; i < d->reserved_range_count(); ++i) {
    // Reserved ranges are half-open, so a range covering 20 to 22 has end 23, and this loop
    // expands each range into its single numbers.
    for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) {
      reserved.push_back(n);
    }
  }
  EXPECT_EQ(reserved, (std::vector<int>{1, 17, 20, 21, 22, 30}));
  EXPECT_EQ(d->reserved_name_count(), 0);

  // BackendInstance covers 0 to 7, so 8 is invalid; InetFamily's NOT_SET is a real value 0, while
  // the field's default is ANY (3).
  ExpectEnumValues(BackendInstance_descriptor(),
                   {{"PROD", 0}, {"CORP", 1}, {"SCARY", 2}, {"SANDBOX_PROD", 3},
                    {"SANDBOX_CORP", 4}, {"SANDBOX_SCARY", 5}, {"QA", 6}, {"LOCAL", 7}});
  ExpectEnumValues(InetFamily_descriptor(),
                   {{"NOT_SET", 0}, {"IPV4_ONLY", 1}, {"IPV6_ONLY", 2}, {"ANY", 3}});
}

TEST(OrvelApiOptionsSchemaTest, DefaultsWithoutPresence) {
  OrvelApiOptions options;
  // Nothing is present, so no bytes are written, yet every getter returns its declared default.
  EXPECT_EQ(options.SerializeAsString(), "");
  EXPECT_EQ(options.redirect_uri(), "urn:ietf:wg:oauth:2.0:oob");
  EXPECT_EQ(options.oauth_timeout_ms(), 60000);
  EXPECT_EQ(options.cloud_store_timeout_ms(), 60000);
  EXPECT_EQ(options.backend_instance(), PROD);
  EXPECT_EQ(options.num_prefetched_cloud_ids(), 1000);
  EXPECT_EQ(options.inet_family(), ANY);
  EXPECT_TRUE(options.use_legacy_domain_permission_behavior());
  EXPECT_EQ(options.client_secret(), "");
  // Reading a default never sets presence.
  EXPECT_FALSE(options.has_redirect_uri());

  // Its own default text still counts as set.
  options.set_redirect_uri("urn:ietf:wg:oauth:2.0:oob");
  EXPECT_TRUE(options.has_redirect_uri());
  // Tag 3A is field 7 as a length-delimited record, and 19 is the length 25 of the text that
  // follows; the literal is split so the hex escape cannot run into the text.
  EXPECT_EQ(options.SerializeAsString(), "\x3A\x19" "urn:ietf:wg:oauth:2.0:oob");

  options.set_token_uri("https://elsewhere.invalid/t");
  // Clear drops presence and brings back the declared default, the same text that the default
  // instance holds.
  options.Clear();
  EXPECT_FALSE(options.has_token_uri());
  EXPECT_EQ(options.token_uri(), "https://oauth.invalid/o/oauth2/token");
  EXPECT_EQ(OrvelApiOptions::default_instance().token_uri(), options.token_uri());
}

TEST(OrvelApiOptionsSchemaTest, ClosedEnumsAndReservedNumbers) {
  // backend_instance 8 is no value: kept unknown under 23.
  OrvelApiOptions options = Parse<OrvelApiOptions>("B8 01 08");
  EXPECT_FALSE(options.has_backend_instance());
  EXPECT_EQ(options.backend_instance(), PROD);
  EXPECT_EQ(ToHex(options.SerializeAsString()), "B8 01 08");

  // inet_family 0 is NOT_SET, a value: present.
  options = Parse<OrvelApiOptions>("98 02 00");
  EXPECT_TRUE(options.has_inet_family());
  EXPECT_EQ(options.inet_family(), NOT_SET);

  // Reserved 17 round-trips as an unknown field, after the known ones.
  options = Parse<OrvelApiOptions>("88 01 05 80 01 01");
  EXPECT_TRUE(options.email_verified());
  EXPECT_EQ(ToHex(options.SerializeAsString()), "80 01 01 88 01 05");
}

TEST(OrvelApiOptionsSchemaTest, ScopesWrittenAsSeparateRecordsInPlace) {
  OrvelApiOptions options;
  options.set_proxy_config("p");
  options.add_scopes("a");
  options.add_scopes("b");
  options.set_auth_uri("u");
  // In field number order: auth_uri (9, tag 4A), one tag 52 record per scope (10), then
  // proxy_config (11, tag 5A); repeated strings are never packed, so each element is its own
  // record.
  EXPECT_EQ(ToHex(options.SerializeAsString()), "4A 01 75 52 01 61 52 01 62 5A 01 70");

  OrvelApiOptions merged;
  merged.add_scopes("x");
  // MergeFrom appends repeated elements after those already held, so the scopes become x, a, b.
  merged.MergeFrom(options);
  ASSERT_EQ(merged.scopes_size(), 3);
  EXPECT_EQ(merged.scopes(0), "x");
  EXPECT_EQ(merged.scopes(2), "b");
}

// ---------------------------------------------------------------------------
// Runtime options

TEST(OptionsSchemaTest, FieldsAndValuesAsDeclared) {
  // Float defaults: 0.1 is stored as a float, so the getters compare equal to 0.1f, not to the
  // double 0.1.
  ExpectFields(options::TokenBucketOptions::descriptor(),
               {{"min_qps", 1, kOptional, kFloat, "0.1"},
                {"max_qps", 2, kOptional, kFloat, "30"},
                {"min_capacity_reached_count", 3, kOptional, kInt32, "10"},
                {"increase_frequency_threshold_ms", 4, kOptional, kInt32, "60000"},
                {"decrease_frequency_threshold_ms", 5, kOptional, kInt32, "5000"}});
  ExpectFields(options::ContentCacheOptions::descriptor(),
               {{"root_directory", 1, kOptional, kString, kNoDefault},
                {"capacity_kbytes", 2, kOptional, kInt64, "1048576"},
                {"min_duration_msec_between_evictions", 3, kOptional, kInt64, "1000"},
                {"primary_folder_count", 4, kOptional, kInt32, "11"},
                {"secondary_folder_count", 5, kOptional, kInt32, "17"},
                {"range_db_base_path", 6, kOptional, kString, kNoDefault},
                {"get_free_space_interval_msec", 7, kOptional, kInt64, "500"},
                {"min_free_space_for_writes_kbytes", 8, kOptional, kInt64, "512000"},
                {"min_delay_before_initial_scan_ms", 9, kOptional, kInt64, "120000"},
                {"max_written_kbytes_allowed_before_forcing_initial_scan", 10, kOptional,
                 kInt64, "51200"},
                {"flag_evictable_files", 11, kOptional, kBool, "false"}});
  ExpectFields(options::ExponentialBackoffOptions::descriptor(),
               {{"start_ms", 1, kOptional, kInt32, "200"},
                {"limit_ms", 2, kOptional, kInt32, "3600000"},
                {"multiplier", 3, kOptional, kInt32, "2"}});
  ExpectFields(options::TestingOptions::descriptor(),
               {{"force_data_deletion_on_startup", 1, kOptional, kBool, "false"},
                {"skip_parent_stable_id_validation", 2, kOptional, kBool, "false"},
                {"skip_db_corruption_recovery", 3, kOptional, kBool, "false"},
                {"skip_zerin_assert", 4, kOptional, kBool, "false"},
                {"ignore_quick_integrity_check_on_corruption", 5, kOptional, kBool,
                 "false"}});
  ExpectEnumValues(options::LogLevel_descriptor(),
                   {{"LOG_FINE", 1}, {"LOG_INFO", 2}, {"LOG_ERROR", 3}});
  ExpectEnumValues(options::SchemaGroup_descriptor(),
                   {{"UNKNOWN_SCHEMA_GROUP", 0}, {"NONE", 1}, {"IOS", 2}, {"FS", 4}});
  for (int n : {1, 2, 3}) EXPECT_TRUE(options::LogLevel_IsValid(n)) << n;
  for (int n : {0, 4}) EXPECT_FALSE(options::LogLevel_IsValid(n)) << n;
  for (int n : {0, 1, 2, 4}) EXPECT_TRUE(options::SchemaGroup_IsValid(n)) << n;
  for (int n : {-1, 3, 5}) EXPECT_FALSE(options::SchemaGroup_IsValid(n)) << n;
}

TEST(OptionsSchemaTest, TokenBucketDefaultsAndPushServiceSettings) {
  options::TokenBucketOptions bucket;
  EXPECT_EQ(bucket.min_qps(), 0.1f);
  EXPECT_EQ(bucket.max_qps(), 30.0f);
  EXPECT_EQ(bucket.min_capacity_reached_count(), 10);
  EXPECT_EQ(bucket.increase_frequency_threshold_ms(), 60000);
  EXPECT_EQ(bucket.decrease_frequency_threshold_ms(), 5000);
  const Message& m = bucket;
  std::vector<const FieldDescriptor*> present;
  // ListFields reports only fields that are present, so the empty result shows that the defaults
  // carry no presence.
  m.GetReflection()->ListFields(m, &present);
  EXPECT_TRUE(present.empty());
  EXPECT_EQ(bucket.SerializeAsString(), "");

  bucket.set_min_qps(0.09f);
  bucket.set_max_qps(0.11f);
  // Tags 0D and 15 are fields 1 and 2 with fixed32 wire type, each followed by the float's four
  // little-endian bytes.
  EXPECT_EQ(ToHex(bucket.SerializeAsString()), "0D EC 51 B8 3D 15 AE 47 E1 3D");
  // Setting other fields leaves an untouched field on its declared default.
  EXPECT_EQ(bucket.min_capacity_reached_count(), 10);
}

TEST(OptionsSchemaTest, PresenceClearAndUnknownWireTypes) {
  options::ExponentialBackoffOptions backoff;
  backoff.set_multiplier(2);
  EXPECT_TRUE(backoff.has_multiplier());
  // Set to its own default of 2, the field is still present and written as field 3 with varint 2.
  EXPECT_EQ(ToHex(backoff.SerializeAsString()), "18 02");

  options::ContentCacheOptions cache;
  cache.set_root_directory("/tmp/cache");
  cache.set_capacity_kbytes(5);
  // Clear resets presence and values together: the string reads empty and capacity_kbytes returns
  // to its declared 1048576.
  cache.Clear();
  EXPECT_FALSE(cache.has_root_directory());
  EXPECT_EQ(cache.root_directory(), "");
  EXPECT_FALSE(cache.has_capacity_kbytes());
  EXPECT_EQ(cache.capacity_kbytes(), 1048576);

  // min_qps sent as a varint is not a float: it stays unknown, written last.
  const auto bucket = Parse<options::TokenBucketOptions>("08 05 15 AE 47 E1 3D");
  EXPECT_FALSE(bucket.has_min_qps());
  EXPECT_EQ(bucket.min_qps(), 0.1f);
  EXPECT_EQ(bucket.max_qps(), 0.11f);
  EXPECT_EQ(ToHex(bucket.SerializeAsString()), "15 AE 47 E1 3D 08 05");
}

TEST(OptionsSchemaTest, MergeCopiesPresentFieldsOnly) {
  options::ExponentialBackoffOptions target;
  target.set_start_ms(500);
  options::ExponentialBackoffOptions source;
  source.set_limit_ms(1000);
  // Only fields present in the source are copied: start_ms stays 500 and multiplier remains
  // absent, reading its default of 2.
  target.MergeFrom(source);
  EXPECT_EQ(target.start_ms(), 500);
  EXPECT_TRUE(target.has_limit_ms());
  EXPECT_EQ(target.limit_ms(), 1000);
  EXPECT_FALSE(target.has_multiplier());
  EXPECT_EQ(target.multiplier(), 2);

  options::TestingOptions testing;
  testing.set_skip_zerin_assert(true);
  options::TestingOptions copy;
  copy.CopyFrom(testing);
  copy.CopyFrom(copy);  // copying onto itself changes nothing
  EXPECT_TRUE(copy.skip_zerin_assert());
  // Equal bytes show that only skip_zerin_assert is present in both copies.
  EXPECT_EQ(copy.SerializeAsString(), testing.SerializeAsString());
}

// ---------------------------------------------------------------------------
// Backfill and initialisation options

TEST(OptionsSchemaTest, BackfillAndInitializeFieldsAsDeclared) {
  // cached_corpus_type_override and always_fetch_dump_stats are deprecated, as the checks after
  // these lists show.
  ExpectFields(options::BackfillOptions::descriptor(),
               {
                {"backfill_queries", 1, kRepeated, kMessage, kNoDefault},
                {"home_view_query", 2, kOptional, kMessage, kNoDefault},
                {"page_size", 3, kOptional, kInt32, kNoDefault},
                {"cached_corpus_type_override", 4, kOptional, kEnum, kNoDefault},
                {"max_initial_cached_items", 5, kOptional, kInt32, "10000"},
                {"always_fetch_dump_stats", 6, kOptional, kBool, "false"},
                {"allow_backfill", 7, kOptional, kBool, "true"},
                {"allow_linked_backfill", 8, kOptional, kBool, "true"},
                {"skip_shared_orvels_with_missing_stats", 9, kOptional, kBool, "false"}
               });
  // Numbers skip 7, 14, 18 and others; min_bytes_saved_to_split_request defaults to the largest
  // int64.
  ExpectFields(options::InitializeOptions::descriptor(),
               {
                {"skip_sync_on_startup", 1, kOptional, kBool, "false"},
                {"default_field", 2, kRepeated, kEnum, kNoDefault},
                {"log_level", 3, kOptional, kEnum, "LOG_INFO"},
                {"optimistic_mutations", 4, kOptional, kBool, kNoDefault},
                {"exponential_backoff_options", 5, kOptional, kMessage, kNoDefault},
                {"fetch_task_exponential_backoff_options", 6, kOptional, kMessage, kNoDefault},
                {"async_local_store", 8, kOptional, kBool, "false"},
                {"async_disk_io", 9, kOptional, kBool, "false"},
                {"event_tracing", 10, kOptional, kBool, "false"},
                {"field_event_recording", 11, kOptional, kBool, "false"},
                {"content_cache_options", 12, kOptional, kMessage, kNoDefault},
                {"thumbnail_cache_options", 13, kOptional, kMessage, kNoDefault},
                {"schema_group", 15, kOptional, kEnum, "IOS"},
                {"orvel_api_options", 16, kOptional, kMessage, kNoDefault},
                {"db_path", 17, kOptional, kString, kNoDefault},
                {"backfill_options", 19, kOptional, kMessage, kNoDefault},
                {"async_transaction_commits", 22, kOptional, kBool, "false"},
                {"changelog_too_deep_threshold", 23, kOptional, kInt64, "2000"},
                {"file_name_uniqueness", 27, kOptional, kBool, "false"},
                {"enable_vandor_photos", 28, kOptional, kBool, "true"},
                {"corpus_filter", 29, kOptional, kMessage, kNoDefault},
                {"enable_file_dance", 30, kOptional, kBool, "false"},
                {"upload_idle_delay_msec", 31, kOptional, kInt64, "0"},
                {"enable_resumable_uploads", 33, kOptional, kBool, "false"},
                {"enable_sql_logging", 34, kOptional, kBool, "false"},
                {"changelog_too_deep_for_team_orvel", 36, kOptional, kInt64, "1000"},
                {"num_team_orvels_to_backfill", 37, kOptional, kUint32, "0"},
                {"read_token_bucket_options", 40, kOptional, kMessage, kNoDefault},
                {"write_token_bucket_options", 41, kOptional, kMessage, kNoDefault},
                {"thumbnail_token_bucket_options", 42, kOptional, kMessage, kNoDefault},
                {"create_trash_collapse_threshold_msec", 43, kOptional, kInt64, "0"},
                {"force_nonblocking_resync", 44, kOptional, kBool, "false"},
                {"max_concurrent_downloads", 45, kOptional, kInt32, "10"},
                {"max_thumbnail_concurrent_downloads", 46, kOptional, kInt32, "30"},
                {"schedule_push_task_interval_msec", 47, kOptional, kInt64, kNoDefault},
                {"recursive_delete_idle_threshold_msec", 48, kOptional, kInt64, kNoDefault},
                {"collapse_recursive_deletes", 49, kOptional, kBool, "false"},
                {"resumable_upload_minimum_size_bytes", 50, kOptional, kInt64, "104857600"},
                {"send_change_notifications_for_queries", 51, kOptional, kBool, "false"},
                {"unsafe_network", 52, kOptional, kBool, "false"},
                {"max_operation_batch_size", 53, kOptional, kInt32, "64"},
                {"max_changelog_result_size", 54, kOptional, kInt32, "1000"},
                {"reschedule_poll_for_changes_when_online", 55, kOptional, kBool, "false"},
                {"poll_for_changes_token_bucket_options", 56, kOptional, kMessage, kNoDefault},
                {"trusted_root_certs_file", 57, kOptional, kString, kNoDefault},
                {"lost_and_found_path", 58, kOptional, kString, kNoDefault},
                {"fetch_task_throttle_time_ms", 59, kOptional, kInt64, "0"},
                {"language_code", 60, kOptional, kString, kNoDefault},
                {"max_kbytes_per_push_task_instance", 61, kOptional, kInt64, "204800"},
                {"max_changelog_changes_per_fetch", 63, kOptional, kInt64, kNoDefault},
                {"proxy_config", 64, kOptional, kString, kNoDefault},
                {"max_query_page_size", 65, kOptional, kInt64, "1000"},
                {"enable_do_not_upload_folders", 67, kOptional, kBool, "false"},
                {"disable_crl_check", 68, kOptional, kBool, "false"},
                {"account_update_delay_msec", 69, kOptional, kInt64, "0"},
                {"update_app_list", 70, kOptional, kBool, "false"},
                {"app_list_update_delay_msec", 71, kOptional, kInt64, "0"},
                {"account_setting_namespace", 72, kRepeated, kString, kNoDefault},
                {"delete_data_on_schema_downgrade", 73, kOptional, kBool, "false"},
                {"testing_options", 74, kOptional, kMessage, kNoDefault},
                {"allow_pessimistic_task", 75, kOptional, kBool, "true"},
                {"include_permissions_for_view", 76, kOptional, kString, kNoDefault},
                {"set_all_properties", 77, kOptional, kBool, "false"},
                {"proxy_exceptions", 78, kOptional, kString, kNoDefault},
                {"content_download_http_416_workaround", 79, kOptional, kBool, "false"},
                {"feature_label", 80, kOptional, kString, kNoDefault},
                {"max_parallel_downloads_per_file", 81, kOptional, kInt64, "1"},
                {"fetch_content_bytes_before_cancel_multiplier", 82, kOptional, kFloat, "1"},
                {"stale_fetch_threshold_msec", 83, kOptional, kInt64, "2500"},
                {"max_parallel_push_task_instances", 84, kOptional, kInt32, "1"},
                {"use_file_organizer_capabilities", 85, kOptional, kBool, "false"},
                {"backfill_machine_roots", 86, kOptional, kBool, "false"},
                {"default_team_orvel_field", 87, kRepeated, kEnum, kNoDefault},
                {"delete_data_on_db_open_error", 88, kOptional, kBool, "false"},
                {"extra_fs_query_fields", 89, kOptional, kBool, "false"},
                {"delete_db_on_corruption", 90, kOptional, kBool, "false"},
                {"capability_propagation_page_size", 91, kOptional, kInt64, "1000"},
                {"pessimistic_copy", 92, kOptional, kBool, "false"},
                {"compute_do_not_upload_automatically", 93, kOptional, kBool, "false"},
                {"fetch_account_settings_during_initialization", 94, kOptional, kBool, "false"},
                {"min_bytes_saved_to_split_request", 95, kOptional, kInt64, "9223372036854775807"},
                {"detect_stable_id_reuse", 96, kOptional, kBool, "false"},
                {"initialization_cloud_queries_max_retry_count", 97, kOptional, kInt32, "1"},
                {"resync_when_default_fields_change", 98, kOptional, kBool, "false"},
                {"sqlite_normal_transaction_sync", 99, kOptional, kBool, "false"},
                {"sqlite_autocheckpoint_page_count", 100, kOptional, kInt32, "1000"},
                {"enable_periodic_account_settings_fetch", 101, kOptional, kBool, "true"},
                {"use_shared_orvels_api", 102, kOptional, kBool, "false"},
                {"return_shortcut_target_items", 103, kOptional, kBool, "false"},
                {"enable_concurrent_merged_read_optimization", 104, kOptional, kBool, "false"},
                {"open_output_stream_during_flush", 105, kOptional, kBool, "true"},
                {"force_cloud_recreate_order", 106, kOptional, kBool, "false"},
                {"allow_subscription_task", 107, kOptional, kBool, "false"},
                {"resubscribe_retry_interval_msec", 108, kOptional, kInt64, "3600000"}
               });
  const auto* backfill = options::BackfillOptions::descriptor();
  // Deprecation is read from the field options, found here by number: 4 and 6 in BackfillOptions,
  // 89 in InitializeOptions.
  EXPECT_TRUE(backfill->FindFieldByNumber(4)->options().deprecated());
  EXPECT_TRUE(backfill->FindFieldByNumber(6)->options().deprecated());
  EXPECT_TRUE(
      options::InitializeOptions::descriptor()->FindFieldByNumber(89)->options().deprecated());
  // backfill_queries holds dataservice ItemQueryRequest messages, compared by descriptor pointer
  // since each generated type has one descriptor.
  EXPECT_EQ(backfill->FindFieldByNumber(1)->message_type(),
            orvel::ds::ItemQueryRequest::descriptor());
}

TEST(OptionsSchemaTest, InitializeDefaultsWithoutPresence) {
  options::InitializeOptions init;
  EXPECT_EQ(init.SerializeAsString(), "");
  EXPECT_EQ(init.log_level(), options::LOG_INFO);
  EXPECT_EQ(init.schema_group(), options::IOS);
  EXPECT_EQ(init.changelog_too_deep_threshold(), 2000);
  EXPECT_TRUE(init.enable_vandor_photos());
  // The LL suffix keeps the literal a long long, matching the int64 getter.
  EXPECT_EQ(init.min_bytes_saved_to_split_request(), 9223372036854775807LL);
  EXPECT_EQ(init.resubscribe_retry_interval_msec(), 3600000);
  EXPECT_EQ(init.fetch_content_bytes_before_cancel_multiplier(), 1.0f);
  // An absent sub-message still shows its own defaults through the getter, without
  // has_read_token_bucket_options turning true.
  EXPECT_EQ(init.read_token_bucket_options().min_qps(), 0.1f);
  EXPECT_EQ(init.read_token_bucket_options().max_qps(), 30.0f);
  EXPECT_FALSE(init.has_read_token_bucket_options());

  options::BackfillOptions backfill;
  EXPECT_EQ(backfill.max_initial_cached_items(), 10000);
  EXPECT_TRUE(backfill.allow_backfill());
  EXPECT_TRUE(backfill.allow_linked_backfill());
  EXPECT_EQ(backfill.backfill_queries_size(), 0);
  // The getter of an absent sub-message returns the default instance itself, so the addresses
  // match.
  EXPECT_EQ(&backfill.home_view_query(), &orvel::ds::ItemQueryRequest::default_instance());
  // The deprecated override reads FENCE_ONLY while absent.
  EXPECT_EQ(backfill.GetReflection()->GetEnumValue(
                backfill, options::BackfillOptions::descriptor()->FindFieldByNumber(4)),
            FENCE_ONLY);
}

TEST(OptionsSchemaTest, InitializeClosedEnumsAndFieldLists) {
  // The packed list keeps its valid numbers; 15 is no Field and stays unknown.
  auto init = Parse<options::InitializeOptions>("12 03 01 0F 02");
  // "12 03" is field 2 as a length-delimited record of three packed varints, 1, 15 and 2; the
  // valid 1 and 2 are kept in order.
  ASSERT_EQ(init.default_field_size(), 2);
  EXPECT_EQ(init.default_field(0), orvel::ds::PARENTS);
  EXPECT_EQ(init.default_field(1), orvel::ds::TITLE);
  // Written back as separate "10" varint records, so the field isn't declared packed; the rejected
  // 15 follows from the unknown fields.
  EXPECT_EQ(ToHex(init.SerializeAsString()), "10 01 10 02 10 0F");

  struct Case {
    const char* hex;
    bool log_level_present;
    bool schema_group_present;
  };
  // "18" is log_level (3) and "78" is schema_group (15); 0 and 4 fall outside LOG_FINE to
  // LOG_ERROR (1 to 3), and 3 lies between IOS (2) and FS (4) but names no value.
  const Case cases[] = {
      {"18 00", false, false},  // log_level 0
      {"18 04", false, false},  // log_level 4
      {"78 03", false, false},  // schema_group 3
      {"78 00", false, true},   // schema_group 0 is UNKNOWN_SCHEMA_GROUP
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto parsed = Parse<options::InitializeOptions>(c.hex);
    EXPECT_EQ(parsed.has_log_level(), c.log_level_present);
    // Invalid numbers never set the field, so log_level always reads its declared default,
    // LOG_INFO.
    EXPECT_EQ(parsed.log_level(), options::LOG_INFO);
    EXPECT_EQ(parsed.has_schema_group(), c.schema_group_present);
    EXPECT_EQ(parsed.schema_group(),
              c.schema_group_present ? options::UNKNOWN_SCHEMA_GROUP : options::IOS);
    // Every row comes back byte for byte, rejected numbers included.
    EXPECT_EQ(ToHex(parsed.SerializeAsString()), c.hex);
  }
}

TEST(OptionsSchemaTest, EmbeddedQueriesMergeAndDecideInitialisation) {
  // Two occurrences of corpus_filter merge into one request.
  auto init = Parse<options::InitializeOptions>("EA 01 03 80 02 07 EA 01 02 58 01");
  EXPECT_EQ(init.corpus_filter().limit(), 7);
  EXPECT_TRUE(init.corpus_filter().hidden());

  options::InitializeOptions options;
  options.mutable_backfill_options();
  options.mutable_corpus_filter();
  // Empty sub-messages become present through the mutable getters yet stay initialized.
  EXPECT_TRUE(options.IsInitialized());
  options.mutable_corpus_filter()->mutable_sort();  // sort without its required fields
  EXPECT_FALSE(options.IsInitialized());
  options.mutable_corpus_filter()->clear_sort();
  // The title element added here leaves a required field unset, and the check reaches it through
  // backfill_options and the query, as both false results show.
  options.mutable_backfill_options()->add_backfill_queries()->add_title();
  EXPECT_FALSE(options.IsInitialized());
  EXPECT_FALSE(options.backfill_options().IsInitialized());
}

TEST(OptionsSchemaTest, CopiesAreDeep) {
  options::InitializeOptions source;
  source.mutable_backfill_options()->add_backfill_queries()->set_limit(1);
  source.mutable_backfill_options()->add_backfill_queries()->set_limit(2);
  // The copy constructor copies nested repeated messages deeply: changing the copy's first query
  // leaves the source's limit at 1.
  options::InitializeOptions copy(source);
  copy.mutable_backfill_options()->mutable_backfill_queries(0)->set_limit(9);
  EXPECT_EQ(source.backfill_options().backfill_queries(0).limit(), 1);
  EXPECT_EQ(copy.backfill_options().backfill_queries(1).limit(), 2);
}

}  // namespace
}  // namespace zerin
