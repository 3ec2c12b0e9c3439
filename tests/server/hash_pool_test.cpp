// The bounded password-hashing pool under a flood, on a fake hasher the test holds and releases,
// so every outcome is decided by the test and not by timing.
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "server/backend/hash_pool.h"
#include "store_fixture.h"

namespace kestrova::backend {
namespace {

using namespace std::chrono_literals;
using testing::CodeOf;

// A hasher whose calls block until the test opens the gate; it counts how many run at once.
class HeldHasher {
 public:
  PasswordHasher Hasher() {
    PasswordHasher h;
    h.hash = [this](std::string_view password) {
      Hold();
      return "hash:" + std::string(password);
    };
    h.verify = [this](const std::string& hash, std::string_view password) {
      Hold();
      return hash == "hash:" + std::string(password);
    };
    h.needsRehash = [](const std::string&) { return false; };
    return h;
  }
  // Waits (bounded) until `n` calls are inside the hasher.
  bool AwaitInside(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return inside_ == n; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int maxInside() const {
    std::lock_guard lock(mutex_);
    return maxInside_;
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void Hold() {
    std::unique_lock lock(mutex_);
    ++inside_;
    ++calls_;
    maxInside_ = std::max(maxInside_, inside_);
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return open_; });
    --inside_;
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int maxInside_ = 0;
  int calls_ = 0;
  bool open_ = false;
};

// Waits (bounded) until `n` requests wait for a slot.
bool AwaitWaiting(const HashPool& pool, int n) {
  for (int i = 0; i < 10000; ++i) {
    if (pool.stats().waiting == n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(HashPool, AFloodRunsAtMostTheBoundAtOnceAndEveryoneIsServed) {
  HeldHasher held;
  HashPool pool({4, 60s}, held.Hasher());
  constexpr int kRequests = 32;
  std::vector<std::string> results(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] {
      auto r = pool.Hash("pw" + std::to_string(i));
      results[static_cast<std::size_t>(i)] = r.ok() ? r.value() : CodeOf(r);
    });
  ASSERT_TRUE(held.AwaitInside(4));
  ASSERT_TRUE(AwaitWaiting(pool, kRequests - 4));
  EXPECT_EQ(pool.stats().active, 4);
  held.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(held.maxInside(), 4);
  EXPECT_EQ(held.calls(), kRequests);
  for (int i = 0; i < kRequests; ++i)
    EXPECT_EQ(results[static_cast<std::size_t>(i)], "hash:pw" + std::to_string(i));
  EXPECT_EQ(pool.stats().busy, 0u);
  EXPECT_EQ(pool.stats().active, 0);
}

TEST(HashPool, BeyondTheBoundARequestGetsBusyWhenNoSlotFreesInTime) {
  HeldHasher held;
  HashPool pool({2, 0ms}, held.Hasher());
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) holders.emplace_back([&] { (void)pool.Verify("hash:x", "x"); });
  ASSERT_TRUE(held.AwaitInside(2));
  // Both slots are held: hashing and verifying alike are answered Busy at once, and nothing of
  // theirs reaches the hasher.
  const auto hashed = pool.Hash("y");
  const auto verified = pool.Verify("hash:y", "y");
  EXPECT_EQ(CodeOf(hashed), "Busy");
  EXPECT_EQ(CodeOf(verified), "Busy");
  EXPECT_EQ(hashed.error().message, HashPoolBusy().message);
  EXPECT_EQ(pool.stats().busy, 2u);
  EXPECT_EQ(held.calls(), 2);
  held.Open();
  for (auto& t : holders) t.join();
  // Once the slots are free the next request is served.
  EXPECT_EQ(pool.Hash("z").value(), "hash:z");
}

TEST(HashPool, AWaitingRequestTakesTheFirstSlotThatFrees) {
  HeldHasher held;
  HashPool pool({1, 60s}, held.Hasher());
  std::thread first([&] { (void)pool.Hash("a"); });
  ASSERT_TRUE(held.AwaitInside(1));
  Result<bool> second = HashPoolBusy();
  std::thread waiter([&] { second = pool.Verify("hash:b", "b"); });
  ASSERT_TRUE(AwaitWaiting(pool, 1));
  EXPECT_EQ(held.calls(), 1);
  held.Open();
  first.join();
  waiter.join();
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_TRUE(second.value());
  EXPECT_EQ(held.maxInside(), 1);
}

TEST(HashPool, TheBoundDefaultsToTheCoreCount) {
  HeldHasher held;
  const HashPool pool({}, held.Hasher());
  EXPECT_EQ(pool.stats().capacity,
            static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

// The backend's password paths go through the pool: a full pool answers Busy to sign-in and
// registration alike, and changes nothing.
using BackendHashing = testing::StoreTest;

TEST_P(BackendHashing, TheBackendAnswersBusyWhenThePoolIsFull) {
  BackendConfig config = testing::TestConfig(now);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto inside = std::make_shared<std::atomic<int>>(0);
  config.hasher = PasswordHasher::Argon2id(PasswordHashCost::Minimum());
  const auto realVerify = config.hasher.verify;
  config.hasher.verify = [gate, inside, realVerify](const std::string& h, std::string_view p) {
    ++*inside;
    while (!gate->load()) std::this_thread::sleep_for(1ms);
    --*inside;
    return realVerify(h, p);
  };
  config.hashPool = {1, 0ms};
  auto pooled = OpenStore(std::move(config));
  ASSERT_NE(pooled, nullptr);
  ASSERT_TRUE(pooled->RegisterWithEmail(testing::kTitle, "ana@example.org", "secret1").ok());

  std::thread holder(
      [&] { (void)pooled->LoginWithEmail(testing::kTitle, "x@example.org", "pw1234"); });
  for (int i = 0; i < 10000 && inside->load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(inside->load(), 1);
  EXPECT_EQ(CodeOf(pooled->LoginWithEmail(testing::kTitle, "ana@example.org", "secret1")), "Busy");
  EXPECT_EQ(CodeOf(pooled->RegisterWithEmail(testing::kTitle, "bob@example.org", "secret1")),
            "Busy");
  gate->store(true);
  holder.join();
  EXPECT_EQ(CodeOf(pooled->LoginWithEmail(testing::kTitle, "bob@example.org", "secret1")),
            "InvalidCredentials")
      << "the busy registration made no account";
  EXPECT_TRUE(pooled->LoginWithEmail(testing::kTitle, "ana@example.org", "secret1").ok());
  EXPECT_EQ(pooled->hashing().busy, 2u);
}

KESTROVA_ON_EVERY_STORE(BackendHashing);

}  // namespace
}  // namespace kestrova::backend
