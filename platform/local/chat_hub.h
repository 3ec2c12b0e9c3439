// An in-process chat service for several devices on one simulated clock: one ChatHub carries
// requests and messages between the devices' clients (ChatHubClient, the client half of
// server/chat) and one chat core (server/chat/chat_core.h), which holds the service's logic.
//
// Timing model, as the room hub's. Requests a device makes wait in its client's queue until the
// hub's next Advance (or SendOutgoingCommands) hands them over; they then travel to the core with
// the device's own delay to the service, and the core's messages travel back with its delay from
// the service (0 unless a test sets them). Each direction is FIFO whatever its delays. Every
// message is posted to the receiving device's engine, so it runs at the start of that device's
// next frame, on its main thread.
//
// The hub is driven from one thread (the test's or the simulator's); it is not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/chat/chat_client.h"
#include "server/chat/chat_core.h"

namespace kestrova::engine {
class Engine;
}

namespace kestrova::local {

class ChatHubClient;

class ChatHub {
 public:
  using DeviceId = std::uint32_t;
  using TokenVerifier = chat::ChatCore::TokenVerifier;

  // An empty verifier refuses every connection.
  explicit ChatHub(TokenVerifier verifier, chat::Limits limits = {});
  ~ChatHub();
  ChatHub(const ChatHub&) = delete;
  ChatHub& operator=(const ChatHub&) = delete;

  // One client per device; its reports run on that engine. Hub and clients may be destroyed in
  // any order: a destroyed client counts as a closed connection, a destroyed hub as a lost
  // service (ConnectionLost for a client that was connected or connecting).
  std::unique_ptr<ChatHubClient> CreateClient(engine::Engine& engine);

  double Now() const { return now_; }
  // Moves the hub's clock: hands over every outgoing queue, then delivers what is due to the
  // core and to the devices.
  void Advance(double dt);
  // Seconds to the next thing the hub has to do; nothing when idle.
  std::optional<double> TimeToNextEvent() const;

  // The device's delays to the service and back. A later, shorter delay never lets a message
  // overtake an earlier one in the same direction.
  void SetClientDelay(const ChatHubClient& client, double toService, double fromService);
  // How long the service takes to notice a device that went silent (and that device to notice
  // it lost the service).
  void SetDisconnectDetectionDelay(double seconds) { detectionDelay_ = seconds; }

  // The device's network goes away: it stops sending and receiving at once; after the detection
  // delay the service drops it (its followers see it go offline) and the device hears
  // ConnectionLost. A connection attempt while cut off fails after the same delay.
  void CutOff(const ChatHubClient& client);
  // The network is back, for later connections.
  void Restore(const ChatHubClient& client);

  // The backend ended the player's session: the service drops its connection (SessionEnded).
  void DisconnectPlayer(const std::string& playerId) { core_->DisconnectPlayer(playerId); }
  const chat::ChatCore& core() const { return *core_; }

 private:
  friend class ChatHubClient;
  class Link;

  struct Device {
    ChatHubClient* client = nullptr;  // null once the client is destroyed
    double toService = 0.0;
    double fromService = 0.0;
    double lastToDue = 0.0;
    double lastFromDue = 0.0;
    std::uint32_t generation = 0;  // of the latest connection
    bool open = false;             // the latest connection is not closed by the core
    bool broken = false;           // cut off while open; dropped after the detection delay
    bool cut = false;
  };
  struct Scheduled {
    double due;
    std::uint64_t seq;
    std::function<void()> fn;
  };

  static chat::ClientId ConnectionOf(DeviceId id, std::uint32_t generation) {
    return (static_cast<chat::ClientId>(generation) << 32) | id;
  }
  static DeviceId DeviceOf(chat::ClientId client) {
    return static_cast<DeviceId>(client & 0xffffffffu);
  }

  void Flush(DeviceId id);
  void Detach(DeviceId id);
  void Deliver(chat::ClientId to, std::shared_ptr<const chat::Message> message);
  void Closed(chat::ClientId client);
  void Lose(DeviceId id, services::ChatDisconnectCause cause);
  void Schedule(double due, std::function<void()> fn);
  void RunDue();

  double now_ = 0.0;
  double detectionDelay_ = 10.0;
  std::vector<Device> devices_;       // indexed by DeviceId
  std::vector<Scheduled> scheduled_;  // min-heap on (due, seq)
  std::uint64_t nextSeq_ = 1;
  std::unique_ptr<Link> link_;
  std::unique_ptr<chat::ChatCore> core_;
};

class ChatHubClient final : public chat::ChatClient {
 public:
  ~ChatHubClient() override;
  ChatHubClient(const ChatHubClient&) = delete;
  ChatHubClient& operator=(const ChatHubClient&) = delete;

  ChatHub::DeviceId deviceId() const { return id_; }
  // Hands the outgoing queue over now.
  void SendOutgoingCommands();

 protected:
  bool Submit(chat::Request request) override;
  void Defer(std::function<void()> work) override;
  void OnConnectionClosed() override { queue_.clear(); }

 private:
  friend class ChatHub;
  ChatHubClient(ChatHub& hub, ChatHub::DeviceId id, engine::Engine& engine);

  ChatHub* hub_;
  ChatHub::DeviceId id_;
  engine::Engine& engine_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::vector<chat::Request> queue_;  // waits for the hub's next hand-over
};

}  // namespace kestrova::local
