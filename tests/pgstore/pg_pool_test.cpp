// The PostgreSQL store's connection pool: it stays within its size, a request beyond it waits a
// bounded time, and a connection the server dropped is replaced instead of failing for good.
#include <gmock/gmock.h>

#include <future>
#include <pqxx/pqxx>
#include <thread>

#include "server/pgstore/pg_storage.h"
#include "tests/pgstore/pg_test_cluster.h"

namespace kestrova::backend {
namespace {

// Opens a store on the test's own schema and puts its connection pool under strain from outside,
// with a row lock, terminated connections and parallel writers. The store's URL carries the schema
// name as its application name, so pg_stat_activity can pick out the pool's connections from all
// others. Accounts are created first, since the record writes that follow need their player ids.
constexpr RecordBounds kBounds{100, 1 << 20};

// Gives sixteen upper-case hex digits, beginning with 0000000000000001; the 17th byte holds the
// terminator. The plain static counter relies on accounts being created from one thread at a time,
// as the tests do.
std::string NextId() {
  static int n = 0;
  char id[17];
  std::snprintf(id, sizeof id, "%016X", ++n);
  return id;
}

class PgPool : public ::testing::Test {
 protected:
  // The suffix can begin with "&" because schema.url() already carries its options parameter after
  // a "?".
  void SetUp() override {
    ASSERT_TRUE(schema.ok()) << schema.error();
    // Named, so the test can find its own connections among the other tests'.
    url = schema.url() + "&application_name=" + schema.name();
  }

  // Records a failure and returns null, so each caller asserts the pointer before using it.
  std::unique_ptr<Storage> Open(std::size_t size, std::chrono::milliseconds wait) {
    PgOptions options;
    options.poolSize = size;
    options.acquireTimeout = wait;
    auto opened = OpenPgStorage(url, options);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  std::string Player(Storage& storage, const std::string& device) {
    auto made = storage.CreateAccount(LoginKind::Device, device, 0, NextId);
    EXPECT_TRUE(made.ok());
    return made.ok() ? made.value().playerId : "";
  }

  // Query connects through schema.url(), which lacks the application name, so it does not count
  // itself. If it fails, its "error: ..." text makes stoi throw and the test fails.
  int OwnConnections() {
    return std::stoi(schema.Query(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + schema.name() + "'"));
  }

  // Outlives the store, which each test holds in a local variable, so the store is destroyed
  // before the schema is dropped.
  testing::PgSchema schema;
  std::string url;
};

TEST_F(PgPool, ARequestBeyondThePoolWaitsThenFailsAndTheHeldOneFinishes) {
  auto storage = Open(1, std::chrono::milliseconds(300));
  ASSERT_NE(storage, nullptr);
  const std::string ana = Player(*storage, "ana");
  // Another session holds ana's row, so ana's write keeps the pool's only connection busy.
  pqxx::connection blocker(schema.url());
  pqxx::work hold(blocker);
  hold.exec("SELECT 1 FROM players WHERE player_id = '" + ana + "' FOR UPDATE");
  auto held = std::async(std::launch::async, [&] {
    return storage->WriteRecord(ana, {{"Coins", "1"}}, true, 1, kBounds);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the write is waiting
  const auto before = std::chrono::steady_clock::now();
  Result<bool> refused = storage->PlayerExists(ana);
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::StorageError);
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr("busy"));
  // Allows 50 ms of slack below the 300 ms limit; a refusal that came at once would fail here.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_EQ(OwnConnections(), 1);
  // Ends the transaction and frees the row. This must come before held.get(), because the write
  // cannot finish while the lock stands.
  hold.commit();
  Result<RecordWrite> written = held.get();
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(written.value(), RecordWrite::Written);
  EXPECT_TRUE(storage->PlayerExists(ana).value());
}

TEST_F(PgPool, AConnectionTheServerDroppedIsReplaced) {
  auto storage = Open(2, std::chrono::milliseconds(2000));
  ASSERT_NE(storage, nullptr);
  const std::string ana = Player(*storage, "ana");
  ASSERT_TRUE(storage->WriteRecord(ana, {{"Coins", "1"}}, true, 1, kBounds).ok());
  // The count covers the connections found, so "t" shows that there was at least one to drop and
  // the test did not pass idly.
  EXPECT_EQ(schema.Query("SELECT count(pg_terminate_backend(pid)) > 0 FROM pg_stat_activity "
                         "WHERE application_name = '" +
                         schema.name() + "'"),
            "t");
  // The first request may find its connection dead and fail; it must not stay failed.
  Result<RecordWrite> first = storage->WriteRecord(ana, {{"Coins", "2"}}, true, 2, kBounds);
  if (!first.ok()) {
    EXPECT_EQ(first.error().code, ErrorCode::StorageError);
  }
  Result<RecordWrite> second = storage->WriteRecord(ana, {{"Coins", "3"}}, true, 3, kBounds);
  ASSERT_TRUE(second.ok()) << second.error().message;
  // Holds whether or not the first write succeeded, as the later one replaces its value.
  EXPECT_EQ(storage->ReadRecord(ana, true).value().at("Coins").value, "3");
}

TEST_F(PgPool, ThePoolNeverOpensMoreThanItsSize) {
  auto storage = Open(3, std::chrono::milliseconds(5000));
  ASSERT_NE(storage, nullptr);
  std::vector<std::string> players;
  for (int i = 0; i < 8; ++i) players.push_back(Player(*storage, "p" + std::to_string(i)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Each thread writes only its own player's record, so the 160 writes compete for the three
  // connections and not for rows.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        if (!storage->WriteRecord(players[t], {{"n", std::to_string(i)}}, true, i, kBounds).ok())
          ++failures;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(OwnConnections(), 3);
  EXPECT_GE(OwnConnections(), 1);
}

}  // namespace
}  // namespace kestrova::backend
