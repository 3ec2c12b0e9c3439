// The scripted WebSocket peer: Beast on an io_context of its own that only the test's thread
// runs, one bounded run per step.
#include "tests/net/scripted_peer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <span>
#include <type_traits>
#include <variant>

namespace kestrova::net::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace wire = rooms::wire;
using tcp = asio::ip::tcp;

// Plays the service side of one WebSocket connection and turns the frames the client sends into
// lines that tests compare. Accept has to come first: it builds the stream, takes the connection
// and, after the handshake, starts a chain of reads that queue whole messages. Handlers run only
// while a step is inside RunUntil, so messages also pile up in the queue while a write is being
// waited for. ReadFrames takes one message from that queue and splits it into decoded frames, and
// Read passes these through Describe. A failed read marks the connection as closed, which ends
// waits and turns later writes into no-ops.
std::string DescribeContent(const services::EventContent& content) {
  switch (content.kind) {
    case services::EventContent::Kind::None:
      return "none";
    case services::EventContent::Kind::Int:
      return "int " + std::to_string(content.intValue);
    case services::EventContent::Kind::Text:
      return "text " + content.text;
  }
  // The switch has no default, so a compiler can warn when a new kind is added. This line covers a
  // value outside the enum.
  return "?";
}

// The text is the kind of request plus selected fields: an Int event with code 50 and value 3 in
// room 7 gives "event 50 in room 7: int 3".
std::string DescribeRequest(const rooms::Request& request) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, rooms::ConnectRequest>) {
          return "connect";
        } else if constexpr (std::is_same_v<T, rooms::DisconnectRequest>) {
          return "disconnect";
        } else if constexpr (std::is_same_v<T, rooms::JoinLobbyRequest>) {
          return "join lobby";
        } else if constexpr (std::is_same_v<T, rooms::CreateRoomRequest>) {
          return "create " + r.name.value_or("<assigned>");
        } else if constexpr (std::is_same_v<T, rooms::JoinRoomRequest>) {
          return "join " + r.name;
        } else if constexpr (std::is_same_v<T, rooms::JoinRandomRequest>) {
          return "join random";
        } else if constexpr (std::is_same_v<T, rooms::LeaveRoomRequest>) {
          return "leave room " + std::to_string(r.room);
        } else if constexpr (std::is_same_v<T, rooms::RaiseEventRequest>) {
          return "event " + std::to_string(r.code) + " in room " + std::to_string(r.room) + ": " +
                 DescribeContent(r.content);
        } else if constexpr (std::is_same_v<T, rooms::SetRoomFlagsRequest>) {
          return "flags in room " + std::to_string(r.room);
        } else if constexpr (std::is_same_v<T, rooms::SetPlayerPropertiesRequest>) {
          // Only the keys are shown, each after a space, in the order of the container: changes to
          // "a" and "b" in room 7 give "properties in room 7: a b".
          std::string keys;
          for (const auto& [key, value] : r.changes) keys += " " + key;
          return "properties in room " + std::to_string(r.room) + ":" + keys;
        } else if constexpr (std::is_same_v<T, rooms::InstantiateRequest>) {
          return "instantiate " + r.templateName + " in room " + std::to_string(r.room);
        } else {
          // The last branch names its type, so adding an alternative to the request variant fails
          // to compile until it gets a line of its own.
          static_assert(std::is_same_v<T, rooms::BackgroundRequest>);
          return r.background ? "background" : "foreground";
        }
      },
      request);
}

}  // namespace

