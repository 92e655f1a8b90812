// Checks of the item schema: the file's shape, Item's fields, options and
// reserved numbers, the records it holds, the Field selector, closed enums
// without a value 0, required keys at every depth of a shortcut chain, and
// byte-exact wire forms.

#include "zerin/dataservice/proto/item.pb.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/proto/testing/message_conventions.h"
#include "client/proto/testing/schema_expectations.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zerin/framework/data/caching_annotations.pb.h"
#include "zerin/kiro.pb.h"

namespace orvel {
namespace ds {
namespace {

using namespace ::zerin::schema_testing;  // NOLINT(build/namespaces)
using ::testing::ElementsAre;

// Items without an id are legal records that only the checked entry points
// refuse, so these helpers use the partial calls throughout.
template <typename M>
M Parse(const std::string& hex) {
  // Parses without the required-field check, so hex holding no id still yields a message; a
  // failure is reported with the offending hex but the test carries on with whatever was read.
  M m;
  EXPECT_TRUE(m.ParsePartialFromString(FromHex(hex))) << hex;
  return m;
}

// Serialises without the required-field check, so an Item lacking its id still gives bytes. Known
// fields are written in field-number order, followed by any unknown fields in the order they were
// kept.
std::string Hex(const Message& m) { return ToHex(m.SerializePartialAsString()); }

// ---------------------------------------------------------------------------
// The file

TEST(ItemSchemaTest, FileNameImportsAndTopLevelOrder) {
  // The file is reached through Item's descriptor, so these checks follow whichever file the
  // generated Item class was built from.
  const FileDescriptor* file = Item::descriptor()->file();
  EXPECT_EQ(file->name(), "zerin/dataservice/proto/item.proto");
  EXPECT_EQ(file->package(), "orvel.ds");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // Imports are compared by position, so reordering the import lines in the schema fails this test
  // just as adding or dropping one does.
  const std::vector<std::string> imports = {
      "zerin/dataservice/proto/action_item.proto", "zerin/dataservice/proto/approval.proto",
      "zerin/dataservice/proto/item_suggest.proto", "zerin/dataservice/proto/permission.proto",
      "zerin/framework/data/caching_annotations.proto", "zerin/kiro.proto"};
  // ASSERT rather than EXPECT, because the loop below indexes imports[i] and would read past the
  // vector if the schema had more dependencies.
  ASSERT_EQ(file->dependency_count(), static_cast<int>(imports.size()));
  for (int i = 0; i < file->dependency_count(); ++i) {
    EXPECT_EQ(file->dependency(i)->name(), imports[i]);
  }
  // The file-level js_namespace option is expected to match the proto package exactly.
  EXPECT_EQ(file->options().GetExtension(kiro::js_namespace), "orvel.ds");

  // Top-level declaration order matters here: message_type(i) follows declaration order, so moving
  // a message within the schema breaks this check.
  const std::vector<std::string> messages = {
      "Item",         "ExportLink",  "LocalOnlyProperty", "Property",
      "Image",        "TeamOrvelRootData", "LinkedCategory", "OfflineData",
      "SpaceSpec",    "Capabilities", "Restrictions",     "RestrictionsOverride",
      "CanShareAs",   "TemplateData", "QuickAccess",      "PeoplePredict",
      "Video",        "ContentRestriction", "ApprovalSummary", "ShortcutDetails"};
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), messages[i]);
  }
  const std::vector<std::string> enums = {"Field", "PartialState", "RecencyReason",
                                          "ZerinItemOrigin", "PairedDocType"};
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(enums.size()));
  for (int i = 0; i < file->enum_type_count(); ++i) {
    EXPECT_EQ(file->enum_type(i)->name(), enums[i]);
  }
  // Neither extensions nor services are declared at file level; the only extensions in use are the
  // options read from the imported annotation files.
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
}

TEST(ItemSchemaTest, ItemOptionsReservedNumbersAndMarks) {
  const Descriptor* item = Item::descriptor();
  // Both message options come from imported files: generate_xid from kiro.proto and
  // identified_by_field from caching_annotations.proto, the latter naming the required id field.
  EXPECT_TRUE(item->options().GetExtension(kiro::generate_xid));
  EXPECT_EQ(item->options().GetExtension(af::data::identified_by_field), "id");

  // Ten single numbers, each a range of its own in the descriptor.
  std::vector<std::string> reserved;
  // The rfind(prefix, 0) == 0 idiom is a prefix test, so only the lines describing reserved
  // numbers are kept and their order is preserved.
  for (const std::string& line : DescribeFields(item)) {
    if (line.rfind("reserved ", 0) == 0) reserved.push_back(line);
  }
  EXPECT_THAT(reserved, ElementsAre("reserved 16", "reserved 18", "reserved 32", "reserved 33",
                                    "reserved 65", "reserved 68", "reserved 80", "reserved 129",
                                    "reserved 130", "reserved 131"));
  // Reserved names are not used; every retired field is retired by number only.
  EXPECT_EQ(item->reserved_name_count(), 0);

  // The only field options of the file: four deprecation marks.
  std::set<std::string> deprecated;
  const FileDescriptor* file = item->file();
  for (int m = 0; m < file->message_type_count(); ++m) {
    const Descriptor* d = file->message_type(m);
    // Across all twenty messages, no message is deprecated as a whole.
    EXPECT_FALSE(d->options().deprecated()) << d->name();
    for (int f = 0; f < d->field_count(); ++f) {
      if (d->field(f)->options().deprecated()) deprecated.insert(d->field(f)->full_name());
      // No field sets packed explicitly, so repeated scalars use the proto2 default of unpacked
      // encoding on write; the wire tests rely on this.
      EXPECT_FALSE(d->field(f)->options().has_packed()) << d->field(f)->full_name();
    }
  }
  EXPECT_EQ(deprecated, (std::set<std::string>{
                            "orvel.ds.Item.available_offline", "orvel.ds.Item.local_only",
                            "orvel.ds.Capabilities.can_move_team_orvel_item",
                            "orvel.ds.CanShareAs.to_all_users"}));

  // partial declares FULL as its default; no other Item field declares one.
  for (int i = 0; i < item->field_count(); ++i) {
    const FieldDescriptor* f = item->field(i);
    // The expectation is true only for partial, so a default added to any other Item field, or
    // removed from partial, fails here with that field's name.
    EXPECT_EQ(f->has_default_value(), f->name() == "partial") << f->name();
  }
  // FULL is also PartialState's first value, so an unset partial reads FULL whether by this
  // explicit default or by the proto2 first-value rule.
  EXPECT_EQ(item->FindFieldByName("partial")->default_value_enum()->name(), "FULL");
}

