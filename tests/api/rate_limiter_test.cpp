// The rate limits on a hand-driven clock: buckets per address and per account, the growing delay
// after failed sign-ins, and that refused attempts never extend the wait of the right password.
#include "server/api/rate_limiter.h"

#include <gtest/gtest.h>

#include <memory>

namespace kestrova::api {
namespace {

class LimiterTest : public ::testing::Test {
 protected:
  RateLimiter Make(LimitPolicy policy) {
    return RateLimiter(policy, [t = now] { return *t; });
  }
  std::shared_ptr<double> now = std::make_shared<double>(1000);
};

TEST_F(LimiterTest, AnAddressBucketAllowsItsBurstThenRefillsAtItsRate) {
  LimitPolicy policy;
  policy.signInPerAddress = {3, 0.5};
  RateLimiter limiter = Make(policy);
  // Different accounts, one address: the address's bucket is what runs out.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(limiter.Take(Attempt::SignIn, "10.0.0.1", "u" + std::to_string(i)), 0) << i;
  EXPECT_DOUBLE_EQ(limiter.Take(Attempt::SignIn, "10.0.0.1", "u9"), 2.0);
  // Another address is not affected.
  EXPECT_EQ(limiter.Take(Attempt::SignIn, "10.0.0.2", "u9"), 0);
  *now += 2.0;
  EXPECT_EQ(limiter.Take(Attempt::SignIn, "10.0.0.1", "u9"), 0);
  EXPECT_GT(limiter.Take(Attempt::SignIn, "10.0.0.1", "u9"), 0);
}

TEST_F(LimiterTest, ARefusalTakesNoTokenFromTheOtherBucket) {
  LimitPolicy policy;
  policy.signInPerAddress = {100, 1};
  policy.signInPerAccount = {1, 0.1};
  RateLimiter limiter = Make(policy);
  EXPECT_EQ(limiter.Take(Attempt::SignIn, "a", "victim"), 0);
  for (int i = 0; i < 50; ++i) EXPECT_GT(limiter.Take(Attempt::SignIn, "a", "victim"), 0);
  // The account's refusals took nothing from the address: 99 tokens are left there.
  for (int i = 0; i < 99; ++i)
    ASSERT_EQ(limiter.Take(Attempt::SignIn, "a", "x" + std::to_string(i)), 0);
  EXPECT_GT(limiter.Take(Attempt::SignIn, "a", "y"), 0);
}

TEST_F(LimiterTest, FailuresGrowTheDelayUpToTheCapAndRefusedAttemptsDoNotExtendIt) {
  LimitPolicy policy;
  policy.signInPerAccount = {1000, 1000};
  policy.signInPerAddress = {1000, 1000};
  policy.failuresPerAccount = {3, 1, 8, 900};
  policy.failuresPerAddress = {1000, 1, 8, 900};
  RateLimiter limiter = Make(policy);
  const double expected[] = {0, 0, 0, 1, 2, 4, 8, 8, 8};
  for (double delay : expected) {
    ASSERT_EQ(limiter.Take(Attempt::SignIn, "a", "ana"), 0);
    limiter.Failed("a", "ana");
    EXPECT_DOUBLE_EQ(limiter.Peek(Attempt::SignIn, "a", "ana"), delay);
    if (delay > 0) {
      // A flood of attempts while blocked: each refused, none counted, the wait unchanged.
      for (int i = 0; i < 100; ++i) EXPECT_GT(limiter.Take(Attempt::SignIn, "a", "ana"), 0);
      EXPECT_DOUBLE_EQ(limiter.Peek(Attempt::SignIn, "a", "ana"), delay);
    }
    *now += delay;
  }
  // The right password goes through once the (capped) delay is over, and clears the account.
  EXPECT_EQ(limiter.Take(Attempt::SignIn, "a", "ana"), 0);
  limiter.Succeeded("ana");
  limiter.Failed("a", "ana");
  EXPECT_EQ(limiter.Peek(Attempt::SignIn, "a", "ana"), 0);
}

TEST_F(LimiterTest, OldFailuresAreForgotten) {
  LimitPolicy policy;
  policy.failuresPerAccount = {1, 5, 60, 100};
  RateLimiter limiter = Make(policy);
  limiter.Failed("a", "ana");
  *now += 101;
  limiter.Failed("a", "ana");
  EXPECT_EQ(limiter.Peek(Attempt::SignIn, "a", "ana"), 0);
  limiter.Failed("a", "ana");
  EXPECT_DOUBLE_EQ(limiter.Peek(Attempt::SignIn, "a", "ana"), 5);
}

TEST_F(LimiterTest, EachKindHasItsOwnBuckets) {
  LimitPolicy policy;
  policy.registerPerAddress = {1, 0.01};
  policy.recoveryPerAddress = {10, 0.01};
  policy.recoveryPerAccount = {1, 0.001};
  policy.guestPerAddress = {2, 0.01};
  RateLimiter limiter = Make(policy);
  EXPECT_EQ(limiter.Take(Attempt::Register, "a", {}), 0);
  EXPECT_GT(limiter.Take(Attempt::Register, "a", {}), 0);
  EXPECT_EQ(limiter.Take(Attempt::Recovery, "a", "ana"), 0);
  EXPECT_DOUBLE_EQ(limiter.Take(Attempt::Recovery, "a", "ana"), 1000);
  EXPECT_EQ(limiter.Take(Attempt::Recovery, "a", "bob"), 0);
  EXPECT_EQ(limiter.Take(Attempt::Guest, "a", {}), 0);
  EXPECT_EQ(limiter.Peek(Attempt::Guest, "a", {}), 0);
  EXPECT_EQ(limiter.Take(Attempt::Guest, "a", {}), 0);
  EXPECT_GT(limiter.Peek(Attempt::Guest, "a", {}), 0);
  EXPECT_EQ(limiter.Take(Attempt::SignIn, "a", "ana"), 0);
}

TEST_F(LimiterTest, IdleEntriesAreSweptSoTheTableStaysBounded) {
  LimitPolicy policy;
  policy.maxTrackedKeys = 100;
  RateLimiter limiter = Make(policy);
  for (int i = 0; i < 1000; ++i) {
    (void)limiter.Take(Attempt::SignIn, "addr" + std::to_string(i), {});
    *now += 3600;
  }
  EXPECT_LE(limiter.TrackedKeys(), 101u);
}

TEST_F(LimiterTest, DisabledLimitsNeverRefuse) {
  LimitPolicy policy;
  policy.disabled = true;
  policy.signInPerAddress = {1, 0.001};
  RateLimiter limiter = Make(policy);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(limiter.Take(Attempt::SignIn, "a", "ana"), 0);
    limiter.Failed("a", "ana");
  }
}

}  // namespace
}  // namespace kestrova::api
