/*
 * Checks the generated code for query.proto against the schema it must match: the file's name,
 * package, import list and declaration order, which numbers each enum accepts, the defaults that
 * unset fields read, the exact bytes that built messages serialise to, how parsed input is written
 * back, and how MergeFrom combines nested requests. Schema checks walk the FileDescriptor reached
 * through ItemQueryRequest::descriptor(). Wire checks compare against space-separated upper-case
 * hex pairs through ToHex and FromHex. The table-driven tests run each row under SCOPED_TRACE so a
 * failure names its row. Each test builds its own messages and depends on no other.
 */
#include "zerin/dataservice/proto/query.pb.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "client/proto/testing/schema_expectations.h"
#include "gtest/gtest.h"

namespace orvel {
namespace ds {
namespace {

using namespace ::zerin::schema_testing;  // NOLINT(build/namespaces)

// Vectors compare element by element, so adding, removing or reordering an import, message or enum
// in query.proto breaks this test even when the set of names is unchanged.
TEST(QuerySchemaFileTest, ImportsAndDeclarationOrder) {
  // Every message declared in query.proto shares one FileDescriptor, so any generated type could
  // supply it.
  const FileDescriptor* file = ItemQueryRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "zerin/dataservice/proto/query.proto");
  EXPECT_EQ(file->package(), "orvel.ds");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);

  const std::vector<std::string> imports = {
      "zerin/dataservice/proto/action_item.proto",
      "zerin/dataservice/proto/dataservice_request_descriptor.proto",
      "zerin/dataservice/proto/delta_type.proto",
      "zerin/dataservice/proto/enterprise_metadata.proto",
      "zerin/dataservice/proto/item.proto",
      "zerin/dataservice/proto/item_suggest.proto",
      "zerin/dataservice/proto/permission.proto",
      "zerin/dataservice/proto/promotion.proto",
      "zerin/dataservice/proto/status.proto",
      "zerin/dataservice/proto/suggest.proto",
      "zerin/kiro.proto"};
  std::vector<std::string> deps;
  // dependency(i) follows the order of the import lines, which is why the expected list must keep
  // that order.
  for (int i = 0; i < file->dependency_count(); ++i) {
    deps.push_back(file->dependency(i)->name());
  }
  EXPECT_EQ(deps, imports);

  const std::vector<std::string> messages = {
      "ItemQueryResponse", "ItemQueryDeltaResponse", "DeltaItem",
      "PeoplePredictResponse", "ItemQueryResponseInternal", "ItemQueryRequest",
      "QueryOptions", "ItemQueryWithOptions", "ItemQueryPage", "FindByIdsRequest",
      "SortSpec", "GenerateIdsRequest", "GenerateIdsResponse", "TitleSpec",
      "FullTextSpec", "MimeTypeSpec", "DateSpec", "ParentSpec", "UserSpec",
      "SourceSpec", "AncestorSpec", "ApprovalSpec", "FolderFeatureSpec",
      "ActionItemTypeSpec", "LocalPropertySpec", "TeamOrvelQueryRequest",
      "TeamOrvelQueryWithOptions", "TeamOrvelFindByIdsRequest",
      "TeamOrvelStatsRequest", "CorpusStats", "TeamOrvelMovePreflightRequest",
      "OrvelFSQuery", "MachineRootQueryRequest", "ArbitrarySyncFolderQueryRequest",
      "ThumbnailRequest"};
  std::vector<std::string> got;
  for (int i = 0; i < file->message_type_count(); ++i) {
    got.push_back(file->message_type(i)->name());
    // Only nested messages and oneofs are ruled out; nested enums such as SortSpec.Type are still
    // allowed and are counted elsewhere.
    EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
    EXPECT_EQ(file->message_type(i)->oneof_decl_count(), 0);
  }
  EXPECT_EQ(got, messages);