TEST(ItemSchemaTest, ItemFieldsShape) {
  const Descriptor* item = Item::descriptor();
  // 125 fields plus the ten reserved numbers fill 1 to 135 exactly, which the loop at the end of
  // this test checks.
  ASSERT_EQ(item->field_count(), 125);
  std::set<int> numbers;
  int previous = 0;
  int required = 0, repeated_strings = 0, bools = 0, int64s = 0, strings = 0;
  std::vector<int> repeated_int64s;
  for (int i = 0; i < item->field_count(); ++i) {
    const FieldDescriptor* f = item->field(i);
    // Strictly increasing numbers mean field(i) follows number order, so index-based and
    // number-based lookups agree in order.
    EXPECT_GT(f->number(), previous) << "declared in number order";
    previous = f->number();
    numbers.insert(f->number());
    if (f->is_required()) ++required;
    if (f->is_repeated() && f->type() == kString) ++repeated_strings;
    if (f->is_repeated() && f->type() == kInt64) repeated_int64s.push_back(f->number());
    if (!f->is_repeated() && f->type() == kBool) ++bools;
    if (!f->is_repeated() && f->type() == kInt64) ++int64s;
    if (!f->is_repeated() && f->type() == kString) ++strings;
  }
  // Each number from 1 to 135 must be either a field or reserved, never both and never neither:
  // the inequality fails when both or neither hold.
  for (int n = 1; n <= 135; ++n) {
    const bool reserved = item->IsReservedNumber(n);
    EXPECT_NE(numbers.count(n) == 1, reserved) << n;
  }
  // id is the only required field, so IsInitialized on an Item depends on id plus whatever its
  // sub-messages require.
  EXPECT_EQ(required, 1);
  EXPECT_TRUE(item->FindFieldByNumber(1)->is_required());
  EXPECT_EQ(item->FindFieldByNumber(1)->name(), "id");
  EXPECT_EQ(repeated_strings, 9);
  EXPECT_EQ(repeated_int64s, (std::vector<int>{89, 121}));
  EXPECT_EQ(bools, 30);
  EXPECT_EQ(int64s, 25);
  // Categories are disjoint: 30 bools, 25 int64s, 25 strings, 9 repeated strings, 2 repeated
  // int64s and the 33 typed fields below add up to 124, leaving one field, total_user_count.
  EXPECT_EQ(strings, 25);  // the required id among them
  EXPECT_EQ(item->FindFieldByName("total_user_count")->type(), kInt32);

  // Every message and enum field, with its type.
  struct Typed {
    int number;
    const char* name;
    FieldDescriptor::Label label;
    const char* type;
  };
  // Entries are in number order and must cover every message- and enum-typed field, since the
  // count of such fields is checked against this table's size.
  const Typed typed[] = {
      {15, "owner", kRepeated, "orvel.ds.Permission"},
      {17, "last_modifying_user", kOptional, "orvel.ds.Permission"},
      {25, "user_role", kOptional, "orvel.ds.Role"},
      {27, "image", kOptional, "orvel.ds.Image"},
      {37, "user", kRepeated, "orvel.ds.Permission"},
      {38, "visibility", kRepeated, "orvel.ds.Permission"},
      {47, "sharing_user", kOptional, "orvel.ds.Permission"},
      {52, "partial", kOptional, "orvel.ds.PartialState"},
      {55, "property", kRepeated, "orvel.ds.LocalOnlyProperty"},
      {58, "export_links", kRepeated, "orvel.ds.ExportLink"},
      {60, "spaces", kRepeated, "orvel.ds.SpaceSpec"},
      {71, "recency_date_reason", kOptional, "orvel.ds.RecencyReason"},
      {73, "team_orvel_root_data", kOptional, "orvel.ds.TeamOrvelRootData"},
      {81, "offline_data", kOptional, "orvel.ds.OfflineData"},
      {82, "zerin_item_origin", kOptional, "orvel.ds.ZerinItemOrigin"},
      {83, "action_item", kRepeated, "orvel.ds.ActionItem"},
      {84, "capabilities", kOptional, "orvel.ds.Capabilities"},
      {85, "permission_summary", kOptional, "orvel.ds.PermissionSummary"},
      {86, "template_data", kOptional, "orvel.ds.TemplateData"},
      {91, "creator", kOptional, "orvel.ds.Permission"},
      {95, "trashing_user", kOptional, "orvel.ds.Permission"},
      {100, "quick_access", kOptional, "orvel.ds.QuickAccess"},
      {101, "paired_doc_type", kOptional, "orvel.ds.PairedDocType"},
      {103, "video", kOptional, "orvel.ds.Video"},
      {107, "people_predict", kRepeated, "orvel.ds.PeoplePredict"},
      {109, "restrictions", kOptional, "orvel.ds.Restrictions"},
      {111, "content_restriction", kOptional, "orvel.ds.ContentRestriction"},
      {117, "action", kRepeated, "orvel.ds.Action"},
      {122, "restrictions_override", kOptional, "orvel.ds.RestrictionsOverride"},
      {123, "properties", kRepeated, "orvel.ds.Property"},
      {125, "content_restrictions", kRepeated, "orvel.ds.ContentRestriction"},
      {127, "approval_summaries", kRepeated, "orvel.ds.ApprovalSummary"},
      {132, "shortcut_details", kOptional, "orvel.ds.ShortcutDetails"},
  };
  int typed_seen = 0;
  for (int i = 0; i < item->field_count(); ++i) {
    const FieldDescriptor* f = item->field(i);
    // Counts enum and message fields among all of Item's fields, catching a typed field that the
    // table leaves out.
    if (f->type() == kMessage || f->type() == kEnum) ++typed_seen;
  }
  // std::size gives the array's element count of 33.
  EXPECT_EQ(typed_seen, static_cast<int>(std::size(typed)));
  for (const Typed& t : typed) {
    const FieldDescriptor* f = item->FindFieldByNumber(t.number);
    ASSERT_NE(f, nullptr) << t.number;
    EXPECT_EQ(f->name(), t.name);
    EXPECT_EQ(f->label(), t.label) << t.name;
    // Enum fields are compared by enum type name and message fields by message type name; any
    // other type would call message_type() on a non-message field.
    EXPECT_EQ(f->type() == kEnum ? f->enum_type()->full_name() : f->message_type()->full_name(),
              t.type);
  }

  // The helper takes name, number, label, type and default for each field, in declaration order.
  ExpectFields(ShortcutDetails::descriptor(),
               {{"target_id", 1, kOptional, kString, kNoDefault},
                {"target_stable_id", 2, kOptional, kInt64, kNoDefault},
                {"target_mime_type", 3, kOptional, kString, kNoDefault},
                {"target_lookup_status", 4, kOptional, kEnum, kNoDefault},
                {"target_item", 5, kOptional, kMessage, kNoDefault}});
  // field(4) is target_item; pointer equality with Item's own descriptor confirms that the schema
  // is recursive, which the shortcut-chain tests below depend on.
  EXPECT_EQ(ShortcutDetails::descriptor()->field(4)->message_type(), item);
}

