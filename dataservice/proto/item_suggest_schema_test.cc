/*
 * Checks the generated item-suggest schema against its expected shape and its wire behaviour.
 * Expected field lists are compared with ElementsAreArray, which needs the same count and order,
 * so any added, removed, renumbered or reordered field fails. Each expected string gives a field's
 * number, label, type, name and any oneof, with reserved numbers at the end. Action holds one
 * detail kind per field in the action_detail oneof. Each kind nests one sub-action whose oneof
 * action picks among empty marker messages nested in Action. Later tests cover oneof switching on
 * merge, merging of singular versus repeated justifications, malformed nested input, and the
 * recursion limit on FeedbackItem.
 */
#include "zerin/dataservice/proto/item_suggest.pb.h"

#include <string>
#include <vector>

#include "client/proto/testing/message_conventions.h"
#include "client/proto/testing/schema_expectations.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvel {
namespace ds {
namespace {

using namespace ::zerin::schema_testing;  // NOLINT(build/namespaces)
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Collects the names of the message types declared directly inside type, in descriptor index
// order. Deeper levels and nested enums are not included, and a type with no nested messages gives
// an empty vector.
std::vector<std::string> NestedNames(const Descriptor* type) {
  std::vector<std::string> names;
  for (int i = 0; i < type->nested_type_count(); ++i) {
    names.push_back(type->nested_type(i)->name());
  }
  return names;
}

// Pins Action as an envelope: ten detail kinds in one oneof plus a set of empty marker messages.
TEST(ItemSuggestSchemaTest, ActionEnvelopeAndMarkers) {
  // Field 1 is reserved, and every kind from 2 to 11 belongs to the single oneof action_detail, so
  // an Action carries at most one kind. The loop over numbers 2 to 11 in
  // JustificationAndActionKinds relies on this numbering.
  EXPECT_THAT(
      DescribeFields(Action::descriptor()),
      ElementsAre("2 optional orvel.ds.DocumentParloAction document_parlo_action oneof "
                  "action_detail",
                  "3 optional orvel.ds.DocumentViewAction document_view_action oneof "
                  "action_detail",
                  "4 optional orvel.ds.DocumentShareAction document_share_action oneof "
                  "action_detail",
                  "5 optional orvel.ds.EmailViewAction email_view_action oneof action_detail",
                  "6 optional orvel.ds.CalendarEventAction calendar_event_action oneof "
                  "action_detail",
                  "7 optional orvel.ds.DocumentWorkspaceAction document_workspace_action "
                  "oneof action_detail",
                  "8 optional orvel.ds.DocumentTopicAction document_topic_action oneof "
                  "action_detail",
                  "9 optional orvel.ds.PopularDocumentAction popular_document_action oneof "
                  "action_detail",
                  "10 optional orvel.ds.CollaboratorActivityAction "
                  "collaborator_activity_action oneof action_detail",
                  "11 optional orvel.ds.FormResponseAction form_response_action oneof "
                  "action_detail",
                  "reserved 1"));
  // The expected order is descriptor index order, which here reads alphabetically. A new marker
  // must go into this list at its declared position, or ElementsAre fails.
  EXPECT_THAT(NestedNames(Action::descriptor()),
              ElementsAre("AcceptSuggestion", "AddToWorkspace", "Open", "OpenEmail",
                          "OpenThread", "Present", "Reassign", "RejectSuggestion", "Reply",
                          "Resolve", "ResponseToRequest", "ReviewEdits",
                          "ShareWithAttendees", "SuggestedShare", "ViewCalendarEvent",
                          "ViewResponses"));
  // Every nested type of Action must be a pure marker, with no fields and no nested messages. Its
  // only information is which oneof member of a sub-action is set.
  for (int i = 0; i < Action::descriptor()->nested_type_count(); ++i) {
    const Descriptor* marker = Action::descriptor()->nested_type(i);
    EXPECT_EQ(marker->field_count(), 0) << marker->name();
    EXPECT_EQ(marker->nested_type_count(), 0) << marker->name();
  }
}

TEST(ItemSuggestSchemaTest, JustificationAndActionKinds) {
  // Shorthands spliced into the expected strings below. They must match the full type names
  // exactly as they appear in the field descriptions.
  const std::string j = "orvel.ds.Justification";
  const std::string text = "orvel.ds.FormattedText";
  // Each case pairs a message descriptor with its complete expected field list. The detail kinds
  // come first, then their nested sub-action messages.
  const struct {
    const Descriptor* type;
    std::vector<std::string> fields;
  } cases[] = {
      {Justification::descriptor(),
       {"1 optional " + text + " display_text",
        "2 repeated orvel.ds.Permission person deprecated",
        "3 optional orvel.ds.Permission primary_person oneof person_info",
        "4 optional orvel.ds.PermissionList all_people oneof person_info",
        "5 optional int64 event_time_millis",
        "6 optional " + text + " justification_description"}},
      {DocumentParloAction::descriptor(),
       {"1 repeated orvel.ds.DocumentParloAction.DocumentParloSubAction sub_action",
        "2 optional string discussion_id", "3 optional string post_id",
        "4 optional " + j + " justification", "5 optional " + text + " anchor_text"}},
      {DocumentShareAction::descriptor(),
       {"2 repeated orvel.ds.Permission sharee", "3 optional orvel.ds.Role sharee_role",
        "4 repeated orvel.ds.DocumentShareAction.DocumentShareSubAction sub_action",
        "5 optional " + j + " justification", "reserved 1"}},
      {DocumentViewAction::descriptor(),
       {"2 repeated orvel.ds.DocumentViewAction.DocumentViewSubAction sub_action",
        "3 repeated " + j + " justification", "reserved 1"}},
      {EmailViewAction::descriptor(),
       {"2 repeated orvel.ds.EmailViewAction.EmailViewSubAction sub_action",
        "3 optional " + j + " justification", "reserved 1"}},
      {CalendarEventAction::descriptor(),
       {"1 repeated orvel.ds.CalendarEventAction.CalendarEventSubAction sub_action",
        "2 optional string event_id", "3 optional " + j + " justification",
        "4 optional int32 guest_count"}},
      {DocumentWorkspaceAction::descriptor(),
       {"1 repeated orvel.ds.DocumentWorkspaceAction.DocumentWorkspaceSubAction sub_action",
        "2 optional string workspace_id", "3 optional " + j + " justification"}},
      {DocumentTopicAction::descriptor(),
       {"1 repeated orvel.ds.DocumentTopicAction.DocumentTopicSubAction sub_action",
        "2 optional " + j + " justification"}},
      {PopularDocumentAction::descriptor(),
       {"1 repeated orvel.ds.PopularDocumentAction.PopularDocumentSubAction sub_action",
        "2 optional " + j + " justification"}},
      {CollaboratorActivityAction::descriptor(),
       {"1 repeated "
        "orvel.ds.CollaboratorActivityAction.CollaboratorActivitySubAction sub_action",
        "2 optional " + j + " justification"}},
      {FormResponseAction::descriptor(),
       {"1 repeated orvel.ds.FormResponseAction.FormResponseSubAction sub_action",
        "2 repeated " + j + " justification"}},
      // Sub-actions: one oneof `action` of markers.
      {DocumentParloAction::DocumentParloSubAction::descriptor(),
       {"1 optional orvel.ds.Action.Reply reply oneof action",
        "2 optional orvel.ds.Action.Resolve resolve oneof action",
        "3 optional orvel.ds.Action.Reassign reassign oneof action",
        "4 optional orvel.ds.Action.AcceptSuggestion accept_suggestion oneof action",
        "5 optional orvel.ds.Action.RejectSuggestion reject_suggestion oneof action",
        "6 optional orvel.ds.Action.OpenThread open_thread oneof action"}},
      {DocumentShareAction::DocumentShareSubAction::descriptor(),
       {"1 optional orvel.ds.Action.SuggestedShare suggested_share oneof action",
        "2 optional orvel.ds.Action.ResponseToRequest response_to_request oneof action"}},
      {DocumentViewAction::DocumentViewSubAction::descriptor(),
       {"1 optional orvel.ds.Action.Open open oneof action",
        "2 optional orvel.ds.Action.ReviewEdits review_edits oneof action"}},
      {EmailViewAction::EmailViewSubAction::descriptor(),
       {"1 optional orvel.ds.Action.OpenEmail open oneof action"}},
      {CalendarEventAction::CalendarEventSubAction::descriptor(),
       {"1 optional orvel.ds.Action.ViewCalendarEvent view_calendar_event oneof action",
        "2 optional orvel.ds.Action.ShareWithAttendees share_with_attendees oneof action",
        "3 optional orvel.ds.Action.Present present oneof action",
        "4 optional orvel.ds.Action.Open open_document oneof action"}},
      {DocumentWorkspaceAction::DocumentWorkspaceSubAction::descriptor(),
       {"1 optional orvel.ds.Action.AddToWorkspace add_to_workspace oneof action"}},
      {DocumentTopicAction::DocumentTopicSubAction::descriptor(),
       {"1 optional orvel.ds.Action.Open open_document oneof action"}},
      {PopularDocumentAction::PopularDocumentSubAction::descriptor(),
       {"1 optional orvel.ds.Action.Open open_document oneof action"}},
      {CollaboratorActivityAction::CollaboratorActivitySubAction::descriptor(),
       {"1 optional orvel.ds.Action.Open open_document oneof action"}},
      {FormResponseAction::FormResponseSubAction::descriptor(),
       {"1 optional orvel.ds.Action.Open open_document oneof action",
        "2 optional orvel.ds.Action.ViewResponses view_responses oneof action"}},
  };
  // SCOPED_TRACE adds the type's full name to any failure in this iteration, because all cases
  // share one expectation line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type->full_name());
    EXPECT_THAT(DescribeFields(c.type), ElementsAreArray(c.fields));
  }
  // Each kind nests exactly its own sub-action.
  for (int i = 2; i <= 11; ++i) {
    // FindFieldByNumber returns null for a number that is absent, so this loop depends on numbers
    // 2 to 11 being exactly the action_detail members pinned in ActionEnvelopeAndMarkers.
    const Descriptor* kind = Action::descriptor()->FindFieldByNumber(i)->message_type();
    // ASSERT stops the test before nested_type(0) is read from a kind that nests nothing or more
    // than one type.
    ASSERT_EQ(kind->nested_type_count(), 1) << kind->name();
    // The single nested type must be the sub-action, with exactly one oneof, and that oneof must
    // be called action.
    EXPECT_EQ(kind->nested_type(0)->oneof_decl_count(), 1);
    EXPECT_EQ(kind->nested_type(0)->oneof_decl(0)->name(), "action");
  }
}

// Pins the session-id and user-feedback messages and the three enums, which are all nested.
TEST(ItemSuggestSchemaTest, SessionAndFeedbackMessages) {
  const struct {
    const Descriptor* type;
    std::vector<std::string> fields;
  } cases[] = {
      {PredictionSessionId::descriptor(), {"1 optional orvel.ds.EventIdMessage event_id"}},
      {SessionId::descriptor(),
       {"1 repeated orvel.ds.SessionId.MirenClientId miren_client_ids",
        "2 optional orvel.ds.EventIdMessage event_id"}},
      {EventIdMessage::descriptor(),
       {"1 optional int64 time_usec", "2 optional fixed32 server_ip",
        "3 optional fixed32 process_id"}},
      {CreateUserFeedbackRequest::descriptor(),
       {"1 repeated orvel.ds.UserFeedback user_feedback"}},
      {CreateUserFeedbackResponse::descriptor(), {}},
      {UserFeedback::descriptor(),
       {"1 optional orvel.ds.UserFeedback.Feature feature",
        "2 optional orvel.ds.FeedbackItem feedback_item"}},
      {FeedbackItem::descriptor(),
       {"1 optional orvel.ds.FeedbackItem.Type type", "2 optional string item_id",
        "3 repeated orvel.ds.FeedbackItem child_item"}},
  };
  // Same table check as in the previous test, traced by the type's full name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type->full_name());
    EXPECT_THAT(DescribeFields(c.type), ElementsAreArray(c.fields));
  }
  // The repeated enum is expected unpacked, so each value is encoded as its own tagged element
  // rather than as one length-delimited block.
  EXPECT_FALSE(SessionId::descriptor()->FindFieldByName("miren_client_ids")->is_packed());

