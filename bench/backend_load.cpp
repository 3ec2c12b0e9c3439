// Load generator for kestrova-server's backend API. Serves a RoomServer with the backend API in
// this process (SQLite in a temporary folder, the server's own defaults otherwise) and prints:
//   updates: record-update round trips per second and p50 / p99 over HTTP on SQLite, or on
//            PostgreSQL with --db postgresql://... (kept-alive
//            connections, one request in flight each), beside the raw SQLite commit rate of
//            the same update done directly on the store;
//   storm:   N clients reconnecting at once, each from its own loopback address in 127.0.0.0/8
//            a few clients per address: sign in (device account), read its record, get a room
//            token. Prints the time until all are back and every answer that was not a success,
//            by code.
// Nothing here asserts a figure; docs/performance.md keeps the figures and the command.
// GCC 12 takes Asio's coroutine-frame allocator for a mismatched new/delete pair (a false
// positive of -Wmismatched-new-delete on awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server/api/backend_api.h"
#include "server/backend/backend_store.h"
#include "server/pgstore/open_store.h"
#include "server/relay/room_server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace kestrova;

namespace {

// Starts the backend API server in this process and times two kinds of load against it over
// loopback HTTP. The update run first measures writes made directly on the store, then gives each
// client a thread and a kept-alive connection and merges their latencies. The storm creates its
// accounts directly in the store, then runs one coroutine per client on a small thread pool, with
// a new connection for each request and a shared tally of outcomes. Each run builds its own server
// and tears it down before returning.
constexpr const char* kTitle = "4E5A1";
constexpr const char* kApp = "load-app";

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Served {
  std::filesystem::path dir;
  std::shared_ptr<backend::BackendStore> store;
  std::unique_ptr<api::BackendApi> api;
  std::unique_ptr<relay::RoomServer> server;
  std::uint16_t port = 0;

  // Builds from the bottom up: the store first, then the API on that store, then the server, which
  // takes its token verifier from the store and its HTTP hook from the API. A store that cannot be
  // opened ends the process with status 1.
  Served(int workers, bool limits, int loops, const std::string& db = {}) {
    // The process id keeps concurrent runs apart, and clearing the folder first removes leftovers
    // of an earlier process with the same id. Two Served objects alive at once in one process
    // would share this folder, and the second would wipe the first one's database.
    dir = std::filesystem::temp_directory_path() /
          ("kestrova-backend-load-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    backend::BackendConfig config;
    config.databasePath = (dir / "backend.sqlite").string();
    config.titleId = kTitle;
    config.tokenSecret = "load-test-secret-of-enough-length";
    // `db`: a postgresql:// URL; empty: SQLite in the temporary folder.
    auto opened = backend::OpenStore(db, config);
    if (!opened) {
      std::fprintf(stderr, "cannot open the store: %s\n", opened.error().message.c_str());
      std::exit(1);
    }
    store = std::move(opened).value();
    api::ApiOptions options;
    options.workers = workers;
    options.limits.disabled = !limits;
    api = std::make_unique<api::BackendApi>(store, options);
    relay::ServerOptions so;
    so.threads = loops;
    so.verifier = api::SessionTokenVerifier(store);
    so.http = api->Hook();
    // A storm client uses one connection at a time, so the default 4000 clients fit well under
    // this cap.
    so.limits.maxConnections = 20000;
    server = std::make_unique<relay::RoomServer>(so);
    // Clients have to connect to the port that Start reports, so it is kept for them.
    port = server->Start().value();
  }
  // The server stops before the API because its HTTP hook leads into the API. The folder goes
  // last, after both have stopped.
  ~Served() {
    server->Stop();
    api->Stop();
    std::filesystem::remove_all(dir);
  }
};

// A kept-alive client; synchronous, one request in flight.
struct SyncClient {
  // The order of the members matters: stream is built on ioc, so ioc must come first and be
  // destroyed last.
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Kept between calls because a read may take in more bytes than one answer needs; the next read
  // on this connection starts with what is left here.
  beast::flat_buffer buffer;
  explicit SyncClient(std::uint16_t port) {
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // Blocks until the whole answer has arrived. A transport error throws, while an HTTP error
  // status comes back as a normal answer for the caller to check.
  http::response<http::string_body> Send(http::verb verb, const std::string& target,
                                         const std::string& body, const std::string& ticket) {
    http::request<http::string_body> r(verb, target, 11);
    r.set(http::field::host, "127.0.0.1");
    if (!ticket.empty()) r.set(http::field::authorization, "Bearer " + ticket);
    r.body() = body;
    r.keep_alive(true);
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    r.prepare_payload();
    http::write(stream, r);
    http::response<http::string_body> answer;
    http::read(stream, buffer, answer);
    return answer;
  }
};

void Updates(int clients, double seconds, int workers, const std::string& db) {
  // The rate limits are off here, since clients that send without a pause would otherwise risk
  // measuring refusals and not updates.
  Served served(workers, false, 1, db);
  std::printf("store: %s\n", std::string(served.store->storageKind()).c_str());
  // The raw rate: the same one-key update straight on the store, one after another.
  {
    // The direct writes go to an account of their own, not to one of the HTTP clients' accounts.
    auto login = served.store->LoginWithDeviceKey(kTitle, "raw-device", true).value();
    const auto start = Clock::now();
    int n = 0;
    while (Clock::now() - start < std::chrono::duration<double>(seconds / 2)) {
      (void)served.store->UpdateRecord(login.playerId, {{"Coins", std::to_string(n)}}, true);
      ++n;
    }
    // The rate uses the time really taken, because the last update can end after the half of the
    // run length given to this part.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("raw store commits (one-key update, one thread): %.0f /s\n", n / elapsed);
  }
  // Sized before the threads start and not resized while they run. Each thread appends only to its
  // own inner vector, so no lock is needed.
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // The client number is captured by value because the loop goes on changing c; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, c] {
      SyncClient client(served.port);
      // Signing in happens before the start flag is awaited, so neither it nor the connection
      // setup counts in the latencies.
      auto login = client.Send(http::verb::post, "/v1/sessions/device",
                               json{{"titleId", kTitle},
                                    {"deviceKey", "device-" + std::to_string(c)},
                                    {"createIfMissing", true}}
                                   .dump(),
                               {});
      const std::string ticket = json::parse(login.body())["ticket"];
      while (!go) std::this_thread::yield();
      // Each thread times its own run, so a client that was late to sign in still sends for the
      // full length.
      const auto start = Clock::now();
      for (int i = 0; Clock::now() - start < std::chrono::duration<double>(seconds); ++i) {
        const auto t0 = Clock::now();
        // For i = 7 the pieces join to {"changes":[{"key":"Coins","value":"7"}]}.
        auto r = client.Send(
            http::verb::patch, "/v1/me/record",
            R"({"changes":[{"key":"Coins","value":")" + std::to_string(i) + "\"}]}", ticket);
        // A refused update is printed but still timed below, so the rate counts answered round
        // trips, not successful updates.
        if (r.result_int() != 200) std::fprintf(stderr, "update failed: %s\n", r.body().c_str());
        latencies[c].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  // Gives the clients time to sign in, so that they start sending together.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  go = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::printf(
      "HTTP record updates, %d kept-alive clients, %d workers: %.0f round trips/s, p50 %.2f ms, "
      "p99 %.2f ms\n",
      clients, workers, static_cast<double>(all.size()) / seconds, Percentile(all, 0.5),
      Percentile(all, 0.99));
}

// One request on a connection of its own from `source`, as the game's client makes them.
asio::awaitable<http::response<http::string_body>> Call(tcp::endpoint server,
                                                        asio::ip::address source, http::verb verb,
                                                        std::string target, std::string body,
                                                        std::string ticket) {
  // The parameters are taken by value because the coroutine's frame has to own them across its
  // suspensions; references could outlive the caller's temporaries.
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  // The socket is opened and bound by hand before connecting, since this is what fixes the source
  // address. Port 0 lets the system pick a free port.
  stream.socket().open(tcp::v4());
  stream.socket().bind(tcp::endpoint(source, 0));
  // One deadline covers connecting, writing and reading together, as it is not renewed between
  // them. When it passes, the pending operation fails and the co_await throws.
  stream.expires_after(std::chrono::seconds(60));
  co_await stream.async_connect(server, asio::use_awaitable);
  http::request<http::string_body> r(verb, target, 11);
  r.set(http::field::host, "127.0.0.1");
  if (!ticket.empty()) r.set(http::field::authorization, "Bearer " + ticket);
  r.body() = std::move(body);
  r.keep_alive(false);
  r.prepare_payload();
  co_await http::async_write(stream, r, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  co_await http::async_read(stream, buffer, answer, asio::use_awaitable);
  co_return answer;
}

// Names a failure for the tally. Parsing with exceptions off turns a body that is not JSON into a
// value that is no object, so such an answer falls back to its status, for example "HTTP 503".
std::string CodeOf(const http::response<http::string_body>& r) {
  auto j = json::parse(r.body(), nullptr, false);
  return j.is_object() && j.contains("code") ? j["code"].get<std::string>()
                                             : "HTTP " + std::to_string(r.result_int());
}

using Report = std::function<void(const std::string& code, double ms)>;

// One reconnecting client of the storm: sign in, read the record, get a room token.
asio::awaitable<void> Reconnect(tcp::endpoint server, asio::ip::address source, std::string key,
                                Report report) {
  // The time runs over all three requests, which go one after another because the later ones need
  // the ticket and the player id. The first failure skips the rest, and report is called once in
  // either case.
  const auto t0 = Clock::now();
  std::string failure;
  // An exception leaving this coroutine would be dropped by its detached start, and the client
  // would be missing from the tally; caught here, it is counted under its own text.
  try {
    const std::string signIn =
        json{{"titleId", kTitle}, {"deviceKey", key}, {"createIfMissing", true}}.dump();
    auto login = co_await Call(server, source, http::verb::post, std::string("/v1/sessions/device"),
                               signIn, std::string());
    if (login.result_int() != 200) {
      failure = CodeOf(login);
    } else {
      const json j = json::parse(login.body());
      const std::string ticket = j["ticket"], id = j["playerId"];
      auto record = co_await Call(server, source, http::verb::get, "/v1/players/" + id + "/record",
                                  std::string(), ticket);
      if (record.result_int() != 200) {
        failure = CodeOf(record);
      } else {
        const std::string app = json{{"appId", kApp}}.dump();
        auto token = co_await Call(server, source, http::verb::post, std::string("/v1/me/tokens"),
                                   app, ticket);
        if (token.result_int() != 200) failure = CodeOf(token);
      }
    }
  } catch (const std::exception& e) {
    failure = std::string("transport: ") + e.what();
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  report(failure.empty() ? std::string("ok") : failure, ms);
}

void Storm(int clients, int perAddress, int workers, bool limits, int threads) {
  Served served(workers, limits, 2);
  // The accounts exist already: this is a reconnection wave, as after a server restart.
  for (int c = 0; c < clients; ++c)
    (void)served.store->LoginWithDeviceKey(kTitle, "storm-" + std::to_string(c), true);
  // Guards codes and times, which the report callbacks change from several pool threads. After the
  // joins they are read without it.
  std::mutex mutex;
  std::map<std::string, int> codes;
  std::vector<double> times;
  asio::io_context ioc;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), served.port);
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    // Integer division puts neighbouring clients on one address: with 16 per address, clients 0 to
    // 15 get 0 and client 16 gets 1.
    const int a = c / perAddress;
    const auto source = asio::ip::make_address_v4(static_cast<asio::ip::address_v4::uint_type>(
        (127u << 24) | (1u << 16) | ((a / 250) << 8) | (a % 250 + 1)));
    // The callback refers to locals of this function, which is sound because the pool is joined
    // before they go out of scope.
    asio::co_spawn(ioc,
                   Reconnect(server, source, "storm-" + std::to_string(c),
                             [&](const std::string& code, double ms) {
                               std::lock_guard lock(mutex);
                               ++codes[code];
                               if (code == "ok") times.push_back(ms);
                             }),
                   asio::detached);
  }
  // The coroutines are spawned before the pool starts because run() returns as soon as no work is
  // left; on an empty context the threads would end at once. For the same reason the joins wait
  // for the last client.
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { ioc.run(); });
  for (auto& t : pool) t.join();
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "storm: %d clients (%d per loopback address), %d workers, limits %s: all answered in %.2f "
      "s; per client p50 %.0f ms, p99 %.0f ms\n",
      clients, perAddress, workers, limits ? "on" : "off", total, Percentile(times, 0.5),
      Percentile(times, 0.99));
  for (const auto& [code, n] : codes) std::printf("  %-24s %d\n", code.c_str(), n);
}

}  // namespace