  std::vector<std::string> enums;
  // enum_type covers only top-level enums, so nested ones like SortSpec.Type or
  // ItemQueryRequest.Corpora do not appear in this list.
  for (int i = 0; i < file->enum_type_count(); ++i) {
    enums.push_back(file->enum_type(i)->name());
  }
  EXPECT_EQ(enums, (std::vector<std::string>{"Visibility", "DataType",
                                             "DataSource", "StoreType"}));
  // The js_namespace file option comes from the kiro.proto import and must equal the package name.
  EXPECT_EQ(file->options().GetExtension(kiro::js_namespace), "orvel.ds");

  // Reserved numbers are four single-number ranges, not one range.
  const auto* request = ItemQueryRequest::descriptor();
  ASSERT_EQ(request->reserved_range_count(), 4);
  for (int i = 0; i < 4; ++i) {
    // Reserved ranges are half-open, start inclusive and end exclusive, so the four ranges cover
    // 20, 21, 22 and 23 one number each.
    EXPECT_EQ(request->reserved_range(i)->start, 20 + i);
    EXPECT_EQ(request->reserved_range(i)->end, 21 + i);
  }
  // `creator` is declared between `reader` and `shared_with_me`.
  EXPECT_EQ(request->field(15)->name(), "creator");
  // field(i) indexes declaration order, not field number, so index 15 holding number 58 shows that
  // the two orders differ in this message.
  EXPECT_EQ(request->field(15)->number(), 58);
  EXPECT_EQ(request->field_count(), 53);
  // FindFieldByName returns null for a name it does not know, and the result is dereferenced here,
  // so renaming the field makes this line crash rather than fail cleanly.
  EXPECT_TRUE(request->FindFieldByName("efficient")->options().deprecated());
}

// The generated pool looks types up by full name, so the package prefix orvel.ds is required.
TEST(QuerySchemaFileTest, GeneratedPoolFindsTypesByName) {
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(
                "orvel.ds.ThumbnailRequest"),
            nullptr);
}