TEST(ItemSchemaTest, HeldRecordsAsDeclared) {
  ExpectFields(ExportLink::descriptor(), {{"mime_type", 1, kOptional, kString, kNoDefault},
                                          {"url", 2, kOptional, kString, kNoDefault}});
  // key is required here and in Property, so an element of Item's property or properties list
  // without a key makes the whole Item uninitialised.
  ExpectFields(LocalOnlyProperty::descriptor(),
               {{"key", 1, kRequired, kString, kNoDefault},
                {"bool_value", 2, kOptional, kBool, kNoDefault},
                {"int64_value", 3, kOptional, kInt64, kNoDefault},
                {"string_value", 4, kOptional, kString, kNoDefault},
                {"binary_value", 5, kOptional, kBytes, kNoDefault}});
  ExpectFields(Property::descriptor(), {{"key", 1, kRequired, kString, kNoDefault},
                                        {"value", 2, kOptional, kString, kNoDefault},
                                        {"visibility", 3, kOptional, kString, kNoDefault}});
  ExpectFields(Image::descriptor(), {{"date_millis", 1, kOptional, kInt64, kNoDefault},
                                     {"width", 2, kOptional, kInt32, kNoDefault},
                                     {"height", 3, kOptional, kInt32, kNoDefault},
                                     {"rotation", 4, kOptional, kInt32, kNoDefault}});
  ExpectFields(TeamOrvelRootData::descriptor(),
               {{"theme_image_url", 1, kOptional, kString, kNoDefault},
                {"theme_color", 2, kOptional, kInt64, kNoDefault},
                {"trusted", 3, kOptional, kBool, kNoDefault},
                {"theme_image_id", 4, kOptional, kString, kNoDefault},
                {"theme_image_grid_view_url", 5, kOptional, kString, kNoDefault},
                {"theme_image_list_view_url", 6, kOptional, kString, kNoDefault},
                {"hidden", 7, kOptional, kBool, kNoDefault},
                {"linked_categories", 8, kRepeated, kMessage, kNoDefault}});
  ExpectFields(LinkedCategory::descriptor(),
               {{"category_name", 1, kOptional, kString, kNoDefault}});
  ExpectFields(OfflineData::descriptor(),
               {{"available_offline", 1, kOptional, kBool, kNoDefault},
                {"local_only", 2, kOptional, kBool, kNoDefault},
                {"pinned", 3, kOptional, kBool, kNoDefault},
                {"has_unsaved_local_changes", 4, kOptional, kBool, kNoDefault},
                {"last_sync_start_time", 5, kOptional, kInt64, kNoDefault},
                {"last_sync_finish_time", 6, kOptional, kInt64, kNoDefault},
                {"last_sync_succeeded", 7, kOptional, kBool, kNoDefault},
                {"has_undeliverable_local_changes", 8, kOptional, kBool, kNoDefault}});
  ExpectFields(SpaceSpec::descriptor(), {{"space", 1, kOptional, kEnum, kNoDefault}});
  ExpectFields(Restrictions::descriptor(),
               {{"copy_requires_writer_permission", 1, kOptional, kBool, kNoDefault},
                {"disallow_orvel_file_stream", 2, kOptional, kBool, kNoDefault},
                {"domain_users_only", 3, kOptional, kBool, kNoDefault},
                {"team_members_only", 4, kOptional, kBool, kNoDefault}});
  ExpectFields(RestrictionsOverride::descriptor(),
               {{"domain_users_only", 1, kOptional, kString, kNoDefault}});
  ExpectFields(CanShareAs::descriptor(),
               {{"commenter", 1, kOptional, kBool, kNoDefault},
                {"organizer", 2, kOptional, kBool, kNoDefault},
                {"owner", 3, kOptional, kBool, kNoDefault},
                {"reader", 4, kOptional, kBool, kNoDefault},
                {"writer", 5, kOptional, kBool, kNoDefault},
                {"published_view_as_reader", 6, kOptional, kBool, kNoDefault},
                {"to_all_users", 7, kOptional, kBool, kNoDefault},
                {"file_organizer", 8, kOptional, kBool, kNoDefault}});
  ExpectFields(ContentRestriction::descriptor(),
               {{"read_only", 1, kOptional, kBool, kNoDefault},
                {"reason", 2, kOptional, kString, kNoDefault},
                {"restricting_user", 3, kOptional, kMessage, kNoDefault},
                {"restriction_date_millis", 4, kOptional, kInt64, kNoDefault}});
  ExpectFields(TemplateData::descriptor(),
               {{"description", 1, kOptional, kString, kNoDefault},
                {"category", 2, kRepeated, kString, kNoDefault},
                {"gallery_state", 3, kOptional, kEnum, kNoDefault}});
  ExpectFields(QuickAccess::descriptor(),
               {{"score", 1, kOptional, kDouble, kNoDefault},
                {"explanation_message", 2, kOptional, kString, kNoDefault}});
  ExpectFields(PeoplePredict::descriptor(),
               {{"person", 1, kOptional, kMessage, kNoDefault},
                {"reason", 2, kOptional, kString, kNoDefault},
                {"url", 3, kOptional, kString, kNoDefault}});
  ExpectFields(Video::descriptor(), {{"width", 1, kOptional, kInt32, kNoDefault},
                                     {"height", 2, kOptional, kInt32, kNoDefault},
                                     {"duration_millis", 3, kOptional, kInt32, kNoDefault}});
  ExpectFields(ApprovalSummary::descriptor(), {{"id", 1, kOptional, kString, kNoDefault},
                                               {"status", 2, kOptional, kEnum, kNoDefault}});
  // field(1) is status, whose enum type is Approval.Status from the imported approval file rather
  // than one declared here.
  EXPECT_EQ(ApprovalSummary::descriptor()->field(1)->enum_type(), Approval_Status_descriptor());
  // field(0) is person and field(2) of ContentRestriction is restricting_user; both hold a
  // Permission.
  EXPECT_EQ(PeoplePredict::descriptor()->field(0)->message_type(), Permission::descriptor());
  EXPECT_EQ(ContentRestriction::descriptor()->field(2)->message_type(),
            Permission::descriptor());

  // Capabilities: 40 flags numbered 1 to 41 around the can_share_as record.
  const Descriptor* caps = Capabilities::descriptor();
  // 41 fields: 40 bool flags plus can_share_as at number 19, and all numbers 1 to 41 are used with
  // no gaps.
  ASSERT_EQ(caps->field_count(), 41);
  const std::vector<std::string> names = {
      "can_add_children", "can_comment", "can_copy", "can_delete", "can_download",
      "can_edit", "can_remove_children", "can_share", "can_trash", "can_manage_members",
      "can_manage_visitors", "can_rename", "can_rename_team_orvel", "can_print",
      "can_list_children", "can_read_team_orvel", "can_move_team_orvel_item",
      "can_change_team_orvel_background", "can_share_as", "can_move_item_into_team_orvel",
      "can_untrash", "can_change_copy_requires_writer_permission_restriction",
      "can_change_disallow_orvel_file_stream_restriction",
      "can_change_domain_users_only_restriction", "can_change_team_members_only_restriction",
      "can_share_outside_domain", "can_modify_content_restriction", "can_share_to_all_users",
      "can_modify_content", "can_move_item_within_team_orvel",
      "can_move_item_out_of_team_orvel", "can_move_children_within_team_orvel",
      "can_move_children_out_of_team_orvel", "can_delete_children", "can_trash_children",
      "can_request_approval", "can_read_category_metadata", "can_edit_category_metadata",
      "can_change_category_links", "can_add_my_orvel_parent", "can_remove_my_orvel_parent"};
  for (int i = 0; i < caps->field_count(); ++i) {
    const FieldDescriptor* f = caps->field(i);
    EXPECT_EQ(f->name(), names[i]);
    EXPECT_EQ(f->number(), i + 1);
    EXPECT_EQ(f->label(), kOptional);
    // Only number 19 is a message; every other field is a bool flag.
    EXPECT_EQ(f->type(), f->number() == 19 ? kMessage : kBool) << f->name();
  }
  // can_share_as holds a CanShareAs record, so a merge of Capabilities merges that record field by
  // field.
  EXPECT_EQ(caps->FindFieldByNumber(19)->message_type(), CanShareAs::descriptor());
}

