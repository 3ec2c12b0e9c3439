// Load generator for kestrova-server's room service. Starts the server as a child process pinned
// to one core (or uses a running one), connects thousands of WebSocket clients from its own
// threads on the other cores, and prints the figures:
//   - time to connect and join all clients (rooms of four);
//   - the server's resident memory with all of them connected;
//   - delivery latency at match pace (1 and 10 events per second per room), p50 / p99;
//   - the same at 10 events per second while garbage clients attack the server;
//   - relayed deliveries per second when every client sends as fast as its window allows;
//   - one room playing turn by turn: the latency of each hand-over, p50 / p99.
//   - for scale, what a raw TCP echo costs on this machine's loopback at the same pace.
// Nothing here asserts a figure; docs/performance.md keeps the figures and the command.
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/backend/sources.h"
#include "server/backend/token_signer.h"
#include "server/backend/validation.h"
#include "server/rooms/wire.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace kestrova;

namespace {

// The app id and the secret go both into the config file that main writes and into the tokens
// TokenFor signs, so the two sides agree. A server given with --url has to be set up with the same
// pair.
constexpr const char* kAppId = "load-test-app";
constexpr const char* kSecret = "load-test-secret-0123456789abcdef";
// SendEvent stores a time at sent % kRing and OnEvent reads it back by the same rule, so event
// 5000 uses slot 904. A latency is right as long as the sender has sent fewer than kRing newer
// events by the time the delivery arrives.
constexpr std::size_t kRing = 4096;  // send times kept per client, by event number

// Sender and receiver are both clients in this process, so a one-way latency is the plain
// difference of two readings of this clock. Being a steady clock, it does not jump when the system
// time is set.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Options {
  std::string server = "build/apps/kestrova-server";
  std::string url;  // host:port of a running server instead of starting one
  int serverCore = 0;
  int threads = 0;  // generator threads; 0: the other cores, at most 8
  int rooms = 1000;
  int roomSize = 4;
  double seconds = 5.0;
  int window = 16;  // events a client may have in flight in the saturated run
  int hops = 20000;
  bool garbage = true;
  // Server loops and generator threads poll this long before sleeping (0: they sleep at once).
  int busyPollMicroseconds = 0;
  std::vector<std::string> serverArgs;
};

struct Room;

// One WebSocket client of the load.
struct Client {
  Client(asio::io_context& io, Room* r, int i) : ws(io), room(r), index(i) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer in;
  // Beast allows one write at a time on a stream. New frames collect in `out` while `writing`
  // belongs to the write under way; Flush swaps the two when the stream is free. `writing` must
  // not be touched until that write completes.
  std::vector<std::uint8_t> out, writing;
  bool writing_ = false;
  bool connected = false;
  bool entered = false;
  // Set once by Fail and not cleared again; Flush and TopUp then do nothing for this client, while
  // the rest of its room goes on.
  bool dead = false;
  Room* room;
  int index;
  int actor = 0;
  rooms::RoomSerial roomSerial = 0;
  // Number of events sent, and so the number the next event carries, counting from 0.
  // StartSaturated sets it back to 0 together with the `received` table, which is measured against
  // it.
  std::uint32_t sent = 0;
  std::vector<std::int64_t> sendTimes = std::vector<std::int64_t>(kRing, 0);
};

enum class Mode { Idle, Paced, Saturated, TurnByTurn };

// A room and its clients live on one generator thread. Handlers keep references to both across
// asynchronous calls, which works because unique_ptr keeps their addresses fixed while the vectors
// that own them grow.
struct Room {
  std::string name;
  int number = 0;
  std::vector<std::unique_ptr<Client>> clients;
  // Maps the actor number the server hands out to the index in `clients`; -1 means not known yet.
  // Actor numbers from 1 to 15 fit, and events from a sender outside that range are counted as
  // deliveries but not measured.
  std::vector<int> actorToIndex = std::vector<int>(16, -1);
  int entered = 0;
  // Saturated run: received[s][r] = events of sender s that receiver r has.
  std::vector<std::vector<std::uint32_t>> received;
  std::unique_ptr<asio::steady_timer> timer;
  int nextSender = 0;
  // Marks the room kept for the turn-by-turn run. Paced and saturated load pass over it, so it
  // stays quiet until StartTurns.
  bool turnRoom = false;
};

// Written by all generator threads and read by main while they run, hence the atomics. The values
// add up over the whole program, so a rate for one run is the difference of two readings.
struct Stats {
  std::atomic<std::uint64_t> deliveries{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<int> roomsReady{0};
  std::atomic<int> clientsDead{0};
  std::atomic<std::uint64_t> hops{0};
};

// One generator thread: an io_context with its rooms.
class Thread {
 public:
  // Keeps references to the statistics and the options, so both have to outlive the object.
  Thread(Stats& stats, const Options& options, tcp::endpoint endpoint)
      : stats_(stats), options_(options), endpoint_(endpoint) {}

