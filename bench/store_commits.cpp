// The backend's databases, raw: how many commits a second each store takes and how long one
// takes (p50 / p99), with nothing of HTTP or the backend's checks in the way. This is the floor
// under a record update's network round trip.
//   - a bare single-row upsert, one commit each, through the database's own driver;
//   - the store's record write of one key (Storage::WriteRecord: its transaction with the
//     record's lock and key count), from 1 and from 4 threads with a player each.
// SQLite runs on a file in WAL mode with synchronous=FULL; PostgreSQL on the server --pg names
// (tests/pgstore/pg_cluster.sh starts a throwaway one), in a schema of its own that is dropped
// at the end. Nothing here asserts a figure; docs/performance.md keeps them.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "server/backend/sqlite_db.h"
#include "server/pgstore/open_store.h"

using namespace kestrova::backend;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  long commits = 0;
  long failures = 0;
  double perSecond = 0;
  double p50us = 0;
  double p99us = 0;
};

// Runs op(thread, i) on `threads` threads for `seconds`; op returns false on a failed commit.
Figures Measure(int threads, double seconds, const std::function<bool(int, long)>& op) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::vector<long> failures(static_cast<std::size_t>(threads), 0);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = latencies[static_cast<std::size_t>(t)];
      for (long i = 0; Clock::now() < end; ++i) {
        const auto before = Clock::now();
        if (!op(t, i)) ++failures[static_cast<std::size_t>(t)];
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  Figures f;
  for (int t = 0; t < threads; ++t) {
    all.insert(all.end(), latencies[static_cast<std::size_t>(t)].begin(),
               latencies[static_cast<std::size_t>(t)].end());
    f.failures += failures[static_cast<std::size_t>(t)];
  }
  std::sort(all.begin(), all.end());
  f.commits = static_cast<long>(all.size());
  f.perSecond = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    f.p50us = all[all.size() / 2];
    f.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

void Print(const std::string& store, const std::string& what, int threads, const Figures& f) {
  std::printf("%-10s  %-34s  %7d  %10.0f  %9.0f  %9.0f  %8ld\n", store.c_str(), what.c_str(),
              threads, f.perSecond, f.p50us, f.p99us, f.failures);
  std::fflush(stdout);
}

// Store record writes of one key, each thread on a player of its own.
void StoreRows(const std::string& label, Storage& storage, double seconds) {
  for (int threads : {1, 4}) {
    std::vector<std::string> players;
    for (int t = 0; t < threads; ++t) {
      const std::string key = label + "-bench-" + std::to_string(threads) + "-" + std::to_string(t);
      auto made = storage.CreateAccount(LoginKind::Device, key, 0, [t, threads] {
        static thread_local unsigned long long n = 0;
        char id[17];
        std::snprintf(id, sizeof id, "%04X%04X%08llX", threads, t, ++n);
        return std::string(id);
      });
      if (!made) {
        std::fprintf(stderr, "%s: %s\n", label.c_str(), made.error().message.c_str());
        return;
      }
      players.push_back(made.value().playerId);
    }
    const Figures f = Measure(threads, seconds, [&](int t, long i) {
      Result<RecordWrite> r =
          storage.WriteRecord(players[static_cast<std::size_t>(t)], {{"Coins", std::to_string(i)}},
                              true, i, RecordBounds{100, 1 << 20});
      return r.ok() && r.value() == RecordWrite::Written;
    });
    Print(label, "store record write, 1 key", threads, f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"store_commits: commits per second and commit latency of the backend's stores"};
  std::string sqlitePath, pgUrl;
  double seconds = 3;
  cli.add_option("--sqlite", sqlitePath,
                 "SQLite file to create for the run (default: one in the temporary folder)");
  cli.add_option("--pg", pgUrl, "PostgreSQL URL; without it only SQLite is measured");
  cli.add_option("--seconds", seconds, "length of each measurement (default 3)")
      ->check(CLI::Range(0.1, 600.0));
  CLI11_PARSE(cli, argc, argv);
  spdlog::set_level(spdlog::level::warn);

  std::printf("%-10s  %-34s  %7s  %10s  %9s  %9s  %8s\n", "store", "operation", "threads",
              "commits/s", "p50 µs", "p99 µs", "failures");

  const bool tempFile = sqlitePath.empty();
  if (tempFile)
    sqlitePath = (std::filesystem::temp_directory_path() /
                  ("kestrova-bench-" + std::to_string(::getpid()) + ".sqlite"))
                     .string();
  {
    auto db = sql::Database::Open(sqlitePath, 5000);
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().message.c_str());
      return 1;
    }
    (void)db.value()->Exec("CREATE TABLE IF NOT EXISTS bench (k TEXT PRIMARY KEY, v TEXT);");
    const Figures f = Measure(1, seconds, [&](int, long i) {
      sql::Query q = db.value()->Prepare(
          "INSERT INTO bench (k, v) VALUES ('coins', ?1) "
          "ON CONFLICT (k) DO UPDATE SET v = excluded.v;");
      q.Bind(1, std::to_string(i));
      return q.Run();
    });
    Print("sqlite", "bare upsert, autocommit", 1, f);
    (void)db.value()->Exec("DROP TABLE bench;");
  }
  {
    auto storage = OpenStorage(sqlitePath);
    if (!storage) return 1;
    StoreRows("sqlite", *storage.value(), seconds);
  }
  if (tempFile)
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(sqlitePath + suffix);

  if (pgUrl.empty()) return 0;
  const std::string schema = "bench_" + std::to_string(::getpid());
  try {
    pqxx::connection admin(pgUrl);
    pqxx::nontransaction(admin).exec("CREATE SCHEMA " + schema);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "PostgreSQL: %s\n", e.what());
    return 1;
  }
  const std::string url = pgUrl + (pgUrl.find('?') == std::string::npos ? "?" : "&") +
                          "options=-csearch_path%3D" + schema;
  int rc = 0;
  try {
    for (int threads : {1, 4}) {
      std::vector<std::unique_ptr<pqxx::connection>> conns;
      for (int t = 0; t < threads; ++t) {
        conns.push_back(std::make_unique<pqxx::connection>(url));
        conns.back()->prepare("upsert",
                              "INSERT INTO bench (k, v) VALUES ($1, $2) "
                              "ON CONFLICT (k) DO UPDATE SET v = EXCLUDED.v");
      }
      pqxx::nontransaction(*conns[0]).exec(
          "CREATE TABLE IF NOT EXISTS bench (k TEXT PRIMARY KEY, v TEXT)");
      const Figures f = Measure(threads, seconds, [&](int t, long i) {
        pqxx::nontransaction autocommit(*conns[static_cast<std::size_t>(t)]);
        autocommit.exec_prepared("upsert", "coins-" + std::to_string(t), std::to_string(i));
        return true;
      });
      Print("postgresql", "bare upsert, autocommit", threads, f);
    }
    auto storage = OpenStorage(url);
    if (storage)
      StoreRows("postgresql", *storage.value(), seconds);
    else
      rc = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "PostgreSQL: %s\n", e.what());
    rc = 1;
  }
  try {
    pqxx::connection admin(pgUrl);
    pqxx::nontransaction(admin).exec("DROP SCHEMA " + schema + " CASCADE");
  } catch (const std::exception&) {
  }
  return rc;
}
