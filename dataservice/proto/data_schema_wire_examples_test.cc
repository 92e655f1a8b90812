// Byte-exact wire examples of the shared data-service schemas, in hex: what a
// message built in code writes, and what bytes read in are written back as.
#include <functional>
#include <string>

#include "client/proto/testing/schema_expectations.h"
#include "gtest/gtest.h"
#include "zerin/common/data/request_descriptor.pb.h"
#include "zerin/dataservice/proto/action_item.pb.h"
#include "zerin/dataservice/proto/dataservice_request_descriptor.pb.h"
#include "zerin/dataservice/proto/date.pb.h"
#include "zerin/dataservice/proto/formatting.pb.h"
#include "zerin/dataservice/proto/item_suggest.pb.h"
#include "zerin/dataservice/proto/permission.pb.h"
#include "zerin/dataservice/proto/promotion.pb.h"
#include "zerin/dataservice/proto/suggest.pb.h"

namespace orvel {
namespace ds {
namespace {

using ::apps::orvel::common::data::RequestDescriptor;
using namespace ::zerin::schema_testing;  // NOLINT(build/namespaces)

// Each example holds a label, a deferred producer of bytes and the expected output. The producer
// runs only in the loop at the end, so EXPECT failures raised inside a check are reported under
// that example's SCOPED_TRACE.
struct WireExample {
  const char* what;
  std::function<std::string()> bytes;  // the bytes written in the end
  // Expected output as hex text. An empty string means the message writes no bytes at all.
  const char* hex;
};

// The bytes of a message built by `build`.
template <typename T>
std::function<std::string()> Written(std::function<void(T&)> build) {
  // The closure owns a copy of `build`, and each call makes a fresh T, so no two examples share a
  // message. For instance, Written<Date> with set_year(-1) yields eleven bytes: an int32 negative
  // is sign-extended to a ten-byte varint behind the one-byte tag.
  return [build] {
    T m;
    build(m);
    // Partial serialization lets a message whose required fields are unset still produce its bytes
    // instead of failing the initialization check.
    return m.SerializePartialAsString();
  };
}

// The bytes of a message parsed from `hex` (partially: required fields may
// be missing), after `check` has looked at it.
template <typename T>
std::function<std::string()> Reparsed(const char* hex,
                                      std::function<void(const T&)> check = nullptr) {
  // `hex` points at a string literal, which lives for the whole program, so capturing the pointer
  // is enough.
  return [hex, check] {
    T m;
    // A failed parse is reported, but serialization still goes ahead, so the hex comparison fails
    // for that example too.
    EXPECT_TRUE(m.ParsePartialFromString(FromHex(hex)));
    // `check` defaults to null; examples without one only compare bytes.
    if (check) check(m);
    // Writing the parsed message back shows where each field ends up. Known fields come out in
    // field-number order, followed by the unknown fields in the order they were read. That is why
    // a rejected enum read first, such as the spell status 7, comes back last.
    return m.SerializePartialAsString();
  };
}

// One entry per unrecognized tag occurrence, even when several share a field number, so the three
// rejected reasons count 3.
int UnknownCount(const google::protobuf::Message& m) {
  return m.GetReflection()->GetUnknownFields(m).field_count();
}

TEST(DataSchemaWireExamplesTest, BytesWrittenAndReadBack) {
  const WireExample examples[] = {
      // Request descriptors.
      {"fresh descriptor", Written<DataserviceRequestDescriptor>([](auto&) {}), ""},
      {"open_orvel set to its default",
       Written<DataserviceRequestDescriptor>([](auto& m) { m.set_open_orvel(false); }),
       "10 00"},
      {"descriptor tags 08 10 18 20",
       Written<DataserviceRequestDescriptor>([](auto& m) {
         // The setters run out of field order on purpose, yet the output is ordered by number.
         // With tag = number*8 + wire type 0, fields 1 to 4 give 08, 10, 18 and 20.
         m.set_error_recovery(false);
         m.set_sync_type(RequestDescriptor::SYNCHRONOUS);
         m.set_open_orvel(true);
         m.set_reason(RequestDescriptor::VIEW_MY_ORVEL);
       }),
       "08 65 10 01 18 01 20 00"},
      {"reason 1454 accepted",
       Reparsed<DataserviceRequestDescriptor>(
           "08 AE 0B",
           [](const auto& m) {
             // 1454 is written AE 0B: 46 from the low seven bits plus 11*128 = 1408. It is a
             // declared reason, so it is stored and nothing goes to the unknown set.
             EXPECT_EQ(m.reason(), RequestDescriptor::POLL_FOR_CHANGES_APP_STARTUP);
             EXPECT_EQ(UnknownCount(m), 0);
           }),
       "08 AE 0B"},
      {"reasons 1455 1416 130 kept after the known fields",
       Reparsed<DataserviceRequestDescriptor>("08 AF 0B 08 88 0B 08 82 01 10 01",
                                              [](const auto& m) {
                                                // All three numbers are rejected, so reason stays
                                                // unset. Each is kept as its own unknown entry and
                                                // written after the known field 2, in input order.
                                                EXPECT_FALSE(m.has_reason());
                                                EXPECT_EQ(UnknownCount(m), 3);
                                              }),
       "10 01 08 AF 0B 08 88 0B 08 82 01"},
      {"sync_type 101 accepted",
       Reparsed<DataserviceRequestDescriptor>("18 65",
                                              [](const auto& m) {
                                                // 101 fits in one varint byte, 0x65, and is a
                                                // declared sync type.
                                                EXPECT_EQ(m.sync_type(),
                                                          RequestDescriptor::MIXED_SYNC_TYPE);
                                              }),
       "18 65"},
      {"sync_type 3 kept unknown",
       Reparsed<DataserviceRequestDescriptor>(
           "18 03", [](const auto& m) { EXPECT_FALSE(m.has_sync_type()); }),
       "18 03"},
      {"originator_app 405 kept unknown",
       Reparsed<RequestDescriptor>("10 95 03",
                                   [](const auto& m) {
                                     // RequestDescriptor rejects 405 for originator_app, its field
                                     // 2, and keeps it as one unknown entry.
                                     EXPECT_FALSE(m.has_originator_app());
                                     EXPECT_EQ(UnknownCount(m), 1);
                                   }),
       "10 95 03"},
      {"originator_app 50000 accepted",
       Reparsed<RequestDescriptor>("10 D0 86 03",
                                   [](const auto& m) {
                                     // D0 86 03 is a three-byte varint: 80 + 6*128 + 3*16384 = 80
                                     // + 768 + 49152 = 50000.
                                     EXPECT_EQ(m.originator_app(),
                                               RequestDescriptor::ALL_ORIGINATOR_APPS);
                                   }),
       "10 D0 86 03"},
      {"request descriptor written in number order 1 to 12",
       Reparsed<RequestDescriptor>(
           "60 01 5A 01 78 50 03 48 02 40 01 38 01 30 01 28 01 20 01 18 02 10 65 08 65"),
       "08 65 10 65 18 02 20 01 28 01 30 01 38 01 40 01 48 02 50 03 5A 01 78 60 01"},

      // Date and formatted text.
      {"date 2021-13-0 unchanged",
       Reparsed<Date>("08 E5 0F 10 0D 18 00",
                      [](const Date& m) {
                        // Date checks no ranges: month 13 and day 0 round-trip unchanged. E5 0F is
                        // 101 + 15*128 = 2021.
                        EXPECT_EQ(m.year(), 2021);
                        EXPECT_EQ(m.month(), 13);
                        // A day explicitly read as 0 is still present, which is why "18 00" is
                        // written back.
                        EXPECT_TRUE(m.has_day());
                      }),
       "08 E5 0F 10 0D 18 00"},
      {"year -1 takes eleven bytes", Written<Date>([](Date& m) { m.set_year(-1); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"link without url",
       Written<FormattedText::TextSegment>([](auto& m) { m.mutable_link(); }), "12 00"},
      {"link without url read back",
       Reparsed<FormattedText::TextSegment>(
           "12 00",
           [](const auto& m) {
             // An empty sub-message is present once created: it is written as its tag plus length
             // 0, and reading it back restores that presence with no url inside.
             EXPECT_TRUE(m.has_link());
             EXPECT_FALSE(m.link().has_url());
           }),
       "12 00"},
      {"bold set to false",
       Written<FormattedText::TextSegment>([](auto& m) { m.set_bold(false); }), "18 00"},
      {"fresh formatted text", Written<FormattedText>([](auto&) {}), ""},

      // Suggest, promotion, action item.
      {"spell status 7 kept after the known fields",
       Reparsed<SpellFragment>("10 07 0A 01 61 1A 01 62",
                               [](const SpellFragment& m) {
                                 // 7 is rejected, so status has no presence while the getter falls
                                 // back to its default, CORRECT. The unknown 7 is written after
                                 // fields 1 and 3.
                                 EXPECT_FALSE(m.has_status());
                                 EXPECT_EQ(m.status(), SpellFragment::CORRECT);
                               }),
       "0A 01 61 1A 01 62 10 07"},
      {"spell status 0 reads CORRECT but is not set",
       Reparsed<SpellFragment>("10 00 0A 01 61",
                               [](const SpellFragment& m) {
                                 // 0 is not a declared status here either, so the field stays
                                 // unset even though the getter shows CORRECT. The message then
                                 // fails IsInitialized.
                                 EXPECT_FALSE(m.has_status());
                                 EXPECT_EQ(m.status(), SpellFragment::CORRECT);
                                 EXPECT_FALSE(m.IsInitialized());
                               }),
       "0A 01 61 10 00"},
      {"promotion without type", Written<PromotionItem>([](auto&) {}), ""},
      {"promotion type set to 0",
       Written<PromotionItem>(
           [](auto& m) { m.set_type(PromotionItem::UNSPECIFIED_PROMOTION_TYPE); }),
       "08 00"},
      {"action item type MENTION",
       Written<ActionItem>([](auto& m) { m.set_type(ActionItem::MENTION); }), "10 00"},

      // Permission records.
      {"default permission", Written<Permission>([](auto&) {}), ""},
      {"permission type 0 kept unknown",
       Reparsed<Permission>("08 00",
                            [](const Permission& m) {
                              // Permission rejects type 0, while the getter still reports USER as
                              // its default.
                              EXPECT_FALSE(m.has_type());
                              EXPECT_EQ(m.type(), Permission::USER);
                            }),
       "08 00"},
      {"role 8 kept unknown",
       Reparsed<Permission>("30 08",
                            [](const Permission& m) {
                              // Role 8 is rejected and kept as a single unknown entry; role 7 in
                              // the next example is accepted.
                              EXPECT_FALSE(m.has_role());
                              EXPECT_EQ(UnknownCount(m), 1);
                            }),
       "30 08"},
      {"role 7 is FILE_ORGANIZER",
       Reparsed<Permission>(
           "30 07", [](const Permission& m) { EXPECT_EQ(m.role(), FILE_ORGANIZER); }),
       "30 07"},
      {"permission type 6 kept unknown",
       Reparsed<Permission>("08 06",
                            [](const Permission& m) { EXPECT_FALSE(m.has_type()); }),
       "08 06"},
      {"role set to OWNER", Written<Permission>([](auto& m) { m.set_role(OWNER); }),
       "30 01"},
      {"known field 13 before unknown field 14",
       Reparsed<Permission>("70 01 6A 01 63"), "6A 01 63 70 01"},
      {"delta type 5 kept unknown",
       Reparsed<DeltaPermission>("08 05",
                                 [](const DeltaPermission& m) {
                                   EXPECT_FALSE(m.has_type());
                                   EXPECT_FALSE(m.IsInitialized());
                                 }),
       "08 05"},
      {"entry_count -1",
       Written<PermissionSummary>([](auto& m) { m.set_entry_count(-1); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},

      // Permission requests and responses.
      {"insert request in tag order 0A 10 18",
       Written<InsertPermissionRequest>([](auto& m) {
         // The fields come out as 0A, 10, 18 whatever the setter order: item_id is field 1
         // (length-delimited), then type as field 2 and role as field 3.
         m.set_type(Permission::GROUP);
         m.set_role(READER);
         m.set_item_id("i");
       }),
       "0A 01 69 10 02 18 02"},
      {"skip_notification_email set to false",
       Written<InsertPermissionRequest>(
           [](auto& m) { m.set_skip_notification_email(false); }),
       "30 00"},
      {"insert role 0 kept unknown",
       Reparsed<InsertPermissionRequest>("10 00",
                                         [](const InsertPermissionRequest& m) {
                                           // A rejected role leaves has_role false with OWNER as
                                           // the getter default, and the message reports itself
                                           // uninitialized.
                                           EXPECT_FALSE(m.has_role());
                                           EXPECT_EQ(m.role(), OWNER);
                                           EXPECT_FALSE(m.IsInitialized());
                                         }),
       "10 00"},
      {"status 222 kept unknown and written last",
       Reparsed<ListPermissionsResponse>("08 DE 01 12 02 08 02",
                                         [](const ListPermissionsResponse& m) {
                                           // 222 is written DE 01, that is 94 + 1*128. It is
                                           // rejected, so status reads as its default SUCCESS
                                           // without presence, the message is uninitialized, and
                                           // the unknown 222 moves behind field 2 on output.
                                           EXPECT_FALSE(m.has_status());
                                           EXPECT_EQ(m.status(), SUCCESS);
                                           EXPECT_FALSE(m.IsInitialized());
                                         }),
       "12 02 08 02 08 DE 01"},
      {"delete request with only item_id",
       Written<DeletePermissionRequest>([](auto& m) { m.set_item_id("i"); }), "0A 01 69"},
      {"page_size -1", Written<ListPermissionsWithOptions>([](auto& m) { m.set_page_size(-1); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},

      // Action envelope.
      {"empty action", Written<Action>([](auto&) {}), ""},
      {"empty topic action",
       Written<Action>([](auto& m) { m.mutable_document_topic_action(); }), "42 00"},
      {"empty topic action read back",
       Reparsed<Action>("42 00",
                        [](const Action& m) {
                          // An empty oneof member still selects the case, and it survives the
                          // round trip.
                          EXPECT_EQ(m.action_detail_case(), Action::kDocumentTopicAction);
                        }),
       "42 00"},
      {"reserved field 1 kept unknown, written after the member",
       Reparsed<Action>("08 01 42 00",
                        [](const Action& m) {
                          // Field 1 is unknown to Action. It is kept and written after the oneof
                          // member, not in its original leading position.
                          EXPECT_EQ(m.action_detail_case(), Action::kDocumentTopicAction);
                        }),
       "42 00 08 01"},
      {"member number 3 as a varint kept unknown",
       Reparsed<Action>("42 00 18 01",
                        [](const Action& m) {
                          // 18 is field 3 with wire type 0. A varint under that number does not
                          // fill the oneof member numbered 3, so it becomes one unknown entry and
                          // the member read from 42 00 stays selected.
                          EXPECT_EQ(m.action_detail_case(), Action::kDocumentTopicAction);
                          EXPECT_EQ(UnknownCount(m), 1);
                        }),
       "42 00 18 01"},
      {"last member on the wire wins",
       Reparsed<Action>("1A 00 22 00",
                        [](const Action& m) {
                          // 1A and 22 are members 3 and 4 of the same oneof; reading the second
                          // drops the first, so only 22 00 is written back.
                          EXPECT_EQ(m.action_detail_case(), Action::kDocumentShareAction);
                        }),
       "22 00"},

      // Action kinds and justification.
      {"new share action", Written<DocumentShareAction>([](auto&) {}), ""},
      {"topic sub-action opening the document",
       Written<DocumentTopicAction::DocumentTopicSubAction>(
           [](auto& m) { m.mutable_open_document(); }),
       "0A 00"},
      {"parlo action with one resolve",
       Written<DocumentParloAction>(
           [](auto& m) { m.add_sub_action()->mutable_resolve(); }),
       "0A 02 12 00"},
      {"parlo action with one resolve read back",
       Reparsed<DocumentParloAction>(
           "0A 02 12 00",
           [](const DocumentParloAction& m) {
             // 0A 02 is one sub_action element two bytes long, holding 12 00, its empty resolve
             // member.
             ASSERT_EQ(m.sub_action_size(), 1);
             EXPECT_EQ(m.sub_action(0).action_case(),
                       DocumentParloAction::DocumentParloSubAction::kResolve);
           }),
       "0A 02 12 00"},
      {"all_people after primary_person",
       Reparsed<Justification>("1A 00 22 00",
                               [](const Justification& m) {
                                 // A later member replaces the earlier one here too, so only
                                 // all_people remains and only 22 00 is written.
                                 EXPECT_FALSE(m.has_primary_person());
                                 EXPECT_TRUE(m.has_all_people());
                               }),
       "22 00"},
      {"sharee_role 9 kept unknown",
       Reparsed<DocumentShareAction>("18 09 12 00",
                                     [](const DocumentShareAction& m) {
                                       // 9 is rejected for sharee_role: the getter falls back to
                                       // OWNER, and the unknown 9 follows field 2 on output.
                                       EXPECT_FALSE(m.has_sharee_role());
                                       EXPECT_EQ(m.sharee_role(), OWNER);
                                     }),
       "12 00 18 09"},
      {"reserved field 1 of the view action kept unknown",
       Reparsed<DocumentViewAction>("08 01 12 00"), "12 00 08 01"},
      {"reserved field 1 of the share action kept unknown",
       Reparsed<DocumentShareAction>("08 01 12 00"), "12 00 08 01"},
      {"reserved field 1 of the email action kept unknown",
       Reparsed<EmailViewAction>("08 01 12 00"), "12 00 08 01"},
      {"guest_count -1",
       Written<CalendarEventAction>([](auto& m) { m.set_guest_count(-1); }),
       "20 FF FF FF FF FF FF FF FF FF 01"},

      // Session ids and feedback.
      {"client ids packed and unpacked, 111 kept unknown",
       Reparsed<SessionId>("08 66 0A 04 6E 6F 8D 01",
                           [](const SessionId& m) {
                             // 08 66 is one unpacked element, 102. 0A 04 is a packed run of 110,
                             // 111 and 141, where 8D 01 is 13 + 128. 111 is rejected and kept
                             // unknown, the accepted values stay in wire order and are written
                             // unpacked, and the unknown 111 goes last. The next example shows
                             // that an empty packed run writes nothing.
                             ASSERT_EQ(m.miren_client_ids_size(), 3);
                             EXPECT_EQ(m.miren_client_ids(0), SessionId::DEFAULT_CLIENT);
                             EXPECT_EQ(m.miren_client_ids(1), SessionId::MIREN_CLIENT_110);
                             EXPECT_EQ(m.miren_client_ids(2), SessionId::MIREN_CLIENT_141);
                             EXPECT_EQ(UnknownCount(m), 1);
                           }),
       "08 66 08 6E 08 8D 01 08 6F"},
      {"empty packed run", Reparsed<SessionId>("0A 00"), ""},
      {"client id 0",
       Written<SessionId>(
           [](auto& m) { m.add_miren_client_ids(SessionId::UNSPECIFIED_CLIENT); }),
       "08 00"},
      {"server_ip 258", Written<EventIdMessage>([](auto& m) { m.set_server_ip(258); }),
       "15 02 01 00 00"},
      {"time_usec -1", Written<EventIdMessage>([](auto& m) { m.set_time_usec(-1); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"feature 3 kept unknown",
       Reparsed<UserFeedback>("08 03",
                              [](const UserFeedback& m) {
                                // 3 is rejected; the getter reads UNSPECIFIED without presence.
                                EXPECT_FALSE(m.has_feature());
                                EXPECT_EQ(m.feature(), UserFeedback::UNSPECIFIED);
                              }),
       "08 03"},
      {"client ids merged after the target's, duplicates kept",
       Written<SessionId>([](SessionId& m) {
         // MergeFrom appends the source's repeated elements after the target's without removing
         // duplicates, giving 102, 110, 102.
         m.add_miren_client_ids(SessionId::DEFAULT_CLIENT);
         m.add_miren_client_ids(SessionId::MIREN_CLIENT_110);
         SessionId source;
         source.add_miren_client_ids(SessionId::DEFAULT_CLIENT);
         m.MergeFrom(source);
       }),
       "08 66 08 6E 08 66"},
  };
  // The producers run here, one at a time, inside each example's trace.
  for (const WireExample& example : examples) {
    SCOPED_TRACE(example.what);
    // Comparison is on hex text, so a mismatch prints both byte sequences readably.
    EXPECT_EQ(ToHex(example.bytes()), example.hex);
  }
}

}  // namespace
}  // namespace ds
}  // namespace orvel
