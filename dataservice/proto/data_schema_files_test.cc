// The ten shared data-service schema files: registered names, packages,
// imports, top-level declaration order and the annotations they carry.
#include <string>
#include <vector>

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
#include "zerin/kiro.pb.h"
#include "zerin/logs/proto/logs_annotations/logs_annotations.pb.h"

namespace orvel {
namespace ds {
namespace {

using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FileDescriptor;

// One expected row per schema file. The three name lists are compared element by element in
// declaration order, so reordering a declaration in the schema changes the expectation even when
// nothing else does.
struct FileCase {
  // Reached through a type the file declares, so the row also ties that type to the file named in
  // `name`.
  const FileDescriptor* file;
  const char* name;
  const char* package;
  std::vector<std::string> dependencies;
  std::vector<std::string> messages;
  std::vector<std::string> enums;
};

// Calls name_of for indices 0 to count-1 and keeps declaration order. A count of 0 gives an empty
// vector, which is what the {} entries expect, for example no messages in delta_type.proto. The
// capture-less lambdas passed in convert to this plain function pointer.
std::vector<std::string> Names(const FileDescriptor* file, int count,
                               std::string (*name_of)(const FileDescriptor*, int)) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(name_of(file, i));
  return names;
}

TEST(DataSchemaFilesTest, RegisteredNamesImportsAndTopLevelOrder) {
  // Ten rows, one per shared file, matching the ten files the conventions test walks.
  const FileCase cases[] = {
      {apps::orvel::common::data::RequestDescriptor::descriptor()->file(),
       "zerin/common/data/request_descriptor.proto", "apps.orvel.common.data",
       {"zerin/kiro.proto", "zerin/logs/proto/logs_annotations/logs_annotations.proto"},
       {"RequestDescriptor"}, {}},
      {DataserviceRequestDescriptor::descriptor()->file(),
       "zerin/dataservice/proto/dataservice_request_descriptor.proto", "orvel.ds",
       {"zerin/common/data/request_descriptor.proto", "zerin/kiro.proto"},
       {"DataserviceRequestDescriptor"}, {}},
      {Date::descriptor()->file(), "zerin/dataservice/proto/date.proto", "orvel.ds",
       {"zerin/kiro.proto"}, {"Date"}, {}},
      {FormattedText::descriptor()->file(), "zerin/dataservice/proto/formatting.proto",
       "orvel.ds", {"zerin/kiro.proto"}, {"FormattedText"}, {}},
      {QuerySuggestions::descriptor()->file(), "zerin/dataservice/proto/suggest.proto",
       "orvel.ds", {"zerin/kiro.proto"},
       {"QuerySuggestions", "NLPResponse", "SpellResponse", "SpellResult", "SpellFragment"},
       {}},
      {PromotionItem::descriptor()->file(), "zerin/dataservice/proto/promotion.proto",
       "orvel.ds", {"zerin/kiro.proto"}, {"PromotionItem"}, {}},
      {DeltaType_descriptor()->file(), "zerin/dataservice/proto/delta_type.proto", "orvel.ds",
       {"zerin/kiro.proto"}, {}, {"DeltaType"}},
      {ActionItem::descriptor()->file(), "zerin/dataservice/proto/action_item.proto",
       "orvel.ds", {"zerin/kiro.proto"}, {"ActionItem"}, {}},
      {Permission::descriptor()->file(), "zerin/dataservice/proto/permission.proto",
       "orvel.ds",
       {"zerin/dataservice/proto/dataservice_request_descriptor.proto",
        "zerin/dataservice/proto/delta_type.proto", "zerin/dataservice/proto/status.proto",
        "zerin/kiro.proto"},
       {"ListPermissionsRequest", "ListPermissionsWithOptions", "ListPermissionsResponse",
        "ListPermissionsResponseInternal", "ListPermissionsDeltaResponse",
        "DeletePermissionRequest", "InsertPermissionRequest", "MutatePermissionResponse",
        "PermissionSummary", "Permission", "PermissionList", "DeltaPermission"},
       {"Role"}},
      {Action::descriptor()->file(), "zerin/dataservice/proto/item_suggest.proto", "orvel.ds",
       {"zerin/dataservice/proto/formatting.proto", "zerin/dataservice/proto/permission.proto",
        "zerin/kiro.proto"},
       {"Action", "Justification", "DocumentParloAction", "DocumentShareAction",
        "DocumentViewAction", "EmailViewAction", "CalendarEventAction",
        "DocumentWorkspaceAction", "DocumentTopicAction", "PopularDocumentAction",
        "CollaboratorActivityAction", "FormResponseAction", "PredictionSessionId",
        "SessionId", "EventIdMessage", "CreateUserFeedbackRequest",
        "CreateUserFeedbackResponse", "UserFeedback", "FeedbackItem"},
       {}},
  };
  for (const FileCase& c : cases) {
    // Tags every failure in this iteration with the file path, so a mismatch names its row.
    SCOPED_TRACE(c.name);
    const FileDescriptor* file = c.file;
    EXPECT_EQ(file->name(), c.name);
    // The lookup by path must return the very same descriptor object, so the file is registered
    // under exactly this name and under no other.
    EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName(c.name), file);
    EXPECT_EQ(file->package(), c.package);
    // All ten must be proto2; the field presence and closed-enum behaviour the wire examples rely
    // on follows from this syntax.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    // Imports are compared in declared order, so adding an import or moving one fails the row.
    EXPECT_EQ(Names(file, file->dependency_count(),
                    [](const FileDescriptor* f, int i) { return f->dependency(i)->name(); }),
              c.dependencies);
    EXPECT_EQ(Names(file, file->message_type_count(),
                    [](const FileDescriptor* f, int i) { return f->message_type(i)->name(); }),
              c.messages);
    EXPECT_EQ(Names(file, file->enum_type_count(),
                    [](const FileDescriptor* f, int i) { return f->enum_type(i)->name(); }),
              c.enums);
    // None of the ten files declares extensions or services.
    EXPECT_EQ(file->extension_count(), 0);
    EXPECT_EQ(file->service_count(), 0);
    // Each file names its own package for the script generator, and none
    // asks for the lite runtime.
    EXPECT_EQ(file->options().GetExtension(kiro::js_namespace), c.package);
    // optimize_for() returns SPEED when the option is unset, so this passes whether SPEED is
    // written out or left as the default; it fails only for LITE_RUNTIME or CODE_SIZE.
    EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED);
    // The expected value is computed per row: true only for the request_descriptor.proto row,
    // false for the other nine.
    EXPECT_EQ(file->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums),
              file == apps::orvel::common::data::RequestDescriptor::descriptor()->file());
  }
}

TEST(DataSchemaFilesTest, MessageAndFieldAnnotations) {
  // PromotionItem is the one message here that asks for generate_xid.
  EXPECT_TRUE(PromotionItem::descriptor()->options().GetExtension(kiro::generate_xid));
  // time_usec is the one field annotated with jstype, set to STRING.
  EXPECT_EQ(EventIdMessage::descriptor()
                ->FindFieldByName("time_usec")
                ->options()
                .GetExtension(kiro::jstype),
            kiro::STRING);
  // Nothing else in these files carries a message or field annotation.
  EXPECT_FALSE(Action::descriptor()->options().HasExtension(kiro::generate_xid));
  // server_ip belongs to the same message as time_usec and acts as the control: a field of that
  // message that carries no jstype.
  EXPECT_FALSE(EventIdMessage::descriptor()
                   ->FindFieldByName("server_ip")
                   ->options()
                   .HasExtension(kiro::jstype));
}

}  // namespace
}  // namespace ds
}  // namespace orvel