std::string Describe(const wire::ClientFrame& frame) {
  return std::visit(
      [](const auto& f) -> std::string {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, wire::HelloFrame>) {
          // The user name is looked up with find, so a hello without it still gets a line, with
          // "<nobody>" in its place. Version 1, user "ann", app "app", region "eu" and game
          // version "1.4" give "hello v1 ann at app eu 1.4".
          const auto& auth = f.connect.auth.parameters;
          const auto user = auth.find(services::kAuthUsernameParameter);
          return "hello v" + std::to_string(f.protocolVersion) + " " +
                 (user == auth.end() ? "<nobody>" : user->second) + " at " + f.connect.appId + " " +
                 f.connect.region + " " + f.connect.gameVersion;
        } else if constexpr (std::is_same_v<T, rooms::Request>) {
          return DescribeRequest(f);
        } else if constexpr (std::is_same_v<T, wire::PingFrame>) {
          return "ping " + std::to_string(f.id);
        } else {
          static_assert(std::is_same_v<T, wire::PongFrame>);
          return "pong " + std::to_string(f.id);
        }
      },
      frame);
}

// The read handler captures this object's address, which stays put because the peer holds it
// through a pointer.
struct ScriptedPeer::Impl {
  using Clock = std::chrono::steady_clock;

  // Declared first so that it is destroyed last: the acceptor and the stream both use it.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  // A read is always pending once the WebSocket is open (a cancelled Beast read would leave
  // the stream unusable), and what it reads waits here.
  beast::flat_buffer buffer;
  // Whole messages in order of arrival, one entry each, until a step takes or discards them.
  std::deque<std::vector<std::uint8_t>> received;
  bool closed = false;

  // Runs handlers one at a time until `done()` or the deadline.
  template <class Done>
  bool RunUntil(Done done, Clock::time_point until) {
    // The condition is tested before the clock, so one that already holds succeeds even with no
    // time left.
    while (!done()) {
      const auto now = Clock::now();
      if (now >= until) return false;
      // An io_context that ran out of work stays stopped, and without the restart the next run
      // would return at once without handling anything.
      ioc.restart();
      ioc.run_one_for(until - now);
    }
    return true;
  }

  // Waits for a one-off operation; one still running at the deadline is cancelled.
  bool Await(const bool& done, std::chrono::milliseconds timeout) {
    // The handler sets `done`, a local of the caller taken by reference. After a timeout the
    // operation is therefore cancelled and the context run again, so that the aborted handler can
    // finish while that local still exists. The result is false even if the operation completes
    // during this second run.
    if (RunUntil([&] { return done; }, Clock::now() + timeout)) return true;
    boost::system::error_code ignored;
    acceptor.cancel(ignored);
    if (ws) beast::get_lowest_layer(*ws).socket().cancel(ignored);
    RunUntil([&] { return done; }, Clock::now() + 5s);
    return false;
  }

  void ReadNext() {
    ws->async_read(buffer, [this](boost::system::error_code ec, std::size_t) {
      // A closing handshake by the client arrives here as an error too, just like a broken
      // connection. No new read is started after it.
      if (ec) {
        closed = true;
        return;
      }
      const auto data = buffer.cdata();
      const auto* bytes = static_cast<const std::uint8_t*>(data.data());
      // The bytes are copied out before the buffer is consumed, because the next read appends to
      // the same buffer.
      received.emplace_back(bytes, bytes + data.size());
      buffer.consume(buffer.size());
      ReadNext();
    });
  }

  std::optional<std::vector<std::uint8_t>> ReadMessage(std::chrono::milliseconds timeout) {
    if (!ws) return std::nullopt;
    // The result of the wait is not needed, since the queue tells the outcome. Messages that came
    // before the connection ended are still handed out one by one.
    RunUntil([&] { return !received.empty() || closed; }, Clock::now() + timeout);
    if (received.empty()) return std::nullopt;
    auto message = std::move(received.front());
    received.pop_front();
    return message;
  }

  // Blocks until the write completes, because the operation refers to the caller's bytes and to
  // the local flag. A write error is not reported here.
  void Write(const std::vector<std::uint8_t>& message, bool binary) {
    if (!ws || closed) return;
    ws->binary(binary);
    bool done = false;
    ws->async_write(asio::buffer(message),
                    [&](boost::system::error_code, std::size_t) { done = true; });
    RunUntil([&] { return done; }, Clock::now() + 5s);
  }
};

