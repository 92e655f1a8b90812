// Checks of the approval schema: the file's shape and every field as declared,
// the closed enums and the status code of the responses, byte-exact wire forms,
// merge and map semantics.

#include "zerin/dataservice/proto/approval.pb.h"

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "client/proto/testing/message_conventions.h"
#include "client/proto/testing/schema_expectations.h"
#include "gtest/gtest.h"
#include "zerin/kiro.pb.h"

namespace orvel {
namespace ds {
namespace {

using namespace ::zerin::schema_testing;  // NOLINT(build/namespaces)

template <typename M>
M Parse(const std::string& hex) {
  M m;
  EXPECT_TRUE(m.ParseFromString(FromHex(hex))) << hex;
  return m;
}

std::string Hex(const Message& m) { return ToHex(m.SerializeAsString()); }

std::string DeterministicHex(const Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  }
  return ToHex(out);
}

// ---------------------------------------------------------------------------
// The file

TEST(ApprovalSchemaTest, FileNameImportsAndTopLevelOrder) {
  // Every file-level check starts from the FileDescriptor reached through Approval, so a message
  // moved into another .proto file fails here first.
  const FileDescriptor* file = Approval::descriptor()->file();
  EXPECT_EQ(file->name(), "zerin/dataservice/proto/approval.proto");
  EXPECT_EQ(file->package(), "orvel.ds");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // ASSERT rather than EXPECT so that dependency(0..2) below are never indexed past a shorter
  // list; the order of the three checks follows the import order in the file.
  ASSERT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->dependency(0)->name(),
            "zerin/dataservice/proto/dataservice_request_descriptor.proto");
  EXPECT_EQ(file->dependency(1)->name(), "zerin/dataservice/proto/status.proto");
  EXPECT_EQ(file->dependency(2)->name(), "zerin/kiro.proto");
  // js_namespace is a file option extension declared in the imported kiro proto; the check pins it
  // to the same dotted name as the package.
  EXPECT_EQ(file->options().GetExtension(kiro::js_namespace), "orvel.ds");

  // Names in declaration order, because message_type(i) returns messages in the order the .proto
  // declares them, so a reordering fails here even with the same set of names.
  const std::vector<std::string> messages = {
      "Approval", "ReviewerDecision", "ReviewerDecisionCapabilities",
      "ApprovalCapabilities", "ApprovalEvent", "ReassignedReviewers",
      "ApprovalQueryRequest", "ApprovalQueryResponse", "ApprovalFindByIdsRequest",
      "ApprovalFindByIdsResponse", "ApprovalEventQueryRequest",
      "ApprovalEventQueryResponse", "CreateApprovalRequest", "CancelApprovalRequest",
      "CommentApprovalRequest", "ApproveApprovalRequest", "DeclineApprovalRequest",
      "RecordApprovalDecisionRequest", "SetApprovalDueTimeRequest",
      "ReviewerReassignment", "ChangeApprovalReviewersRequest",
      "MutateApprovalResponse"};
  // ASSERT so messages[i] in the loop below cannot read past the vector when the counts differ.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), messages[i]);
  }
  // No enum sits at file level: the status enums used in this file are nested in Approval and
  // ReviewerDecision, or come from the status dependency.
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 0);

  // The six event kinds are nested in ApprovalEvent rather than declared at top level, and their
  // declared order is checked the same way as the top-level list.
  const Descriptor* event = ApprovalEvent::descriptor();
  const std::vector<std::string> nested = {"DecisionEvent",    "CommentEvent",
                                           "CreateEvent",      "CompleteEvent",
                                           "DueTimeChangeEvent", "ReviewerChangeEvent"};
  ASSERT_EQ(event->nested_type_count(), static_cast<int>(nested.size()));
  for (int i = 0; i < event->nested_type_count(); ++i) {
    EXPECT_EQ(event->nested_type(i)->name(), nested[i]);
  }
}

// Only the approve and decline requests are deprecated as whole messages; cancel shares their
// field layout but stays current. Inside CreateApprovalRequest the reviewer_id field is deprecated
// while reviewer_email_address is not.
TEST(ApprovalSchemaTest, DeprecatedMarksOnly) {
  EXPECT_TRUE(ApproveApprovalRequest::descriptor()->options().deprecated());
  EXPECT_TRUE(DeclineApprovalRequest::descriptor()->options().deprecated());
  EXPECT_FALSE(CancelApprovalRequest::descriptor()->options().deprecated());
  EXPECT_TRUE(CreateApprovalRequest::descriptor()
                  ->FindFieldByName("reviewer_id")
                  ->options()
                  .deprecated());
  EXPECT_FALSE(CreateApprovalRequest::descriptor()
                   ->FindFieldByName("reviewer_email_address")
                   ->options()
                   .deprecated());
}

