// kill -9 of a writer in the middle of a stream of acknowledged record writes, many times at
// seeded random moments: after each restart every acknowledged write is there, no update is
// half applied, and at the end the database checks clean.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "server/backend/sqlite_db.h"
#include "store_fixture.h"

namespace kestrova::backend {
namespace {

using testing::StoreKind;

// The writer's output so far, read as it comes.
class Writer {
 public:
  explicit Writer(const std::string& url) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execl(KESTROVA_RECORD_WRITER, KESTROVA_RECORD_WRITER, url.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Writer() {
    if (pid_ > 0) Kill();
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads what arrives within `wait`; false once the writer's output has ended.
  bool Read(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return true;
  }

  // SIGKILL, then everything it had printed before dying.
  void Kill() {
    ::kill(pid_, SIGKILL);
    while (Read(std::chrono::milliseconds(1000))) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

class Durability : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::Postgres) {
      pg = std::make_unique<testing::PgSchema>();
      ASSERT_TRUE(pg->ok()) << pg->error();
      url = pg->url();
    } else {
      dir = std::make_unique<testing::TempDir>();
      url = dir->File("backend.sqlite");
    }
  }

  // "ok" when the database's own checks find nothing wrong.
  std::string Check() {
    if (GetParam() == StoreKind::Sqlite) {
      auto db = sql::Database::Open(url, 1000);
      if (!db) return db.error().message;
      sql::Query q = db.value()->Prepare("PRAGMA integrity_check;");
      return q.Next() ? q.Text(0) : "no answer";
    }
    const std::string extension = pg->Query("CREATE EXTENSION IF NOT EXISTS amcheck SCHEMA public");
    if (!extension.empty()) return extension;
    // Every index of the store's tables against its table (each heap row indexed, ordering
    // right), and every row's player present.
    const std::string indexes = pg->Query(
        "SELECT count(public.bt_index_check(c.oid, true)) FROM pg_index i "
        "JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
        "JOIN pg_am a ON a.oid = c.relam WHERE n.nspname = current_schema() AND a.amname = "
        "'btree'");
    if (indexes.rfind("error", 0) == 0 || indexes == "0") return "index check: " + indexes;
    const std::string orphans = pg->Query(
        "SELECT (SELECT count(*) FROM record_entries r WHERE NOT EXISTS "
        "(SELECT 1 FROM players p WHERE p.player_id = r.player_id)) + "
        "(SELECT count(*) FROM device_logins d WHERE NOT EXISTS "
        "(SELECT 1 FROM players p WHERE p.player_id = d.player_id))");
    return orphans == "0" ? "ok" : "orphan rows: " + orphans;
  }

  std::string url;
  std::unique_ptr<testing::PgSchema> pg;
  std::unique_ptr<testing::TempDir> dir;
};

TEST_P(Durability, EveryAcknowledgedWriteSurvivesKillMinus9) {
  constexpr int kKills = 50;
  std::mt19937 random(20261225);
  std::uniform_int_distribution<int> runFor(1, 25);  // milliseconds of writing before the kill
  long long acknowledged = 0;  // the highest sequence number any writer acknowledged
  long long stored = 0;        // the sequence number read back after the last kill
  long long lastMade = 0;      // the last write the last run certainly made
  long long total = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    Writer writer(url);
    // Waits for the writer to be signed in and writing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (writer.lines().empty() && std::chrono::steady_clock::now() < deadline)
      ASSERT_TRUE(writer.Read(std::chrono::milliseconds(50))) << "the writer ended early";
    ASSERT_FALSE(writer.lines().empty()) << "the writer did not start";
    ASSERT_THAT(writer.lines()[0], ::testing::StartsWith("ready "));
    // The writer continues after what it finds: what the test read back, or the write that
    // was in flight at the kill. A PostgreSQL server finishes a COMMIT it has received even when
    // its client is gone, so that write may become visible only after the test's read.
    const long long start = std::stoll(writer.lines()[0].substr(23));
    ASSERT_GE(start - 1, stored) << "restart " << kill;
    ASSERT_LE(start - 1, lastMade + 1) << "restart " << kill;

    const auto killAt =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(runFor(random));
    while (std::chrono::steady_clock::now() < killAt)
      ASSERT_TRUE(writer.Read(std::chrono::milliseconds(1)));
    writer.Kill();
    long long last = start - 1;  // the last write this run certainly made
    for (std::size_t i = 1; i < writer.lines().size(); ++i) {
      const long long n = std::stoll(writer.lines()[i]);
      ASSERT_EQ(n, start + static_cast<long long>(i) - 1);
      acknowledged = last = n;
      ++total;
    }

    // What a restarted backend reads.
    BackendConfig config = testing::TestConfig(std::make_shared<std::int64_t>(0));
    config.titleId.clear();
    auto store = OpenStore(url, config);
    ASSERT_TRUE(store.ok()) << store.error().message;
    const std::string player =
        store.value()->LoginWithDeviceKey("", "durability-writer", false).value().playerId;
    const RecordMap record = store.value()->GetRecord(player, player).value();
    const long long seq = std::stoll(record.at("Seq").value);
    // The write in flight at the kill may have been stored without its acknowledgement.
    ASSERT_GE(seq, acknowledged) << "after kill " << kill;
    ASSERT_LE(seq, last + 1) << "after kill " << kill;
    stored = seq;
    lastMade = last;
    // Seq and its slot key went in together, and the fifteen writes before it are there too.
    for (long long n = seq; n > 0 && n > seq - 16; --n)
      ASSERT_EQ(record.at("K" + std::to_string(n % 16)).value, std::to_string(n))
          << "after kill " << kill;
  }
  EXPECT_GT(total, kKills) << "too few writes were acknowledged before the kills";
  std::printf("%d kills, %lld acknowledged writes, the last %lld\n", kKills, total, acknowledged);
  EXPECT_EQ(Check(), "ok");
}

INSTANTIATE_TEST_SUITE_P(Stores, Durability,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         [](const auto& p) { return testing::KindName(p.param); });

}  // namespace
}  // namespace kestrova::backend