  // Declared before `rooms`, so the sockets and timers in the rooms are destroyed while their
  // io_context still exists.
  asio::io_context io;
  std::vector<std::unique_ptr<Room>> rooms;
  // Changed only by tasks posted to this io_context. The one value serves all rooms of the thread,
  // which is why handlers also look at Room::turnRoom.
  std::atomic<Mode> mode{Mode::Idle};
  double rate = 0.0;                    // events per second per room at match pace
  // Appended to by the generator thread without a lock. Main turns `record` off, stops the load
  // and waits a moment before Gather takes the samples.
  std::vector<std::int64_t> latencies;  // ns, at match pace and turn by turn
  std::atomic<bool> record{false};
  std::atomic<int> hopsLeft{0};

  // Touches `rooms` directly instead of posting, so it has to be called before the thread that
  // runs `io` starts. The clients are made here but not connected.
  void AddRoom(const std::string& name, int number, bool turnRoom) {
    auto room = std::make_unique<Room>();
    room->name = name;
    room->number = number;
    room->turnRoom = turnRoom;
    for (int i = 0; i < options_.roomSize; ++i)
      room->clients.push_back(std::make_unique<Client>(io, room.get(), i));
    room->received.assign(static_cast<std::size_t>(options_.roomSize),
                          std::vector<std::uint32_t>(static_cast<std::size_t>(options_.roomSize)));
    rooms.push_back(std::move(room));
  }

  // Connects the room's creator; the others join once it is in.
  void Start() {
    // This and the load methods below post their work, so rooms and clients are touched on the
    // io_context's own thread alone and need no locks.
    asio::post(io, [this] {
      for (auto& room : rooms) Connect(*room->clients[0]);
    });
  }

  void StartPaced(double eventsPerSecond) {
    asio::post(io, [this, eventsPerSecond] {
      rate = eventsPerSecond;
      mode = Mode::Paced;
      // Each thread its own phases, so rooms of different threads do not fire together.
      std::mt19937 random(7u + static_cast<unsigned>(rooms.empty() ? 0 : rooms.front()->number));
      for (auto& room : rooms) {
        if (room->turnRoom) continue;
        // Replacing a timer of an earlier run destroys it, which also cancels any wait still
        // pending on it.
        room->timer = std::make_unique<asio::steady_timer>(io);
        // A random first delay within one period spreads the rooms out: at 10 events per second it
        // lies between 0 and 100 ms. Without it all rooms of the thread would send in one burst,
        // and the latencies would show the queue behind that burst.
        const auto phase = std::chrono::nanoseconds(static_cast<std::int64_t>(
            std::uniform_real_distribution<double>(0, 1e9 / eventsPerSecond)(random)));
        ArmPaced(*room, phase);
      }
    });
  }

  void StartSaturated() {
    asio::post(io, [this] {
      mode = Mode::Saturated;
      for (auto& room : rooms) {
        if (room->turnRoom) continue;
        if (room->timer) room->timer->cancel();
        // The acknowledged counts and the send counters restart together. If only `sent` were
        // reset, the old higher counts would make TopUp's arithmetic wrong.
        for (auto& row : room->received) std::fill(row.begin(), row.end(), 0);
        for (auto& c : room->clients) {
          c->sent = 0;
          // This first window starts the load; after it, each delivery in OnEvent calls TopUp
          // again for its sender. No event can be handled between these steps, since the whole
          // task runs on the thread that would handle it.
          TopUp(*c);
        }
      }
    });
  }

  void StartTurns(int hopCount) {
    hopsLeft = hopCount;  // before the post, so a waiter never sees the old count
    asio::post(io, [this] {
      mode = Mode::TurnByTurn;
      for (auto& room : rooms)
        if (room->turnRoom) SendEvent(*room->clients[0]);
    });
  }

  void StopLoad() {
    asio::post(io, [this] {
      mode = Mode::Idle;
      for (auto& room : rooms)
        if (room->timer) room->timer->cancel();
    });
  }

 private:
  // Counts a client as lost once, however many of its pending operations fail afterwards. The log
  // limit uses the shared error counter, so about the first five errors of the whole program are
  // printed, not five per client.
  void Fail(Client& c, const char* what, beast::error_code ec) {
    if (c.dead) return;
    c.dead = true;
    ++stats_.clientsDead;
    if (stats_.errors++ < 5)
      spdlog::warn("client {}/{}: {}: {}", c.room->name, c.index, what, ec.message());
  }