// Each row gives name, number, label, type and default in declared order, so a renumbered, retyped
// or reordered field fails against the descriptor.
TEST(ApprovalSchemaTest, RecordsAsDeclared) {
  ExpectFields(Approval::descriptor(),
               {{"id", 1, kOptional, kString, kNoDefault},
                {"initiator_id", 2, kOptional, kString, kNoDefault},
                {"reviewer_decision", 3, kRepeated, kMessage, kNoDefault},
                {"capabilities", 4, kOptional, kMessage, kNoDefault},
                {"revision_id", 5, kOptional, kString, kNoDefault},
                {"latest", 6, kOptional, kBool, kNoDefault},
                {"status", 7, kOptional, kEnum, kNoDefault},
                {"create_time_millis", 8, kOptional, kInt64, kNoDefault},
                {"modify_time_millis", 9, kOptional, kInt64, kNoDefault},
                {"complete_time_millis", 10, kOptional, kInt64, kNoDefault},
                {"due_time_millis", 11, kOptional, kInt64, kNoDefault}});
  // Status runs 0 through 4 with no gaps; the validity test below relies on 5 being the first
  // refused value.
  ExpectEnumValues(Approval_Status_descriptor(), {{"STATUS_UNSPECIFIED", 0},
                                                  {"IN_PROGRESS", 1},
                                                  {"APPROVED", 2},
                                                  {"CANCELLED", 3},
                                                  {"DECLINED", 4}});
  ExpectFields(ReviewerDecision::descriptor(),
               {{"reviewer_id", 1, kOptional, kString, kNoDefault},
                {"decision", 2, kOptional, kEnum, kNoDefault},
                {"capabilities", 3, kOptional, kMessage, kNoDefault}});
  // Decision runs 0 through 3; the wire tests rely on 4 being refused.
  ExpectEnumValues(ReviewerDecision_Decision_descriptor(), {{"DECISION_UNSPECIFIED", 0},
                                                            {"NO_DECISION", 1},
                                                            {"APPROVED", 2},
                                                            {"DECLINED", 3}});
  ExpectFields(ReviewerDecisionCapabilities::descriptor(),
               {{"can_reassign", 1, kOptional, kBool, kNoDefault}});
  ExpectFields(ApprovalCapabilities::descriptor(),
               {{"can_cancel", 1, kOptional, kBool, kNoDefault},
                {"can_comment", 2, kOptional, kBool, kNoDefault},
                {"can_review", 3, kOptional, kBool, kNoDefault},
                {"can_add_reviewers", 4, kOptional, kBool, kNoDefault},
                {"can_modify_due_date", 5, kOptional, kBool, kNoDefault}});
}

// Fields 4 to 9 are separate optional sub-records, not alternatives, so one event may carry
// several kinds at once, as the merge test shows.
TEST(ApprovalSchemaTest, EventsAsDeclared) {
  ExpectFields(ApprovalEvent::descriptor(),
               {{"id", 1, kOptional, kString, kNoDefault},
                {"creator_id", 2, kOptional, kString, kNoDefault},
                {"create_time_millis", 3, kOptional, kInt64, kNoDefault},
                {"decision_event", 4, kOptional, kMessage, kNoDefault},
                {"comment_event", 5, kOptional, kMessage, kNoDefault},
                {"create_event", 6, kOptional, kMessage, kNoDefault},
                {"complete_event", 7, kOptional, kMessage, kNoDefault},
                {"due_time_change_event", 8, kOptional, kMessage, kNoDefault},
                {"reviewer_change_event", 9, kOptional, kMessage, kNoDefault}});
  // No oneof exists here, so setting one event kind never clears another.
  EXPECT_EQ(ApprovalEvent::descriptor()->oneof_decl_count(), 0);
  ExpectFields(ApprovalEvent_DecisionEvent::descriptor(),
               {{"reviewer_decision", 1, kOptional, kMessage, kNoDefault},
                {"comment", 2, kOptional, kString, kNoDefault}});
  ExpectFields(ApprovalEvent_CommentEvent::descriptor(),
               {{"comment", 1, kOptional, kString, kNoDefault}});
  ExpectFields(ApprovalEvent_CreateEvent::descriptor(),
               {{"comment", 1, kOptional, kString, kNoDefault},
                {"due_time_millis", 2, kOptional, kInt64, kNoDefault},
                {"reviewer_ids", 3, kRepeated, kString, kNoDefault}});
  ExpectFields(ApprovalEvent_CompleteEvent::descriptor(),
               {{"status", 1, kOptional, kEnum, kNoDefault},
                {"comment", 2, kOptional, kString, kNoDefault}});
  ExpectFields(ApprovalEvent_DueTimeChangeEvent::descriptor(),
               {{"due_time_millis", 1, kOptional, kInt64, kNoDefault},
                {"prior_due_time_millis", 2, kOptional, kInt64, kNoDefault}});
  ExpectFields(ApprovalEvent_ReviewerChangeEvent::descriptor(),
               {{"added_reviewer_ids", 1, kRepeated, kString, kNoDefault},
                {"reassigned_reviewers", 2, kRepeated, kMessage, kNoDefault},
                {"comment", 3, kOptional, kString, kNoDefault}});
  ExpectFields(ReassignedReviewers::descriptor(),
               {{"removed_reviewer_id", 1, kOptional, kString, kNoDefault},
                {"added_reviewer_id", 2, kOptional, kString, kNoDefault}});
  // CompleteEvent.status reuses Approval.Status, so it refuses and truncates numbers exactly as
  // Approval.status does in the wire tests.
  EXPECT_EQ(ApprovalEvent_CompleteEvent::descriptor()->FindFieldByName("status")->enum_type(),
            Approval_Status_descriptor());
}