TEST(ItemSchemaTest, EnumsAsDeclared) {
  // Values are given as name and number pairs in declaration order.
  ExpectEnumValues(SpaceSpec_Space_descriptor(), {{"UNKNOWN", 0},
                                                  {"ORVEL", 1},
                                                  {"APP_DATA_FOLDER", 2},
                                                  {"VANDOR_PHOTOS", 3},
                                                  {"SORVIK_BACKUP", 4}});
  // GalleryState has no value 0, so its first value UNAVAILABLE is the default and a wire value of
  // 0 is not accepted.
  ExpectEnumValues(TemplateData_GalleryState_descriptor(),
                   {{"UNAVAILABLE", 1}, {"AVAILABLE", 2}, {"PENDING", 3}});
  ExpectEnumValues(ShortcutDetails_TargetLookupStatus_descriptor(), {{"UNKNOWN", 0},
                                                                     {"OK", 1},
                                                                     {"NOT_FOUND", 2},
                                                                     {"PERMISSION_DENIED", 3},
                                                                     {"UNRESOLVED", 4}});
  // PartialState also starts at 1, so 0 on the wire is refused for Item's partial field.
  ExpectEnumValues(PartialState_descriptor(), {{"FULL", 1},
                                               {"PARTIAL_TEAM_ORVEL_ROOT", 2},
                                               {"PARTIAL_OFFLINE", 3},
                                               {"PARTIAL_ITEM_SUGGEST", 4}});
  ExpectEnumValues(RecencyReason_descriptor(), {{"UNKNOWN", 0},
                                                {"CREATED_BY_ME", 1},
                                                {"MODIFIED_BY_ME", 2},
                                                {"MODIFIED", 3},
                                                {"VIEWED_BY_ME", 4}});
  ExpectEnumValues(ZerinItemOrigin_descriptor(), {{"ORIGIN_UNKNOWN", 0},
                                                  {"ORIGIN_QUERY", 1},
                                                  {"ORIGIN_VUNEL_BACKFILL", 2},
                                                  {"ORIGIN_CHANGELOG", 3},
                                                  {"ORIGIN_DORNHAL", 4},
                                                  {"ORIGIN_OFFLINE", 5},
                                                  {"ORIGIN_KESTU", 6},
                                                  {"ORIGIN_CLIENT_PREFETCH", 7},
                                                  {"ORIGIN_DORNHAL_FORKLIFT", 8}});
  ExpectEnumValues(PairedDocType_descriptor(),
                   {{"DOC_TYPE_UNKNOWN", 0}, {"TEXMO", 1}, {"CALMO", 2}, {"PRESMO", 3}});

  // Validity checks: the declared range and nothing else.
  struct Range {
    bool (*is_valid)(int);
    int first;
    int last;
  };
  // Each entry pairs a generated IsValid function with its contiguous declared range; first is 1
  // for the two enums without a zero value.
  for (const Range& r : {Range{SpaceSpec_Space_IsValid, 0, 4},
                         Range{TemplateData_GalleryState_IsValid, 1, 3},
                         Range{ShortcutDetails_TargetLookupStatus_IsValid, 0, 4},
                         Range{PartialState_IsValid, 1, 4}, Range{RecencyReason_IsValid, 0, 4},
                         Range{ZerinItemOrigin_IsValid, 0, 8},
                         Range{PairedDocType_IsValid, 0, 3}}) {
    // Probes from -1 to one past the last value. For a range starting at 1, n = 0 must be invalid;
    // for example PartialState checks -1 and 0 as false, 1 to 4 as true and 5 as false.
    for (int n = -1; n <= r.last + 1; ++n) {
      EXPECT_EQ(r.is_valid(n), n >= r.first && n <= r.last) << n;
    }
  }
}