  // Runs the chain connect, handshake, hello, then the read loop. A failure at a step ends the
  // chain through Fail, and the room is then not reported ready.
  void Connect(Client& c) {
    beast::get_lowest_layer(c.ws).async_connect(endpoint_, [this, &c](beast::error_code ec) {
      if (ec) return Fail(c, "connect", ec);
      // Events are small, and Nagle's algorithm could hold one back until earlier data is
      // acknowledged, which would add to the measured latency.
      beast::get_lowest_layer(c.ws).socket().set_option(tcp::no_delay(true));
      c.ws.binary(true);
      c.ws.async_handshake("127.0.0.1", std::string(rooms::wire::kRoomPath),
                           [this, &c](beast::error_code ec2) {
                             if (ec2) return Fail(c, "handshake", ec2);
                             Hello(c);
                             Read(c);
                           });
    });
  }

  // The room number sits above the low eight bits and the seat within them: room 3, seat 2 gives
  // 0x302. Ids stay distinct as long as a room has at most 256 seats.
  void Hello(Client& c) {
    // Player ids are sixteen hexadecimal digits; these count rooms and seats.
    const std::string player = backend::FormatPlayerId(
        (static_cast<std::uint64_t>(c.room->number) << 8) | static_cast<std::uint64_t>(c.index));
    rooms::wire::HelloFrame hello;
    hello.connect.appId = kAppId;
    hello.connect.region = "eu";
    hello.connect.gameVersion = "1.4";
    hello.connect.auth.userId = player;
    hello.connect.auth.AddParameter(services::kAuthUsernameParameter, player);
    hello.connect.auth.AddParameter(services::kAuthTokenParameter, TokenFor(player));
    rooms::wire::Append(rooms::wire::ClientFrame{hello}, c.out);
    Flush(c);
  }

  // The signer is a function-local static, built once on the first call and shared by the
  // generator threads. If issuing fails the token is empty and the hello is still sent with it.
  std::string TokenFor(const std::string& player) {
    static const backend::TokenSigner signer(kSecret, backend::SystemClock(), 24 * 3600);
    auto token = signer.Issue(player, kAppId);
    return token ? token.value() : std::string{};
  }

  void Send(Client& c, const rooms::Request& request) {
    rooms::wire::AppendRequest(request, c.out);
    Flush(c);
  }

  // Starts a write unless one is under way; the completion handler calls this again, so frames
  // added in the meantime go out next. Several frames may travel in one WebSocket message. The
  // swap and the clear keep both buffers' memory for reuse.
  void Flush(Client& c) {
    if (c.writing_ || c.out.empty() || c.dead) return;
    c.writing_ = true;
    std::swap(c.out, c.writing);
    c.ws.async_write(asio::buffer(c.writing), [this, &c](beast::error_code ec, std::size_t) {
      c.writing_ = false;
      c.writing.clear();
      if (ec) return Fail(c, "write", ec);
      Flush(c);
    });
  }

  // Keeps one read pending for the client by calling itself after each message, and ends at the
  // first error. async_read completes with a whole message, and flat_buffer holds it in one piece,
  // so a span over it is enough.
  void Read(Client& c) {
    c.ws.async_read(c.in, [this, &c](beast::error_code ec, std::size_t) {
      if (ec) return Fail(c, "read", ec);
      const auto data = c.in.cdata();
      const std::span<const std::uint8_t> message(static_cast<const std::uint8_t*>(data.data()),
                                                  data.size());
      rooms::wire::FrameReader reader(message, rooms::wire::kMaxServerFrameBytes);
      rooms::wire::Fault fault;
      // Taken once, before any decoding, so frames that arrive in the same message share one
      // arrival time and the client's own decoding stays out of the latency.
      const std::int64_t now = NowNs();
      // A message can carry several frames. One that does not decode is counted as an error and
      // the loop goes on with the next.
      while (auto body = reader.Next(fault)) {
        auto frame = rooms::wire::DecodeServerFrame(*body, fault);
        if (!frame) {
          ++stats_.errors;
          continue;
        }
        Handle(c, *frame, now);
      }
      // The span and the frame bodies point into this buffer, so it is emptied only after the last
      // frame is handled.
      c.in.consume(c.in.size());
      Read(c);
    });
  }