  // The file's enumerations, in index order.
  const auto* file = Action::descriptor()->file();
  // No enum is declared at file level; all three checked below are nested in messages. A new
  // top-level enum would fail this assertion.
  ASSERT_EQ(file->enum_type_count(), 0);
  // DEFAULT_CLIENT is 102, so the numbers from 1 to 101 are unused. The list keeps 127 ahead of
  // 126, following declaration order rather than numeric order.
  ExpectEnumValues(SessionId_MirenClientId_descriptor(),
                   {{"UNSPECIFIED_CLIENT", 0}, {"DEFAULT_CLIENT", 102},
                    {"MIREN_CLIENT_110", 110}, {"MIREN_CLIENT_113", 113},
                    {"MIREN_CLIENT_116", 116}, {"MIREN_CLIENT_117", 117},
                    {"MIREN_CLIENT_127", 127}, {"MIREN_CLIENT_126", 126},
                    {"MIREN_CLIENT_118", 118}, {"MIREN_CLIENT_119", 119},
                    {"MIREN_CLIENT_120", 120}, {"MIREN_CLIENT_122", 122},
                    {"MIREN_CLIENT_123", 123}, {"MIREN_CLIENT_125", 125},
                    {"MIREN_CLIENT_131", 131}, {"MIREN_CLIENT_132", 132},
                    {"MIREN_CLIENT_133", 133}, {"MIREN_CLIENT_140", 140},
                    {"MIREN_CLIENT_141", 141}});
  // Both feedback enums reserve 0 for their unspecified value.
  ExpectEnumValues(UserFeedback_Feature_descriptor(),
                   {{"UNSPECIFIED", 0}, {"PRIORITY_ITEM", 1}, {"SUGGESTED_WORKSPACE", 2}});
  ExpectEnumValues(FeedbackItem_Type_descriptor(), {{"UNSPECIFIED_FEEDBACK", 0},
                                                    {"IMPLICIT_REJECT", 1},
                                                    {"NOT_HELPFUL_RIGHT_NOW", 2}});
  // These probe just outside the declared set. 1 and 101 fall in the gap below DEFAULT_CLIENT
  // (102), 142 is one past the highest value 141, and -1 and 1000 lie further out.
  for (int n : {-1, 1, 101, 142, 1000}) EXPECT_FALSE(SessionId_MirenClientId_IsValid(n)) << n;
  // 0 and 141 are the lowest and highest declared values, so both must be accepted.
  for (int n : {0, 141}) EXPECT_TRUE(SessionId_MirenClientId_IsValid(n)) << n;
  // 3 is one past the last value of both three-value enums, and -1 is below both.
  for (int n : {-1, 3}) {
    EXPECT_FALSE(UserFeedback_Feature_IsValid(n)) << n;
    EXPECT_FALSE(FeedbackItem_Type_IsValid(n)) << n;
  }
}

