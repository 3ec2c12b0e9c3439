// The chat core on loop 0, and the outbox it writes to: every message is encoded once into a
// pooled frame and handed to each receiver's loop (directly on loop 0, in the next batch for the
// others), as the room core's host does. Chat connections reach it through the same batches.
//
// Internal to server/relay: includes Asio.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "server/chat/chat_core.h"
#include "server/relay/loop.h"

namespace kestrova::relay {

class ChatHost final : public chat::Outbox {
 public:
  ChatHost(ServerState& server, Loop& home, chat::ChatCore::TokenVerifier verifier,
           chat::Limits limits);
  ~ChatHost() override;

  // A client's request, or (without one) that its connection is gone.
  void Handle(rooms::ClientId client, std::optional<chat::Request> request);
  // Answers a client's ping behind everything queued for it so far.
  void Pong(rooms::ClientId client, std::uint32_t id);
  void DisconnectPlayer(const std::string& playerId);
  void EndOfPass() { advanced_ = false; }
  ChatMetrics Sample() const;

  // chat::Outbox
  void Send(chat::ClientId to, const chat::Message& message) override;
  void Fanout(std::span<const chat::ClientId> to, const chat::Message& message) override;
  void Close(chat::ClientId client) override;

 private:
  FrameRef Encode(const chat::Message& message);
  void AdvanceOnce();

  ServerState& server_;
  Loop& home_;
  chat::ChatCore core_;
  bool advanced_ = false;  // time pushed in this pass
};

}  // namespace kestrova::relay