  // Drives a client through its start: the connected message leads seat 0 to create the room and
  // the others to join it, and entering makes the client count towards the room being ready. After
  // that it mostly passes events to OnEvent. Error frames and refused requests are counted but do
  // not mark the client dead.
  void Handle(Client& c, rooms::wire::ServerFrame& frame, std::int64_t now) {
    if (auto* ping = std::get_if<rooms::wire::PingFrame>(&frame)) {
      rooms::wire::Append(rooms::wire::ClientFrame{rooms::wire::PongFrame{ping->id}}, c.out);
      Flush(c);
      return;
    }
    if (auto* error = std::get_if<rooms::wire::ErrorFrame>(&frame)) {
      if (stats_.errors++ < 5)
        spdlog::warn("client {}/{}: server error {}: {}", c.room->name, c.index,
                     rooms::wire::ErrorCodeName(error->code), error->text);
      return;
    }
    auto* message = std::get_if<rooms::Message>(&frame);
    if (!message) return;
    Room& room = *c.room;
    if (std::holds_alternative<rooms::ConnectedMessage>(*message)) {
      if (c.connected) return;  // back on the master server after leaving
      c.connected = true;
      if (c.index == 0) {
        rooms::CreateRoomRequest create;
        create.name = room.name;
        create.options.maxPlayers = options_.roomSize;
        Send(c, create);
      } else {
        Send(c, rooms::JoinRoomRequest{room.name, {}, {}});
      }
    } else if (auto* entered = std::get_if<rooms::EnteredRoomMessage>(&*message)) {
      c.entered = true;
      c.actor = entered->view.localActor;
      // Every event this client raises names the room by this serial, so it has to be stored
      // before the client sends one.
      c.roomSerial = entered->view.serial;
      if (c.actor > 0 && c.actor < static_cast<int>(room.actorToIndex.size()))
        room.actorToIndex[static_cast<std::size_t>(c.actor)] = c.index;
      // Only now does the room exist on the server; seats connecting earlier could ask to join
      // before it was created.
      if (c.index == 0)
        for (std::size_t i = 1; i < room.clients.size(); ++i) Connect(*room.clients[i]);
      // With four seats the fourth entry makes the room ready. If one seat fails, the count stays
      // short and main's wait for all rooms runs to its time limit.
      if (++room.entered == static_cast<int>(room.clients.size())) ++stats_.roomsReady;
    } else if (auto* failed = std::get_if<rooms::RoomRequestFailedMessage>(&*message)) {
      if (stats_.errors++ < 5)
        spdlog::warn("client {}/{}: room request failed: {}", room.name, c.index, failed->message);
    } else if (auto* event = std::get_if<rooms::EventMessage>(&*message)) {
      OnEvent(c, *event, now);
    } else if (std::holds_alternative<rooms::DisconnectedMessage>(*message)) {
      Fail(c, "disconnected by the server", {});
    }
  }

  void OnEvent(Client& c, const rooms::EventMessage& event, std::int64_t now) {
    // Counted before the sender is looked up, so the saturated figure includes every event message
    // that arrives.
    stats_.deliveries.fetch_add(1, std::memory_order_relaxed);
    Room& room = *c.room;
    const int s = event.sender > 0 && event.sender < static_cast<int>(room.actorToIndex.size())
                      ? room.actorToIndex[static_cast<std::size_t>(event.sender)]
                      : -1;
    if (s < 0) return;
    Client& sender = *room.clients[static_cast<std::size_t>(s)];
    const auto seq = static_cast<std::uint32_t>(event.content.intValue);
    // Relaxed order is enough, because the mode is stored by tasks on this same thread.
    const Mode m = mode.load(std::memory_order_relaxed);
    if (m == Mode::Saturated && !room.turnRoom) {
      // Numbers start at 0, so holding event 6 means having seven events. The count is set, not
      // incremented, which takes the events of one sender to arrive in order.
      room.received[static_cast<std::size_t>(s)][static_cast<std::size_t>(c.index)] = seq + 1;
      // Works on another client of the room from this one's handler, which is possible because
      // both belong to the same thread.
      TopUp(sender);
      return;
    }
    const std::int64_t latency = now - sender.sendTimes[seq % kRing];
    if (m == Mode::TurnByTurn && room.turnRoom) {
      // The seat after the sender has the turn: after seat 1 comes seat 2, after seat 3 of four
      // comes seat 0. The other receivers ignore the event, so one event yields one hop.
      if ((s + 1) % static_cast<int>(room.clients.size()) != c.index) return;
      if (record) latencies.push_back(latency);
      ++stats_.hops;
      // The chain stops when the count reaches 0. With 20000 hops the seats send 20000 events, and
      // main sees the zero and ends its wait.
      if (--hopsLeft > 0) SendEvent(c);
      return;
    }
    if (m == Mode::Paced && record) latencies.push_back(latency);
  }

  // Sends while the client has fewer than `window` events that some member has not yet received.
  void TopUp(Client& c) {
    if (mode.load(std::memory_order_relaxed) != Mode::Saturated || c.dead) return;
    Room& room = *c.room;
    // Finds the slowest receiver's count, starting from the highest possible value. With a window
    // of 16, 20 events sent and receivers at 10, 12 and 9, `acked` is 9 and eleven are in flight,
    // so five more are sent.
    std::uint32_t acked = c.sent;
    for (std::size_t r = 0; r < room.clients.size(); ++r)
      if (static_cast<int>(r) != c.index)
        acked = std::min(acked, room.received[static_cast<std::size_t>(c.index)][r]);
    while (c.sent - acked < static_cast<std::uint32_t>(options_.window)) SendEvent(c, false);
    // The events above were only queued, so the whole batch goes out in one write where the stream
    // is free.
    Flush(c);
  }

