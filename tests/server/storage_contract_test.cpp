// What every store must do beyond single requests, on SQLite files and on PostgreSQL alike:
// schema versions and migrations, all-or-nothing writes, bytes kept exactly, and several
// backends writing to one database at once.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/backend/schema.h"
#include "server/backend/sqlite_db.h"
#include "server/backend/sqlite_storage.h"
#include "store_fixture.h"

namespace kestrova::backend {
namespace {

using testing::CodeOf;
using testing::kTitle;
using testing::StoreKind;

// One database, shared by every store the test opens on it.
class SharedDatabase : public ::testing::TestWithParam<StoreKind> {
 protected:
  // Prepares only the place for a database and opens no store, so each test chooses its own seeds
  // and limits. Exactly one of `pg` and `dir` is set; the other stays null, which is why the
  // helpers below ask GetParam() before they touch either. A fatal failure here keeps the test
  // body from running.
  void SetUp() override {
    if (GetParam() == StoreKind::Postgres) {
      pg = std::make_unique<testing::PgSchema>();
      ASSERT_TRUE(pg->ok()) << pg->error();
    } else {
      dir = std::make_unique<testing::TempDir>();
    }
  }

  std::string Url() const {
    return GetParam() == StoreKind::Postgres ? pg->url() : dir->File("backend.sqlite");
  }

  // Varies only the key bound and leaves the other limits at their defaults. Tests that write
  // through two stores give them different seeds, because equal seeds would make both draw the
  // same random sequence.
  std::unique_ptr<BackendStore> Open(std::uint64_t seed = 42, std::size_t maxKeys = 100) {
    RecordLimits limits;
    limits.maxKeysPerRecord = maxKeys;
    return Open(seed, limits);
  }

