// A raw WebSocket client of the room service for the tests: Beast over plain TCP or TLS, speaking
// the wire codec, with every wait bounded. The clients of a test share one io_context that the
// waits run, so every client keeps reading (and answering pings) while the test waits on one.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/rooms/wire.h"

namespace kestrova::relay::testing {

namespace wire = rooms::wire;
using namespace std::chrono_literals;

// The bound of any one wait in these tests.
inline constexpr std::chrono::milliseconds kWait = 3000ms;

class TestNet {
 public:
  boost::asio::io_context& io() { return io_; }
  // Runs the clients' I/O until `done` holds or `timeout` passes; whether it held.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait);
  // Runs the clients' I/O for this long (to show that something does not happen).
  void RunFor(std::chrono::milliseconds duration);

 private:
  boost::asio::io_context io_;
};

struct ClientOptions {
  bool tls = false;
  std::string path = std::string(wire::kRoomPath);
  int receiveBufferBytes = 0;  // SO_RCVBUF before connecting; small makes a slow reader quickly
};

template <class T, class Variant>
struct IsAlternative;
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};

class TestClient {
 public:
  TestClient(TestNet& net, std::uint16_t port, ClientOptions options = {});
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // TCP, TLS if asked, and the WebSocket handshake; false on failure (see error()).
  bool Open(std::chrono::milliseconds timeout = kWait);
  const std::string& error() const;

  // One WebSocket message holding these frames.
  void Send(const wire::ClientFrame& frame);
  void Send(const std::vector<wire::ClientFrame>& frames);
  void SendRaw(std::vector<std::uint8_t> message, bool binary = true);
  // The first frame: a hello for `player` at `appId` with `token`.
  void Hello(const std::string& player, const std::string& token, const std::string& appId,
             std::uint16_t version = wire::kProtocolVersion);
  // Writes queued by Send are done (bounded).
  bool Flushed(std::chrono::milliseconds timeout = kWait);

  // Off: the socket is not read at all, so the server's writes back up.
  void SetReading(bool reading);
  // Off: the server's pings go unanswered and nothing is sent (a silent client).
  void SetAnswerPings(bool answer);

  // The next frame received, in order (pings are answered and not listed).
  std::optional<wire::ServerFrame> Next(std::chrono::milliseconds timeout = kWait);
  // The first frame of kind T (a rooms::Message alternative or a wire frame), dropping the
  // frames before it.
  template <class T>
  std::optional<T> Await(std::chrono::milliseconds timeout = kWait);
  // Every frame received and not taken yet, without waiting.
  std::deque<wire::ServerFrame>& inbox();

  // The server closed the connection (or it broke).
  bool AwaitClosed(std::chrono::milliseconds timeout = kWait);
  bool closed() const;
  std::size_t pingsReceived() const;
  // The WebSocket close code the server sent (0 when none came).
  std::uint16_t closeCode() const;
  // Frames from the server that did not decode: always a server fault.
  std::size_t decodeFaults() const;

  // A WebSocket close, or an abrupt end of the TCP connection.
  void Close();
  void Cut();

  TestNet& net() { return net_; }

 private:
  struct State;
  template <class T>
  static const T* Match(const wire::ServerFrame& frame) {
    if constexpr (IsAlternative<T, rooms::Message>::value) {
      const auto* message = std::get_if<rooms::Message>(&frame);
      return message ? std::get_if<T>(message) : nullptr;
    } else {
      return std::get_if<T>(&frame);
    }
  }

  TestNet& net_;
  std::shared_ptr<State> state_;
};

template <class T>
std::optional<T> TestClient::Await(std::chrono::milliseconds timeout) {
  std::optional<T> found;
  net_.RunUntil(
      [&] {
        auto& frames = inbox();
        while (!frames.empty()) {
          wire::ServerFrame frame = std::move(frames.front());
          frames.pop_front();
          if (const T* match = Match<T>(frame)) {
            found = *match;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

struct HttpAnswer {
  int status = 0;
  std::string body;
};
// GET `target` (plain or TLS); nothing when no answer came in time.
std::optional<HttpAnswer> HttpGet(TestNet& net, std::uint16_t port, const std::string& target,
                                  bool tls = false);

// A bare TCP connection that sends the bytes it is given, for handshakes that never finish.
class RawConnection {
 public:
  RawConnection(TestNet& net, std::uint16_t port);
  ~RawConnection();
  bool Open();
  void Send(std::string bytes);
  // The server closed it (bounded).
  bool AwaitClosed(std::chrono::milliseconds timeout = kWait);

 private:
  struct State;
  TestNet& net_;
  std::uint16_t port_ = 0;
  std::shared_ptr<State> state_;
};

// The kind of a frame, for failure messages.
std::string Describe(const wire::ServerFrame& frame);

}  // namespace kestrova::relay::testing