  void SendEvent(Client& c, bool flush = true) {
    // Stamped before the event is encoded and queued, so the latency includes encoding and any
    // wait behind a write already under way.
    c.sendTimes[c.sent % kRing] = NowNs();
    rooms::RaiseEventRequest raise;
    raise.room = c.roomSerial;
    raise.code = 50;
    raise.content = services::EventContent::Int(static_cast<std::int32_t>(c.sent));
    ++c.sent;
    rooms::wire::AppendRequest(rooms::Request{std::move(raise)}, c.out);
    if (flush) Flush(c);
  }

  // Sends one event per expiry and arms itself again; at 10 events per second the delay is 100 ms.
  // The seats take turns, so each of four then sends about every 400 ms.
  void ArmPaced(Room& room, std::chrono::nanoseconds after) {
    room.timer->expires_after(after);
    room.timer->async_wait([this, &room](beast::error_code ec) {
      // A cancelled timer reports an error, which ends the chain. The mode check covers a handler
      // that was already queued when StopLoad cancelled the timer.
      if (ec || mode != Mode::Paced) return;
      Client& c = *room.clients[static_cast<std::size_t>(room.nextSender)];
      room.nextSender = (room.nextSender + 1) % static_cast<int>(room.clients.size());
      SendEvent(c);
      ArmPaced(room, std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate)));
    });
  }

  Stats& stats_;
  const Options& options_;
  tcp::endpoint endpoint_;
};

// --- the server process ------------------------------------------------------------------------

int FreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Starts kestrova-server pinned to one core; its pid.
pid_t StartServer(const Options& options, int port, const std::string& configFile) {
  std::vector<std::string> args = {
      options.server, "--listen",    "127.0.0.1:" + std::to_string(port),
      "--threads",    "1",           "--config",
      configFile,     "--log-level", "warn"};
  for (const auto& extra : options.serverArgs) args.push_back(extra);
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(options.serverCore, &set);
    // The affinity survives execv, so the server and the threads it starts begin on this core.
    sched_setaffinity(0, sizeof(set), &set);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::perror("kestrova-server");
    // execv returns only on failure. _exit leaves at once, without running the exit handlers and
    // stream flushes the child copied from the parent.
    _exit(127);
  }
  return pid;
}

// One probe on a connection of its own. A refused connection throws and counts as not healthy, so
// WaitFor can call this repeatedly while the server starts.
bool Healthy(const tcp::endpoint& endpoint) {
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::milliseconds(500));
    stream.connect(endpoint);
    beast::http::request<beast::http::empty_body> request{beast::http::verb::get, "/healthz", 11};
    request.set(beast::http::field::host, "127.0.0.1");
    beast::http::write(stream, request);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    beast::http::read(stream, buffer, response);
    return response.result() == beast::http::status::ok;
  } catch (const std::exception&) {
    return false;
  }
}

// Reads the VmRSS line of Linux's /proc status file, which is in kB. The first six characters are
// the label; stol skips the blanks and stops at the unit. Gives -1 if the process or the line is
// not there.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Each client needs a socket, and the default run has 4004 of them, more than a common soft limit
// of 1024. Called before StartServer, because the child inherits the raised limit.
void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

struct Percentiles {
  double p50 = 0, p99 = 0;
  std::size_t samples = 0;
};

// Takes nanoseconds and gives microseconds. With 200 samples the median is element 100 of the
// sorted list and p99 element 198. No samples give zeros, which `samples` tells apart from a real
// result.
Percentiles Summarise(std::vector<std::int64_t> all) {
  Percentiles p;
  p.samples = all.size();
  if (all.empty()) return p;
  std::sort(all.begin(), all.end());
  p.p50 = static_cast<double>(all[all.size() / 2]) / 1000.0;
  p.p99 = static_cast<double>(all[std::min(all.size() - 1, all.size() * 99 / 100)]) / 1000.0;
  return p;
}

Percentiles Gather(const std::vector<Thread*>& threads) {
  std::vector<std::int64_t> all;
  for (Thread* t : threads) {
    all.insert(all.end(), t->latencies.begin(), t->latencies.end());
    // Cleared so that the next run starts with no samples of this one.
    t->latencies.clear();
  }
  return Summarise(std::move(all));
}