TEST(ApprovalSchemaTest, QueriesAsDeclared) {
  ExpectFields(ApprovalQueryRequest::descriptor(),
               {{"item_id", 1, kOptional, kString, kNoDefault},
                {"request_descriptor", 2, kOptional, kMessage, kNoDefault},
                {"item_stable_id", 3, kOptional, kInt64, kNoDefault}});
  // FindByIds and EventQuery requests share these four rows; only approval_id's label differs
  // between them.
  const std::vector<zerin::schema_testing::FieldRow> find_or_events = {
      {"item_id", 1, kOptional, kString, kNoDefault},
      {"approval_id", 2, kRepeated, kString, kNoDefault},
      {"request_descriptor", 3, kOptional, kMessage, kNoDefault},
      {"item_stable_id", 4, kOptional, kInt64, kNoDefault}};
  ExpectFields(ApprovalFindByIdsRequest::descriptor(), find_or_events);
  // Copy the rows, then turn index 1 (approval_id) from repeated into optional for the event
  // query, which names a single approval.
  auto single_id = find_or_events;
  single_id[1].label = kOptional;
  ExpectFields(ApprovalEventQueryRequest::descriptor(), single_id);

  // The three query responses differ only in the name of field 2, so one row set per response
  // covers all of them.
  struct Response {
    const Descriptor* d;
    const char* results;
  };
  for (const Response& r : {Response{ApprovalQueryResponse::descriptor(), "approval"},
                            Response{ApprovalFindByIdsResponse::descriptor(), "approval"},
                            Response{ApprovalEventQueryResponse::descriptor(),
                                     "approval_event"}}) {
    // Field 1 is the status, field 2 the repeated results and field 3 the error text, identical
    // across all three responses.
    ExpectFields(r.d, {{"status", 1, kOptional, kEnum, kNoDefault},
                       {r.results, 2, kRepeated, kMessage, kNoDefault},
                       {"error_message", 3, kOptional, kString, kNoDefault}});
    // field(0) is status because ExpectFields has just matched the declared order.
    EXPECT_EQ(r.d->field(0)->enum_type()->full_name(), "orvel.ds.Status");
  }
  // Field 2 of FindByIds is a map, which the descriptor shows as a repeated message of a generated
  // entry type; that is why it passed as kRepeated kMessage above.
  const FieldDescriptor* map = ApprovalFindByIdsResponse::descriptor()->field(1);
  ASSERT_TRUE(map->is_map());
  EXPECT_EQ(map->message_type()->name(), "ApprovalEntry");
  EXPECT_EQ(map->message_type()->map_key()->type(), kString);
  EXPECT_EQ(map->message_type()->map_value()->message_type(), Approval::descriptor());
}

TEST(ApprovalSchemaTest, RequestsAndMutationResponseAsDeclared) {
  // Declared with 7 before 5 and 6.
  ExpectFields(CreateApprovalRequest::descriptor(),
               {{"item_id", 1, kOptional, kString, kNoDefault},
                {"request_descriptor", 2, kOptional, kMessage, kNoDefault},
                {"item_stable_id", 3, kOptional, kInt64, kNoDefault},
                {"reviewer_id", 4, kRepeated, kString, kNoDefault},
                {"reviewer_email_address", 7, kRepeated, kString, kNoDefault},
                {"comment", 5, kOptional, kString, kNoDefault},
                {"due_time_millis", 6, kOptional, kInt64, kNoDefault}});
  // The four leading fields shared by every request aimed at one approval; with() appends the
  // per-request tail.
  const std::vector<zerin::schema_testing::FieldRow> head = {
      {"item_id", 1, kOptional, kString, kNoDefault},
      {"approval_id", 2, kOptional, kString, kNoDefault},
      {"request_descriptor", 3, kOptional, kMessage, kNoDefault},
      {"item_stable_id", 4, kOptional, kInt64, kNoDefault}};
  // The tail is taken by value and appended to a fresh copy of head, so head itself stays the same
  // across every call.
  auto with = [&head](std::vector<zerin::schema_testing::FieldRow> tail) {
    auto rows = head;
    rows.insert(rows.end(), tail.begin(), tail.end());
    return rows;
  };
  // Cancel, comment, approve and decline have exactly the same layout; BuiltForms relies on this
  // to parse one request's bytes as another.
  const auto closing = with({{"comment", 5, kOptional, kString, kNoDefault}});
  for (const Descriptor* d :
       {CancelApprovalRequest::descriptor(), CommentApprovalRequest::descriptor(),
        ApproveApprovalRequest::descriptor(), DeclineApprovalRequest::descriptor()}) {
    ExpectFields(d, closing);
  }
  // Here decision takes number 5 and comment moves to 6, unlike the closing requests above.
  ExpectFields(RecordApprovalDecisionRequest::descriptor(),
               with({{"decision", 5, kOptional, kEnum, kNoDefault},
                     {"comment", 6, kOptional, kString, kNoDefault}}));
  // The only tail field here is due_time_millis at 5.
  ExpectFields(SetApprovalDueTimeRequest::descriptor(),
               with({{"due_time_millis", 5, kOptional, kInt64, kNoDefault}}));
  // Reviewer changes use email addresses, both as additions and inside each reassignment record.
  ExpectFields(ChangeApprovalReviewersRequest::descriptor(),
               with({{"reviewer_email_addresses_to_add", 5, kRepeated, kString, kNoDefault},
                     {"reviewer_reassignment", 6, kRepeated, kMessage, kNoDefault},
                     {"comment", 7, kOptional, kString, kNoDefault}}));
  ExpectFields(ReviewerReassignment::descriptor(),
               {{"reviewer_email_address_to_remove", 1, kOptional, kString, kNoDefault},
                {"reviewer_email_address_to_add", 2, kOptional, kString, kNoDefault}});
  // The mutation response holds a single optional approval, not a repeated one, and adds
  // error_reason at 4.
  ExpectFields(MutateApprovalResponse::descriptor(),
               {{"status", 1, kOptional, kEnum, kNoDefault},
                {"approval", 2, kOptional, kMessage, kNoDefault},
                {"error_message", 3, kOptional, kString, kNoDefault},
                {"error_reason", 4, kOptional, kString, kNoDefault}});
  // field(4) is the fifth declared field, decision, and its enum is ReviewerDecision.Decision, not
  // Approval.Status.
  EXPECT_EQ(RecordApprovalDecisionRequest::descriptor()->field(4)->enum_type(),
            ReviewerDecision_Decision_descriptor());
  // Scans every top-level message. Any message that has a request_descriptor field must type it as
  // the shared DataserviceRequestDescriptor; messages without that field are skipped.
  for (int i = 0; i < ApprovalQueryRequest::descriptor()->file()->message_type_count(); ++i) {
    const Descriptor* d = ApprovalQueryRequest::descriptor()->file()->message_type(i);
    const FieldDescriptor* rd = d->FindFieldByName("request_descriptor");
    if (rd != nullptr) {
      EXPECT_EQ(rd->message_type()->full_name(), "orvel.ds.DataserviceRequestDescriptor");
    }
  }
}

