/*
 * Pins the Status enum and the ExtendedStatus message of status.proto. For Status it checks each
 * name and number in declaration order, which values are deprecated, the valid numeric range, and
 * name lookup and parsing. For the file it checks imports and options; for ExtendedStatus its
 * fields, default, wire form and merging. The kStatusValues table drives the order check. The
 * ExtendedStatus tests build or parse raw byte strings and compare what the message writes back,
 * showing that numbers that are no Status value are kept as unknown fields instead of being stored
 * or dropped.
 */
#include "zerin/dataservice/proto/status.pb.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "zerin/kiro.pb.h"
#include "zerin/logs/proto/logs_annotations/logs_annotations.pb.h"

namespace orvel {
namespace ds {
namespace {

using ::google::protobuf::EnumDescriptor;
using ::google::protobuf::FieldDescriptor;

// One expected enum entry, matched against the descriptor by position.
struct NamedNumber {
  const char* name;
  int number;
};

// Every code in declaration order; the order is part of the schema (its first
// value is the implicit default of every Status field).
constexpr NamedNumber kStatusValues[] = {
    {"SUCCESS", 1},
    {"UNAVAILABLE_WHILE_OFFLINE", 2},
    {"GENERIC_ERROR", 3},
    {"AUTH_ERROR", 4},
    {"UNSUPPORTED", 5},
    {"PARTIAL_RESULTS", 6},
    {"OPTIMISTIC_SUCCESS", 7},
    {"CANCELLED", 8},
    {"SYNC_OPERATION_ERROR", 9},
    {"TEMPORARILY_UNAVAILABLE", 10},
    {"UNAVAILABLE_RESOURCE", 11},
    {"DELETED_RESOURCE", 12},
    {"CYCLE_DETECTED", 13},
    {"INVALID_ARGUMENT", 14},
    {"FILE_EXISTS", 15},
    {"DATABASE_ERROR", 16},
    {"DATABASE_CORRUPT", 17},
    {"DATABASE_OPERATION_INTERRUPTED", 18},
    {"DATABASE_IO_ERROR", 19},
    {"DATABASE_MEMORY_ERROR", 20},
    {"TOO_MANY_OPEN_FILES", 21},
    {"UNKNOWN_STATUS", 22},
    {"PRECONDITION_FAILED", 23},
    {"NO_OP", 24},
    {"CACHE_FULL_FOR_PRECACHING", 25},
    {"PERMISSION_DENIED", 26},
    {"MISSING_ATTRIBUTE", 27},
    {"CANT_MOVE_UNOWNED_ITEM_INTO_TEAM_ORVEL", 28},
    {"CANT_MOVE_FOLDER_INTO_TEAM_ORVEL", 29},
    {"INTERRUPTED", 30},
    {"QUOTA_EXCEEDED", 31},
    {"RESPONSE_TOO_LARGE_ERROR", 32},
    {"DIRTY_CONTENT_CACHE_ENTRY_LOST", 33},
    {"DLP_CANT_MOVE_OUTSIDE_DOMAIN", 34},
    {"TEAM_ORVEL_FILE_LIMIT_EXCEEDED", 35},
    {"DOMAIN_POLICY_DISABLED", 36},
    {"FILE_IO_ERROR", 37},
    {"DISK_FULL", 38},
    {"OPERATION_VALIDATION_ERROR", 39},
    {"COMMIT_OPERATION_VALIDATION_ERROR", 40},
    {"PUSH_OPERATION_VALIDATION_ERROR", 41},
    {"REVERT_OPERATION_VALIDATION_ERROR", 42},
    {"SYNC_ENGINE_ERROR", 43},
    {"CLOSE_TASK_ERROR", 44},
    {"COMMIT_FLOW_ERROR", 45},
    {"FETCH_THUMBNAIL_TASK_ERROR", 46},
    {"MERGE_TASK_ERROR", 47},
    {"OPEN_TASK_ERROR", 48},
    {"PESSIMISTIC_TASK_ERROR", 49},
    {"PUSH_TASK_ERROR", 50},
    {"SWAP_FLOW_ERROR", 51},
    {"DANCE_CARD_MANAGER_ERROR", 52},
    {"SYNC_LOCAL_STORE_ERROR", 53},
    {"SYNC_CLOUD_STORE_ERROR", 54},
    {"CLOUD_QUERY_PAGE_ERROR", 55},
    {"CLOUD_DATA_SOURCE_ERROR", 56},
    {"ORVEL_CLOUD_STORE_ERROR", 57},
    {"NETWORK_TRANSPORT_ERROR", 58},
    {"QUERY_PAGE_ERROR", 59},
    {"LOAD_CONTENT_ENTRY_ERROR", 60},
    {"SQLITE_API_ERROR", 61},
    {"SQLITE_LOCAL_STORE_ERROR", 62},
    {"SQLITE_UTIL_ERROR", 63},
    {"ITEM_ID_LOOKUP_ERROR", 64},
    {"NO_PERMISSION_TO_CREATE_FILE", 65},
    {"UNSUPPORTED_SCHEMA_DOWNGRADE", 66},
    {"DOWNLOAD_PAUSED", 67},
    {"FILE_IS_NOT_A_DIRECTORY", 68},
    {"UNAVAILABLE_RANGE", 69},
    {"ITEM_WITHOUT_LOCAL_TITLE_ERROR", 70},
    {"CANT_MOVE_CLOUD_ITEM_INTO_DO_NOT_UPLOAD_FOLDER", 71},
    {"CHECK_MOUNTED_ORVEL_ERROR", 72},
    {"SQLITE_PRAGMA_ERROR", 73},
    {"SQLITE_WAL_ERROR", 74},
    {"SQLITE_UNKNOWN_ERROR", 75},
    {"SQLITE_TRANSACTION_NOT_STARTED", 76},
    {"SQLITE_FULL_ERROR", 190},
    {"SQLITE_TOOBIG_ERROR", 191},
    {"SQLITE_PROTOCOL_ERROR", 192},
    {"SQLITE_READONLY_ERROR", 126},
    {"SQLITE_READONLY_CANTINIT_ERROR", 128},
    {"SQLITE_READONLY_CANTLOCK_ERROR", 129},
    {"SQLITE_READONLY_DBMOVED_ERROR", 130},
    {"SQLITE_READONLY_DIRECTORY_ERROR", 131},
    {"SQLITE_READONLY_RECOVERY_ERROR", 132},
    {"SQLITE_READONLY_ROLLBACK_ERROR", 133},
    {"SQLITE_CANTOPEN_ERROR", 127},
    {"SQLITE_CANTOPEN_CONVPATH_ERROR", 134},
    {"SQLITE_CANTOPEN_DIRTYWAL_ERROR", 135},
    {"SQLITE_CANTOPEN_FULLPATH_ERROR", 136},
    {"SQLITE_CANTOPEN_ISDIR_ERROR", 137},
    {"SQLITE_CANTOPEN_NOTEMPDIR_ERROR", 138},
    {"SQLITE_CANTOPEN_ENABLE_WAL_ERROR", 194},
    {"SQLITE_CANTOPEN_FOREIGN_KEY_ERROR", 195},
    {"SQLITE_CANTOPEN_REGEX_MATCHING_ERROR", 196},
    {"SQLITE_CANTOPEN_COLLATION_ERROR", 197},
    {"SQLITE_IO_ERROR", 189},
    {"SQLITE_ACCESS_IO_ERROR", 139},
    {"SQLITE_BLOCKED_IO_ERROR", 140},
    {"SQLITE_CHECKRESERVEDLOCK_IO_ERROR", 141},
    {"SQLITE_CLOSE_IO_ERROR", 142},
    {"SQLITE_CONVPATH_IO_ERROR", 143},
    {"SQLITE_DELETE_IO_ERROR", 144},
    {"SQLITE_DELETE_NOENT_IO_ERROR", 145},
    {"SQLITE_DIR_CLOSE_IO_ERROR", 146},
    {"SQLITE_DIR_FSYNC_IO_ERROR", 147},
    {"SQLITE_FSTAT_IO_ERROR", 148},
    {"SQLITE_FSYNC_IO_ERROR", 149},
    {"SQLITE_GETTEMPPATH_IO_ERROR", 150},
    {"SQLITE_LOCK_IO_ERROR", 151},
    {"SQLITE_MMAP_IO_ERROR", 152},
    {"SQLITE_NOMEM_IO_ERROR", 153},
    {"SQLITE_RDLOCK_IO_ERROR", 154},
    {"SQLITE_READ_IO_ERROR", 155},
    {"SQLITE_SEEK_IO_ERROR", 156},
    {"SQLITE_SHMLOCK_IO_ERROR", 157},
    {"SQLITE_SHMMAP_IO_ERROR", 158},
    {"SQLITE_SHMOPEN_IO_ERROR", 159},
    {"SQLITE_SHMSIZE_IO_ERROR", 160},
    {"SQLITE_SHORT_READ_IO_ERROR", 161},
    {"SQLITE_TRUNCATE_IO_ERROR", 162},
    {"SQLITE_UNLOCK_IO_ERROR", 163},
    {"SQLITE_WRITE_IO_ERROR", 164},
    {"SQLITE_BUSY_ERROR", 165},
    {"SQLITE_BUSY_RECOVERY_ERROR", 166},
    {"SQLITE_BUSY_SNAPSHOT_ERROR", 167},
    {"SQLITE_ABORT_ERROR", 168},
    {"SQLITE_ABORT_ROLLBACK_ERROR", 169},
    {"SQLITE_CONSTRAINT_ERROR", 170},
    {"SQLITE_CONSTRAINT_CHECK_ERROR", 171},
    {"SQLITE_CONSTRAINT_COMMITHOOK_ERROR", 172},
    {"SQLITE_CONSTRAINT_FOREIGNKEY_ERROR", 173},
    {"SQLITE_CONSTRAINT_FUNCTION_ERROR", 174},
    {"SQLITE_CONSTRAINT_NOTNULL_ERROR", 175},
    {"SQLITE_CONSTRAINT_PRIMARYKEY_ERROR", 176},
    {"SQLITE_CONSTRAINT_ROWID_ERROR", 177},
    {"SQLITE_CONSTRAINT_TRIGGER_ERROR", 178},
    {"SQLITE_CONSTRAINT_UNIQUE_ERROR", 179},
    {"SQLITE_CONSTRAINT_VTAB_ERROR", 180},
    {"SQLITE_CORRUPT_SEQUENCE_ERROR", 181},
    {"SQLITE_CORRUPT_VTAB_ERROR", 182},
    {"SQLITE_GENERIC_ERROR", 106},
    {"SQLITE_MISSING_COLLSEQ_ERROR", 183},
    {"SQLITE_RETRY_ERROR", 184},
    {"SQLITE_SNAPSHOT_ERROR", 185},
    {"SQLITE_LOCKED_ERROR", 186},
    {"SQLITE_LOCKED_SHAREDCACHE_ERROR", 187},
    {"SQLITE_LOCKED_VTAB_ERROR", 188},
    {"PROTO_DESERIALZIATION_ERROR", 77},
    {"UNEXPECTED_EMPTY_RESULT", 78},
    {"UNKNOWN_SCHEMA_VERSION", 79},
    {"MULTIPLE_STABLE_IDS_FOUND", 80},
    {"INVALID_LOCAL_TITLE", 81},
    {"INVALID_STABLE_ID", 82},
    {"ORVEL_CLOUD_STORE_CREATE_ERROR", 83},
    {"FETCH_TASK_ASSERTION_ERROR", 84},
    {"MISSING_STABLE_ID", 85},
    {"TIMEOUT_EXCEEDED", 86},
    {"DISK_FREE_SPACE_TOO_LOW", 87},
    {"ITEM_WITHOUT_TITLE_ERROR", 88},
    {"ITEM_WITHOUT_MIME_TYPE_ERROR", 89},
    {"STABLE_ID_LOCAL_ID_MAPPING_ERROR", 90},
    {"STABLE_ID_CLOUD_ID_MAPPING_ERROR", 91},
    {"STABLE_ID_EMPTY_ID_MAPPING_ERROR", 92},
    {"UNEXPECTED_FORMAT", 93},
    {"DUNLOW_USE_HANDLER_ERROR", 94},
    {"DUNLOW_IPC_PIPE_ERROR", 95},
    {"DUNLOW_DB_INIT_ERROR", 96},
    {"DUNLOW_HANDLE_START_ERROR", 97},
    {"DUNLOW_GET_REPORTS_ERROR", 98},
    {"UNSUPPORTED_FOR_SPOTLIGHT", 99},
    {"SIGNED_IN_WITH_WRONG_ACCOUNT", 100},
    {"DATABASE_TEMPORARILY_UNAVAILABLE", 101},
    {"DATABASE_INVALID_ARGUMENT", 102},
    {"DATABASE_OUT_OF_MEMORY", 103},
    {"DATABASE_MISUSE", 104},
    {"DATABASE_PERMISSION_DENIED", 105},
    {"FILE_SHARING_VIOLATION_ERROR", 107},
    {"TEAM_ORVEL_QUOTA_EXCEEDED", 108},
    {"SHARED_QUOTA_EXCEEDED", 109},
    {"TRANSPORT_NOT_SET", 110},
    {"FILE_TRASH_UNKNOWN_ERROR", 111},
    {"FILE_TRASH_SHORT_PATH_ERROR", 112},
    {"LOCAL_GRAPH_CREATE_FAILED", 113},
    {"LOCAL_WRITER_UNKNOWN_ERROR", 114},
    {"ROOT_MANAGER_ERROR", 115},
    {"CLOUD_STORE_CONSTRUCTION_ERROR", 116},
    {"MALFORMED_CLOUD_ID", 117},
    {"EMPTY_ITEM_ID", 118},
    {"UNEXPECTED_ITEM_ID", 119},
    {"OUT_OF_SYNC_ITEM_ID", 120},
    {"OUT_OF_SYNC_STABLE_ID", 121},
    {"INVALID_VANDOR_DOCUMENT", 193},
    {"DATABASE_CONSTRAINT", 122},
    {"DETECTED_ITEM_ID_REUSE", 123},
    {"INVALID_LOCAL_COUNTER_MUTATION", 124},
    {"NOT_IN_SYNCED_ROOT", 125},
    {"ITEM_WITH_SAME_STABLE_ID_EXISTS", 198},
    {"READ_AFTER_EOF", 199},
    {"ITEM_ALREADY_UPLOADED", 200},
    {"APPLICATION_DEPRECATED", 201},
    {"ITEM_UPLOAD_ALREADY_IN_PROGRESS", 202},
    {"ITEM_RECONSTRUCTED", 203},
    {"CANT_WRITE_ON_READ_ONLY_MODE", 204},
    {"WAITING_ON_UI", 205},
    {"MEDIA_EXISTS", 206},
    {"CONTENT_METADATA_MISMATCH", 207},
    {"ORIGINAL_FILE_NOT_EXPECTED", 208},
    {"RETRY_PENDING", 209},
    {"SHOULD_PROMPT", 210},
    {"BAD_RELOCATION_PATH", 211},
    {"LOCAL_CONTENT_NOT_UPLOADED", 212},
    {"MACHINE_ROOT_EXISTS", 213},
    {"SYNC_ROOT_REMOVED", 214},
    {"SYNC_ROOT_ALREADY_EXISTS", 215},
    {"ITEM_DOWNLOAD_CANCELLED", 216},
    {"INTERRUPTED_BY_CACHE_RESET", 217},
    {"ITEM_DOWNLOAD_ALREADY_IN_PROGRESS", 218},
    {"DOWNLOAD_RETRIES_EXCEEDED", 219},
    {"TERMINATE_WALK", 220},
    {"DO_NOT_PROMPT", 221},
};

// The count is asserted first so the loop cannot index past kStatusValues. Declaration order is
// not numeric order: SQLITE_FULL_ERROR (190) is declared right after 76, so a reorder of the proto
// breaks this test even when no number changes.
TEST(StatusEnumTest, ValuesAreDeclaredInOrder) {
  const EnumDescriptor* e = Status_descriptor();
  ASSERT_EQ(e->value_count(), static_cast<int>(std::size(kStatusValues)));
  for (int i = 0; i < e->value_count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e->value(i)->name(), kStatusValues[i].name);
    EXPECT_EQ(e->value(i)->number(), kStatusValues[i].number);
    // Exactly the values numbered 194 through 197 must carry the deprecated option, and no other
    // may.
    const bool deprecated = e->value(i)->number() >= 194 && e->value(i)->number() <= 197;
    EXPECT_EQ(e->value(i)->options().deprecated(), deprecated);
  }
  EXPECT_EQ(e->full_name(), "orvel.ds.Status");
}

// Despite the scattered declaration order, the numbers cover 1 to 221 with no gap, so every number
// in that span has a name.
TEST(StatusEnumTest, EveryNumberFromOneTo221IsValidAndNamed) {
  for (int n = 1; n <= 221; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(Status_IsValid(n));
    EXPECT_FALSE(Status_Name(n).empty());
  }
}

TEST(StatusEnumTest, NumbersOutsideTheRange) {
  // The list includes both int32 extremes; the minimum is written as -2147483647 - 1 because the
  // literal 2147483648 does not fit in an int.
  for (int n : {0, -1, 222, 1000, -2147483647 - 1, 2147483647}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(Status_IsValid(n));
    // Status_Name returns an empty string for any number that is not a value.
    EXPECT_EQ(Status_Name(n), "");
  }
}

TEST(StatusEnumTest, NamesAndParse) {
  EXPECT_EQ(Status_Name(77), "PROTO_DESERIALZIATION_ERROR");
  EXPECT_EQ(Status_Name(SUCCESS), "SUCCESS");
  EXPECT_EQ(Status_Name(DO_NOT_PROMPT), "DO_NOT_PROMPT");
  Status s = SUCCESS;
  ASSERT_TRUE(Status_Parse("INVALID_ARGUMENT", &s));
  EXPECT_EQ(s, INVALID_ARGUMENT);
  // Status_Parse matches the declared spelling exactly, so this spelling, which differs from the
  // declared name checked for 77 above, is refused.
  EXPECT_FALSE(Status_Parse("PROTO_DESERIALIZATION_ERROR", &s));
  // The codes the host sees by name.
  EXPECT_EQ(UNAVAILABLE_WHILE_OFFLINE, 2);
  EXPECT_EQ(GENERIC_ERROR, 3);
  EXPECT_EQ(AUTH_ERROR, 4);
  EXPECT_EQ(CANCELLED, 8);
  EXPECT_EQ(TEMPORARILY_UNAVAILABLE, 10);
  // MIN and MAX are the smallest and largest numbers, 1 and 221, not the first and last declared
  // values.
  EXPECT_EQ(Status_MIN, SUCCESS);
  EXPECT_EQ(Status_MAX, DO_NOT_PROMPT);
}

TEST(StatusFileTest, RegisteredNameImportsAndOptions) {
  const auto* file = Status_descriptor()->file();
  EXPECT_EQ(file->name(), "zerin/dataservice/proto/status.proto");
  EXPECT_EQ(file->package(), "orvel.ds");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  // Asserting the count first keeps dependency(1) in range.
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "zerin/kiro.proto");
  EXPECT_EQ(file->dependency(1)->name(),
            "zerin/logs/proto/logs_annotations/logs_annotations.proto");
  EXPECT_EQ(file->options().GetExtension(kiro::js_namespace), "orvel.ds");
  // The logs annotation option must be true on this file.
  EXPECT_TRUE(file->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums));
  // The file declares just ExtendedStatus and Status at top level.
  EXPECT_EQ(file->message_type_count(), 1);
  EXPECT_EQ(file->enum_type_count(), 1);
}