// What this machine's loopback costs without any server code: a raw TCP echo between a thread on
// the server's core and one on another, one round trip (two hops, as a relayed delivery) every
// `gap`, blocking reads (or spinning ones).
Percentiles LoopbackFloor(int serverCore, int clientCore, std::chrono::microseconds gap, bool spin,
                          int trips) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  // The listening socket's backlog completes the connection, so one thread can connect first and
  // accept afterwards.
  client.connect(acceptor.local_endpoint());
  tcp::socket echo = acceptor.accept();
  client.set_option(tcp::no_delay(true));
  echo.set_option(tcp::no_delay(true));
  // Non-blocking reads return would_block at once, and readSome tries again without giving up the
  // core. This leaves the cost of sleeping and waking out of the figure.
  if (spin) {
    client.non_blocking(true);
    echo.non_blocking(true);
  }
  auto pin = [](int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(0, sizeof(set), &set);
  };
  auto readSome = [spin](tcp::socket& socket, char* data, std::size_t size) {
    for (;;) {
      beast::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(data, size), ec);
      if (!ec) return n;
      // Zero stands for a closed connection or another error, which is how the echo thread learns
      // that it should end.
      if (!(spin && ec == asio::error::would_block)) return std::size_t{0};
    }
  };
  std::thread echoThread([&] {
    pin(serverCore);
    char data[64];
    for (;;) {
      const std::size_t n = readSome(echo, data, sizeof data);
      if (n == 0) return;
      asio::write(echo, asio::buffer(data, n));
    }
  });
  // This pins the calling thread, here main's, and the pin stays after the function returns.
  // Threads and processes started later inherit it unless they set their own, as the server and
  // the generator threads do.
  pin(clientCore);
  std::vector<std::int64_t> trip;
  char data[64] = {};
  for (int i = 0; i < trips; ++i) {
    const std::int64_t start = NowNs();
    asio::write(client, asio::buffer(data, 32));
    // TCP may deliver the 32 bytes in pieces, so a trip ends when all of them are back.
    std::size_t got = 0;
    while (got < 32) got += readSome(client, data + got, sizeof data - got);
    trip.push_back(NowNs() - start);
    const std::int64_t until = NowNs() + std::chrono::nanoseconds(gap).count();
    if (spin) {
      while (NowNs() < until) {
      }
    } else {
      std::this_thread::sleep_for(gap);
    }
  }
  // Closing comes before the join: the echo thread sits in a read and returns only when that read
  // reports the end of the connection.
  client.close();
  echoThread.join();
  return Summarise(trip);
}

void Sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

template <class F>
bool WaitFor(F done, double seconds) {
  // The condition is tested before the time limit, and then about every 2 ms, so times measured
  // around this call can be late by roughly that much.
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > until) return false;
    Sleep(0.002);
  }
  return true;
}

// Garbage clients for the length of one run: random bytes, oversized and truncated frames,
// connections that never authenticate, and one chatty room whose other member never reads.
class Garbage {
 public:
  explicit Garbage(tcp::endpoint endpoint) : endpoint_(endpoint) {}
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  // The flag is read between attempts, so this waits for the one in progress. It has to be called
  // after Start and before the object goes away, since destroying a std::thread that is still
  // joinable ends the program.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t attempts() const { return attempts_; }

 private:
  void Run() {
    // A fixed seed gives each run the same sequence of random bytes.
    std::mt19937 random(11);
    int kind = 0;
    // Makes one connection at a time and steps through the four kinds in turn. Exceptions are
    // swallowed, as a refused or dropped connection is an expected outcome here.
    while (!stop_) {
      ++attempts_;
      try {
        asio::io_context io;
        websocket::stream<beast::tcp_stream> ws(io);
        beast::get_lowest_layer(ws).expires_after(std::chrono::milliseconds(300));
        beast::get_lowest_layer(ws).connect(endpoint_);
        if (kind % 4 == 3) {  // raw bytes before any WebSocket handshake
          std::vector<std::uint8_t> junk(256);
          for (auto& b : junk) b = static_cast<std::uint8_t>(random());
          asio::write(beast::get_lowest_layer(ws).socket(), asio::buffer(junk));
        } else {
          ws.handshake("127.0.0.1", std::string(rooms::wire::kRoomPath));
          ws.binary(true);
          std::vector<std::uint8_t> frame;
          if (kind % 4 == 0) {  // random bytes as a message
            frame.resize(64 + random() % 512);
            for (auto& b : frame) b = static_cast<std::uint8_t>(random());
          } else if (kind % 4 == 1) {  // a length header far beyond the message
            frame = {0xff, 0xff, 0xff, 0x7f, 'E', 1, 2, 3};
          } else {  // a truncated event request, unauthenticated
            rooms::wire::AppendRequest(rooms::RaiseEventRequest{1, 50, {}}, frame);
            frame.resize(frame.size() - 1);
          }
          ws.write(asio::buffer(frame));
          beast::flat_buffer buffer;
          beast::error_code ec;
          ws.read(buffer, ec);  // the server's error frame or close
        }
      } catch (const std::exception&) {
      }
      ++kind;
    }
  }

