// The room service over the network: a rooms::RoomClient that talks to a kestrova-server over
// WebSocket (ws://) or WebSocket over TLS (wss://), speaking the wire format of
// server/rooms/wire.h.
//
// Threads. The client owns one IO thread (started on construction, joined on destruction) that
// connects, reads, decodes, writes and keeps the connection alive. The game's requests are made on
// the main thread, encoded there and handed to the IO thread once per frame, so everything asked
// in one frame travels as one WebSocket message; the service's messages are decoded on the IO
// thread and posted to the engine, whose next frame applies them (Receive) on the main thread.
// The client may be destroyed at any moment; work already posted to the engine then does nothing.
// The engine must outlive the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/rooms/room_client.h"

namespace kestrova::engine {
class Engine;
}

namespace kestrova::net {

// Where the room service listens: ws://host[:port] or wss://host[:port], host a name, an IPv4
// address or an IPv6 address in brackets. The path is always the room endpoint
// (rooms::wire::kRoomPath); a URL may spell it or end in "/".
struct ServerUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  friend bool operator==(const ServerUrl&, const ServerUrl&) = default;
};
// Nothing for a URL that does not have that shape; `error` then says why.
std::optional<ServerUrl> ParseServerUrl(std::string_view url, std::string* error = nullptr);

struct NetOptions {
  // From the connect request to the WebSocket being open; past it the attempt fails.
  std::chrono::milliseconds connectTimeout{10'000};
  // Nothing heard from the service for this long: the client pings it...
  std::chrono::milliseconds pingAfterSilence{5'000};
  // ...and for this long: the connection is taken for lost (a half-open socket shows no error).
  std::chrono::milliseconds silenceTimeout{15'000};
  // For wss: a PEM file of certificates trusted besides the system's (a private deployment or a
  // test's own certificate authority). The server's certificate must name the URL's host.
  std::string extraTrustFile;
};

class NetRoomClient final : public rooms::RoomClient {
 public:
  // A URL that does not parse is logged; every connection attempt then fails (ConnectFailed).
  NetRoomClient(engine::Engine& engine, std::string serverUrl, NetOptions options = {});
  ~NetRoomClient() override;
  NetRoomClient(const NetRoomClient&) = delete;
  NetRoomClient& operator=(const NetRoomClient&) = delete;

  // Hands what was asked so far to the IO thread now instead of at the next frame.
  void SendOutgoingCommands() override;

  // A barrier for tests and tools, called on the main thread: sends what is queued and a ping,
  // then blocks until the ping's answer has come back and every message the service sent before
  // it has been posted to the engine (the next frame applies them). False when there is no
  // connection, it ends meanwhile, or `timeout` passes first. The service answers a ping after
  // the requests before it, so one round over several clients has every request handled, and a
  // second round has everything that caused posted at every client.
  bool Sync(std::chrono::milliseconds timeout);

 protected:
  bool Submit(rooms::Request request) override;
  void OnConnectionClosed() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::net
