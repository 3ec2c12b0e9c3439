// The database file: what survives a restart, schema versions and migrations, what is stored.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "server/backend/schema.h"
#include "server/backend/sqlite_db.h"
#include "store_fixture.h"

namespace kestrova::backend {
namespace {

using testing::CodeOf;
using testing::kTitle;
using testing::TempDir;

// Opens a BackendStore on a file in a temporary folder, then looks at the same file through a
// plain database connection. Raw opens that connection and Single reads one field, so a test can
// compare what the store reports with what the file holds. FileStoreTest::Open may be called
// repeatedly on the one path; once the earlier store is destroyed, the next call stands for a
// restart. Two of the migration tests leave the store out and run ApplyMigrations on short lists
// of their own.
std::unique_ptr<sql::Database> Raw(const std::string& path) {
  auto db = sql::Database::Open(path, 1000);
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

// A failed query also gives "<no row>", since Next() is false in both cases.
std::string Single(sql::Database& db, std::string_view query) {
  sql::Query q = db.Prepare(query);
  return q.Next() ? q.Text(0) : "<no row>";
}

class FileStoreTest : public ::testing::Test {
 protected:
  // The cost can be raised to reopen the file as a server with stronger hashing. On failure the
  // result is null.
  std::unique_ptr<BackendStore> Open(PasswordHashCost cost = PasswordHashCost::Minimum()) {
    BackendConfig config = testing::TestConfig(now);
    config.databasePath = path;
    config.passwordCost = cost;
    auto opened = BackendStore::Open(std::move(config));
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  TempDir dir;
  // Must stay below `dir`, since members are initialised in the order they are declared and this
  // one calls dir.File.
  std::string path = dir.File("backend.sqlite");
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'700'000'000);
};

TEST_F(FileStoreTest, AccountsRecordsAndFriendsSurviveCloseAndReopen) {
  std::string ana, bob;
  {
    auto store = Open();
    ana = store->LoginWithDeviceKey(kTitle, "ana", true).value().playerId;
    bob = store->RegisterWithEmail(kTitle, "bob@example.org", "secret1").value().playerId;
    ASSERT_TRUE(store->UpdateRecord(ana, {{"Coins", "5000"}, {"Note", "mine"}}, true).ok());
    ASSERT_TRUE(store->UpdateRecord(ana, {{"Coins", "4200"}}, true).ok());
    // Changes the value and the public flag of a key that already exists; both must survive the
    // reopen.
    ASSERT_TRUE(store->UpdateRecord(ana, {{"Note", "private"}}, false).ok());
    ASSERT_TRUE(store->AddFriend(ana, bob).ok());
    ASSERT_TRUE(store->SetDisplayName(bob, bob).ok());
  }
  auto store = Open();
  auto again = store->LoginWithDeviceKey(kTitle, "ana", true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().playerId, ana);
  EXPECT_FALSE(again.value().newlyCreated);
  EXPECT_EQ(store->LoginWithEmail(kTitle, "bob@example.org", "secret1").value().playerId, bob);

  const RecordMap record = store->GetRecord(ana, ana).value();
  EXPECT_EQ(record.at("Coins").value, "4200");
  EXPECT_EQ(record.at("Note").value, "private");
  EXPECT_FALSE(record.at("Note").isPublic);
  // Bob is another player, so the entry that is no longer public is left out of what he gets.
  EXPECT_EQ(store->GetRecord(bob, ana).value().count("Note"), 0u);
  ASSERT_EQ(store->GetFriends(ana, true).value().size(), 1u);
  EXPECT_EQ(store->GetFriends(ana, true).value()[0].displayName, bob);
}

TEST_F(FileStoreTest, ANewFileGetsTheLatestSchemaInWalModeWithForeignKeys) {
  auto store = Open();
  EXPECT_EQ(store->schemaVersion(), LatestSchemaVersion());
  // A literal on purpose: adding a migration means changing this number too.
  EXPECT_EQ(LatestSchemaVersion(), 3);
  store.reset();
  auto raw = Raw(path);
  EXPECT_EQ(Single(*raw, "PRAGMA user_version;"), std::to_string(LatestSchemaVersion()));
  EXPECT_EQ(Single(*raw, "PRAGMA journal_mode;"), "wal");
  // SQLite keeps this setting per connection and not in the file, so the line checks what
  // sql::Database::Open sets up.
  EXPECT_EQ(Single(*raw, "PRAGMA foreign_keys;"), "1");
  // The schema refuses a record of a player that does not exist.
  EXPECT_FALSE(
      raw->Exec("INSERT INTO record_entries VALUES ('00000000DEADBEEF', 'k', 'v', 0, 1);").ok());
}

TEST_F(FileStoreTest, ANewFileIsTheOwnersAloneAndEveryCommitIsSynced) {
  // The umask belongs to the whole process, so it is put back before any assertion can leave the
  // test.
  const mode_t before = ::umask(0);  // even a permissive umask gives nobody else access
  auto store = Open();
  ::umask(before);
  ASSERT_NE(store, nullptr);
  const std::string ana = store->LoginWithDeviceKey(kTitle, "ana", true).value().playerId;
  ASSERT_TRUE(store->UpdateRecord(ana, {{"Coins", "1"}}, true).ok());
  // The store is still open here; SQLite normally removes the -wal file when the last connection
  // closes.
  for (const std::string& file : {path, path + "-wal"}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
  EXPECT_EQ(Single(*Raw(path), "PRAGMA synchronous;"), "2");  // FULL
}

TEST_F(FileStoreTest, AnExistingFileKeepsItsMode) {
  Open().reset();
  // Differs from the 0600 of a new file, so a store that set the mode on each open would be
  // noticed.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_NE(Open(), nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(FileStoreTest, ReopeningDoesNotRunMigrationsAgain) {
  Open().reset();
  // A migration that ran twice would fail on its CREATE TABLE, so a second open proves it.
  auto store = Open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->schemaVersion(), LatestSchemaVersion());
}

TEST_F(FileStoreTest, AFileFromANewerSchemaIsRefusedUntouched) {
  {
    auto raw = Raw(path);
    // Version 99 lies above the latest one, with a table the store does not know.
    ASSERT_TRUE(raw->Exec("CREATE TABLE future (x); PRAGMA user_version = 99;").ok());
  }
  BackendConfig config = testing::TestConfig(now);
  config.databasePath = path;
  auto opened = BackendStore::Open(std::move(config));
  EXPECT_EQ(CodeOf(opened), "IncompatibleStore");
  auto raw = Raw(path);
  EXPECT_EQ(Single(*raw, "PRAGMA user_version;"), "99");
  // No players table means that no migration ran before the refusal.
  EXPECT_EQ(Single(*raw, "SELECT count(*) FROM sqlite_master WHERE name = 'players';"), "0");
}

TEST_F(FileStoreTest, AnEmptyFileIsADamagedStoreAndIsKeptUntouched) {
  { std::ofstream(path, std::ios::trunc); }
  BackendConfig config = testing::TestConfig(now);
  config.databasePath = path;
  auto opened = BackendStore::Open(config);
  EXPECT_EQ(CodeOf(opened), "StorageError");
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message.find("0 bytes"), std::string::npos) << opened.error().message;
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // Moved away, the folder starts afresh.
  std::filesystem::rename(path, path + ".lost");
  // With no file at the path, the open creates a new store, whereas the file of zero bytes was
  // refused.
  EXPECT_TRUE(Open());
}

TEST_F(FileStoreTest, MigrationsApplyInOrderAndKeepData) {
  const Migration first[] = {{1, "CREATE TABLE t (a INTEGER);"}};
  const Migration both[] = {{1, "CREATE TABLE t (a INTEGER);"},
                            {2, "ALTER TABLE t ADD COLUMN b TEXT NOT NULL DEFAULT 'new';"}};
  auto db = Raw(path);
  ASSERT_TRUE(ApplyMigrations(*db, first).ok());
  ASSERT_TRUE(db->Exec("INSERT INTO t (a) VALUES (7);").ok());
  EXPECT_EQ(SchemaVersion(*db).value(), 1);

  // The list starts at version 1 again, but only version 2 may run: a second CREATE TABLE t would
  // fail.
  ASSERT_TRUE(ApplyMigrations(*db, both).ok());
  EXPECT_EQ(SchemaVersion(*db).value(), 2);
  // The row written under version 1 has 7 in `a` and gets the default 'new' in `b`, joined to
  // "7new".
  EXPECT_EQ(Single(*db, "SELECT a || b FROM t;"), "7new");
}

TEST_F(FileStoreTest, AFailingMigrationLeavesThePreviousVersionWhole) {
  const Migration broken[] = {{1, "CREATE TABLE t (a INTEGER);"},
                              {2, "CREATE TABLE u (b INTEGER); INSERT INTO missing VALUES (1);"}};
  auto db = Raw(path);
  auto s = ApplyMigrations(*db, broken);
  EXPECT_EQ(CodeOf(s), "StorageError");
  // Version 1 was committed on its own before version 2 failed, so table t stays and u is undone
  // with the rest of its migration.
  EXPECT_EQ(SchemaVersion(*db).value(), 1);
  EXPECT_EQ(Single(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'u';"), "0");
  EXPECT_EQ(Single(*db, "SELECT count(*) FROM sqlite_master WHERE name = 't';"), "1");
}

TEST_F(FileStoreTest, PasswordsAreStoredOnlyAsArgon2idHashes) {
  // The temporary store is destroyed at the end of this statement, so the file is closed before it
  // is read.
  ASSERT_TRUE(Open()->RegisterWithEmail(kTitle, "ana@example.org", "plain-secret").ok());
  auto raw = Raw(path);
  const std::string hash = Single(*raw, "SELECT password_hash FROM email_logins;");
  EXPECT_THAT(hash, ::testing::StartsWith("$argon2id$"));
  EXPECT_THAT(hash, ::testing::Not(::testing::HasSubstr("plain-secret")));
}

TEST_F(FileStoreTest, SignInRenewsAHashMadeAtAnOlderCost) {
  ASSERT_TRUE(Open()->RegisterWithEmail(kTitle, "ana@example.org", "secret1").ok());
  const std::string before = Single(*Raw(path), "SELECT password_hash FROM email_logins;");
  PasswordHashCost higher = PasswordHashCost::Minimum();
  // One step above the cost of the stored hash is enough to make it outdated. A hash cannot be
  // converted, so it is renewed at sign-in, when the password is at hand.
  higher.opsLimit += 1;
  ASSERT_TRUE(Open(higher)->LoginWithEmail(kTitle, "ana@example.org", "secret1").ok());
  const std::string after = Single(*Raw(path), "SELECT password_hash FROM email_logins;");
  EXPECT_NE(after, before);
  // The renewed hash must still accept the same password.
  EXPECT_TRUE(Open(higher)->LoginWithEmail(kTitle, "ana@example.org", "secret1").ok());
}

}  // namespace
}  // namespace kestrova::backend