  tcp::endpoint endpoint_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> attempts_{0};
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App cli{"Load generator for kestrova-server's room service (prints figures, asserts none)"};
  cli.add_option("--server", options.server, "kestrova-server binary to start")
      ->capture_default_str();
  cli.add_option("--url", options.url,
                 "HOST:PORT of a running server instead (token secret " + std::string(kSecret) +
                     ", app id " + kAppId + ")");
  cli.add_option("--server-core", options.serverCore, "the core the server is pinned to")
      ->capture_default_str();
  cli.add_option("--threads", options.threads, "generator threads (0: the other cores, up to 8)");
  cli.add_option("--rooms", options.rooms, "rooms of four")->capture_default_str();
  cli.add_option("--seconds", options.seconds, "length of each timed run")->capture_default_str();
  cli.add_option("--window", options.window, "events in flight per client when saturated")
      ->capture_default_str();
  cli.add_option("--hops", options.hops, "hand-overs in the turn-by-turn room")
      ->capture_default_str();
  cli.add_flag("!--no-garbage", options.garbage, "skip the run under garbage clients");
  cli.add_option("--busy-poll", options.busyPollMicroseconds,
                 "microseconds the server's loop and the generator threads poll before sleeping "
                 "(0: sleep at once)")
      ->capture_default_str();
  cli.add_option("--server-arg", options.serverArgs, "extra argument for the server (repeatable)");
  CLI11_PARSE(cli, argc, argv);
  spdlog::set_level(spdlog::level::info);
  RaiseFileLimit();

  // hardware_concurrency may return 0 when the number is not known. With at least 2 assumed, the
  // default thread count is never below 1: 4 cores give 3 threads, 16 give 8.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  if (options.threads <= 0) options.threads = static_cast<int>(std::min(8u, cores - 1));

  {
    // Picks a core other than the server's, so the echo crosses between cores as the real traffic
    // does.
    const int clientCore = options.serverCore == 0 ? 1 : 0;
    const bool spin = options.busyPollMicroseconds > 0;
    const Percentiles idle =
        LoopbackFloor(options.serverCore, clientCore, std::chrono::milliseconds(1), spin, 2000);
    const Percentiles busy =
        LoopbackFloor(options.serverCore, clientCore, std::chrono::microseconds(0), spin, 20000);
    std::printf(
        "this machine's loopback (raw TCP echo, no server code%s): p50 %.1f us, p99 %.1f "
        "us one round trip a millisecond; p50 %.1f us, p99 %.1f us back to back\n",
        spin ? ", spinning" : "", idle.p50, idle.p99, busy.p50, busy.p99);
  }

  pid_t server = -1;
  tcp::endpoint endpoint;
  char configPath[] = "/tmp/kestrova-load-XXXXXX";
  if (options.url.empty()) {
    const int fd = mkstemp(configPath);
    // The room service alone, which takes tokens signed with the shared secret (beside a
    // backend it takes only those of live sessions). One address opens every connection here,
    // so the per-address cap is raised.
    const std::string config =
        std::string("token_secret = ") + kSecret + "\nroom_service_app_id = " + kAppId +
        "\nservices = rooms"
        "\nmax_connections = 20000\nmax_connections_per_address = 20000\n"
        "events_per_second = 1000000\nevent_burst = 1000000\n" +
        (options.busyPollMicroseconds > 0
             ? "busy_poll_microseconds = " + std::to_string(options.busyPollMicroseconds) + "\n"
             : std::string());
    // The file has to be complete before StartServer, which passes its path on the command line.
    if (fd < 0 || write(fd, config.data(), config.size()) < 0) {
      std::cerr << "cannot write the server's config file\n";
      return 1;
    }
    close(fd);
    const int port = FreePort();
    endpoint =
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    server = StartServer(options, port, configPath);
    if (!WaitFor([&] { return Healthy(endpoint); }, 10.0)) {
      std::cerr << "the server did not come up\n";
      kill(server, SIGKILL);
      return 1;
    }
  } else {
    // Splitting at the last colon keeps an IPv6 address whole: ::1:7000 gives ::1 and port 7000.
    // make_address does no name lookup, so the address has to be numeric.
    const auto colon = options.url.rfind(':');
    endpoint = tcp::endpoint(asio::ip::make_address(options.url.substr(0, colon)),
                             static_cast<unsigned short>(std::stoi(options.url.substr(colon + 1))));
  }

  Stats stats;
  std::vector<std::unique_ptr<Thread>> threads;
  for (int i = 0; i < options.threads; ++i)
    threads.push_back(std::make_unique<Thread>(stats, options, endpoint));
  for (int r = 0; r < options.rooms; ++r)
    threads[static_cast<std::size_t>(r % options.threads)]->AddRoom("r" + std::to_string(r), r,
                                                                    false);
  // The turn room comes on top of the requested rooms and always sits on thread 0, which is why
  // the turn-by-turn run below deals with that thread alone. Its number follows the last ordinary
  // room, so player ids do not repeat.
  threads[0]->AddRoom("turns", options.rooms, true);
  const int totalRooms = options.rooms + 1;