// The count of 29 equals the 22 top-level messages, plus the 6 nested events, plus the 1 map entry
// type.
TEST(ApprovalSchemaTest, GeneratedMessageConventions) {
  const FileDescriptor* file = Approval::descriptor()->file();
  ExpectFileConventions(file);
  // 22 top-level, the 6 events nested in ApprovalEvent and the entry of the
  // map response: none was skipped.
  EXPECT_EQ(AllMessages(file).size(), 29u);
}

// ---------------------------------------------------------------------------
// Wire forms

TEST(ApprovalWireTest, ApprovalRecord) {
  // An empty Approval encodes to nothing. No field in it is required, so it counts as initialized.
  Approval approval;
  EXPECT_EQ(approval.ByteSizeLong(), 0u);
  EXPECT_EQ(Hex(approval), "");
  EXPECT_TRUE(approval.IsInitialized());

  // Setting false still makes the field present, and in proto2 presence, not value, decides
  // whether a field is written. Tag 0x30 is field 6 with wire type 0 (6<<3|0), followed by varint
  // 0.
  approval.set_latest(false);
  EXPECT_EQ(Hex(approval), "30 00");

  // Reading an absent capabilities creates nothing; a mutable access does.
  approval.Clear();
  // Reading an absent sub-record returns the shared default instance and allocates nothing, so the
  // bytes stay empty.
  EXPECT_FALSE(approval.capabilities().can_cancel());
  EXPECT_EQ(&approval.capabilities(), &ApprovalCapabilities::default_instance());
  EXPECT_EQ(Hex(approval), "");
  // The mutable access alone marks capabilities present. Tag 0x22 is field 4 with wire type 2
  // (4<<3|2), and length 0 follows.
  approval.mutable_capabilities();
  EXPECT_EQ(Hex(approval), "22 00");

  // After Clear the capabilities stay allocated but are absent.
  approval.mutable_capabilities()->set_can_review(true);
  // Holds the pointer so the test can show that Clear reuses the same object rather than freeing
  // it.
  ApprovalCapabilities* kept = approval.mutable_capabilities();
  approval.Clear();
  EXPECT_FALSE(approval.has_capabilities());
  EXPECT_EQ(Hex(approval), "");
  // The same object comes back after Clear, but its own fields were cleared too, so it starts
  // empty.
  EXPECT_EQ(approval.mutable_capabilities(), kept);
  EXPECT_FALSE(kept->has_can_review());

  // Every field, in number order, whatever order it was set in.
  Approval full;
  // Setting fields out of order shows that the written order depends on field numbers alone. The
  // value -1 as int64 becomes a ten-byte varint after tag 0x58 (field 11).
  full.set_due_time_millis(-1);
  full.set_status(Approval::APPROVED);
  full.set_id("a");
  full.add_reviewer_decision()->set_reviewer_id("r");
  full.add_reviewer_decision()->set_decision(ReviewerDecision::DECLINED);
  full.mutable_capabilities()->set_can_modify_due_date(true);
  full.set_initiator_id("i");
  full.set_revision_id("v");
  full.set_latest(true);
  full.set_create_time_millis(1);
  full.set_modify_time_millis(2);
  full.set_complete_time_millis(3);
  // Each reviewer_decision is its own length-delimited record under tag 0x1A. "1A 03 0A 01 72"
  // holds reviewer_id "r", and "1A 02 10 03" holds decision 3, which is DECLINED.
  EXPECT_EQ(Hex(full),
            "0A 01 61 12 01 69 1A 03 0A 01 72 1A 02 10 03 22 02 28 01 2A 01 76 30 01 "
            "38 02 40 01 48 02 50 03 58 FF FF FF FF FF FF FF FF FF 01");
  // The round trip must reproduce the same bytes and keep the repeated element's order.
  Approval back = Parse<Approval>(Hex(full));
  EXPECT_EQ(Hex(back), Hex(full));
  EXPECT_EQ(back.reviewer_decision(1).decision(), ReviewerDecision::DECLINED);
}