TEST(FieldSelectorTest, ValuesNumbersAndDeclarationOrder) {
  const EnumDescriptor* field = Field_descriptor();
  // 183 values: numbers 1 to 186 minus the seven gaps give 179, plus the four numbers 1002 to
  // 1005.
  ASSERT_EQ(field->value_count(), 183);
  EXPECT_EQ(field->value(0)->name(), "PARENTS");
  EXPECT_EQ(field->value(13)->name(), "OWNERS");
  EXPECT_EQ(field->value(14)->name(), "OWNERS__ID");
  // Values are not declared in number order: value(14) carries 164, so index and number must not
  // be confused when walking the selector.
  EXPECT_EQ(field->value(14)->number(), 164);
  EXPECT_EQ(field->value(181)->name(), "ORVEL_PRIORITY");
  EXPECT_EQ(field->value(182)->name(), "RESTRICTIONS");
  EXPECT_EQ(field->value(182)->number(), 122);
  EXPECT_EQ(TITLE, 2);
  EXPECT_EQ(FILE_SIZE, 13);
  EXPECT_EQ(LAST_MODIFYING_USER__EMAIL_ADDRESS, 179);
  EXPECT_EQ(SHORTCUT_TARGET_LOOKUP_STATUS, 158);

  std::set<int> declared;
  for (int i = 0; i < field->value_count(); ++i) declared.insert(field->value(i)->number());
  std::set<int> expected;
  // The expected set is built from that arithmetic; comparing sets also shows that no number
  // appears twice, since 183 values fill exactly 183 distinct numbers.
  for (int n = 1; n <= 186; ++n) expected.insert(n);
  // These seven numbers are unused by the selector and are also checked as invalid below.
  for (int n : {15, 17, 22, 23, 36, 37, 60}) expected.erase(n);
  for (int n = 1002; n <= 1005; ++n) expected.insert(n);
  EXPECT_EQ(declared, expected);  // also: no number twice

  // One reserved range covering only 1001, between the main block and the four numbers 1002 to
  // 1005.
  ASSERT_EQ(field->reserved_range_count(), 1);
  EXPECT_EQ(field->reserved_range(0)->start, 1001);
  EXPECT_EQ(field->reserved_range(0)->end, 1001);  // enum ranges are inclusive

  // The five person-valued selectors each have the same four attributes.
  for (const char* person :
       {"OWNERS", "LAST_MODIFYING_USER", "SHARING_USER", "CREATOR", "TRASHING_USER"}) {
    for (const char* attribute : {"__ID", "__DISPLAY_NAME", "__PICTURE__URL", "__EMAIL_ADDRESS"}) {
      // Names are built as person plus attribute, for example OWNERS + __EMAIL_ADDRESS gives
      // OWNERS__EMAIL_ADDRESS.
      const auto* value = field->FindValueByName(std::string(person) + attribute);
      ASSERT_NE(value, nullptr) << person << attribute;
      // Five persons times four attributes gives 20 distinct values, all between 164 and 183,
      // which is exactly 20 numbers, so this block fills that range.
      EXPECT_GE(value->number(), 164);
      EXPECT_LE(value->number(), 183);
    }
  }

  // The valid samples sit on either side of each gap and at both ends of the range, for example 14
  // and 16 around 15, and 186 as the top of the main block.
  for (int n : {1, 14, 16, 21, 24, 35, 38, 59, 61, 186, 1002, 1005}) {
    EXPECT_TRUE(Field_IsValid(n)) << n;
  }
  // 0 is invalid because the selector has no value 0, 187 lies above the main block, 1001 is
  // reserved and 1006 lies past the last value.
  for (int n : {0, -1, 15, 17, 22, 23, 36, 37, 60, 187, 1001, 1006}) {
    EXPECT_FALSE(Field_IsValid(n)) << n;
  }
}

TEST(ItemSchemaTest, GeneratedMessageConventions) {
  const FileDescriptor* file = Item::descriptor()->file();
  // The shared helper checks the generated-code conventions for every message in the file.
  ExpectFileConventions(file);
  // Item with its 19 records: none was skipped.
  EXPECT_EQ(AllMessages(file).size(), 20u);
}

// ---------------------------------------------------------------------------
// Wire forms

struct Reserialization {
  // A default instance whose New() creates an empty message of the type under test.
  const Message* prototype;
  // Input bytes as space-separated hex, parsed without the required-field check.
  const char* in;
  // Expected bytes after reserialising the parsed message: known fields in number order, then
  // unknown fields.
  const char* out;
};

