// The small shared data-service schemas: data-service request descriptor,
// date, formatted text, suggest, promotion, delta type and action item.
#include <string>
#include <vector>

#include "client/proto/testing/message_conventions.h"
#include "client/proto/testing/schema_expectations.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zerin/dataservice/proto/action_item.pb.h"
#include "zerin/dataservice/proto/dataservice_request_descriptor.pb.h"
#include "zerin/dataservice/proto/date.pb.h"
#include "zerin/dataservice/proto/delta_type.pb.h"
#include "zerin/dataservice/proto/formatting.pb.h"
#include "zerin/dataservice/proto/promotion.pb.h"
#include "zerin/dataservice/proto/suggest.pb.h"

namespace orvel {
namespace ds {
namespace {

using namespace ::zerin::schema_testing;  // NOLINT(build/namespaces)
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Each row lists a type's fields in declaration order as DescribeFields renders them;
// ElementsAreArray requires the same count and order. The expected strings show a default only on
// fields that declare one, such as open_orvel's "= false", which plain bool fields like bold lack.
TEST(SmallDataSchemasTest, FieldsAsDeclared) {
  const struct {
    const Descriptor* type;
    std::vector<std::string> fields;
  } cases[] = {
      {DataserviceRequestDescriptor::descriptor(),
       {"1 optional apps.orvel.common.data.RequestDescriptor.Reason reason",
        "2 optional bool open_orvel = false",
        "3 optional apps.orvel.common.data.RequestDescriptor.SyncType sync_type",
        "4 optional bool error_recovery = false"}},
      {Date::descriptor(),
       {"1 optional int32 year", "2 optional int32 month", "3 optional int32 day"}},
      {FormattedText::descriptor(),
       {"1 repeated orvel.ds.FormattedText.TextSegment text_segment"}},
      {FormattedText::TextSegment::descriptor(),
       {"1 optional string text", "2 optional orvel.ds.FormattedText.TextSegment.Link link",
        "3 optional bool bold", "4 optional bool italic"}},
      {FormattedText::TextSegment::Link::descriptor(), {"1 optional string url"}},
      {QuerySuggestions::descriptor(),
       {"1 optional orvel.ds.SpellResponse spell_response",
        "2 optional orvel.ds.NLPResponse nlp_response"}},
      {NLPResponse::descriptor(), {"1 repeated string suggested_query"}},
      {SpellResponse::descriptor(), {"1 repeated orvel.ds.SpellResult result"}},
      {SpellResult::descriptor(), {"1 repeated orvel.ds.SpellFragment fragment"}},
      {SpellFragment::descriptor(),
       {"1 required string original", "2 required orvel.ds.SpellFragment.Status status",
        "3 optional string correction"}},
      {PromotionItem::descriptor(), {"1 required orvel.ds.PromotionItem.Type type"}},
      {ActionItem::descriptor(),
       {"1 optional string id", "2 optional orvel.ds.ActionItem.Type type"}},
  };
  for (const auto& c : cases) {
    // The full name tells which of the types failed, since all rows share one loop.
    SCOPED_TRACE(c.type->full_name());
    EXPECT_THAT(DescribeFields(c.type), ElementsAreArray(c.fields));
  }
  // Each enum must hold exactly these names with these numbers. Below, the numbers just outside
  // each enum are refused, for example DeltaType 0 and 5.
  ExpectEnumValues(SpellFragment_Status_descriptor(),
                   {{"CORRECT", 1}, {"INCORRECT", 2}, {"SUSPICIOUS", 3}});
  ExpectEnumValues(PromotionItem_Type_descriptor(),
                   {{"UNSPECIFIED_PROMOTION_TYPE", 0},
                    {"ITEMSUGGEST_PRIORITY_HAS_WORKSPACE", 1}});
  ExpectEnumValues(DeltaType_descriptor(),
                   {{"INSERT", 1}, {"DELETE", 2}, {"MOVE", 3}, {"UPDATE", 4}});
  ExpectEnumValues(ActionItem_Type_descriptor(),
                   {{"MENTION", 0}, {"SUGGESTION", 1}, {"ASSIGNMENT", 2}});
  // DeltaType starts at 1, so 0 is refused as well as 5, one past UPDATE.
  for (int n : {0, 5}) EXPECT_FALSE(DeltaType_IsValid(n)) << n;
  for (int n : {1, 4}) EXPECT_TRUE(DeltaType_IsValid(n)) << n;
  EXPECT_FALSE(SpellFragment_Status_IsValid(0));
  EXPECT_FALSE(PromotionItem_Type_IsValid(2));
  EXPECT_FALSE(ActionItem_Type_IsValid(3));
}

// Required fields only count inside sub-messages that are present. Suggestions holding only NLP
// queries are initialised, but a spell fragment with an original and no status makes the whole
// message uninitialised until the status is set.
TEST(SmallDataSchemasTest, SuggestionsInitializedOnlyWithCompleteFragments) {
  QuerySuggestions suggestions;
  suggestions.mutable_nlp_response()->add_suggested_query("q1");
  suggestions.mutable_nlp_response()->add_suggested_query("q2");
  EXPECT_TRUE(suggestions.IsInitialized());

  SpellFragment* fragment =
      suggestions.mutable_spell_response()->add_result()->add_fragment();
  fragment->set_original("teh");
  QuerySuggestions parsed;
  // Partial serialise and parse are needed because the fragment still lacks its required status.
  ASSERT_TRUE(parsed.ParsePartialFromString(suggestions.SerializePartialAsString()));
  EXPECT_FALSE(parsed.IsInitialized());
  EXPECT_FALSE(suggestions.IsInitialized());
  // fragment points into suggestions, so setting the status through it completes the message it
  // belongs to.
  fragment->set_status(SpellFragment::SUSPICIOUS);
  EXPECT_TRUE(suggestions.IsInitialized());
}

// MergeFrom appends repeated sub-messages instead of merging them by index. The source's single
// segment, link included, becomes the third segment, and the target's first segment gets no link.
TEST(SmallDataSchemasTest, SegmentsKeepTheirOrderThroughMerge) {
  FormattedText target;
  target.add_text_segment()->set_text("a");
  target.add_text_segment()->set_text("b");
  FormattedText source;
  source.add_text_segment()->set_text("c");
  source.mutable_text_segment(0)->mutable_link()->set_url("u");
  target.MergeFrom(source);
  std::vector<std::string> texts;
  for (const auto& segment : target.text_segment()) texts.push_back(segment.text());
  EXPECT_THAT(texts, ElementsAre("a", "b", "c"));
  EXPECT_EQ(target.text_segment(2).link().url(), "u");
  EXPECT_FALSE(target.text_segment(0).has_link());
}

}  // namespace
}  // namespace ds
}  // namespace orvel