// Bytes parsed into a fresh message and written again: closed enums keep a
// refused number as an unknown field after every known one, wrong wire types
// go to the unknown fields, repeated singular records merge or replace.
struct Reserialization {
  // A default instance; New() on it makes a fresh empty message of the same type for each case.
  const Message* prototype;
  // Hex input bytes.
  const char* in;
  // Hex bytes expected after parsing the input and writing it again.
  const char* out;
};

// Parses and writes each case with the partial variants, so no initialization check takes part and
// only the bytes are compared. SCOPED_TRACE labels any failure with the type and the input hex.
void ExpectReserialized(const std::vector<Reserialization>& cases) {
  for (const Reserialization& c : cases) {
    SCOPED_TRACE(c.prototype->GetTypeName() + ": " + c.in);
    // A new owned message per case, so no state carries over from one case to the next.
    std::unique_ptr<Message> m(c.prototype->New());
    ASSERT_TRUE(m->ParsePartialFromString(FromHex(c.in)));
    EXPECT_EQ(ToHex(m->SerializePartialAsString()), c.out);
  }
}

TEST(ApprovalWireTest, ReserializedForms) {
  const Message* approval = &Approval::default_instance();
  // Worked example: "38 82 80 80 80 10" is a varint of 2^32 + 2 under tag 0x38 (field 7). It is
  // truncated to 32 bits, giving 2 (APPROVED), so it is written back in the short form "38 02". A
  // bool read as 2 comes back as 01.
  ExpectReserialized({
      // status 5 refused; 2^32 + 2 accepted as APPROVED; -1 refused whole.
      {approval, "38 05", "38 05"},
      {approval, "38 05 0A 01 61", "0A 01 61 38 05"},
      {approval, "38 82 80 80 80 10", "38 02"},
      {approval, "38 FF FF FF FF FF FF FF FF FF 01", "38 FF FF FF FF FF FF FF FF FF 01"},
      // Unknown fields stay in arrival order after the known ones, even with a
      // smaller number.
      {approval, "38 09 58 01", "58 01 38 09"},
      // Field 3 as a varint is unknown; field 1 twice: the last wins.
      {approval, "18 01", "18 01"},
      {approval, "0A 01 61 0A 01 62", "0A 01 62"},
      // Two capabilities records merge into one.
      {approval, "22 02 10 01 22 02 08 01", "22 04 08 01 10 01"},
      {&ReviewerDecision::default_instance(), "10 04", "10 04"},
      {&ApprovalCapabilities::default_instance(), "08 02", "08 01"},
      {&ApprovalEvent_CompleteEvent::default_instance(), "08 07 12 01 63", "12 01 63 08 07"},
      {&ApprovalEvent_CompleteEvent::default_instance(), "08 83 80 80 80 10", "08 03"},
      {&ApprovalEvent::default_instance(), "2A 00 22 00", "22 00 2A 00"},
      // Response status: 0 and 222 refused and written after every known
      // field; 221 and 2^32 + 1 accepted.
      {&ApprovalEventQueryResponse::default_instance(), "08 00 12 00 1A 00",
       "12 00 1A 00 08 00"},
      {&ApprovalEventQueryResponse::default_instance(), "08 DE 01", "08 DE 01"},
      {&ApprovalEventQueryResponse::default_instance(), "08 DD 01", "08 DD 01"},
      {&MutateApprovalResponse::default_instance(), "08 81 80 80 80 10", "08 01"},
      {&MutateApprovalResponse::default_instance(), "08 00 22 01 78 12 00",
       "12 00 22 01 78 08 00"},
      {&RecordApprovalDecisionRequest::default_instance(), "28 04 32 01 63", "32 01 63 28 04"},
      {&RecordApprovalDecisionRequest::default_instance(), "28 02 28 04", "28 02 28 04"},
      {&RecordApprovalDecisionRequest::default_instance(), "28 82 80 80 80 10", "28 02"},
      // Field 7 declared before 5 and 6 is still written last.
      {&CreateApprovalRequest::default_instance(), "3A 01 65 2A 01 63", "2A 01 63 3A 01 65"},
      {&CreateApprovalRequest::default_instance(), "22 00 22 00", "22 00 22 00"},
      // Field 3 length-delimited is not item_stable_id.
      {&CreateApprovalRequest::default_instance(), "1A 00 0A 01 61", "0A 01 61 1A 00"},
      {&ApprovalFindByIdsRequest::default_instance(), "12 00 12 00", "12 00 12 00"},
      {&ChangeApprovalReviewersRequest::default_instance(), "32 00 32 02 0A 00",
       "32 00 32 02 0A 00"},
  });

  // Repeated strings keep duplicate empty elements; two identical entries are not collapsed into
  // one.
  EXPECT_EQ(Parse<ApprovalFindByIdsRequest>("12 00 12 00").approval_id_size(), 2);
  // Empty repeated sub-records likewise stay as separate elements.
  EXPECT_EQ(Parse<ChangeApprovalReviewersRequest>("32 00 32 00").reviewer_reassignment_size(),
            2);
}

