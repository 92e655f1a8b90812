// The behaviour every generated class of the shared data-service schemas
// shares (presence, closed enums, unknown fields, required fields, merge,
// copy, clear), checked by reflection over every message of the ten files.
#include <string>
#include <vector>

#include "client/proto/testing/message_conventions.h"
#include "client/proto/testing/schema_expectations.h"
#include "gtest/gtest.h"
#include "zerin/common/data/request_descriptor.pb.h"
#include "zerin/dataservice/proto/action_item.pb.h"
#include "zerin/dataservice/proto/dataservice_request_descriptor.pb.h"
#include "zerin/dataservice/proto/date.pb.h"
#include "zerin/dataservice/proto/delta_type.pb.h"
#include "zerin/dataservice/proto/formatting.pb.h"
#include "zerin/dataservice/proto/item_suggest.pb.h"
#include "zerin/dataservice/proto/permission.pb.h"
#include "zerin/dataservice/proto/promotion.pb.h"
#include "zerin/dataservice/proto/suggest.pb.h"

namespace orvel {
namespace ds {
namespace {

using namespace ::zerin::schema_testing;  // NOLINT(build/namespaces)

std::vector<const FileDescriptor*> SharedDataFiles() {
  return {
      apps::orvel::common::data::RequestDescriptor::descriptor()->file(),
      DataserviceRequestDescriptor::descriptor()->file(),
      Date::descriptor()->file(),
      FormattedText::descriptor()->file(),
      QuerySuggestions::descriptor()->file(),
      PromotionItem::descriptor()->file(),
      DeltaType_descriptor()->file(),
      ActionItem::descriptor()->file(),
      Permission::descriptor()->file(),
      Action::descriptor()->file(),
  };
}

TEST(DataSchemaConventionsTest, EveryMessageOfTheSharedFiles) {
  int messages = 0;
  for (const FileDescriptor* file : SharedDataFiles()) {
    ExpectFileConventions(file);
    messages += static_cast<int>(AllMessages(file).size());
  }
  // 1 + 1 + 1 + 3 + 5 + 1 + 0 + 1 + 12 + 45: none was skipped.
  EXPECT_EQ(messages, 70);
}

}  // namespace
}  // namespace ds
}  // namespace orvel