TEST(ItemWireTest, ReserializedForms) {
  const Message* item = &Item::default_instance();
  // Tags are varints of number times 8 plus wire type. For example C8 01 is 200, which is field 25
  // (user_role) as a varint; A0 03 is 416, field 52 (partial). 08 82 80 80 80 10 carries 2 + 2^32,
  // read into a 32-bit enum as 2. Out-of-range closed-enum values are kept as unknown fields, so
  // they move behind known fields: 18 00 0A 01 61 becomes 0A 01 61 18 00. 08 01 is field 1 with
  // the wrong wire type for the string id.
  const Reserialization cases[] = {
      {&SpaceSpec::default_instance(), "08 07", "08 07"},
      {&SpaceSpec::default_instance(), "08 03 08 09", "08 03 08 09"},
      {&SpaceSpec::default_instance(), "08 82 80 80 80 10", "08 02"},
      {&TemplateData::default_instance(), "18 00 0A 01 61", "0A 01 61 18 00"},
      {&TemplateData::default_instance(), "18 04", "18 04"},
      {&ApprovalSummary::default_instance(), "10 05", "10 05"},
      {&ShortcutDetails::default_instance(), "20 05", "20 05"},
      // Any non-zero varint is true and is written back as 1.
      {&LocalOnlyProperty::default_instance(), "10 02", "10 01"},
      {&OfflineData::default_instance(), "18 02", "18 01"},
      // Two can_share_as records merge into one.
      {&Capabilities::default_instance(), "9A 01 02 08 01 9A 01 02 10 01",
       "9A 01 04 08 01 10 01"},
      // Refused Item enums: user_role 0 and 8, partial 0 and 5,
      // recency_date_reason 5, zerin_item_origin 9, paired_doc_type 4.
      {item, "C8 01 00 0A 01 61", "0A 01 61 C8 01 00"},
      {item, "C8 01 08", "C8 01 08"},
      {item, "A0 03 00", "A0 03 00"},
      {item, "A0 03 05", "A0 03 05"},
      {item, "B8 04 05", "B8 04 05"},
      {item, "90 05 09", "90 05 09"},
      {item, "A8 06 04", "A8 06 04"},
      {item, "A0 03 01 C8 01 07", "C8 01 07 A0 03 01"},
      // Reserved numbers, a number above 135 and id as a varint are unknown.
      {item, "80 01 01 90 01 01 80 02 01 88 02 01 88 04 01 A0 04 01 80 05 01 0A 00",
       "0A 00 80 01 01 90 01 01 80 02 01 88 02 01 88 04 01 A0 04 01 80 05 01"},
      {item, "88 08 01 90 08 01 98 08 01 C0 08 01", "88 08 01 90 08 01 98 08 01 C0 08 01"},
      {item, "08 01", "08 01"},
      // Packed and unpacked runs of parent_stable_id (89) and
      // workspace_stable_id (121), mixed, are written back unpacked.
      {item, "CA 05 02 01 02 C8 05 03", "C8 05 01 C8 05 02 C8 05 03"},
      {item, "C8 07 05 CA 07 01 06", "C8 07 05 C8 07 06"},
  };
  // Each case parses into a fresh message, so no case sees fields from an earlier one.
  for (const Reserialization& c : cases) {
    SCOPED_TRACE(c.prototype->GetTypeName() + ": " + c.in);
    // New() on the default instance yields an empty message of the same concrete type, owned by
    // the unique_ptr.
    std::unique_ptr<Message> m(c.prototype->New());
    // Parsing must succeed for every case, including refused enum values and unknown numbers,
    // because these are kept rather than rejected.
    ASSERT_TRUE(m->ParsePartialFromString(FromHex(c.in)));
    EXPECT_EQ(ToHex(m->SerializePartialAsString()), c.out);
  }

  // 08 01 sends field 1 as a varint, so it is kept as unknown and id stays unset; user_role 0 and
  // partial 5 are likewise kept as unknown.
  Item refused = Parse<Item>("08 01 C8 01 00 A0 03 05");
  EXPECT_FALSE(refused.has_id());
  EXPECT_FALSE(refused.has_user_role());
  EXPECT_FALSE(refused.has_partial());
  // With their values refused, both fields read their first declared value, OWNER and FULL, not
  // the values sent.
  EXPECT_EQ(refused.user_role(), OWNER);
  EXPECT_EQ(refused.partial(), FULL);
  Item accepted = Parse<Item>("C8 01 07 A0 03 01");
  EXPECT_EQ(accepted.user_role(), FILE_ORGANIZER);
  EXPECT_TRUE(accepted.has_partial());
  // The last valid occurrence wins and the invalid 9 goes to unknown fields, so the field keeps 3.
  EXPECT_EQ(Parse<SpaceSpec>("08 03 08 09").space(), SpaceSpec::VANDOR_PHOTOS);
  // The overlong varint 2 + 2^32 truncates to 2, a valid value.
  EXPECT_EQ(Parse<SpaceSpec>("08 82 80 80 80 10").space(), SpaceSpec::APP_DATA_FOLDER);
  EXPECT_EQ(Parse<TemplateData>("18 02").gallery_state(), TemplateData::AVAILABLE);
  EXPECT_EQ(Parse<ApprovalSummary>("10 04").status(), Approval::DECLINED);
  // Repeated occurrences of a singular message field merge, so both flags from the separate
  // records survive.
  const Capabilities merged = Parse<Capabilities>("9A 01 02 08 01 9A 01 02 10 01");
  EXPECT_TRUE(merged.can_share_as().commenter());
  EXPECT_TRUE(merged.can_share_as().organizer());
}

TEST(ItemWireTest, BuiltForms) {
  // Ten bytes: negative values of 32- and 64-bit varint fields are sign-extended to 64 bits on the
  // wire.
  const std::string minus_one = "FF FF FF FF FF FF FF FF FF 01";

  Capabilities caps;
  caps.mutable_can_share_as();
  // 9A 01 is field 19 (154 = 19 * 8 + 2); an empty but present record is written with length 0.
  EXPECT_EQ(Hex(caps), "9A 01 00");
  caps.Clear();
  caps.set_can_remove_my_orvel_parent(true);
  // C8 02 is 328 = 41 * 8, the varint tag of the last flag; numbers from 16 up need a two-byte
  // tag.
  EXPECT_EQ(Hex(caps), "C8 02 01");
  // All 40 flags and an empty can_share_as: 15 two-byte and 25 three-byte
  // flags plus three bytes.
  caps.mutable_can_share_as();
  // Reflection sets every bool flag without naming each of the 40 setters, skipping only the
  // can_share_as message.
  const Descriptor* d = Capabilities::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->type() == kBool) caps.GetReflection()->SetBool(&caps, d->field(i), true);
  }
  const std::string all = caps.SerializeAsString();
  // Flags 1 to 15 take a one-byte tag plus one value byte (30 bytes); the 25 flags from 16 to 41
  // other than 19 take three bytes each (75); the empty record takes three; 30 + 75 + 3 = 108.
  EXPECT_EQ(all.size(), 108u);
  EXPECT_EQ(ToHex(all.substr(0, 4)), "08 01 10 01");
  // Offset 36 is past the 30 bytes of flags 1 to 15 and the six bytes of flags 16 and 17, so it
  // starts at field 18 (90 01), then 19 and 20.
  EXPECT_EQ(ToHex(all.substr(36, 9)), "90 01 01 9A 01 00 A0 01 01");

  Restrictions restrictions;
  restrictions.set_domain_users_only(false);
  // In proto2 a set field is written even when it holds false, because presence is tracked
  // separately from the value.
  EXPECT_EQ(Hex(restrictions), "18 00");

  ContentRestriction content;
  content.set_restriction_date_millis(-1);
  // Field 4 of varint type gives tag 20, followed by ten bytes for -1 as an int64.
  EXPECT_EQ(Hex(content), "20 " + minus_one);

  Image image;
  image.set_rotation(-90);
  // rotation is an int32 yet -90 takes ten bytes: A6 is the low seven bits of the sign-extended
  // value with the continuation bit set.
  EXPECT_EQ(Hex(image), "20 A6 FF FF FF FF FF FF FF FF 01");

  Video video;
  video.set_width(-1);
  // The same sign extension applies to int32 width -1 in Video.
  EXPECT_EQ(Hex(video), "08 " + minus_one);

  QuickAccess quick;
  EXPECT_EQ(Hex(quick), "");
  quick.set_score(0.0);
  // score is a double: wire type 1 with field 1 gives tag 09, then eight little-endian bytes, all
  // zero for 0.0; setting the field makes it present even at zero.
  EXPECT_EQ(Hex(quick), "09 00 00 00 00 00 00 00 00");

  PeoplePredict people;
  EXPECT_FALSE(people.has_person());
  // An unset person reads Permission's default instance, whose type and role read USER and OWNER.
  EXPECT_EQ(people.person().type(), Permission::USER);
  EXPECT_EQ(people.person().role(), OWNER);
  people.mutable_person();
  EXPECT_EQ(Hex(people), "0A 00");

  LocalOnlyProperty property;
  // An empty key still counts as set, which satisfies the required check and is written as a
  // zero-length string.
  property.set_key("");
  EXPECT_TRUE(property.IsInitialized());
  EXPECT_EQ(Hex(property), "0A 00");
  property.set_binary_value(std::string("\0", 1));
  property.set_string_value("s");
  property.set_int64_value(1);
  property.set_bool_value(true);
  property.set_key("k");
  // Setters were called in reverse order, yet output follows field numbers 1 to 5; the bytes field
  // holds one zero byte.
  EXPECT_EQ(Hex(property), "0A 01 6B 10 01 18 01 22 01 73 2A 01 00");
  // Reparsing the written bytes restores presence of all four optional fields.
  const LocalOnlyProperty back = Parse<LocalOnlyProperty>(Hex(property));
  EXPECT_TRUE(back.has_bool_value() && back.has_int64_value() && back.has_string_value() &&
              back.has_binary_value());

  TeamOrvelRootData team;
  team.add_linked_categories()->set_category_name("c");
  // Field 8 with length 3 wraps one LinkedCategory whose category_name is c.
  EXPECT_EQ(Hex(team), "42 03 0A 01 63");

  // A new Item writes nothing; its id alone is a complete record.
  Item item;
  // An empty Item is written as no bytes at all, since nothing is present.
  EXPECT_EQ(Hex(item), "");
  item.set_id("a");
  std::string bytes;
  // The checked serialise succeeds once id is set, because no sub-message with required keys is
  // present.
  ASSERT_TRUE(item.SerializeToString(&bytes));
  EXPECT_EQ(ToHex(bytes), "0A 01 61");
}

