// The chat service over the network: a chat::ChatClient that talks to a kestrova-server's chat
// endpoint (chat::wire::kChatPath) over WebSocket (ws://) or WebSocket over TLS (wss://),
// speaking the wire format of server/chat/wire.h.
//
// Threads, as the network room client's. The client owns one IO thread (started on
// construction, joined on destruction) that connects, reads, decodes, writes and keeps the
// connection alive. The game's requests are made on the main thread, encoded there and handed
// to the IO thread once per frame; the service's messages are decoded on the IO thread and
// posted to the engine, whose next frame applies them (Receive) on the main thread. The client
// may be destroyed at any moment; work already posted to the engine then does nothing. The
// engine must outlive the client.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/net/net_room_client.h"
#include "server/chat/chat_client.h"

namespace kestrova::engine {
class Engine;
}

namespace kestrova::net {

class NetChatClient final : public chat::ChatClient {
 public:
  // The server's URL as for the room client (ws://host[:port] or wss://host[:port]); the path
  // is always the chat endpoint. A URL that does not parse is logged; every connection attempt
  // then fails (ConnectFailed).
  NetChatClient(engine::Engine& engine, std::string serverUrl, NetOptions options = {});
  ~NetChatClient() override;
  NetChatClient(const NetChatClient&) = delete;
  NetChatClient& operator=(const NetChatClient&) = delete;

  // Hands what was asked so far to the IO thread now instead of at the next frame.
  void SendOutgoingCommands();

  // A barrier for tests and tools, as NetRoomClient::Sync: sends what is queued and a ping, and
  // blocks until the pong is back and everything the service sent before it has been posted.
  bool Sync(std::chrono::milliseconds timeout);

 protected:
  bool Submit(chat::Request request) override;
  void Defer(std::function<void()> work) override;
  void OnConnectionClosed() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::net