// Each row pairs an IsValid function with numbers it must accept and numbers it must refuse. The
// numbers are mostly the ends of the range and their outside neighbours. Some rows also cover
// gaps: SortSpec.Type accepts 7 and 9 but refuses 8.
TEST(QuerySchemaFileTest, EnumValiditySets) {
  struct Case {
    const char* name;
    // std::function lets the generated free IsValid functions of different enums sit in one table.
    std::function<bool(int)> valid;
    std::vector<int> accepted;
    std::vector<int> refused;
  };
  const Case cases[] = {
      {"Corpora", ItemQueryRequest_Corpora_IsValid, {0, 1, 4}, {-1, 5}},
      {"SortSpec.Type", SortSpec_Type_IsValid, {1, 7, 9, 13}, {0, 8, 14, -1}},
      {"SortSpec.Direction", SortSpec_Direction_IsValid, {1, 2}, {0, 3}},
      {"GenerateIdsRequest.Type", GenerateIdsRequest_Type_IsValid, {0, 2}, {3, -1}},
      {"TitleSpec.Operator", TitleSpec_Operator_IsValid, {1, 2}, {0, 3}},
      {"MimeTypeSpec.Operator", MimeTypeSpec_Operator_IsValid, {0, 1}, {2, -1}},
      {"DateSpec.Operator", DateSpec_Operator_IsValid, {1, 5}, {0, 6}},
      {"Visibility", Visibility_IsValid, {1, 5}, {0, 6}},
      {"DataType", DataType_IsValid, {1, 7}, {0, 8}},
      {"DataSource", DataSource_IsValid, {0, 3, 4, 7, 9}, {10, -1}},
      {"StoreType", StoreType_IsValid, {0, 2}, {3, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Streaming n into the failure message names the exact number, while SCOPED_TRACE names the
    // enum.
    for (int n : c.accepted) EXPECT_TRUE(c.valid(n)) << n;
    for (int n : c.refused) EXPECT_FALSE(c.valid(n)) << n;
  }
}

TEST(QueryDefaultsTest, UnsetFieldsReadTheirDeclaredDefaults) {
  ItemQueryRequest request;
  // An unset field reads its declared default without becoming present, so the serialisation
  // checked below stays empty.
  EXPECT_EQ(request.limit(), 50);
  EXPECT_EQ(request.corpora(), ItemQueryRequest::SUBSCRIBED);
  EXPECT_EQ(request.visibility(), PUBLIC);
  EXPECT_EQ(request.template_gallery_state(), TemplateData::UNAVAILABLE);
  // `efficient` is deprecated: read it the way a generic reader would.
  EXPECT_FALSE(request.GetReflection()->GetBool(
      request, ItemQueryRequest::descriptor()->FindFieldByName("efficient")));
  // Reading an unset sub-message returns its default instance, so the type and direction below are
  // readable even though sort is absent.
  EXPECT_FALSE(request.has_sort());
  EXPECT_EQ(request.sort().type(), SortSpec::TITLE);
  EXPECT_EQ(request.sort().direction(), SortSpec::ASCENDING);
  // Defaults are never written unless a field is explicitly set, as the first SerialisedBytes case
  // shows.
  EXPECT_EQ(request.SerializeAsString(), "");
  // Absent sub-messages are not checked for required fields, so an empty request counts as
  // initialised even though an empty sort does not (see ParseAndWriteBack).
  EXPECT_TRUE(request.IsInitialized());

  QueryOptions options;
  EXPECT_EQ(options.page_size(), 1000);
  EXPECT_TRUE(options.dedupe_partial_results());
  EXPECT_TRUE(options.generate_urls());
  EXPECT_TRUE(options.generate_derived_fields());
  // All five flags default to false, so any one turning true fails this single check.
  EXPECT_FALSE(options.skip_localstore() || options.skip_cloudstore() ||
               options.do_not_cache() || options.aggregate_responses() ||
               options.background());
  EXPECT_EQ(options.locale(), "en");
  EXPECT_EQ(options.SerializeAsString(), "");
  // An empty locale is a value of its own; Clear brings back the default, and
  // no other message sees the change.
  options.set_locale("");
  // Tag 0x5A is field 11 with the length-delimited wire type (11 << 3 | 2 = 90), followed by
  // length 0.
  EXPECT_EQ(ToHex(options.SerializeAsString()), "5A 00");
  // Setting a field on one instance leaves the default instance and new instances reading "en".
  EXPECT_EQ(QueryOptions().locale(), "en");
  // Clear drops the presence bit as well as the value, so the getter falls back to the declared
  // default.
  options.Clear();
  EXPECT_FALSE(options.has_locale());
  EXPECT_EQ(options.locale(), "en");

  ItemQueryResponse response;
  EXPECT_EQ(response.status(), SUCCESS);
  EXPECT_TRUE(response.has_more_data());
  EXPECT_EQ(response.data_source(), UNKNOWN_DATA_SOURCE);
  EXPECT_EQ(response.results_source(), NONE);
  // The status getter reads SUCCESS, but an empty response is still uninitialised. As the
  // ParseAndWriteBack rows show, status is required, and a default does not count as set.
  EXPECT_FALSE(response.IsInitialized());
  // The partial form writes without checking required fields, which this uninitialised message
  // would fail.
  EXPECT_EQ(response.SerializePartialAsString(), "");

  GenerateIdsRequest generate;
  EXPECT_EQ(generate.type(), GenerateIdsRequest::FILES);
  EXPECT_TRUE(GenerateIdsResponse().IsInitialized());
  EXPECT_EQ(DeltaItem().type(), INSERT);
  // The accessor carries a trailing underscore because the field name is a C++ keyword.
  EXPECT_EQ(DateSpec().operator_(), DateSpec::LESS_EQUALS);
  EXPECT_EQ(MimeTypeSpec().operator_(), MimeTypeSpec::EQUALS);
  EXPECT_EQ(ActionItemTypeSpec().value(), ActionItem::MENTION);

  ThumbnailRequest thumbnail;
  EXPECT_EQ(thumbnail.width(), 128);
  EXPECT_EQ(thumbnail.height(), 128);
  EXPECT_TRUE(thumbnail.crop());

  TeamOrvelQueryWithOptions team;
  // A TeamOrvelQueryRequest reads a limit default of 20, not ItemQueryRequest's 50.
  EXPECT_EQ(team.request().limit(), 20);
  EXPECT_EQ(team.options().page_size(), 1000);
  EXPECT_FALSE(team.has_request());
  // mutable_request makes the sub-message present even while it is empty. That gives field 3 with
  // length 0 (0x1A = 3 << 3 | 2).
  team.mutable_request();
  EXPECT_EQ(ToHex(team.SerializeAsString()), "1A 00");
  EXPECT_TRUE(team.IsInitialized());

  MachineRootQueryRequest machine;
  machine.set_limit(5);
  machine.Clear();
  EXPECT_FALSE(machine.has_limit());
  // After Clear the explicitly set 5 is gone and the declared default 20 reads again.
  EXPECT_EQ(machine.limit(), 20);
}

// Messages built field by field and the exact bytes they serialise to.
TEST(QueryWireTest, SerialisedBytes) {
  // Each row builds a message in a lambda and returns its serialised bytes, so every case starts
  // from a fresh message.
  struct Case {
    const char* name;
    std::function<std::string()> build;
    const char* hex;
  };
  const Case cases[] = {
      {"limit set to its default is written",
       [] {
         ItemQueryRequest r;
         // A field set explicitly is written even when it equals the default. Bytes 80 02 are the
         // two-byte varint tag for field 32 (32 << 3 = 256), and 0x32 is 50.
         r.set_limit(50);
         return r.SerializePartialAsString();
       },
       "80 02 32"},
      {"approval, creator, categories in number order",
       [] {
         // Fields are set in the order categories, creator, approval, but are written by number:
         // CA 03, D2 03 and DA 03 are the length-delimited tags of fields 57, 58 and 59.
         ItemQueryRequest r;
         // The empty categories message is present, so it is written as a zero-length entry.
         r.mutable_categories();
         r.mutable_creator()->set_value("u");
         r.add_approval();
         return r.SerializePartialAsString();
       },
       "CA 03 00 D2 03 03 0A 01 75 DA 03 00"},
      {"title spec",
       [] {
         TitleSpec t;
         t.set_operator_(TitleSpec::EQUALS);
         t.set_value("ab");
         t.set_invert(true);
         return t.SerializeAsString();
       },
       "08 02 12 02 61 62 18 01"},
      {"mime type operator set to its default",
       [] {
         MimeTypeSpec m;
         m.set_value("a");
         m.set_operator_(MimeTypeSpec::EQUALS);
         return m.SerializeAsString();
       },
       "0A 01 61 18 00"},
      {"negative date takes ten bytes",
       [] {
         DateSpec d;
         d.set_operator_(DateSpec::GREATER_THAN);
         // An int64 -1 is sign-extended to 64 bits, so its varint needs ten bytes: nine 0xFF and a
         // final 0x01.
         d.set_date_millis(-1);
         return d.SerializeAsString();
       },
       "08 04 10 FF FF FF FF FF FF FF FF FF 01"},
      {"empty source value",
       [] {
         SourceSpec s;
         // An explicitly set empty string is present, so its tag and a zero length are written.
         s.set_value("");
         return s.SerializeAsString();
       },
       "0A 00"},
      {"team query limit set to its default",
       [] {
         TeamOrvelQueryRequest r;
         r.set_limit(20);
         return r.SerializeAsString();
       },
       "18 14"},
      {"thumbnail crop false, width 256",
       [] {
         ThumbnailRequest t;
         // crop is set first but written after width because field 3 precedes field 5. Width 256
         // needs the two-byte varint 80 02.
         t.set_crop(false);
         t.set_width(256);
         return t.SerializeAsString();
       },
       "18 80 02 28 00"},
      {"generate ids type UNKNOWN is written",
       [] {
         GenerateIdsRequest g;
         // UNKNOWN is number 0, yet it is still written because it was set explicitly.
         g.set_type(GenerateIdsRequest::UNKNOWN);
         return g.SerializeAsString();
       },
       "18 00"},
      {"stable ids are written unpacked",
       [] {
         ItemQueryRequest r;
         // Each element gets its own A8 03 tag (field 53, varint) instead of one length-prefixed
         // packed block.
         r.add_team_orvel_stable_id(1);
         r.add_team_orvel_stable_id(-1);
         return r.SerializeAsString();
       },
       "A8 03 01 A8 03 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(c.build()), c.hex);
  }
}

// Input bytes, what the message writes back, and whether it is initialised:
// refused enum numbers and undeclared field numbers travel as unknown fields
// after the known ones; packed repeated fields come back unpacked.
TEST(QueryWireTest, ParseAndWriteBack) {
  struct Case {
    const char* name;
    // The prototype is only used to create an empty message of the right type, so any row can
    // target any message type.
    const Message& prototype;
    const char* in;
    const char* out;
    bool initialized;
  };
  // In these rows, an empty or partly filled sub-message counts as present and makes the whole
  // message uninitialised until its required fields are set. An empty string still satisfies a
  // required string: creator "D2 03 02 0A 00" is initialised, but "D2 03 00" is not.
  const Case cases[] = {
      {"packed field list with an undeclared number",
       ItemQueryRequest::default_instance(), "0A 03 01 0F 02", "08 01 08 02 08 0F",
       true},
      {"corpora 0 accepted", ItemQueryRequest::default_instance(), "E8 02 00",
       "E8 02 00", true},
      {"corpora 5 refused", ItemQueryRequest::default_instance(), "E8 02 05",
       "E8 02 05", true},
      {"reserved numbers written back after the last field",
       ItemQueryRequest::default_instance(), "A0 01 01 DA 03 00", "DA 03 00 A0 01 01",
       true},
      {"sort type 8 refused, sort uninitialised",
       ItemQueryRequest::default_instance(), "12 04 08 08 10 01", "12 04 10 01 08 08",
       false},
      {"empty sort", ItemQueryRequest::default_instance(), "12 00", "12 00", false},
      {"creator without value", ItemQueryRequest::default_instance(), "D2 03 00",
       "D2 03 00", false},
      {"creator with empty value", ItemQueryRequest::default_instance(),
       "D2 03 02 0A 00", "D2 03 02 0A 00", true},
      {"local property without key", ItemQueryRequest::default_instance(),
       "C2 03 02 0A 00", "C2 03 02 0A 00", false},
      {"local property spec without property", ItemQueryRequest::default_instance(),
       "C2 03 02 10 01", "C2 03 02 10 01", true},
      {"title operator 3 refused", TitleSpec::default_instance(), "08 03 12 01 61",
       "12 01 61 08 03", false},
      {"title operator 2 then 9", TitleSpec::default_instance(),
       "08 02 08 09 12 01 61", "08 02 12 01 61 08 09", true},
      {"mime operator 2 refused", MimeTypeSpec::default_instance(), "0A 01 61 18 02",
       "0A 01 61 18 02", true},
      {"action item type 3 refused", ActionItemTypeSpec::default_instance(), "08 03",
       "08 03", true},
      {"parent with stable id only", ParentSpec::default_instance(), "18 05", "18 05",
       false},
      {"response status 0 refused", ItemQueryResponse::default_instance(), "08 00",
       "08 00", false},
      {"response data and results source refused",
       ItemQueryResponse::default_instance(), "08 01 60 0A 68 03", "08 01 60 0A 68 03",
       true},
      {"response field 9 kept", ItemQueryResponse::default_instance(), "08 01 48 01",
       "08 01 48 01", true},
      {"response item without id", ItemQueryResponse::default_instance(),
       "08 01 12 00", "08 01 12 00", false},
      {"response promotion without type", ItemQueryResponse::default_instance(),
       "08 01 82 01 00", "08 01 82 01 00", false},
      {"packed stable ids written unpacked", ItemQueryResponse::default_instance(),
       "08 01 72 02 01 02", "08 01 70 01 70 02", true},
      {"page holding an item without id", ItemQueryPage::default_instance(),
       "12 04 08 01 12 00", "12 04 08 01 12 00", false},
      {"delta item type 5 refused", ItemQueryDeltaResponse::default_instance(),
       "08 01 12 02 08 05", "08 01 12 02 08 05", false},
      {"find by ids field list", FindByIdsRequest::default_instance(), "08 01 08 0F 08 02",
       "08 01 08 02 08 0F", true},
      {"generate ids type 3 refused", GenerateIdsRequest::default_instance(), "18 03",
       "18 03", true},
      {"generate ids response status 0 refused", GenerateIdsResponse::default_instance(),
       "10 00", "10 00", true},
      {"team find by ids accepts 1002, refuses 1001",
       TeamOrvelFindByIdsRequest::default_instance(), "0A 04 EA 07 E9 07",
       "08 EA 07 08 E9 07", true},
      {"fs query local property without key", OrvelFSQuery::default_instance(),
       "22 00", "22 00", false},
      {"fs query local property with key", OrvelFSQuery::default_instance(),
       "22 03 0A 01 6B", "22 03 0A 01 6B", true},
      {"empty second source id", TeamOrvelMovePreflightRequest::default_instance(),
       "0A 01 61 0A 00", "0A 01 61 0A 00", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New() returns an owned message of the prototype's concrete type, released by unique_ptr at
    // the end of each row.
    std::unique_ptr<Message> message(c.prototype.New());
    // The partial parse accepts input that lacks required fields, so initialisation is checked
    // separately on the next lines.
    ASSERT_TRUE(message->ParsePartialFromString(FromHex(c.in)));
    EXPECT_EQ(ToHex(message->SerializePartialAsString()), c.out);
    EXPECT_EQ(message->IsInitialized(), c.initialized);
  }
}

// Status 222 is not a Status value, so it goes to unknown fields and the required status stays
// unset. The checked parse therefore fails, while the partial parse succeeds on the same bytes.
TEST(QueryWireTest, UninitialisedResponseFailsTheCheckedParseOnly) {
  ItemQueryResponse response;
  EXPECT_FALSE(response.ParseFromString(FromHex("08 DE 01")));  // status 222
  EXPECT_TRUE(response.ParsePartialFromString(FromHex("08 DE 01")));
  EXPECT_FALSE(response.has_status());
}

TEST(QueryMergeTest, NestedRequestsMergeFieldByField) {
  TeamOrvelQueryWithOptions into, from;
  into.mutable_request()->set_hidden(true);
  from.mutable_request()->set_limit(7);
  // Singular sub-messages are merged field by field rather than replaced, so into keeps hidden and
  // gains limit 7.
  into.MergeFrom(from);
  EXPECT_TRUE(into.request().hidden());
  EXPECT_EQ(into.request().limit(), 7);

  ItemQueryRequest target, source;
  target.mutable_sort()->set_type(SortSpec::RECENT);
  source.mutable_sort()->set_direction(SortSpec::DESCENDING);
  source.add_field(TITLE);
  // The sort in target keeps its RECENT type and takes DESCENDING from source, while the repeated
  // field list is appended.
  target.MergeFrom(source);
  EXPECT_EQ(target.sort().type(), SortSpec::RECENT);
  EXPECT_EQ(target.sort().direction(), SortSpec::DESCENDING);
  EXPECT_EQ(target.field_size(), 1);
  EXPECT_TRUE(target.IsInitialized());
}

}  // namespace
}  // namespace ds
}  // namespace orvel