TEST(ItemSuggestSchemaTest, OneofMembersSwitchOnSetMergeAndHandOver) {
  // Merging another member replaces the held one.
  Action calendar;
  // Calling a mutable accessor selects the calendar member of action_detail, even though only
  // event_id is set.
  calendar.mutable_calendar_event_action()->set_event_id("ev");
  Action email;
  email.mutable_email_view_action()->add_sub_action()->mutable_open();
  // The source holds a different oneof member, so merging clears the calendar member, event_id
  // included, and merges the email member in.
  calendar.MergeFrom(email);
  EXPECT_EQ(calendar.action_detail_case(), Action::kEmailViewAction);
  EXPECT_EQ(calendar.email_view_action().sub_action_size(), 1);
  // A source without a member leaves the member alone.
  calendar.MergeFrom(Action());
  EXPECT_EQ(calendar.action_detail_case(), Action::kEmailViewAction);

  // Handing over nothing clears whatever was held.
  Action view;
  // Selects the document-view member so there is something held when the next call runs.
  view.mutable_document_view_action();
  // Passing nullptr to another member's set_allocated clears the oneof as a whole, not only
  // form_response_action, so the held document-view member is dropped.
  view.set_allocated_form_response_action(nullptr);
  EXPECT_EQ(view.action_detail_case(), Action::ACTION_DETAIL_NOT_SET);
  // The message takes ownership of the heap object, which is why no delete follows.
  view.set_allocated_form_response_action(new FormResponseAction);
  EXPECT_EQ(view.action_detail_case(), Action::kFormResponseAction);

  using ParloSubAction = DocumentParloAction::DocumentParloSubAction;
  ParloSubAction resolve;
  resolve.mutable_resolve();
  ParloSubAction reply;
  reply.mutable_reply();
  // The same replacement rule holds for a sub-action's nested action oneof: merging reply in drops
  // resolve.
  resolve.MergeFrom(reply);
  EXPECT_EQ(resolve.action_case(), ParloSubAction::kReply);
  EXPECT_FALSE(resolve.has_resolve());
}