TEST(ApprovalWireTest, BuiltForms) {
  // Fields set in number order 5, 6, 7 show up as tags 2A, 30 and 3A, even though field 7 is
  // declared before 5 and 6.
  CreateApprovalRequest create;
  create.set_comment("c");
  create.set_due_time_millis(1);
  create.add_reviewer_email_address("e");
  EXPECT_EQ(Hex(create), "2A 01 63 30 01 3A 01 65");

  // The ten-byte varint that int64 -1 encodes to, sign-extended to 64 bits.
  const std::string minus_one = "FF FF FF FF FF FF FF FF FF 01";
  ApprovalQueryRequest query;
  // Tag 0x18 is field 3 with wire type 0.
  query.set_item_stable_id(-1);
  EXPECT_EQ(Hex(query), "18 " + minus_one);
  SetApprovalDueTimeRequest due;
  due.set_due_time_millis(-1);
  // In SetApprovalDueTimeRequest, due_time_millis is field 5, so its tag is 0x28.
  EXPECT_EQ(Hex(due), "28 " + minus_one);

  // request_descriptor is 2 in two requests and 3 in the others; item_stable_id
  // follows it. Present and empty, each is still written.
  struct RequestCase {
    // Points at one of the stack messages below; the loop mutates it through reflection because
    // the types share no generated base for these fields.
    Message* m;
    // Tag byte in hex: 12 is field 2 with wire type 2, and 1A is field 3 with wire type 2.
    const char* descriptor_tag;
    // Tag byte in hex: 18 is field 3 with wire type 0, and 20 is field 4 with wire type 0.
    const char* stable_id_tag;
  };
  ApprovalQueryRequest q;
  CreateApprovalRequest c;
  ApprovalFindByIdsRequest f;
  ApprovalEventQueryRequest e;
  CancelApprovalRequest cancel;
  CommentApprovalRequest comment;
  ApproveApprovalRequest approve;
  DeclineApprovalRequest decline;
  RecordApprovalDecisionRequest record;
  SetApprovalDueTimeRequest set_due;
  ChangeApprovalReviewersRequest change;
  for (const RequestCase& r :
       {RequestCase{&q, "12", "18"}, RequestCase{&c, "12", "18"}, RequestCase{&f, "1A", "20"},
        RequestCase{&e, "1A", "20"}, RequestCase{&cancel, "1A", "20"},
        RequestCase{&comment, "1A", "20"}, RequestCase{&approve, "1A", "20"},
        RequestCase{&decline, "1A", "20"}, RequestCase{&record, "1A", "20"},
        RequestCase{&set_due, "1A", "20"}, RequestCase{&change, "1A", "20"}}) {
    SCOPED_TRACE(r.m->GetTypeName());
    const Descriptor* d = r.m->GetDescriptor();
    // Each message starts empty and initialized before anything is set.
    EXPECT_EQ(Hex(*r.m), "");
    EXPECT_TRUE(r.m->IsInitialized());
    // MutableMessage marks request_descriptor present with no contents, which writes the tag
    // followed by length 00.
    r.m->GetReflection()->MutableMessage(r.m, d->FindFieldByName("request_descriptor"));
    r.m->GetReflection()->SetInt64(r.m, d->FindFieldByName("item_stable_id"), -1);
    // For the find request, for example, this builds "1A 00 20 " followed by the ten bytes of -1.
    const std::string expected =
        std::string(r.descriptor_tag) + " 00 " + r.stable_id_tag + " " + minus_one;
    EXPECT_EQ(Hex(*r.m), expected);
    // A fresh instance parses the bytes back, and the empty but present sub-record must still read
    // as present.
    std::unique_ptr<Message> back(r.m->New());
    ASSERT_TRUE(back->ParseFromString(FromHex(expected)));
    EXPECT_TRUE(back->GetReflection()->HasField(*back, d->FindFieldByName("request_descriptor")));
  }

  // The closing requests share one layout: bytes of one parse into another.
  approve.Clear();
  // All five shared fields are filled so that every number is exercised when the bytes are parsed
  // as cancel.
  approve.set_item_id("i");
  approve.set_approval_id("a");
  approve.mutable_request_descriptor();
  approve.set_item_stable_id(7);
  approve.set_comment("c");
  // Approve's bytes parse cleanly as cancel because both declare the same numbers and types, so
  // nothing falls into the unknown fields.
  CancelApprovalRequest as_cancel = Parse<CancelApprovalRequest>(Hex(approve));
  EXPECT_EQ(as_cancel.approval_id(), "a");
  EXPECT_EQ(as_cancel.item_stable_id(), 7);
  EXPECT_EQ(Hex(as_cancel), Hex(approve));

  ChangeApprovalReviewersRequest reviewers;
  // Outer tag 0x32 is field 6; inside it, 0x12 is field 2 of ReviewerReassignment holding "b".
  reviewers.add_reviewer_reassignment()->set_reviewer_email_address_to_add("b");
  EXPECT_EQ(Hex(reviewers), "32 03 12 01 62");
  reviewers.Clear();
  // A reassignment with nothing set is still written, as "32 00".
  reviewers.add_reviewer_reassignment();
  EXPECT_EQ(Hex(reviewers), "32 00");

  MutateApprovalResponse mutate;
  // GENERIC_ERROR writes as value 3 under tag 08.
  mutate.set_status(GENERIC_ERROR);
  EXPECT_EQ(Hex(mutate), "08 03");
  mutate.Clear();
  // An empty approval, present only through the mutable access, encodes as "12 00".
  mutate.mutable_approval();
  EXPECT_EQ(Hex(mutate), "12 00");

  ApprovalEvent event;
  event.mutable_comment_event()->set_comment("x");
  event.mutable_decision_event();
  // Written in number order: decision_event (0x22) comes before comment_event (0x2A), even though
  // it was set second.
  EXPECT_EQ(Hex(event), "22 00 2A 03 0A 01 78");
}