// The storm always runs on SQLite: the database, client count and length options reach only the
// update run, while the worker count applies to both.
int main(int argc, char** argv) {
  CLI::App cli{"backend_load: kestrova-server's backend API under load (in this process)"};
  std::string mode = "all";
  int clients = 4, workers = 4, stormClients = 4000, perAddress = 16, threads = 2;
  double seconds = 5;
  bool noLimits = false;
  std::string db;
  cli.add_option("--mode", mode, "updates, storm or all");
  cli.add_option("--clients", clients, "kept-alive clients of the update run");
  cli.add_option("--seconds", seconds, "length of the update run");
  cli.add_option("--workers", workers, "backend worker threads");
  cli.add_option("--storm-clients", stormClients, "clients of the reconnection storm");
  cli.add_option("--per-address", perAddress, "storm clients per loopback source address");
  cli.add_option("--threads", threads, "client threads of the storm");
  cli.add_flag("--no-limits", noLimits, "the storm without the rate limits");
  cli.add_option("--db", db, "the update run on this database (postgresql://...; default SQLite)");
  CLI11_PARSE(cli, argc, argv);
  spdlog::set_level(spdlog::level::warn);
  // The runs go one after the other, so the first server and its folder are gone before the second
  // uses the same folder name.
  if (mode == "updates" || mode == "all") Updates(clients, seconds, workers, db);
  if (mode == "storm" || mode == "all")
    Storm(stormClients, perAddress, workers, !noLimits, threads);
  return 0;
}
