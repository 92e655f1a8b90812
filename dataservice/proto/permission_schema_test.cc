/*
 * Pins the permission schema: the exact fields of each request, response and permission message,
 * two enums that start at 1, which messages count as initialized given their required fields, and
 * how merging combines nested and repeated permissions. Field lists are compared in order with
 * ElementsAreArray, and every message is also checked to have no nested message types and no
 * oneofs. Initialization cases use std::function lambdas, so each case builds its own message and
 * reports only the IsInitialized result.
 */
#include "zerin/dataservice/proto/permission.pb.h"

#include <functional>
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

TEST(PermissionSchemaTest, FieldsAsDeclared) {
  // Full name of the request-descriptor type, shared by three of the messages below.
  const char kDescriptor[] = "orvel.ds.DataserviceRequestDescriptor";
  // One case per message, with the expected field descriptions in declaration order. Two bool
  // fields of InsertPermissionRequest are expected with = false in their text.
  const struct {
    const Descriptor* type;
    std::vector<std::string> fields;
  } cases[] = {
      {ListPermissionsRequest::descriptor(),
       {"1 required string id", std::string("2 optional ") + kDescriptor + " request_descriptor"}},
      {ListPermissionsWithOptions::descriptor(),
       {"1 optional int32 page_size", "2 optional string continuation_token",
        "3 optional orvel.ds.ListPermissionsRequest request"}},
      {ListPermissionsResponse::descriptor(),
       {"1 required orvel.ds.Status status", "2 repeated orvel.ds.Permission permission",
        "3 optional string error_message"}},
      {ListPermissionsResponseInternal::descriptor(),
       {"1 optional orvel.ds.ListPermissionsResponse response",
        "2 optional string continuation_token"}},
      {ListPermissionsDeltaResponse::descriptor(),
       {"1 required orvel.ds.Status status",
        "2 repeated orvel.ds.DeltaPermission delta_permission",
        "3 optional string error_message"}},
      {DeletePermissionRequest::descriptor(),
       {"1 required string item_id", "2 required string permission_id",
        std::string("3 optional ") + kDescriptor + " request_descriptor"}},
      {InsertPermissionRequest::descriptor(),
       {"1 required string item_id", "2 required orvel.ds.Role role",
        "3 required orvel.ds.Permission.Type type", "4 optional string value",
        "5 optional string email_message",
        "6 optional bool skip_notification_email = false",
        std::string("7 optional ") + kDescriptor + " request_descriptor",
        "8 optional bool is_listed = false"}},
      {MutatePermissionResponse::descriptor(),
       {"1 required orvel.ds.Status status", "2 optional orvel.ds.Permission permission",
        "3 optional string error_message"}},
      {PermissionSummary::descriptor(),
       {"1 optional int32 entry_count", "2 repeated orvel.ds.Permission visibility",
        "3 repeated orvel.ds.Permission top_permission", "4 optional int32 member_count",
        "5 optional int32 user_entry_count", "6 optional int32 group_entry_count"}},
      {Permission::descriptor(),
       {"1 optional orvel.ds.Permission.Type type", "2 optional string id",
        "3 optional string name", "4 optional bool unlisted", "5 optional string photo_url",
        "6 optional orvel.ds.Role role", "7 optional bool is_me", "8 optional string email",
        "9 optional string domain", "10 optional bool deleted",
        "11 optional string focus_user_id", "12 optional string audience_id",
        "13 optional string customer_id"}},
      {PermissionList::descriptor(), {"1 repeated orvel.ds.Permission permission"}},
      {DeltaPermission::descriptor(),
       {"1 required orvel.ds.DeltaType type", "2 optional orvel.ds.Permission permission",
        "3 optional int32 prev_position", "4 optional int32 position"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type->full_name());
    EXPECT_THAT(DescribeFields(c.type), ElementsAreArray(c.fields));
    // nested_type_count counts nested messages only, so Permission passes even though it nests the
    // Type enum.
    EXPECT_EQ(c.type->nested_type_count(), 0);
    EXPECT_EQ(c.type->oneof_decl_count(), 0);
  }
}

// Pins Role and Permission.Type, neither of which has a 0 value, and what an unset field of each
// type reads as.
TEST(PermissionSchemaTest, EnumsHaveNoZeroValue) {
  ExpectEnumValues(Role_descriptor(), {{"OWNER", 1},
                                       {"READER", 2},
                                       {"WRITER", 3},
                                       {"COMMENTER", 4},
                                       {"ORGANIZER", 5},
                                       {"PUBLISHED_READER", 6},
                                       {"FILE_ORGANIZER", 7}});
  ExpectEnumValues(Permission_Type_descriptor(), {{"USER", 1},
                                                  {"GROUP", 2},
                                                  {"CORVANE_DOMAIN", 3},
                                                  {"ANYONE", 4},
                                                  {"AUDIENCE", 5}});
  // Type is Permission's first nested enum, and it is the same descriptor that the free function
  // returns.
  EXPECT_EQ(Permission::descriptor()->enum_type(0), Permission_Type_descriptor());
  // 0 and 8 sit just outside Role's range of 1 to 7. For Permission.Type, 6 is one past its last
  // value, 5.
  for (int n : {-1, 0, 8}) EXPECT_FALSE(Role_IsValid(n)) << n;
  for (int n : {-1, 0, 6}) EXPECT_FALSE(Permission_Type_IsValid(n)) << n;

  // So an absent role reads as the highest one: only presence tells.
  const Permission unset;
  // With no zero value, an unset role reads as OWNER, the first declared value, and an unset type
  // reads as USER. Only has_role and has_type show that neither was set.
  EXPECT_EQ(unset.role(), OWNER);
  EXPECT_EQ(unset.type(), Permission::USER);
  EXPECT_FALSE(unset.has_role());
  EXPECT_FALSE(unset.has_type());
}

// Which required fields each message checks, down to its sub-messages.
TEST(PermissionSchemaTest, InitializedExactlyWhenRequiredFieldsPresent) {
  // Each case carries a label, a lambda that builds a message and returns IsInitialized, and the
  // expected result.
  const struct {
    const char* what;
    // Each lambda builds a fresh message, so no state passes between cases.
    std::function<bool()> initialized;
    bool expected;
  } cases[] = {
      {"list request without id", [] { return ListPermissionsRequest().IsInitialized(); },
       false},
      {"with options, no request",
       [] { return ListPermissionsWithOptions().IsInitialized(); }, true},
      {"with options, request without id",
       [] {
         ListPermissionsWithOptions m;
         // mutable_request makes the request present while its required id stays unset, and that
         // unset id makes the outer message uninitialized. An absent request, as in the case
         // before, is not checked at all.
         m.mutable_request()->mutable_request_descriptor();
         return m.IsInitialized();
       },
       false},
      {"response with status and permissions",
       [] {
         ListPermissionsResponse m;
         // status is required. The added Permission has only optional fields, so an empty one
         // still passes.
         m.set_status(SUCCESS);
         m.add_permission();
         return m.IsInitialized();
       },
       true},
      {"internal response without response",
       [] { return ListPermissionsResponseInternal().IsInitialized(); }, true},
      {"internal response whose response lacks status",
       [] {
         ListPermissionsResponseInternal m;
         // Setting only error_message makes the response present while its required status stays
         // unset.
         m.mutable_response()->set_error_message("e");
         return m.IsInitialized();
       },
       false},
      {"delta response whose second element lacks type",
       [] {
         ListPermissionsDeltaResponse m;
         m.set_status(SUCCESS);
         m.add_delta_permission()->set_type(INSERT);
         // The second element has a permission but no type. One untyped element fails the whole
         // list even though the elements on either side are typed.
         m.add_delta_permission()->mutable_permission();
         m.add_delta_permission()->set_type(DELETE);
         return m.IsInitialized();
       },
       false},
      {"delta response, every element typed",
       [] {
         ListPermissionsDeltaResponse m;
         m.set_status(SUCCESS);
         m.add_delta_permission()->set_type(INSERT);
         m.add_delta_permission()->set_type(UPDATE);
         return m.IsInitialized();
       },
       true},
      {"delete request with only item_id",
       [] {
         DeletePermissionRequest m;
         // permission_id, also required, is missing.
         m.set_item_id("i");
         return m.IsInitialized();
       },
       false},
      {"insert request with item_id, role and type",
       [] {
         // All three required fields are set; value and the other optional fields may stay unset.
         InsertPermissionRequest m;
         m.set_item_id("i");
         m.set_role(READER);
         m.set_type(Permission::GROUP);
         return m.IsInitialized();
       },
       true},
      {"mutate response without status",
       [] {
         MutatePermissionResponse m;
         // The nested permission is set but the required status is not, so the message is
         // uninitialized.
         m.mutable_permission()->set_id("p");
         return m.IsInitialized();
       },
       false},
      {"delta permission with permission but no type",
       [] {
         // The nested permission is set but the required type is not, so the message is
         // uninitialized.
         DeltaPermission m;
         m.mutable_permission()->set_id("p");
         return m.IsInitialized();
       },
       false},
  };
  for (const auto& c : cases) {
    // The label names the failing case in the output.
    EXPECT_EQ(c.initialized(), c.expected) << c.what;
  }
}

TEST(PermissionSchemaTest, MergeCombinesNestedPermissionsAndAppendsLists) {
  DeltaPermission target;
  target.set_type(UPDATE);
  target.mutable_permission()->set_id("p1");
  target.mutable_permission()->set_email("a@example.invalid");
  DeltaPermission source;
  source.mutable_permission()->set_name("Ann");
  // A singular sub-message merges field by field. The source sets only name, so id and email stay
  // and name is added. The source never sets type, so UPDATE survives.
  target.MergeFrom(source);
  EXPECT_EQ(target.permission().id(), "p1");
  EXPECT_EQ(target.permission().email(), "a@example.invalid");
  EXPECT_EQ(target.permission().name(), "Ann");
  EXPECT_EQ(target.type(), UPDATE);

  PermissionList list;
  for (const char* id : {"a", "b"}) list.add_permission()->set_id(id);
  PermissionList more;
  for (const char* id : {"c", "d", "e"}) more.add_permission()->set_id(id);
  // Repeated fields append: two plus three gives five, with the source's items after the target's
  // in their own order.
  list.MergeFrom(more);
  std::vector<std::string> ids;
  // Ids are collected in list order so ElementsAre also checks the order.
  for (const Permission& p : list.permission()) ids.push_back(p.id());
  EXPECT_THAT(ids, ElementsAre("a", "b", "c", "d", "e"));
}

}  // namespace
}  // namespace ds
}  // namespace orvel