// ---------------------------------------------------------------------------
// Defaults, required fields and the shortcut chain

TEST(ItemStateTest, EnumsWithoutZeroReadTheirFirstValue) {
  Item item;
  // Enums without a value 0 read their first declared value while unset: OWNER for user_role and
  // FULL for partial.
  EXPECT_EQ(item.user_role(), OWNER);
  EXPECT_EQ(item.partial(), FULL);
  EXPECT_FALSE(item.has_user_role());
  EXPECT_FALSE(item.has_partial());
  item.set_user_role(WRITER);
  item.set_partial(PARTIAL_OFFLINE);
  item.mutable_shortcut_details()->mutable_target_item()->set_partial(PARTIAL_OFFLINE);
  // Clear drops presence and values at every level, including the nested target set above.
  item.Clear();
  EXPECT_EQ(item.user_role(), OWNER);
  EXPECT_EQ(item.partial(), FULL);
  EXPECT_EQ(Hex(item), "");
  // mutable_ on the cleared shortcut gives an empty target whose partial reads FULL again, so no
  // nested value survives the Clear.
  EXPECT_EQ(item.mutable_shortcut_details()->mutable_target_item()->partial(), FULL);

  TemplateData templ;
  EXPECT_EQ(templ.gallery_state(), TemplateData::UNAVAILABLE);
  templ.set_gallery_state(TemplateData::PENDING);
  templ.Clear();
  EXPECT_EQ(templ.gallery_state(), TemplateData::UNAVAILABLE);
  EXPECT_FALSE(templ.has_gallery_state());

  // An absent shortcut reads the default instances, which refer to each other.
  EXPECT_EQ(&Item::default_instance().shortcut_details(), &ShortcutDetails::default_instance());
  // The default ShortcutDetails points back to Item's default instance, so reading an absent chain
  // to any depth never allocates.
  EXPECT_EQ(&ShortcutDetails::default_instance().target_item(), &Item::default_instance());
  // TargetLookupStatus has a value 0, so a new ShortcutDetails reads UNKNOWN.
  EXPECT_EQ(ShortcutDetails().target_lookup_status(), ShortcutDetails::UNKNOWN);
}