  // A failed open is recorded without stopping the test and gives null, so a caller that goes on
  // must check the pointer. Every store opened here reads the same `now`, so moving it moves the
  // clock of them all.
  std::unique_ptr<BackendStore> Open(std::uint64_t seed, const RecordLimits& limits) {
    BackendConfig config = testing::TestConfig(now);
    config.random = SeededRandom(seed);
    config.limits = limits;
    auto opened = OpenStore(Url(), std::move(config));
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  // This store's own migrations followed by `extra`.
  std::vector<Migration> Migrations(std::vector<Migration> extra = {}) const {
    const auto own = GetParam() == StoreKind::Postgres ? PgSchemaMigrations() : SchemaMigrations();
    std::vector<Migration> all(own.begin(), own.end());
    // The extra migrations go last, so their versions must be above the store's own.
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // Opens the storage layer without a BackendStore and with a migration list of the test's
  // choosing. The result is handed back unchecked, because some tests expect the open to be
  // refused.
  Result<std::unique_ptr<Storage>> OpenRaw(const std::vector<Migration>& migrations) {
    if (GetParam() == StoreKind::Postgres) {
      PgOptions options;
      options.migrations = migrations;
      return OpenPgStorage(Url(), options);
    }
    return OpenSqliteStorage(Url(), 1000, migrations);
  }

  // The first field of a fixed query against the database, as text.
  std::string Query(const std::string& sqlText) {
    if (GetParam() == StoreKind::Postgres) return pg->Query(sqlText);
    // A connection of its own, apart from any store the test holds open, so it sees only what has
    // been committed.
    auto db = sql::Database::Open(Url(), 1000);
    if (!db) return "error: " + db.error().message;
    sql::Query q = db.value()->Prepare(sqlText);
    // Next() is false both at the end of the rows and on a failure; failed() tells the two apart,
    // so an empty result gives "" and a broken statement "error".
    return q.Next() ? q.Text(0) : (q.failed() ? "error" : "");
  }

  // Shared because the clock in each BackendConfig keeps its own reference to the value.
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'700'000'000);
  std::unique_ptr<testing::PgSchema> pg;
  std::unique_ptr<testing::TempDir> dir;
};

// Versions are compared in order, so a migration added to one store alone fails here, and the last
// of the list must be the version the program reports as its latest.
TEST(SchemaVersions, BothStoresKnowTheSameVersions) {
  std::vector<int> sqlite, postgres;
  for (const Migration& m : SchemaMigrations()) sqlite.push_back(m.version);
  for (const Migration& m : PgSchemaMigrations()) postgres.push_back(m.version);
  EXPECT_EQ(sqlite, postgres);
  EXPECT_EQ(sqlite.back(), LatestSchemaVersion());
}

// Only a password between the user's colon and the @ is masked. The colon before a port is left
// alone, as in db:5432, and a file whose name merely begins with "postgresql" is still a path,
// since the scheme's "://" is missing.
TEST(DatabaseUrl, PostgresUrlsAndRedaction) {
  struct Case {
    const char* url;
    bool postgres;
    const char* redacted;
  };
  const Case cases[] = {
      {"postgresql://kestrova:s3cret@db:5432/k", true, "postgresql://kestrova:***@db:5432/k"},
      {"postgres://u:p@h/d?sslmode=require", true, "postgres://u:***@h/d?sslmode=require"},
      {"postgresql://kestrova@db/k", true, "postgresql://kestrova@db/k"},
      {"postgresql://db:5432/k", true, "postgresql://db:5432/k"},
      {"/var/lib/kestrova/backend.sqlite", false, "/var/lib/kestrova/backend.sqlite"},
      {"postgresql.sqlite", false, "postgresql.sqlite"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPostgresUrl(c.url), c.postgres) << c.url;
    EXPECT_EQ(RedactUrl(c.url), c.redacted) << c.url;
  }
}

TEST(DatabaseUrl, AnUnreachableServerFailsTheOpenWithAStorageError) {
  auto opened = OpenStore("postgresql://kestrova:pw@127.0.0.1:1/none",
                          testing::TestConfig(std::make_shared<std::int64_t>(0)));
  EXPECT_EQ(CodeOf(opened), "StorageError");
  // The message may end up in a log, so the password from the URL must not be in it.
  EXPECT_THAT(opened.error().message, ::testing::Not(::testing::HasSubstr("pw@")));
}

TEST_P(SharedDatabase, TheUrlChoosesTheStore) {
  auto store = Open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->storageKind(), GetParam() == StoreKind::Postgres ? "postgresql" : "sqlite");
}

TEST_P(SharedDatabase, AnOlderDatabaseIsMigratedAndKeepsItsData) {
  std::string ana;
  {
    auto store = Open();
    ASSERT_EQ(store->schemaVersion(), LatestSchemaVersion());
    // The id is kept outside this block; the store itself closes at the end of it, before the
    // newer migrations run.
    ana = store->LoginWithDeviceKey(kTitle, "ana", true).value().playerId;
    ASSERT_TRUE(store->UpdateRecord(ana, {{"Coins", "5000"}}, true).ok());
  }
  // Counted from the current latest version, so the test still holds after real migrations are
  // added.
  const int next = LatestSchemaVersion() + 1;
  const std::vector<Migration> newer =
      Migrations({{next, "CREATE TABLE extra (a INTEGER); INSERT INTO extra (a) VALUES (7);"}});
  {
    auto migrated = OpenRaw(newer);
    ASSERT_TRUE(migrated.ok()) << migrated.error().message;
    EXPECT_EQ(migrated.value()->SchemaVersion().value(), next);
    // Read through the migrated storage itself: the record written under the older schema is still
    // there.
    EXPECT_EQ(migrated.value()->ReadRecord(ana, true).value().at("Coins").value, "5000");
  }
  EXPECT_EQ(Query("SELECT a FROM extra"), "7");
  // Opening again applies nothing twice (the INSERT would add a second row).
  ASSERT_TRUE(OpenRaw(newer).ok());
  EXPECT_EQ(Query("SELECT count(*) FROM extra"), "1");
  // A build that knows only the older schema refuses the newer database and leaves it alone.
  EXPECT_EQ(CodeOf(OpenRaw(Migrations())), "IncompatibleStore");
  // The count is read again after the refusal: the table and its one row are as they were.
  EXPECT_EQ(Query("SELECT count(*) FROM extra"), "1");
}

TEST_P(SharedDatabase, AFailingMigrationLeavesThePreviousVersionWhole) {
  // Creates the database at the latest version and closes it, so that only the extra migration is
  // left to run below.
  Open().reset();
  const int next = LatestSchemaVersion() + 1;
  // The first statement is valid and the second fails, so the table `half` would remain if the
  // migration were not undone as a whole.
  auto broken = OpenRaw(
      Migrations({{next, "CREATE TABLE half (a INTEGER); INSERT INTO missing_table VALUES (1);"}}));
  EXPECT_EQ(CodeOf(broken), "StorageError");
  // Opening with the usual list also proves that the version did not advance: a higher one would
  // be refused as IncompatibleStore.
  auto store = Open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->schemaVersion(), LatestSchemaVersion());
  // The table must be missing, so the query itself fails; only the start of the text is compared
  // because the rest may differ between the databases.
  EXPECT_THAT(Query("SELECT count(*) FROM half"), ::testing::StartsWith("error"));
}

TEST_P(SharedDatabase, ARefusedUpdateWritesNoneOfItsKeys) {
  auto store = Open(42, 12);
  const std::string ana = store->LoginWithDeviceKey(kTitle, "ana", true).value().playerId;
  RecordChanges first;
  for (int i = 0; i < 10; ++i) first.emplace_back("k" + std::to_string(i), "old");
  ASSERT_TRUE(store->UpdateRecord(ana, first, true).ok());
  // Changes one key it holds and adds three: the record would hold 13 of 12.
  *now += 5;
  EXPECT_EQ(
      CodeOf(store->UpdateRecord(ana, {{"k0", "new"}, {"a", "1"}, {"b", "2"}, {"c", "3"}}, true)),
      "RecordFull");
  const RecordMap record = store->GetRecord(ana, ana).value();
  EXPECT_EQ(record.size(), 10u);
  EXPECT_EQ(record.at("k0").value, "old");
  // Five seconds back is the time of the first update.
  EXPECT_EQ(record.at("k0").lastUpdated, *now - 5);
}

TEST_P(SharedDatabase, TextsAreKeptByteForByte) {
  auto store = Open();
  const std::string device = "dev\xff\xfe-\xc3\xa9";
  const std::string ana = store->LoginWithDeviceKey(kTitle, device, true).value().playerId;
  // An "a" followed by a combining diaeresis, then a byte that is not valid UTF-8. A store that
  // normalised text would turn the pair into one character and the key would no longer be found.
  const std::string key = "Na\xcc\x88me\xff";
  // The length is given because a string built from a plain literal would end at the zero byte.
  // The rest adds an invalid byte, a cut-off two-byte sequence and a lone continuation byte.
  const std::string value = std::string("a\0b", 3) + "\xff\xc3(\x80 end";
  ASSERT_TRUE(store->UpdateRecord(ana, {{key, value}, {"Empty", ""}}, true).ok());
  ASSERT_TRUE(store->SetDisplayName(ana, "\xe2\x82\xac\xff").ok());
  // A second store while the first is still open, so the values come from the database and not
  // from the first store's memory.
  auto reopened = Open(7);
  const RecordMap record = reopened->GetRecord(ana, ana).value();
  ASSERT_EQ(record.count(key), 1u);
  EXPECT_EQ(record.at(key).value, value);
  EXPECT_EQ(record.at("Empty").value, "");
  // Gives ana's id only if the stored device key matches byte for byte.
  EXPECT_EQ(reopened->LoginWithDeviceKey(kTitle, device, false).value().playerId, ana);
  const std::string bob = reopened->LoginWithDeviceKey(kTitle, "bob", true).value().playerId;
  ASSERT_TRUE(reopened->AddFriend(bob, ana).ok());
  EXPECT_EQ(reopened->GetFriends(bob, true).value().at(0).displayName, "\xe2\x82\xac\xff");
}

// Two backends on one database (two server processes), several threads each.
TEST_P(SharedDatabase, ConcurrentWritersLoseNothing) {
  auto a = Open(1);
  auto b = Open(2);
  ASSERT_TRUE(a && b);
  const std::string shared = a->LoginWithDeviceKey(kTitle, "shared", true).value().playerId;
  constexpr int kThreads = 4;
  constexpr int kWrites = 25;
  std::atomic<int> failures{0};
  // Sized before the threads start; each thread writes only its own slot and the slots are read
  // after the joins, so no lock is needed.
  std::vector<std::string> own(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use one backend and odd ones the other, so there are races both within a
      // store and between the two.
      BackendStore& store = t % 2 == 0 ? *a : *b;
      auto login = store.LoginWithDeviceKey(kTitle, "player-" + std::to_string(t), true);
      if (!login) {
        ++failures;
        return;
      }
      own[t] = login.value().playerId;
      for (int i = 0; i < kWrites; ++i) {
        const std::string n = std::to_string(i);
        // Both keys go in one update, so at the end they must hold the same number.
        if (!store.UpdateRecord(own[t], {{"Seq", n}, {"Copy", n}}, true)) ++failures;
        // All threads write to this one record but each under its own key, t0 to t3. A store that
        // wrote back the whole record from a stale copy would drop another thread's key or bring
        // back an older number.
        if (!store.UpdateRecord(shared, {{"t" + std::to_string(t), n}}, true)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const RecordMap sharedRecord = a->GetRecord(shared, shared).value();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(sharedRecord.at("t" + std::to_string(t)).value, std::to_string(kWrites - 1));
    // Read through the second backend, though threads 0 and 2 wrote through the first.
    const RecordMap mine = b->GetRecord(own[t], own[t]).value();
    EXPECT_EQ(mine.at("Seq").value, std::to_string(kWrites - 1));
    EXPECT_EQ(mine.at("Copy").value, mine.at("Seq").value);
  }
}

// Four threads offer ten different keys each, 40 in all, for 20 places. A count taken outside the
// writing transaction would let two writers both take the last place, so exactly 20 must be
// accepted and 20 refused.
TEST_P(SharedDatabase, TheKeyBoundHoldsForConcurrentWriters) {
  constexpr std::size_t kMaxKeys = 20;
  auto a = Open(1, kMaxKeys);
  auto b = Open(2, kMaxKeys);
  const std::string ana = a->LoginWithDeviceKey(kTitle, "ana", true).value().playerId;
  std::atomic<int> accepted{0}, full{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      BackendStore& store = t % 2 == 0 ? *a : *b;
      for (int i = 0; i < 10; ++i) {
        auto r =
            store.UpdateRecord(ana, {{std::to_string(t) + "-" + std::to_string(i), "v"}}, true);
        if (r.ok())
          ++accepted;
        else if (r.error().code == ErrorCode::RecordFull)
          ++full;
        else
          ++other;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Contention between the backends must not reach the caller as some other error.
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(accepted.load(), static_cast<int>(kMaxKeys));
  EXPECT_EQ(full.load(), 40 - static_cast<int>(kMaxKeys));
  EXPECT_EQ(a->GetRecord(ana, ana).value().size(), kMaxKeys);
}

// The record's byte bound and the friends bound count what is stored; racing writers of two
// backends get exactly as many writes in as fit.
TEST_P(SharedDatabase, TheByteAndFriendsBoundsHoldForConcurrentWriters) {
  RecordLimits limits;
  limits.maxRecordBytes = 1000;  // ten entries of 100 bytes
  limits.maxFriends = 10;
  auto a = Open(1, limits);
  auto b = Open(2, limits);
  ASSERT_TRUE(a && b);
  const std::string ana = a->LoginWithDeviceKey(kTitle, "ana", true).value().playerId;
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  // These accounts exist before the race, so an AddFriend below is refused for the bound and not
  // for an unknown player.
  std::vector<std::string> others;
  for (int i = 0; i < kThreads * kEach; ++i)
    others.push_back(a->LoginWithDeviceKey(kTitle, "p" + std::to_string(i), true).value().playerId);
  // 97 and 3 make 100 bytes, so ten entries fill the 1000 exactly: the bound itself is still
  // allowed and the eleventh entry is refused.
  const std::string value(97, 'v');  // and a key of 3 bytes
  std::atomic<int> written{0}, full{0}, befriended{0}, tooMany{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      BackendStore& store = t % 2 == 0 ? *a : *b;
      for (int i = 0; i < kEach; ++i) {
        auto w =
            store.UpdateRecord(ana, {{std::to_string(t) + "-" + std::to_string(i), value}}, true);
        if (w.ok())
          ++written;
        else if (w.error().code == ErrorCode::RecordFull)
          ++full;
        else
          ++other;
        // Each pair of t and i picks a different account, for example t = 2 and i = 7 give
        // others[27], so no friend is added twice.
        auto f = store.AddFriend(ana, others[static_cast<std::size_t>(t * kEach + i)]);
        if (f.ok())
          ++befriended;
        else if (f.error().code == ErrorCode::TooManyFriends)
          ++tooMany;
        else
          ++other;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(written.load(), 10);
  EXPECT_EQ(full.load(), kThreads * kEach - 10);
  EXPECT_EQ(befriended.load(), 10);
  EXPECT_EQ(tooMany.load(), kThreads * kEach - 10);
  EXPECT_EQ(b->GetRecord(ana, ana).value().size(), 10u);
  EXPECT_EQ(b->GetFriends(ana, false).value().size(), 10u);
}

TEST_P(SharedDatabase, RacingSignInsOfOneNewDeviceMakeOneAccount) {
  auto a = Open(1);
  auto b = Open(2);
  constexpr int kThreads = 6;
  // Filled with an error beforehand, so a slot that no thread wrote counts as a failure and says
  // so.
  std::vector<Result<LoginOutcome>> outcomes(kThreads, Error{ErrorCode::StorageError, "not run"});
  std::vector<Result<LoginOutcome>> registrations(kThreads,
                                                  Error{ErrorCode::StorageError, "not run"});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      BackendStore& store = t % 2 == 0 ? *a : *b;
      outcomes[t] = store.LoginWithDeviceKey(kTitle, "one-device", true);
      registrations[t] = store.RegisterWithEmail(kTitle, "ana@example.org", "secret1");
    });
  }
  for (auto& thread : threads) thread.join();
  int created = 0, registered = 0, taken = 0;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(outcomes[t].ok()) << outcomes[t].error().message;
    // Whichever thread won, all six must have been given the same account.
    EXPECT_EQ(outcomes[t].value().playerId, outcomes[0].value().playerId);
    created += outcomes[t].value().newlyCreated ? 1 : 0;
    if (registrations[t].ok())
      ++registered;
    else if (registrations[t].error().code == ErrorCode::EmailTaken)
      ++taken;
  }
  // One thread creates the account and the other five find it. For the email, one registers and
  // five are told it is taken; any other error is in neither count, so the sums would fall short.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(taken, kThreads - 1);
}

// KindName gives each case a readable ending such as /Sqlite. TempDir replaces the slashes of
// these names before it uses them for a folder.
INSTANTIATE_TEST_SUITE_P(Stores, SharedDatabase,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         [](const auto& p) { return testing::KindName(p.param); });

}  // namespace
}  // namespace kestrova::backend
