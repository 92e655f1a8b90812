/*
 * Tests BuildStampView's rules on stamps built in the test, then checks the stamp linked into this
 * binary for the neutral values the build is expected to produce.
 */
#include "base/build_data.h"

#include <string>

#include "absl/strings/match.h"
#include "gtest/gtest.h"

namespace zerin {
namespace base {
namespace {

// Zero-initialises first, so every field has a value before the tests change the ones they need.
BuildStamp TestStamp() {
  BuildStamp stamp{};
  stamp.builder = "builder";
  stamp.build_tool = "tool 1";
  stamp.build_id = "00000000-0000-0000-0000-000000000000";
  stamp.client_root = "root";
  stamp.build_host = "host";
  stamp.build_label = "";
  stamp.target_path = "out/prog";
  stamp.client_status_marker = "";
  stamp.build_time_text = "Built on Jan 2 2020 03:04:05 (1577934245)";
  stamp.depot_path = "depot";
  stamp.client_info = "";
  stamp.target_label = "//a:prog";
  stamp.platform = "plat";
  stamp.fdo_type = "none";
  stamp.lto_type = "thin";
  stamp.changelist_text = "0";
  stamp.auxiliary_number_text = "-1";
  stamp.changelist = 0;
  stamp.auxiliary_number = -1;
  stamp.client_state = 1;
  stamp.timestamp = 1577934245;
  stamp.verifiable = 1;
  stamp.other_build_flag = 0;
  stamp.baseline_changelist = 0;
  return stamp;
}

// The view holds a reference to the stamp, so the edits made after it is built are seen by the
// later checks.
TEST(BuildDataTest, EmptySlotsAreNull) {
  BuildStamp stamp = TestStamp();
  BuildStampView view(stamp);
  EXPECT_EQ(view.BuildLabel(), nullptr);
  EXPECT_EQ(view.ClientStatusMarker(), nullptr);
  EXPECT_EQ(view.ClientInfo(), nullptr);
  stamp.build_label = "release-7";
  stamp.client_status_marker = "(mint)";
  stamp.client_info = "from somewhere";
  EXPECT_STREQ(view.BuildLabel(), "release-7");
  EXPECT_STREQ(view.ClientStatusMarker(), "(mint)");
  EXPECT_STREQ(view.ClientInfo(), "from somewhere");
  EXPECT_STREQ(view.LtoType(), "thin");
  EXPECT_TRUE(view.IsVerifiable());
  EXPECT_FALSE(view.OtherBuildFlag());
}

// Drives changelist, auxiliary number and baseline through the same number: only -1 and 0 get
// special text, and every number not above 0 clamps to -1.
TEST(BuildDataTest, NumbersAndTheirTexts) {
  struct Case {
    int64_t number;
    const char* text;
    const char* expected_text;  // null: no text
    int32_t expected_number;
  } cases[] = {
      {-1, "-1", nullptr, -1},
      {0, "0", "<unknown>", -1},
      {-5, "-5", "-5", -1},
      {42, "42", "42", 42},
  };
  for (const Case& c : cases) {
    BuildStamp stamp = TestStamp();
    stamp.changelist = c.number;
    stamp.changelist_text = c.text;
    // The narrowing cast is harmless because every case value fits in 32 bits.
    stamp.auxiliary_number = static_cast<int32_t>(c.number);
    stamp.auxiliary_number_text = c.text;
    stamp.baseline_changelist = c.number;
    BuildStampView view(stamp);
    // Checks both text accessors against the same expectation, comparing pointers when the
    // expectation is null and contents otherwise.
    for (const char* text : {view.ChangelistText(), view.AuxiliaryNumberText()}) {
      if (c.expected_text == nullptr) {
        EXPECT_EQ(text, nullptr) << c.number;
      } else {
        EXPECT_STREQ(text, c.expected_text) << c.number;
      }
    }
    EXPECT_EQ(view.Changelist(), c.expected_number);
    EXPECT_EQ(view.AuxiliaryNumber(), c.expected_number);
    EXPECT_EQ(view.BaselineChangelist(), c.expected_number);
  }
}

// Codes outside 0 and 1, both negative and positive, must give state 2 and "unknown".
TEST(BuildDataTest, ClientState) {
  struct Case {
    int32_t code;
    int state;
    const char* name;
  } cases[] = {{1, 0, "mint"}, {0, 1, "modified"}, {-1, 2, "unknown"},
               {7, 2, "unknown"}};
  for (const Case& c : cases) {
    BuildStamp stamp = TestStamp();
    stamp.client_state = c.code;
    EXPECT_EQ(BuildStampView(stamp).ClientState(), c.state);
    EXPECT_STREQ(BuildStampView(stamp).ClientStateName(), c.name);
  }
}

// The linked stamp must have a 36-character id and a time text that starts with "Built on " and
// ends with its own timestamp in parentheses. It must also have no label, a changelist of 0 (text
// "<unknown>", number -1), an unknown client state, and the fixed target and host.
TEST(BuildDataTest, ThisBuildsStampIsNeutral) {
  EXPECT_EQ(std::string(BuildData::BuildId()).size(), 36u);
  EXPECT_TRUE(absl::StartsWith(BuildData::BuildTimeText(), "Built on "));
  EXPECT_TRUE(absl::EndsWith(BuildData::BuildTimeText(),
                             "(" + std::to_string(BuildData::Timestamp()) + ")"));
  EXPECT_EQ(BuildData::BuildLabel(), nullptr);
  EXPECT_STREQ(BuildData::ChangelistText(), "<unknown>");
  EXPECT_EQ(BuildData::Changelist(), -1);
  EXPECT_STREQ(BuildData::ClientStateName(), "unknown");
  EXPECT_STREQ(BuildData::TargetLabel(), "//python:zerin");
  EXPECT_STREQ(BuildData::BuildHost(), "build-host");
}

}  // namespace
}  // namespace base
}  // namespace zerin