TEST(ApprovalWireTest, MalformedInputFails) {
  // One message is reused; each ParseFromString clears it before parsing, so one failure does not
  // affect the next case.
  Approval approval;
  // A zero tag ends the parse and fails a top-level one.
  EXPECT_FALSE(approval.ParseFromString(FromHex("0A 01 61 00")));
  // A length running past the input.
  EXPECT_FALSE(approval.ParseFromString(FromHex("0A 05 61")));
  // A zero tag inside a nested record.
  EXPECT_FALSE(approval.ParseFromString(FromHex("22 02 00 00")));
  // A ten-byte varint that does not end.
  EXPECT_FALSE(approval.ParseFromString(FromHex("40 FF FF FF FF FF FF FF FF FF FF 01")));
}

// ---------------------------------------------------------------------------
// Enums and defaults

TEST(ApprovalEnumTest, ValidityChecks) {
  struct Case {
    // The generated IsValid function of the enum.
    bool (*is_valid)(int);
    // The lowest value above the declared range; every value from 0 up to it is expected to be
    // valid.
    int first_invalid;
  };
  for (const Case& c : {Case{Approval_Status_IsValid, 5},
                        Case{ReviewerDecision_Decision_IsValid, 4}}) {
    // Negative numbers fall outside both enums.
    EXPECT_FALSE(c.is_valid(-1));
    for (int n = 0; n < c.first_invalid; ++n) EXPECT_TRUE(c.is_valid(n)) << n;
    EXPECT_FALSE(c.is_valid(c.first_invalid));
  }
}

TEST(ApprovalEnumTest, ResponseStatusReadsSuccessWhileAbsent) {
  ApprovalQueryResponse query;
  ApprovalFindByIdsResponse find;
  ApprovalEventQueryResponse events;
  MutateApprovalResponse mutate;
  // The four responses are handled through reflection because they share the status field but have
  // no shared generated accessor.
  for (Message* m : std::vector<Message*>{&query, &find, &events, &mutate}) {
    SCOPED_TRACE(m->GetTypeName());
    const FieldDescriptor* status = m->GetDescriptor()->FindFieldByName("status");
    const auto* reflection = m->GetReflection();
    // An absent status reads SUCCESS, the value the field falls back to, while HasField still
    // reports it absent.
    EXPECT_EQ(reflection->GetEnumValue(*m, status), SUCCESS);
    EXPECT_FALSE(reflection->HasField(*m, status));
    // GENERIC_ERROR sets the field present and encodes as "08 03", the same for every response
    // type.
    reflection->SetEnumValue(m, status, GENERIC_ERROR);
    EXPECT_EQ(ToHex(m->SerializeAsString()), "08 03");
    // Clear removes presence, so reads fall back to SUCCESS and nothing is written.
    m->Clear();
    EXPECT_EQ(reflection->GetEnumValue(*m, status), SUCCESS);
    EXPECT_FALSE(reflection->HasField(*m, status));
    EXPECT_EQ(ToHex(m->SerializeAsString()), "");

    // "08 01" sets SUCCESS explicitly, so the field is present and written back even though it
    // equals the fallback.
    ASSERT_TRUE(m->ParseFromString(FromHex("08 01")));
    EXPECT_TRUE(reflection->HasField(*m, status));
    EXPECT_EQ(ToHex(m->SerializeAsString()), "08 01");
    // Value 222 is refused: ParseFromString has already cleared the earlier SUCCESS, so status is
    // absent and reads the fallback again.
    ASSERT_TRUE(m->ParseFromString(FromHex("08 DE 01")));
    EXPECT_FALSE(reflection->HasField(*m, status));
    EXPECT_EQ(reflection->GetEnumValue(*m, status), SUCCESS);
  }
  // Value 221 is accepted and read back as the number itself.
  EXPECT_EQ(Parse<MutateApprovalResponse>("08 DD 01").status(), 221);

  // The refused decision 4 leaves decision unset, while the comment after it still parses.
  RecordApprovalDecisionRequest record = Parse<RecordApprovalDecisionRequest>("28 04 32 01 63");
  EXPECT_FALSE(record.has_decision());
  EXPECT_EQ(record.decision(), ReviewerDecision::DECISION_UNSPECIFIED);
  EXPECT_EQ(record.comment(), "c");
  EXPECT_EQ(Parse<RecordApprovalDecisionRequest>("28 03").decision(), ReviewerDecision::DECLINED);

  Approval approval = Parse<Approval>("38 05");
  EXPECT_FALSE(approval.has_status());
  EXPECT_EQ(approval.status(), Approval::STATUS_UNSPECIFIED);
  // Worked example: 2^32 + 1 truncated to 32 bits gives 1, which is IN_PROGRESS.
  EXPECT_EQ(Parse<Approval>("38 81 80 80 80 10").status(), Approval::IN_PROGRESS);
  // CompleteEvent shares Approval.Status, so 2^32 + 3 truncates to 3, CANCELLED.
  EXPECT_EQ(Parse<ApprovalEvent_CompleteEvent>("08 83 80 80 80 10").status(),
            Approval::CANCELLED);
}

// ---------------------------------------------------------------------------
// Merge, copy and maps

