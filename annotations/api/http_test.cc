/*
 * Exercises the API annotation schemas. It checks the names each generated file registers under,
 * how HttpRule's pattern oneof behaves when set, merged, serialized and parsed, and how
 * MediaUpload and Visibility handle defaults, empty entries and unknown numbers. It also reads the
 * visibility and authz options back from descriptors or after a round trip. Each test builds its
 * own messages; the only shared piece is Bytes, which spells out the expected wire bytes.
 */
#include "zerin/api/http.pb.h"

#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "zerin/api/annotations.pb.h"
#include "zerin/api/authz.pb.h"
#include "zerin/api/media.pb.h"
#include "zerin/api/visibility.pb.h"

namespace vandor::api {
namespace {

// A brace list lets expected wire bytes contain 0x00, which a C string literal would end at.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(ApiAnnotationSchemasTest, RegisteredNames) {
  EXPECT_EQ(HttpRule::descriptor()->file()->name(), "zerin/api/http.proto");
  // Naming the extension links its schema file in from the static library.
  EXPECT_EQ(http.number(), 72295728);
  // The full name includes the package. The extension is declared in annotations.proto, not in
  // http.proto beside HttpRule.
  const auto* http_option =
      google::protobuf::DescriptorPool::generated_pool()->FindExtensionByName(
          "vandor.api.http");
  ASSERT_NE(http_option, nullptr);
  EXPECT_EQ(http_option->file()->name(), "zerin/api/annotations.proto");
  EXPECT_EQ(MediaUpload::descriptor()->file()->name(), "zerin/api/media.proto");
  EXPECT_EQ(AuthorizationRule::descriptor()->file()->name(), "zerin/api/authz.proto");
  EXPECT_EQ(Visibility::descriptor()->file()->name(), "zerin/api/visibility.proto");
  // proto3 here is why empty scalars are left out of the output in the tests below.
  EXPECT_EQ(HttpRule::descriptor()->file()->syntax(),
            google::protobuf::FileDescriptor::SYNTAX_PROTO3);
}

// get and post belong to the same oneof, so setting post clears get; reading get afterwards gives
// the empty string.
TEST(HttpRuleTest, SettingAnotherPatternMemberReplacesTheFirst) {
  HttpRule rule;
  rule.set_get("/a");
  rule.set_post("/b");
  EXPECT_EQ(rule.pattern_case(), HttpRule::kPost);
  EXPECT_EQ(static_cast<int>(rule.pattern_case()), 4);
  EXPECT_EQ(rule.get(), "");
  EXPECT_EQ(rule.SerializeAsString(), Bytes({0x22, 0x02, '/', 'b'}));
}

// The empty selector is an unset proto3 scalar and writes nothing. The empty get still selects a
// oneof member, so it is written, with zero length. A default Http writes nothing at all.
TEST(HttpRuleTest, SetEmptyMemberIsWrittenButEmptyScalarsAreNot) {
  HttpRule rule;
  rule.set_selector("");
  rule.set_get("");
  EXPECT_EQ(rule.SerializeAsString(), Bytes({0x12, 0x00}));
  EXPECT_EQ(Http().SerializeAsString(), "");
}

TEST(HttpRuleTest, MergeRules) {
  HttpRule target;
  target.set_get("/x");
  target.set_body("keep");
  HttpRule source;
  source.mutable_custom()->set_kind("HEAD");
  // The source's set oneof member replaces the target's get. body, empty in the source, is not
  // merged in, so the target keeps its own value.
  target.MergeFrom(source);
  EXPECT_EQ(target.pattern_case(), HttpRule::kCustom);
  EXPECT_EQ(target.custom().kind(), "HEAD");
  EXPECT_EQ(target.body(), "keep");
}

TEST(HttpRuleTest, InvalidUtf8InCustomPathFailsTheParse) {
  HttpRule rule;
  rule.mutable_custom()->set_path("ok");
  std::string bytes = rule.SerializeAsString();
  bytes.back() = '\xFF';  // Corrupts the last byte of the path.
  EXPECT_FALSE(HttpRule().ParseFromString(bytes));
  Http http_list;
  // Wraps the corrupted rule as an entry of Http. A one-byte length works because the serialized
  // rule is short, and the nested failure makes the outer parse fail too.
  std::string list_bytes = "\x0A" + std::string(1, bytes.size()) + bytes;
  EXPECT_FALSE(http_list.ParseFromString(list_bytes));
}

// Counts every HttpRule field that carries field_visibility and requires each one to name
// VANDOR_INTERNAL; adding or removing a mark changes the expected 5.
TEST(HttpRuleTest, FieldVisibilityMarksFiveFields) {
  int marked = 0;
  const auto* descriptor = HttpRule::descriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto& options = descriptor->field(i)->options();
    if (options.HasExtension(field_visibility)) {
      EXPECT_EQ(options.GetExtension(field_visibility).restriction(),
                "VANDOR_INTERNAL");
      ++marked;
    }
  }
  EXPECT_EQ(marked, 5);
}

TEST(MediaUploadTest, DefaultsWriteNothingEmptyListEntriesAreKept) {
  MediaUpload upload;
  EXPECT_EQ(upload.SerializeAsString(), "");
  upload.add_mime_types("");
  upload.add_mime_types("");
  // Each empty entry is kept and written with zero length, unlike the empty scalars above.
  EXPECT_EQ(upload.SerializeAsString(), Bytes({0x32, 0x00, 0x32, 0x00}));
}

TEST(MediaUploadTest, UnusedAndReservedNumbersRoundTripAsUnknownFields) {
  // Field 1 (varint 1) and field 3 (true) on MediaUpload.
  MediaUpload upload;
  ASSERT_TRUE(upload.ParseFromString(Bytes({0x08, 0x01, 0x18, 0x01})));
  EXPECT_TRUE(upload.enabled());
  // The known field is written before the retained unknown one, so the output order differs from
  // the input.
  EXPECT_EQ(upload.SerializeAsString(), Bytes({0x18, 0x01, 0x08, 0x01}));

  // Reserved field 2 on Visibility.
  Visibility visibility;
  ASSERT_TRUE(visibility.ParseFromString(Bytes({0x12, 0x01, 'x'})));
  // The reserved number is not read into rules; its bytes come back unchanged on serialization.
  EXPECT_EQ(visibility.rules_size(), 0);
  EXPECT_EQ(visibility.SerializeAsString(), Bytes({0x12, 0x01, 'x'}));
}

TEST(VisibilityTest, MessagesCarryTheirOwnRestriction) {
  for (const auto* descriptor :
       {Visibility::descriptor(), VisibilityRule::descriptor()}) {
    // Both messages must carry the same restriction string, exactly as written.
    EXPECT_EQ(descriptor->options().GetExtension(message_visibility).restriction(),
              "VANDOR_INTERNAL,TELVORA");
  }
}

TEST(VisibilityTest, FieldOptionsCoexist) {
  google::protobuf::FieldOptions options;
  options.MutableExtension(authz)->set_permissions("read");
  options.MutableExtension(field_visibility)->set_restriction("INTERNAL");
  google::protobuf::FieldOptions copy;
  // The two extensions on one FieldOptions survive the same round trip side by side.
  ASSERT_TRUE(copy.ParseFromString(options.SerializeAsString()));
  EXPECT_EQ(copy.GetExtension(authz).permissions(), "read");
  EXPECT_EQ(copy.GetExtension(field_visibility).restriction(), "INTERNAL");
}

}  // namespace
}  // namespace vandor::api
