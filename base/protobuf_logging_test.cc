/*
 * Checks that the runtime's log lines pass through the installed handler. A WARNING reaches stderr
 * in the log's own prefix format at this test's file and line. A FATAL keeps the runtime's
 * bracketed line and still throws FatalException.
 */
#include "base/protobuf_logging.h"

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <string>

#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace base {
namespace {

using ::testing::MatchesRegex;

TEST(ProtobufLoggingTest, RuntimeLinesBecomeLogMessages) {
  // Besides checking that installation ran, this reference keeps the handler's file linked in.
  ASSERT_TRUE(ProtobufLogHandlerInstalled());
  testing::internal::CaptureStderr();
  GOOGLE_LOG(WARNING) << "from the runtime";
  // The expected prefix is W, four digits of month and day, then the test file's name and line as
  // the log writes them.
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              MatchesRegex("W[0-9]{4} .* protobuf_logging_test\\.cc:[0-9]+\\] "
                           "from the runtime\n"));
}

TEST(ProtobufLoggingTest, FatalIsTheRuntimesOwnLineAndThrow) {
  testing::internal::CaptureStderr();
  bool thrown = false;
  try {
    // The handler returns for FATAL, so the runtime's own throw is what leaves this block.
    GOOGLE_LOG(FATAL) << "runtime fatal";
  } catch (const google::protobuf::FatalException&) {
    thrown = true;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(thrown);
  EXPECT_THAT(err, MatchesRegex("\\[libprotobuf FATAL .*protobuf_logging_test\\.cc:"
                                "[0-9]+\\] runtime fatal\n"));
}

}  // namespace
}  // namespace base
}  // namespace zerin