TEST(ApprovalMergeTest, RepeatedAppendsAndSubMessagesMerge) {
  Approval source;
  source.add_reviewer_decision()->set_reviewer_id("s1");
  source.add_reviewer_decision()->set_reviewer_id("s2");
  source.mutable_capabilities()->set_can_review(true);
  Approval dest;
  dest.add_reviewer_decision()->set_reviewer_id("d");
  dest.mutable_capabilities()->set_can_cancel(true);
  // MergeFrom appends repeated elements after the existing ones and merges the singular
  // capabilities record field by field, so both flags survive.
  dest.MergeFrom(source);
  // Three elements: the one already in dest followed by the two from source.
  ASSERT_EQ(dest.reviewer_decision_size(), 3);
  EXPECT_EQ(dest.reviewer_decision(0).reviewer_id(), "d");
  EXPECT_EQ(dest.reviewer_decision(2).reviewer_id(), "s2");
  EXPECT_TRUE(dest.capabilities().can_cancel());
  EXPECT_TRUE(dest.capabilities().can_review());

  // Events: independent sub-records merge; repeated fields keep duplicates.
  ApprovalEvent from;
  from.mutable_comment_event()->set_comment("c");
  from.mutable_create_event()->add_reviewer_ids("x");
  ApprovalEvent into;
  into.mutable_create_event()->add_reviewer_ids("x");
  into.mutable_create_event()->set_due_time_millis(9);
  // create_event is merged, not replaced: the duplicate "x" is appended and into's due time stays,
  // since from never set it.
  into.MergeFrom(from);
  EXPECT_TRUE(into.has_comment_event());
  EXPECT_EQ(into.create_event().reviewer_ids_size(), 2);
  EXPECT_EQ(into.create_event().due_time_millis(), 9);

  // Two decision_event records on the wire merge into one.
  ApprovalEvent parsed = Parse<ApprovalEvent>("22 03 12 01 63 22 04 0A 02 0A 00");
  EXPECT_EQ(parsed.decision_event().comment(), "c");
  EXPECT_TRUE(parsed.decision_event().has_reviewer_decision());

  // A copy is deep; copying onto itself and swapping with itself change nothing.
  Approval copy(dest);
  copy.mutable_reviewer_decision(0)->set_reviewer_id("changed");
  EXPECT_EQ(dest.reviewer_decision(0).reviewer_id(), "d");
  const std::string before = Hex(dest);
  // Copying onto itself and swapping with itself are expected to leave the bytes unchanged.
  dest.CopyFrom(dest);
  dest.Swap(&dest);
  EXPECT_EQ(Hex(dest), before);

  // After Clear an event field reads absent; a new mutable access is empty.
  into.Clear();
  // Clear leaves create_event absent.
  EXPECT_FALSE(into.has_create_event());
  // A new mutable access gives an empty create_event with none of the earlier reviewer_ids.
  EXPECT_EQ(into.mutable_create_event()->reviewer_ids_size(), 0);
}

TEST(ApprovalMapTest, EntriesReplaceWholeAndSortWhenDeterministic) {
  // Asking for an empty key inserts an entry holding a default Approval.
  ApprovalFindByIdsResponse empty_entry;
  (*empty_entry.mutable_approval())[""];
  // Tag 0x12 starts a 4-byte entry: the key "0A 00" and the value "12 00" are both written even
  // though both are empty.
  EXPECT_EQ(Hex(empty_entry), "12 04 0A 00 12 00");
  EXPECT_EQ(DeterministicHex(empty_entry), "12 04 0A 00 12 00");

  // The same key twice on the wire: the second entry's value whole.
  ApprovalFindByIdsResponse twice =
      Parse<ApprovalFindByIdsResponse>("12 08 0A 01 6B 12 03 0A 01 61 12 07 0A 01 6B 12 02 30 01");
  // Two entries share key "k": the first holds id "a", the second holds latest true. The second
  // replaces the first whole, so id is gone.
  ASSERT_EQ(twice.approval().size(), 1u);
  EXPECT_FALSE(twice.approval().at("k").has_id());
  EXPECT_TRUE(twice.approval().at("k").latest());

  ApprovalFindByIdsResponse sorted;
  sorted.set_status(SUCCESS);
  sorted.set_error_message("e");
  // The keys are inserted as b, ab, a.
  for (const char* key : {"b", "ab", "a"}) (*sorted.mutable_approval())[key];
  // Deterministic output sorts the keys bytewise as a, ab, b, and places the map entries between
  // status (field 1) and error_message (field 3).
  EXPECT_EQ(DeterministicHex(sorted),
            "08 01 12 05 0A 01 61 12 00 12 06 0A 02 61 62 12 00 12 05 0A 01 62 12 00 1A 01 65");

  // Merge replaces a key's value whole and keeps keys only in the destination.
  ApprovalFindByIdsResponse dest;
  // A reference into the map entry, valid while this map is not changed.
  Approval& k = (*dest.mutable_approval())["k"];
  k.set_id("a");
  k.set_status(Approval::APPROVED);
  (*dest.mutable_approval())["only"].set_id("o");
  ApprovalFindByIdsResponse source;
  (*source.mutable_approval())["k"].set_latest(true);
  // For a key present in both maps, the source value replaces dest's value whole rather than
  // merging into it.
  dest.MergeFrom(source);
  // Only latest remains under "k"; the id and status set in dest are gone.
  EXPECT_EQ(Hex(dest.approval().at("k")), "30 01");
  // Keys present only in dest are kept.
  EXPECT_EQ(dest.approval().at("only").id(), "o");
}

}  // namespace
}  // namespace ds
}  // namespace orvel
