/*
 * Tests the soft-assertion macros by recording both log lines and delegate reports. The tests
 * cover the order of report and log, continuing after a failure, how closure sites are named, a
 * null delegate, a silenced file and the default delegate.
 */
#include "client/common/soft_assert.h"

#include <memory>

#include "client/base/instrumentation.h"
#include "client/base/testing/recording_instrumentation_provider.h"
#include "client/common/testing/recording_metrics_delegate.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace {

using ::testing::HasSubstr;
using testing::RecordingInstrumentationProvider;
using testing::RecordingMetricsDelegate;

class SoftAssertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Instrumentation::Cleanup();
    Instrumentation::Initialize(provider_);
  }
  void TearDown() override {
    Instrumentation::Cleanup();
    Instrumentation::Initialize(nullptr);
  }

  std::shared_ptr<RecordingInstrumentationProvider> provider_ =
      std::make_shared<RecordingInstrumentationProvider>();
  RecordingMetricsDelegate metrics_;
};

// Returns `value + 1` whatever the check says, so the result shows that execution went past the
// assertion.
int CheckPositive(MetricsDelegate* metrics, int value) {
  ZERIN_SOFT_ASSERT(metrics, value > 0);
  return value + 1;  // carries on after a failure
}

TEST_F(SoftAssertTest, ReportsThenLogsThenContinues) {
  // 99 is a sentinel: any other value proves the hook ran.
  size_t lines_at_report = 99;
  metrics_.set_on_assertion(
      [&](const Location&) { lines_at_report = provider_->lines().size(); });

  // -1 fails the check, and -1 + 1 = 0 shows the function went on.
  EXPECT_EQ(CheckPositive(&metrics_, -1), 0);
  // The hook saw no lines, so the report came before the ERROR line.
  EXPECT_EQ(lines_at_report, 0u);  // reported before the ERROR line
  ASSERT_EQ(metrics_.assertion_count(), 1u);
  const Location site = metrics_.assertions()[0];
  EXPECT_STREQ(site.function, "CheckPositive");
  EXPECT_STREQ(site.basename, "soft_assert_test.cc");

  const auto lines = provider_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::kError);
  EXPECT_THAT(lines[0].line, HasSubstr("] " + site.ToString() +
                                       " Assertion failed: value > 0"));
}

TEST_F(SoftAssertTest, PassingConditionDoesNothing) {
  EXPECT_EQ(CheckPositive(&metrics_, 5), 6);
  EXPECT_EQ(metrics_.assertion_count(), 0u);
  EXPECT_TRUE(provider_->lines().empty());
}

TEST_F(SoftAssertTest, ClosureSiteIsNamedOperatorCall) {
  // A string literal's address is never null, so the condition is always false; it is logged as
  // written, quotes included.
  auto closure = [this] { ZERIN_SOFT_ASSERT(&metrics_, !"closure failed"); };
  closure();
  ASSERT_EQ(metrics_.assertion_count(), 1u);
  EXPECT_STREQ(metrics_.assertions()[0].function, "operator()");
  EXPECT_TRUE(provider_->HasLineContaining(
      ":operator() Assertion failed: !\"closure failed\""));
}

TEST_F(SoftAssertTest, WithoutDelegateStillLogs) {
  CheckPositive(nullptr, 0);
  EXPECT_TRUE(provider_->HasLineContaining("Assertion failed: value > 0"));
}

TEST_F(SoftAssertTest, SilencedFileReportsButDoesNotLog) {
  // A new lambda site is used because `CheckPositive`'s static site may already have been built,
  // with its level, by an earlier test.
  Instrumentation::GetInstance()->AddFileLevel("soft_assert_test", 3);
  auto site = [this] { ZERIN_SOFT_ASSERT(&metrics_, 1 == 2); };
  site();
  EXPECT_EQ(metrics_.assertion_count(), 1u);
  EXPECT_TRUE(provider_->lines().empty());
}

TEST_F(SoftAssertTest, DefaultMetricsDelegateIgnoresReports) {
  MetricsDelegate metrics;
  EXPECT_FALSE(metrics.break_on_assertion);
  // The base `RecordAssertion` does nothing and the trap is off, but the ERROR line is still
  // written.
  CheckPositive(&metrics, 0);
  EXPECT_EQ(provider_->lines().size(), 1u);
}

}  // namespace
}  // namespace zerin