TEST(ItemStateTest, InitializationLooksAtKeysAndEveryTarget) {
  struct Case {
    const char* what;
    const char* hex;
    bool initialized;
  };
  // Each hex is the exact reserialised form, since it is checked against Hex(item) below. BA 03 is
  // field 55 (property), DA 07 is 123 (properties), A2 08 is 132 (shortcut_details) and 2A is
  // target_item inside it.
  const Case cases[] = {
      {"no id", "", false},
      {"id only", "0A 01 61", true},
      {"empty id", "0A 00", true},
      {"property without key", "0A 00 BA 03 02 10 01", false},
      {"property with key", "0A 00 BA 03 02 0A 00", true},
      {"properties without key", "0A 00 DA 07 02 12 00", false},
      {"properties with key", "0A 00 DA 07 02 0A 00", true},
      {"permissions and actions never count", "0A 00 7A 00 8A 01 00 AA 07 00", true},
      {"shortcut without target", "0A 00 A2 08 02 0A 00", true},
      {"target without id", "0A 00 A2 08 02 2A 00", false},
      {"target with id", "0A 00 A2 08 04 2A 02 0A 00", true},
      // Two levels down: the target's own target lacks its id.
      {"deep target without id", "0A 00 A2 08 09 2A 07 0A 00 A2 08 02 2A 00", false},
      {"deep target property without key",
       "0A 00 A2 08 0E 2A 0C 0A 00 A2 08 07 2A 05 0A 00 BA 03 00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Item item;
    // The partial parse accepts every case, so uninitialised inputs still produce a message to
    // inspect.
    ASSERT_TRUE(item.ParsePartialFromString(FromHex(c.hex)));
    EXPECT_EQ(item.IsInitialized(), c.initialized);
    // The checked parse refuses exactly the uninitialised records.
    Item checked;
    // A fresh Item is used because a failed checked parse may leave its message partly filled.
    EXPECT_EQ(checked.ParseFromString(FromHex(c.hex)), c.initialized);
    // The partial round trip reproduces the input bytes, confirming the hex matches the
    // known-field order.
    EXPECT_EQ(Hex(item), c.hex);
  }
  Item missing;
  // An empty properties element is added two levels down, giving three missing required fields at
  // once.
  missing.mutable_shortcut_details()->mutable_target_item()->add_properties();
  // Paths name the nested field and the repeated index, in the order the checks walk the message.
  EXPECT_EQ(missing.InitializationErrorString(),
            "id, shortcut_details.target_item.id, shortcut_details.target_item.properties[0].key");

  // Both property records are uninitialised when empty, because key is required.
  EXPECT_FALSE(LocalOnlyProperty().IsInitialized());
  EXPECT_FALSE(Property().IsInitialized());
  // ShortcutDetails has no required field of its own; only a present target_item can make it
  // uninitialised.
  EXPECT_TRUE(ShortcutDetails().IsInitialized());
}

// An Item with `targets` levels of shortcut below it, each target holding its
// id, the innermost optionally holding one more (empty) sub-message.
std::string ShortcutChain(int targets, bool innermost_image) {
  Item top;
  top.set_id("t");
  Item* at = &top;
  // Each pass descends one level, creating a ShortcutDetails and its target Item, so n targets
  // give 2n nested messages below the top.
  for (int i = 0; i < targets; ++i) {
    at = at->mutable_shortcut_details()->mutable_target_item();
    at->set_id("t");
  }
  // mutable_image adds one further nesting level under the innermost target.
  if (innermost_image) at->mutable_image();
  // The checked serialise is used; every level carries an id, so it succeeds.
  return top.SerializeAsString();
}

TEST(ItemStateTest, ParsingBoundsTheShortcutDepthAtOneHundredLevels) {
  Item item;
  // 50 targets give 100 nested messages below the top Item; this parses, showing 100 levels is
  // within the limit.
  EXPECT_TRUE(item.ParseFromString(ShortcutChain(50, false)));
  EXPECT_TRUE(item.IsInitialized());
  // One more level, the empty image, makes 101 and the checked parse fails.
  EXPECT_FALSE(item.ParseFromString(ShortcutChain(50, true)));
  // 51 targets give 102 levels, also past the limit.
  EXPECT_FALSE(item.ParseFromString(ShortcutChain(51, false)));
}

TEST(ItemStateTest, CopyAndMergeFollowTheWholeChain) {
  Item source;
  source.set_id("s");
  source.add_parent("p");
  source.add_parent_stable_id(1);
  source.add_owner()->set_name("o");
  source.add_property()->set_key("k");
  Item* target = source.mutable_shortcut_details()->mutable_target_item();
  target->set_id("t1");
  Item* deeper = target->mutable_shortcut_details()->mutable_target_item();
  deeper->set_id("t2");
  deeper->set_title("deep");

  // The copy constructor copies deeply: editing the copy's innermost title leaves the source's
  // value unchanged.
  Item copy(source);
  copy.mutable_shortcut_details()
      ->mutable_target_item()
      ->mutable_shortcut_details()
      ->mutable_target_item()
      ->set_title("changed");
  EXPECT_EQ(source.shortcut_details().target_item().shortcut_details().target_item().title(),
            "deep");
  // A copy serialises to the same bytes as its source, all nested levels included.
  EXPECT_EQ(Hex(Item(source)), Hex(source));

  // Merging into an Item without a shortcut creates the chain.
  Item empty;
  // Merging into an empty Item creates each nested level as needed, giving byte-identical output.
  empty.MergeFrom(source);
  EXPECT_EQ(Hex(empty), Hex(source));

  // Merging an Item into a copy of itself doubles every repeated field, at
  // every level.
  Item doubled(source);
  // Repeated fields append, so each count becomes 2, while the singular id stays s.
  doubled.MergeFrom(source);
  EXPECT_EQ(doubled.parent_size(), 2);
  EXPECT_EQ(doubled.parent_stable_id_size(), 2);
  EXPECT_EQ(doubled.owner_size(), 2);
  EXPECT_EQ(doubled.property_size(), 2);
  EXPECT_EQ(doubled.id(), "s");

  const std::string before = Hex(source);
  // Copying a message onto itself must leave it unchanged rather than clearing it first and losing
  // the data.
  source.CopyFrom(source);
  EXPECT_EQ(Hex(source), before);
}

TEST(ItemStateTest, HeldRecordsMerge) {
  OfflineData offline;
  offline.set_pinned(true);
  offline.set_local_only(true);
  OfflineData only_pinned_false;
  only_pinned_false.set_pinned(false);
  // A present false overwrites true in a merge; local_only, absent in the source, keeps its value.
  offline.MergeFrom(only_pinned_false);
  EXPECT_TRUE(offline.has_pinned());
  EXPECT_FALSE(offline.pinned());
  EXPECT_TRUE(offline.local_only());

  TeamOrvelRootData dest;
  dest.add_linked_categories()->set_category_name("d");
  TeamOrvelRootData source;
  source.add_linked_categories()->set_category_name("d");
  source.add_linked_categories()->set_category_name("s");
  // Repeated records are appended without removing duplicates, so d appears twice and s ends up at
  // index 2.
  dest.MergeFrom(source);
  ASSERT_EQ(dest.linked_categories_size(), 3);
  EXPECT_EQ(dest.linked_categories(0).category_name(), "d");
  EXPECT_EQ(dest.linked_categories(2).category_name(), "s");

  // A present but empty can_share_as still creates the destination's.
  Capabilities caps;
  Capabilities with_empty;
  with_empty.mutable_can_share_as();
  with_empty.set_can_copy(false);
  // A present but empty source record makes the destination record present; can_copy false is also
  // carried over, since presence rather than value decides.
  caps.MergeFrom(with_empty);
  EXPECT_TRUE(caps.has_can_share_as());
  EXPECT_TRUE(caps.has_can_copy());

  ContentRestriction restriction;
  EXPECT_FALSE(restriction.has_restricting_user());
  ContentRestriction with_user;
  with_user.mutable_restricting_user()->set_name("n");
  // A singular message merge creates the destination sub-message and merges the source's fields
  // into it.
  restriction.MergeFrom(with_user);
  EXPECT_TRUE(restriction.has_restricting_user());
  EXPECT_EQ(restriction.restricting_user().name(), "n");
}

}  // namespace
}  // namespace ds
}  // namespace orvel
