/*
 * Checks that the ids still pending and the ids passed to a cancel are kept as two separate
 * records, and that clearing empties the first and is itself counted.
 */
#include "platform/local/notifications.h"

#include <gtest/gtest.h>

namespace kestrova::local {
namespace {

TEST(InProcessNotifications, CancelTakesBackOnlyThatId) {
  InProcessNotifications notifications;
  notifications.Schedule(1);
  notifications.Schedule(2);

  notifications.Cancel(1);

  EXPECT_FALSE(notifications.IsPending(1));
  EXPECT_TRUE(notifications.IsPending(2));
  EXPECT_EQ(notifications.cancelled(), std::vector<int>{1});
}

TEST(InProcessNotifications, CancelOfNothingPendingIsRecordedAndHarmless) {
  InProcessNotifications notifications;
  notifications.Schedule(2);

  notifications.Cancel(1);
  notifications.Cancel(1);

  // Id 1 was not scheduled here, yet both calls are listed: the record counts requests, duplicates
  // included, rather than removals.
  EXPECT_EQ(notifications.cancelled(), (std::vector<int>{1, 1}));
  EXPECT_TRUE(notifications.IsPending(2));
}

TEST(InProcessNotifications, ClearAllEmptiesEverything) {
  InProcessNotifications notifications;
  notifications.Schedule(1);
  notifications.Schedule(7);

  notifications.ClearAll();

  EXPECT_EQ(notifications.pendingCount(), 0u);
  EXPECT_EQ(notifications.clearAllCount(), 1);
}

}  // namespace
}  // namespace kestrova::local
