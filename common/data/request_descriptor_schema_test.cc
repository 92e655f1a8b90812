/*
 * Checks the compiled RequestDescriptor schema: its field list as DescribeFields text, the names
 * and numbers of its five nested enums, and that each enum's generated IsValid accepts exactly the
 * declared numbers. The enum tables are built as inclusive number ranges through Ranges and
 * compared by ExpectValidExactly, which also probes IsValid over every number from -2 to 60000.
 * The last test checks that each deprecated bool and its three-valued enum counterpart stay
 * independent fields through serialisation, parsing, merge and copy.
 */
#include "zerin/common/data/request_descriptor.pb.h"

#include <set>
#include <string>
#include <vector>

#include "client/proto/testing/message_conventions.h"
#include "client/proto/testing/schema_expectations.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace apps {
namespace orvel {
namespace common {
namespace data {
namespace {

using namespace ::zerin::schema_testing;  // NOLINT(build/namespaces)
using ::testing::ElementsAre;

// The numbers "a-b, c, ..." as a set.
std::set<int> Ranges(const std::vector<std::pair<int, int>>& ranges) {
  // Both ends are inclusive, so {{101, 103}, {0, 0}} gives {0, 101, 102, 103}. An empty list, or a
  // pair whose last is below its first, adds nothing.
  std::set<int> numbers;
  for (const auto& [first, last] : ranges) {
    for (int n = first; n <= last; ++n) numbers.insert(n);
  }
  return numbers;
}

// Expects `is_valid` and the enum's declared numbers both to be exactly
// `declared`, over a span well beyond the largest one.
void ExpectValidExactly(const EnumDescriptor* e, bool (*is_valid)(int),
                        const std::set<int>& declared) {
  SCOPED_TRACE(e->full_name());
  std::set<int> numbers;
  for (int i = 0; i < e->value_count(); ++i) numbers.insert(e->value(i)->number());
  EXPECT_EQ(numbers, declared);
  // A set collapses repeated numbers, so equal sizes here mean no two declared values share a
  // number.
  EXPECT_EQ(e->value_count(), static_cast<int>(declared.size()));  // no aliases
  // ASSERT stops the scan at the first number where IsValid and the table disagree, instead of
  // reporting each of the 60003 numbers tried.
  for (int n = -2; n <= 60000; ++n) {
    ASSERT_EQ(is_valid(n), declared.count(n) == 1) << n;
  }
}

TEST(RequestDescriptorSchemaTest, FieldsAsDeclared) {
  // Lines come in declared order, so fields 8 to 10 precede 5 to 7. Enum defaults appear by value
  // name, and the string default appears in quotes.
  EXPECT_THAT(
      DescribeFields(RequestDescriptor::descriptor()),
      ElementsAre(
          "1 optional apps.orvel.common.data.RequestDescriptor.Reason reason = UNKNOWN_REASON",
          "2 optional apps.orvel.common.data.RequestDescriptor.OriginatorApp originator_app = "
          "UNKNOWN_ORIGINATOR_APP",
          "3 optional apps.orvel.common.data.RequestDescriptor.UserType user_type = "
          "UNKNOWN_USER_TYPE",
          "4 optional apps.orvel.common.data.RequestDescriptor.SyncType sync_type = "
          "UNKNOWN_SYNC_TYPE",
          "8 optional apps.orvel.common.data.RequestDescriptor.BooleanValue open_orvel_enum = "
          "UNKNOWN_VALUE",
          "9 optional apps.orvel.common.data.RequestDescriptor.BooleanValue "
          "mutation_precondition_enum = UNKNOWN_VALUE",
          "10 optional apps.orvel.common.data.RequestDescriptor.BooleanValue "
          "error_recovery_enum = UNKNOWN_VALUE",
          "5 optional bool open_orvel = false deprecated",
          "6 optional bool mutation_precondition = false deprecated",
          "7 optional bool error_recovery = false deprecated",
          "11 optional string feature_rollout_label = \"\"",
          "12 optional apps.orvel.common.data.RequestDescriptor.BooleanValue "
          "user_in_domainless_customer = UNKNOWN_VALUE"));
  const auto* type = RequestDescriptor::descriptor();
  // The five nested enums must be declared in this order and there are no nested message types, so
  // each index here matches the descriptor returned by the generated function.
  ASSERT_EQ(type->enum_type_count(), 5);
  EXPECT_EQ(type->enum_type(0), RequestDescriptor_Reason_descriptor());
  EXPECT_EQ(type->enum_type(1), RequestDescriptor_OriginatorApp_descriptor());
  EXPECT_EQ(type->enum_type(2), RequestDescriptor_UserType_descriptor());
  EXPECT_EQ(type->enum_type(3), RequestDescriptor_SyncType_descriptor());
  EXPECT_EQ(type->enum_type(4), RequestDescriptor_BooleanValue_descriptor());
  EXPECT_EQ(type->nested_type_count(), 0);
}

TEST(RequestDescriptorSchemaTest, ReasonNumbers) {
  const EnumDescriptor* reason = RequestDescriptor_Reason_descriptor();
  ExpectValidExactly(reason, RequestDescriptor_Reason_IsValid,
                     Ranges({{0, 0},       {11, 11},     {101, 129},   {201, 206},
                             {301, 308},   {401, 403},   {501, 513},   {600, 603},
                             {700, 706},   {801, 807},   {901, 915},   {920, 921},
                             {930, 939},   {1001, 1003}, {1100, 1101}, {1200, 1207},
                             {1300, 1301}, {1350, 1355}, {1400, 1415}, {1450, 1454}}));
  // The twenty ranges above add up to 148 numbers, each its own value. Asserting the count keeps
  // the value(index) calls below, which go up to index 147, in range.
  ASSERT_EQ(reason->value_count(), 148);
  // Declared order is not numeric order; spot-check where they part.
  const std::vector<std::pair<int, const char*>> at = {
      {0, "UNKNOWN_REASON"},       {12, "VIEW_SHARED_ORVELS"},
      {15, "VIEW_OTHER"},          {16, "AUTHORIZE_OBJECT"},
      {24, "VIEW_METADATA"},       {32, "CREATE_SHORTCUT"},
      {45, "POLL_FOR_CHANGES_FORCE_FOLDER_REFRESH"},
      {66, "TEAM_ORVEL_PROTECTIONS_DIALOG"},
      {89, "LIST_FILES_FOR_CONTENT_GC"},
      {98, "UPDATE_LAST_MODIFIED_DATE"},
      {104, "UPDATE_USER_METADATA"},
      {145, "GET_THUMBNAIL_STATUS"},
      {147, "COMPANION_CONTEXT"}};
  for (const auto& [index, name] : at) {
    EXPECT_EQ(reason->value(index)->name(), name) << index;
  }
  // 1454 is the top of the last range, yet COMPANION_CONTEXT, the last declared value at index
  // 147, has the lower number 1412.
  EXPECT_EQ(RequestDescriptor::POLL_FOR_CHANGES_APP_STARTUP, 1454);
  EXPECT_EQ(RequestDescriptor::COMPANION_CONTEXT, 1412);
}

TEST(RequestDescriptorSchemaTest, OriginatorAppNumbersInDeclaredOrder) {
  const EnumDescriptor* app = RequestDescriptor_OriginatorApp_descriptor();
  // These are the ninety numbers named ORIGINATOR_APP_<n>, in declared order, that lie between
  // UNKNOWN_ORIGINATOR_APP and MIXED_ORIGINATOR_APP.
  const std::vector<int> named = {
      101, 102, 103, 104, 202, 203, 201, 204, 205, 206, 207, 208, 301, 302, 303, 310, 304,
      305, 306, 309, 311, 307, 308, 401, 402, 403, 404, 406, 407, 408, 409, 410, 501, 601,
      602, 603, 604, 605, 606, 607, 609, 615, 616, 645, 618, 619, 628, 621, 622, 626, 625,
      610, 608, 611, 623, 627, 624, 612, 613, 614, 617, 620, 630, 635, 636, 637, 640, 641,
      642, 643, 644, 646, 650, 652, 653, 651, 654, 655, 656, 700, 800, 901, 902, 903, 904,
      905, 906, 907, 908, 909};
  const std::vector<int> named_after_mixed = {1400, 1401, 1402, 1403, 1500, 1600,
                                              1601, 1700, 1800, 1900, 2000};
  std::vector<std::pair<std::string, int>> expected = {{"UNKNOWN_ORIGINATOR_APP", 0}};
  for (int n : named) expected.push_back({"ORIGINATOR_APP_" + std::to_string(n), n});
  expected.push_back({"MIXED_ORIGINATOR_APP", 1201});
  for (int n : named_after_mixed) {
    expected.push_back({"ORIGINATOR_APP_" + std::to_string(n), n});
  }
  expected.push_back({"ALL_ORIGINATOR_APPS", 50000});
  // 1 + 90 + 1 + 11 + 1 gives 104. Asserting both sizes keeps expected[i] and value(i) in range
  // and catches a miscounted table.
  ASSERT_EQ(app->value_count(), 104);
  ASSERT_EQ(expected.size(), 104u);
  for (int i = 0; i < app->value_count(); ++i) {
    EXPECT_EQ(app->value(i)->name(), expected[i].first) << i;
    EXPECT_EQ(app->value(i)->number(), expected[i].second) << i;
  }
  // The twenty-four ranges add up to the same 104 numbers, checked here against IsValid rather
  // than against declared order.
  ExpectValidExactly(app, RequestDescriptor_OriginatorApp_IsValid,
                     Ranges({{0, 0},       {101, 104},   {201, 208},     {301, 311},
                             {401, 404},   {406, 410},   {501, 501},     {601, 628},
                             {630, 630},   {635, 637},   {640, 646},     {650, 656},
                             {700, 700},   {800, 800},   {901, 909},     {1201, 1201},
                             {1400, 1403}, {1500, 1500}, {1600, 1601},   {1700, 1700},
                             {1800, 1800}, {1900, 1900}, {2000, 2000},   {50000, 50000}}));
}

TEST(RequestDescriptorSchemaTest, SmallEnumsAsDeclared) {
  // PROD, number 1, is declared after PREMIUM, so the table follows declaration order, not number
  // order.
  ExpectEnumValues(RequestDescriptor_UserType_descriptor(),
                   {{"UNKNOWN_USER_TYPE", 0},
                    {"CORP", 2},
                    {"CONSUMER", 3},
                    {"BASIC", 4},
                    {"EDUCATION", 5},
                    {"PREMIUM", 6},
                    {"PROD", 1},
                    {"MIXED_USER_TYPE", 101}});
  ExpectEnumValues(RequestDescriptor_SyncType_descriptor(),
                   {{"UNKNOWN_SYNC_TYPE", 0},
                    {"SYNCHRONOUS", 1},
                    {"ASYNCHRONOUS", 2},
                    {"MIXED_SYNC_TYPE", 101}});
  ExpectEnumValues(RequestDescriptor_BooleanValue_descriptor(),
                   {{"UNKNOWN_VALUE", 0},
                    {"TRUE_VALUE", 1},
                    {"FALSE_VALUE", 2},
                    {"MIXED_VALUE", 3}});
  // Each probe is the number just past a contiguous run of declared values: 7 follows PREMIUM 6, 3
  // follows ASYNCHRONOUS 2, and 4 follows MIXED_VALUE 3.
  EXPECT_FALSE(RequestDescriptor_UserType_IsValid(7));
  EXPECT_FALSE(RequestDescriptor_SyncType_IsValid(3));
  EXPECT_FALSE(RequestDescriptor_BooleanValue_IsValid(4));
}

TEST(RequestDescriptorSchemaTest, LegacyAndThreeValuedFlagsStayApart) {
  // The deprecated booleans are reached by reflection, as their accessors
  // are marked deprecated.
  RequestDescriptor descriptor;
  const auto* type = RequestDescriptor::descriptor();
  const auto* reflection = descriptor.GetReflection();
  // open_orvel is set only as a bool and error_recovery only as an enum, so each leaves its
  // counterpart unset.
  reflection->SetBool(&descriptor, type->FindFieldByName("open_orvel"), true);
  descriptor.set_error_recovery_enum(RequestDescriptor::FALSE_VALUE);

  RequestDescriptor parsed;
  // Each message below is built from the one before, so a field lost by parsing, merging or
  // copying fails for that message and for every later one.
  ASSERT_TRUE(parsed.ParseFromString(descriptor.SerializeAsString()));
  RequestDescriptor merged;
  merged.MergeFrom(parsed);
  const RequestDescriptor copied(merged);
  // One reflection object, taken from the first message, serves all four because they share the
  // generated type.
  for (const RequestDescriptor* m :
       std::vector<const RequestDescriptor*>{&descriptor, &parsed, &merged, &copied}) {
    EXPECT_TRUE(reflection->GetBool(*m, type->FindFieldByName("open_orvel")));
    // The enum counterpart of the set bool stays absent and reads its declared default,
    // UNKNOWN_VALUE.
    EXPECT_FALSE(m->has_open_orvel_enum());
    EXPECT_EQ(m->open_orvel_enum(), RequestDescriptor::UNKNOWN_VALUE);
    // The bool counterpart of the set enum stays absent while the enum itself reads FALSE_VALUE.
    EXPECT_FALSE(reflection->HasField(*m, type->FindFieldByName("error_recovery")));
    EXPECT_EQ(m->error_recovery_enum(), RequestDescriptor::FALSE_VALUE);
    EXPECT_FALSE(m->has_mutation_precondition_enum());
  }
}

}  // namespace
}  // namespace data
}  // namespace common
}  // namespace orvel
}  // namespace apps