TEST(ExtendedStatusTest, FieldsAsDeclared) {
  struct Row {
    const char* name;
    int number;
    FieldDescriptor::Type type;
  };
  const Row rows[] = {
      {"status", 1, FieldDescriptor::TYPE_ENUM},
      {"http_code", 2, FieldDescriptor::TYPE_INT32},
      {"reason", 3, FieldDescriptor::TYPE_STRING},
      {"message", 4, FieldDescriptor::TYPE_STRING},
      {"sqlite_extended_error_code", 5, FieldDescriptor::TYPE_INT32},
      {"system_error_code", 6, FieldDescriptor::TYPE_INT32},
  };
  const auto* d = ExtendedStatus::descriptor();
  // Asserting the count keeps rows[i] in bounds inside the loop.
  ASSERT_EQ(d->field_count(), static_cast<int>(std::size(rows)));
  for (int i = 0; i < d->field_count(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(d->field(i)->name(), rows[i].name);
    EXPECT_EQ(d->field(i)->number(), rows[i].number);
    EXPECT_EQ(d->field(i)->type(), rows[i].type);
    // Every field is optional, so an empty ExtendedStatus is always initialised.
    EXPECT_EQ(d->field(i)->label(), FieldDescriptor::LABEL_OPTIONAL);
  }
  // The status field declares GENERIC_ERROR as its default instead of taking the enum's first
  // value, SUCCESS.
  EXPECT_EQ(d->field(0)->default_value_enum()->number(), GENERIC_ERROR);
  EXPECT_EQ(d->oneof_decl_count(), 0);
  EXPECT_EQ(d->extension_range_count(), 0);
}

// An unset status reads GENERIC_ERROR but is not present, so nothing is written.
TEST(ExtendedStatusTest, NewMessageIsEmptyAndReadsGenericError) {
  ExtendedStatus m;
  EXPECT_FALSE(m.has_status());
  EXPECT_EQ(m.status(), GENERIC_ERROR);
  EXPECT_EQ(m.http_code(), 0);
  EXPECT_EQ(m.reason(), "");
  EXPECT_TRUE(m.IsInitialized());
  EXPECT_EQ(m.SerializeAsString(), "");
  EXPECT_EQ(ExtendedStatus::default_instance().status(), GENERIC_ERROR);
}

TEST(ExtendedStatusTest, KnownCodeRoundTrips) {
  ExtendedStatus m;
  // 0x08 is the tag of field 1 as a varint, and value 1 is SUCCESS.
  ASSERT_TRUE(m.ParseFromString(std::string("\x08\x01", 2)));
  EXPECT_TRUE(m.has_status());
  EXPECT_EQ(m.status(), SUCCESS);
  EXPECT_EQ(m.SerializeAsString(), std::string("\x08\x01", 2));
}

// A number that is no code must not become the field's value, and must not be
// lost either: it is kept and written back unchanged.
TEST(ExtendedStatusTest, UnknownCodesStayInUnknownFields) {
  // Both inputs pass an explicit length: the first contains a 0x00 byte, which would otherwise end
  // the literal early.
  for (const std::string& bytes :
       {std::string("\x08\x00", 2), std::string("\x08\xDE\x01", 3)}) {
    // The bytes are not printable, so the trace names the row by its length.
    SCOPED_TRACE(bytes.size());
    ExtendedStatus m;
    ASSERT_TRUE(m.ParseFromString(bytes));
    EXPECT_FALSE(m.has_status());
    // The refused number does not become the value, so the getter still reads the declared
    // default.
    EXPECT_EQ(m.status(), GENERIC_ERROR);
    const auto& unknown = m.GetReflection()->GetUnknownFields(m);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 1);
    // The length picks the expected number: the 2-byte input carries 0, and the 3-byte input
    // carries DE 01, which is 0x5E + 1 × 128 = 222.
    EXPECT_EQ(unknown.field(0).varint(), bytes.size() == 2 ? 0u : 222u);
    EXPECT_EQ(m.SerializeAsString(), bytes);
  }
}