// Shows that a singular message field seen twice on the wire is merged, while a repeated one gains
// an element for each occurrence.
TEST(ItemSuggestSchemaTest, SingularJustificationMergesRepeatedOneAppends) {
  // Two justification records: display texts of one segment each, and two
  // event times of which the later wins when they merge.
  const std::string first = "0A 05 0A 03 0A 01 61 28 01";   // text "a", time 1
  const std::string second = "0A 05 0A 03 0A 01 62 28 02";  // text "b", time 2
  // Wraps a body as one length-delimited field. The tag byte is number << 3 | 2, so field 2 gives
  // 18 and field 3 gives 26. One length byte follows, so the body must stay under 128 bytes.
  auto record = [](int number, const std::string& body) {
    const std::string bytes = FromHex(body);
    return std::string(1, static_cast<char>(number << 3 | 2)) +
           static_cast<char>(bytes.size()) + bytes;
  };
  DocumentTopicAction topic;
  // Field 2 of DocumentTopicAction is a singular justification, so the second record merges into
  // the first. The scalar event time is overwritten with 2, and the repeated text segments append
  // to give two.
  ASSERT_TRUE(topic.ParseFromString(record(2, first) + record(2, second)));
  EXPECT_EQ(topic.justification().event_time_millis(), 2);
  ASSERT_EQ(topic.justification().display_text().text_segment_size(), 2);
  // Segment order follows wire order, so the first record's text stays first.
  EXPECT_EQ(topic.justification().display_text().text_segment(0).text(), "a");

  DocumentViewAction view;
  // Field 3 of DocumentViewAction is repeated, so each record becomes its own element and nothing
  // merges. The times 1 and 2 keep their wire order.
  ASSERT_TRUE(view.ParseFromString(record(3, first) + record(3, second)));
  ASSERT_EQ(view.justification_size(), 2);
  EXPECT_EQ(view.justification(0).event_time_millis(), 1);
  EXPECT_EQ(view.justification(1).event_time_millis(), 2);
}

