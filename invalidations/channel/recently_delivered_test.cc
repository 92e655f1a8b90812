#include "invalidations/channel/recently_delivered.h"

#include <string>

#include "gtest/gtest.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

TEST(RecentlyDeliveredTest, AnIdIsNewOnceUntilItIsForgottenOldestFirst) {
  RecentlyDelivered delivered(3);
  EXPECT_TRUE(delivered.Add("m1"));
  EXPECT_FALSE(delivered.Add("m1"));
  EXPECT_TRUE(delivered.Add("m2"));
  EXPECT_TRUE(delivered.Add("m3"));
  // A fourth pushes out the oldest only: m1 is new again, m2 and m3 are not.
  EXPECT_TRUE(delivered.Add("m4"));
  EXPECT_EQ(delivered.size(), 3u);
  EXPECT_FALSE(delivered.Add("m3"));
  EXPECT_FALSE(delivered.Add("m2"));
  EXPECT_TRUE(delivered.Add("m1"));
  // Adding m1 again pushed out m2.
  EXPECT_TRUE(delivered.Add("m2"));
  EXPECT_EQ(delivered.size(), 3u);
}

TEST(RecentlyDeliveredTest, AnEmptyIdOrNoCapacityRemembersNothing) {
  RecentlyDelivered delivered(2);
  EXPECT_TRUE(delivered.Add(""));
  EXPECT_TRUE(delivered.Add(""));
  EXPECT_EQ(delivered.size(), 0u);
  RecentlyDelivered none(0);
  EXPECT_TRUE(none.Add("m1"));
  EXPECT_TRUE(none.Add("m1"));
}

TEST(RecentlyDeliveredTest, StaysBoundedOverManyIds) {
  RecentlyDelivered delivered(64);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(delivered.Add("m" + std::to_string(i)));
  }
  EXPECT_EQ(delivered.size(), 64u);
  EXPECT_FALSE(delivered.Add("m9999"));
  EXPECT_FALSE(delivered.Add("m9936"));
  EXPECT_TRUE(delivered.Add("m9935"));
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