TEST(ExtendedStatusTest, UnknownFieldsAreWrittenAfterKnownOnes) {
  ExtendedStatus m;
  // Unknown status 222 first, then http_code 404.
  ASSERT_TRUE(m.ParseFromString(std::string("\x08\xDE\x01\x10\x94\x03", 6)));
  EXPECT_EQ(m.http_code(), 404);
  // Known fields are written first in number order and unknown ones after them, so http_code 404
  // now comes before the kept status bytes.
  EXPECT_EQ(m.SerializeAsString(), std::string("\x10\x94\x03\x08\xDE\x01", 6));
}

TEST(ExtendedStatusTest, FullRecordRoundTripsAndClears) {
  ExtendedStatus m;
  m.set_status(AUTH_ERROR);
  m.set_http_code(-1);
  m.set_reason(std::string("r\xff", 2));  // bytes are kept as they are
  m.set_message("m");
  m.set_sqlite_extended_error_code(266);
  m.set_system_error_code(2);
  // Only the first 13 bytes are pinned: two for status 4, then tag 0x10 and ten varint bytes for
  // http_code -1. The rest is covered by the round trip below.
  const std::string bytes = m.SerializeAsString();
  // A negative int32 takes ten bytes.
  EXPECT_EQ(bytes.substr(0, 13),
            std::string("\x08\x04\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 13));
  ExtendedStatus back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.status(), AUTH_ERROR);
  EXPECT_EQ(back.http_code(), -1);
  EXPECT_EQ(back.reason(), std::string("r\xff", 2));
  EXPECT_EQ(back.sqlite_extended_error_code(), 266);
  // Writing back the parsed copy must reproduce the bytes exactly, including the raw 0xFF in
  // reason.
  EXPECT_EQ(back.SerializeAsString(), bytes);

  // Clear removes every field and its presence, so status reads its default again and nothing is
  // written.
  back.Clear();
  EXPECT_FALSE(back.has_status());
  EXPECT_EQ(back.status(), GENERIC_ERROR);
  EXPECT_EQ(back.SerializeAsString(), "");
}

// MergeFrom copies only the fields present in source, so target's status and reason survive and
// only http_code is added.
TEST(ExtendedStatusTest, MergeCopiesPresentFieldsOnly) {
  ExtendedStatus target;
  target.set_status(CANCELLED);
  target.set_reason("keep");
  ExtendedStatus source;
  source.set_http_code(500);
  target.MergeFrom(source);
  EXPECT_EQ(target.status(), CANCELLED);
  EXPECT_EQ(target.reason(), "keep");
  EXPECT_TRUE(target.has_http_code());
  EXPECT_EQ(target.http_code(), 500);
}

}  // namespace
}  // namespace ds
}  // namespace orvel