// Checks that errors inside nested members make the top-level parse return false.
TEST(ItemSuggestSchemaTest, MalformedNestedInputFailsTheParse) {
  // A 0 tag inside a nested member ends it early, and the enclosing parse
  // refuses that.
  Action action;
  // The failure has to come back through the top-level ParseFromString of Action, not stay at the
  // nested level.
  EXPECT_FALSE(action.ParseFromString(FromHex("42 02 00 00")));
  DocumentParloAction parlo;
  // The same check on a DocumentParloAction parsed directly, one level further in.
  EXPECT_FALSE(parlo.ParseFromString(FromHex("0A 02 00 00")));
  // A member whose length runs past the input.
  EXPECT_FALSE(action.ParseFromString(FromHex("42 05 0A 00")));
}

// Round-trips a small recursive FeedbackItem tree, then probes how deep a chain the parser
// accepts.
TEST(ItemSuggestSchemaTest, FeedbackNestsUpToTheRecursionLimit) {
  FeedbackItem top;
  top.set_item_id("top");
  // level always points at the deepest item added so far, so each loop pass adds one level below
  // the previous one.
  FeedbackItem* level = &top;
  for (int i = 0; i < 2; ++i) {
    level = level->add_child_item();
    level->set_type(FeedbackItem::IMPLICIT_REJECT);
  }
  level->set_item_id("leaf");
  FeedbackItem back;
  // A plain serialize-and-parse round trip over two levels of children.
  ASSERT_TRUE(back.ParseFromString(top.SerializeAsString()));
  // Comparing hex renderings gives readable failure output; equal bytes show that the round trip
  // lost nothing.
  EXPECT_EQ(ToHex(back.SerializeAsString()), ToHex(top.SerializeAsString()));
  EXPECT_EQ(back.child_item(0).child_item(0).item_id(), "leaf");
  // Clear removes the child list and the presence of item_id, not just their values.
  back.Clear();
  EXPECT_EQ(back.child_item_size(), 0);
  EXPECT_FALSE(back.has_item_id());

  // Each level spends one step of the parser's budget of 100.
  auto chain = [](int depth) {
    // Builds a single chain of depth empty children below root and returns its serialized bytes.
    FeedbackItem root;
    FeedbackItem* item = &root;
    for (int i = 0; i < depth; ++i) item = item->add_child_item();
    return root.SerializeAsString();
  };
  // 99 children below the root fit within the limit, and 101 exceed it. Depth 100 is not checked,
  // so this test leaves the exact boundary open.
  EXPECT_TRUE(FeedbackItem().ParseFromString(chain(99)));
  EXPECT_FALSE(FeedbackItem().ParseFromString(chain(101)));
}

}  // namespace
}  // namespace ds
}  // namespace orvel
