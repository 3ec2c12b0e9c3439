// kill -9 of kestrova-server itself in the middle of a stream of record writes acknowledged over
// HTTP, many times at seeded random moments, on each store: after every restart each write the
// server acknowledged is there, and at the end the database checks clean.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "server/backend/sqlite_db.h"
#include "server_process.h"
#include "store_fixture.h"

namespace kestrova::backend {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using testing::StoreKind;
using Clock = std::chrono::steady_clock;

// One HTTP request on a fresh connection; the status and body, or nothing when the connection
// failed (the server was killed under it).
std::optional<std::pair<int, std::string>> Request(unsigned short port, http::verb verb,
                                                   const std::string& target,
                                                   const std::string& ticket,
                                                   const std::string& body) {
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> request(verb, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    if (!ticket.empty()) request.set(http::field::authorization, "Bearer " + ticket);
    request.body() = body;
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return std::make_pair(static_cast<int>(response.result_int()), response.body());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A text member of a flat JSON answer.
std::string Member(const std::string& json, const std::string& name) {
  const std::regex member("\"" + name + "\"\\s*:\\s*\"([^\"]*)\"");
  std::smatch found;
  return std::regex_search(json, found, member) ? found[1].str() : "";
}

class ServerKill : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    dir = std::make_unique<testing::TempDir>();
    if (GetParam() == StoreKind::Postgres) {
      pg = std::make_unique<testing::PgSchema>();
      ASSERT_TRUE(pg->ok()) << pg->error();
      url = pg->url();
    } else {
      url = dir->File("backend.sqlite");
    }
  }

  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<testing::PgSchema> pg;
  std::string url;
};

TEST_P(ServerKill, EveryWriteTheServerAcknowledgedSurvivesItsKillMinus9) {
  constexpr int kKills = 50;
  std::mt19937 random(20261225);
  std::uniform_int_distribution<int> runFor(1, 25);  // milliseconds of writing before the kill
  const std::string folder = dir->File("server");
  std::filesystem::create_directories(folder);
  long long acknowledged = 0;  // the highest sequence number the server acknowledged
  long long next = 1;
  long long total = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    testing::ServerProcess server(folder,
                                  {"--db", url, "--data-dir", folder, "--services", "backend"});
    const auto port = server.Port();
    ASSERT_TRUE(port) << "the server did not start (restart " << kill << ")";
    const auto login =
        Request(*port, http::verb::post, "/v1/sessions/device", "",
                R"({"titleId":"4E5A1","deviceKey":"server-kill","createIfMissing":true})");
    ASSERT_TRUE(login && login->first == 200) << (login ? login->second : "no answer");
    const std::string ticket = Member(login->second, "ticket");
    const std::string player = Member(login->second, "playerId");
    ASSERT_FALSE(ticket.empty()) << login->second;

    // What the restarted server has: every acknowledged write, and at most the one in flight.
    const auto read =
        Request(*port, http::verb::get, "/v1/players/" + player + "/record", ticket, "");
    ASSERT_TRUE(read && read->first == 200) << (read ? read->second : "no answer");
    if (kill > 0) {
      const std::regex seq("\"Seq\"\\s*:\\s*\\{[^}]*\"value\"\\s*:\\s*\"([0-9]+)\"");
      std::smatch found;
      ASSERT_TRUE(std::regex_search(read->second, found, seq)) << read->second;
      const long long stored = std::stoll(found[1].str());
      ASSERT_GE(stored, acknowledged) << "after kill " << kill;
      ASSERT_LE(stored, next) << "after kill " << kill;
      next = stored + 1;
    }

    // Writes until the kill, then the kill from another thread while a write may be in flight.
    const auto killAt = Clock::now() + std::chrono::milliseconds(runFor(random));
    std::thread killer([&] {
      std::this_thread::sleep_until(killAt);
      server.Kill();
    });
    for (;;) {
      const std::string body = R"({"changes":[{"key":"Seq","value":")" + std::to_string(next) +
                               R"("}],"isPublic":true})";
      const auto answer = Request(*port, http::verb::patch, "/v1/me/record", ticket, body);
      if (!answer) break;  // the server is gone
      if (answer->first != 200) {
        killer.join();
        FAIL() << "write " << next << ": " << answer->first << " " << answer->second;
      }
      acknowledged = next++;
      ++total;
    }
    killer.join();
  }
  EXPECT_GT(total, kKills) << "too few writes were acknowledged before the kills";
  std::printf("%d kills of the server, %lld acknowledged writes, the last %lld\n", kKills, total,
              acknowledged);
  if (GetParam() == StoreKind::Sqlite) {
    auto db = sql::Database::Open(url, 1000);
    ASSERT_TRUE(db.ok()) << db.error().message;
    sql::Query q = db.value()->Prepare("PRAGMA integrity_check;");
    ASSERT_TRUE(q.Next());
    EXPECT_EQ(q.Text(0), "ok");
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ServerKill,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         [](const auto& p) { return testing::KindName(p.param); });

}  // namespace
}  // namespace kestrova::backend
