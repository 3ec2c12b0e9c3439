// A stand-in for the room service in the network client's tests: one WebSocket connection on
// 127.0.0.1 whose service side the test plays step by step (accept, read what the client sent,
// send frames, close). Every step blocks on the test's thread for a bounded time and then gives
// up, so a client that misbehaves fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/rooms/wire.h"

namespace kestrova::net::testing {

using namespace std::chrono_literals;

// A readable line per client frame, e.g. "event 50 in room 7: text 6;0", for comparisons.
std::string Describe(const rooms::wire::ClientFrame& frame);

class ScriptedPeer {
 public:
  ScriptedPeer();  // listening on 127.0.0.1, any free port
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // ws://127.0.0.1:<port>

  // Takes the client's TCP connection, then (unless `handshake` is false) its WebSocket upgrade.
  bool Accept(std::chrono::milliseconds timeout = 5s, bool handshake = true);
  // The frames of the client's next binary message, described; nothing when none came in time
  // or the connection ended.
  std::optional<std::vector<std::string>> Read(std::chrono::milliseconds timeout = 5s);
  // The same message's frames as values (for fields a description leaves out).
  std::optional<std::vector<rooms::wire::ClientFrame>> ReadFrames(
      std::chrono::milliseconds timeout = 5s);
  // One binary message holding these frames.
  void Send(const std::vector<rooms::wire::ServerFrame>& frames);
  void SendBytes(const std::vector<std::uint8_t>& message);
  void SendText(const std::string& text);
  // Drops the TCP connection without a closing handshake.
  void Drop();
  // Whether the client ended the connection within `timeout` (reading and discarding what it
  // sends meanwhile).
  bool ClientClosed(std::chrono::milliseconds timeout = 5s);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::net::testing