  std::vector<std::thread> runners;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    // Without a guard the io_context would run out of work before Start posts any, and run() would
    // return, or poll() would mark it stopped.
    guards.push_back(asio::make_work_guard(threads[i]->io));
    // `i` is captured by value because the loop variable changes while the thread runs.
    runners.emplace_back([&, i] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (unsigned c = 0; c < cores; ++c)
        if (static_cast<int>(c) != options.serverCore) CPU_SET(c, &set);
      sched_setaffinity(0, sizeof(set), &set);
      if (options.busyPollMicroseconds > 0) {
        // The generator spins so that its own wake-ups stay out of what it measures.
        while (!threads[i]->io.stopped()) threads[i]->io.poll();
      } else {
        threads[i]->io.run();
      }
    });
  }

  const int clients = totalRooms * options.roomSize;
  std::printf("server pinned to core %d, %d generator threads, %d clients in %d rooms of %d\n",
              options.serverCore, options.threads, clients, totalRooms, options.roomSize);
  const auto connectStart = Clock::now();
  for (auto& t : threads) t->Start();
  // A run that times out here continues with the rooms that did join and says so in its output.
  const bool joined = WaitFor([&] { return stats.roomsReady == totalRooms; }, 60.0);
  const double connectSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
  std::printf("connect and join %d clients: %.3f s%s\n", clients, connectSeconds,
              joined ? "" : " (NOT all joined)");
  Sleep(0.5);
  if (server > 0)
    std::printf("server memory with %d clients connected: %.1f MB resident\n", clients,
                static_cast<double>(ResidentKiB(server)) / 1024.0);

  // The first second is a warm-up in which every room passes its random first delay and nothing is
  // recorded. After the stop, the pause lets events in flight arrive and the posted tasks run
  // before the samples are gathered.
  auto paced = [&](double rate, const char* label) {
    for (auto& t : threads) t->StartPaced(rate);
    Sleep(1.0);
    for (auto& t : threads) t->record = true;
    Sleep(options.seconds);
    for (auto& t : threads) t->record = false;
    for (auto& t : threads) t->StopLoad();
    Sleep(0.3);
    std::vector<Thread*> all;
    for (auto& t : threads) all.push_back(t.get());
    const Percentiles p = Gather(all);
    std::printf("match pace %s: p50 %.1f us, p99 %.1f us (%zu deliveries)\n", label, p.p50, p.p99,
                p.samples);
  };
  paced(1.0, "1 event/s per room");
  paced(10.0, "10 events/s per room");
  if (options.garbage) {
    Garbage garbage(endpoint);
    garbage.Start();
    paced(10.0, "10 events/s per room, garbage clients attacking");
    garbage.Stop();
    std::printf("  garbage connections during that run: %llu\n",
                static_cast<unsigned long long>(garbage.attempts()));
  }

  for (auto& t : threads) t->StartSaturated();
  Sleep(1.0);
  // The counter has been running since the start, so the rate comes from its growth between two
  // readings, taken after a second of warm-up.
  const std::uint64_t before = stats.deliveries;
  Sleep(options.seconds);
  const std::uint64_t after = stats.deliveries;
  for (auto& t : threads) t->StopLoad();
  Sleep(0.5);
  std::printf("saturated: %.0f relayed deliveries per second\n",
              static_cast<double>(after - before) / options.seconds);

  // Set before the turns start, so the first hand-over is recorded too.
  threads[0]->record = true;
  threads[0]->StartTurns(options.hops);
  WaitFor([&] { return threads[0]->hopsLeft <= 0; }, 60.0);
  threads[0]->record = false;
  threads[0]->StopLoad();
  Sleep(0.1);
  {
    const Percentiles p = Gather({threads[0].get()});
    std::printf("one room turn by turn: hand-over p50 %.1f us, p99 %.1f us (%zu hops)\n", p.p50,
                p.p99, p.samples);
  }
  if (server > 0)
    std::printf("server memory after the runs: %.1f MB resident\n",
                static_cast<double>(ResidentKiB(server)) / 1024.0);
  std::printf("clients dropped: %d, errors seen: %llu\n", stats.clientsDead.load(),
              static_cast<unsigned long long>(stats.errors.load()));

  if (server > 0) {
    kill(server, SIGTERM);
    int status = 0;
    // With WNOHANG waitpid returns 0 while the server still runs and its pid once it has ended.
    // That success also collects the process and fills `status`, and WaitFor does not call it
    // again afterwards.
    const bool exited = WaitFor([&] { return waitpid(server, &status, WNOHANG) == server; }, 10.0);
    // The temporary string behind c_str() lives until the end of the whole printf expression, so
    // the pointer is valid for the call.
    std::printf("server on SIGTERM: %s\n",
                exited
                    ? (WIFEXITED(status) ? ("exit " + std::to_string(WEXITSTATUS(status))).c_str()
                                         : "killed by a signal")
                    : "still running after 10 s");
    if (!exited) kill(server, SIGKILL);
    unlink(configPath);
  }
  for (auto& g : guards) g.reset();
  // Dropping the guards is not enough, because connected clients still have reads pending. stop()
  // makes run() return, or ends the polling loop, and the joins below depend on it.
  for (auto& t : threads) t->io.stop();
  for (auto& r : runners) r.join();
  return 0;
}