ScriptedPeer::ScriptedPeer() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
ScriptedPeer::~ScriptedPeer() = default;

// The acceptor was bound to port 0, so the number the system picked has to be read back from the
// socket.
std::uint16_t ScriptedPeer::port() const {
  return impl_->acceptor.local_endpoint().port();
}
std::string ScriptedPeer::url() const {
  return "ws://127.0.0.1:" + std::to_string(port());
}

// Each of the two waits gets the whole timeout: with 5s, a client that connects late and then
// never upgrades can hold this step for about 10s.
bool ScriptedPeer::Accept(std::chrono::milliseconds timeout, bool handshake) {
  impl_->ws.emplace(impl_->ioc);
  impl_->received.clear();
  impl_->closed = false;
  bool done = false;
  boost::system::error_code error;
  impl_->acceptor.async_accept(beast::get_lowest_layer(*impl_->ws).socket(),
                               [&](boost::system::error_code ec) {
                                 error = ec;
                                 done = true;
                               });
  if (!impl_->Await(done, timeout) || error) return false;
  // Without the handshake no read is started, so nothing reaches the queue.
  if (!handshake) return true;
  done = false;
  impl_->ws->async_accept([&](boost::system::error_code ec) {
    error = ec;
    done = true;
  });
  if (!impl_->Await(done, timeout) || error) return false;
  // Reading begins only once the handshake is done, and from here on each read starts the next.
  impl_->ReadNext();
  return true;
}

std::optional<std::vector<wire::ClientFrame>> ScriptedPeer::ReadFrames(
    std::chrono::milliseconds timeout) {
  auto message = impl_->ReadMessage(timeout);
  if (!message) return std::nullopt;
  std::vector<wire::ClientFrame> frames;
  wire::FrameReader reader(*message, wire::kMaxClientFrameBytes);
  wire::Fault fault;
  // Next yields nothing both at the end of the message and on a framing error, so failed() is
  // asked after the loop to tell them apart.
  while (auto body = reader.Next(fault)) {
    auto frame = wire::DecodeClientFrame(*body, fault);
    if (!frame) {
      // Records a failure with the decoder's detail but lets the test go on, and the caller gets
      // nothing, as it would for a timeout.
      ADD_FAILURE_AT(__FILE__, __LINE__)
          << "the client sent an undecodable frame: " << fault.detail;
      return std::nullopt;
    }
    frames.push_back(std::move(*frame));
  }
  if (reader.failed()) return std::nullopt;
  return frames;
}

std::optional<std::vector<std::string>> ScriptedPeer::Read(std::chrono::milliseconds timeout) {
  auto frames = ReadFrames(timeout);
  if (!frames) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& frame : *frames) lines.push_back(Describe(frame));
  return lines;
}

void ScriptedPeer::Send(const std::vector<wire::ServerFrame>& frames) {
  std::vector<std::uint8_t> message;
  for (const auto& frame : frames) wire::Append(frame, message);
  impl_->Write(message, true);
}

void ScriptedPeer::SendBytes(const std::vector<std::uint8_t>& message) {
  impl_->Write(message, true);
}

void ScriptedPeer::SendText(const std::string& text) {
  impl_->Write(std::vector<std::uint8_t>(text.begin(), text.end()), false);
}

// Does not set `closed` itself: the pending read fails because of the closed socket, and its
// handler sets the flag during a later run. Socket errors are ignored, as the client may have gone
// first.
void ScriptedPeer::Drop() {
  if (!impl_->ws) return;
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(*impl_->ws).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

bool ScriptedPeer::ClientClosed(std::chrono::milliseconds timeout) {
  if (!impl_->ws) return false;
  impl_->RunUntil([&] { return impl_->closed; }, Impl::Clock::now() + timeout);
  // Messages queued before this call are thrown away as well, so read the ones that matter first.
  impl_->received.clear();
  return impl_->closed;
}

}  // namespace kestrova::net::testing
