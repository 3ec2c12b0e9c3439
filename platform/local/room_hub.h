// An in-process room service for several devices on one simulated clock: one RoomHub carries
// requests and messages between the devices' clients (RoomHubClient, the client half of
// server/rooms) and one room core (server/rooms/room_core.h), which holds the service's logic.
//
// Timing model, the topology of a real service. Requests a device makes wait in its client's
// outgoing queue until the hub's next Advance (or SendOutgoingCommands) hands them over; they
// then travel to the core with the device's own delay to the service, and the core's messages
// travel back with its delay from the service (0 unless a test sets them). Each direction is
// FIFO whatever its delays, and the core takes requests in the order they arrive, so every
// member receives its room's messages in the room's one order: a reply caused by an event can
// never overtake that event at a third device. Every message is posted to the receiving device's
// engine, so it runs at the start of that device's next frame, on its main thread.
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

#include "platform/services/room_service.h"
#include "server/rooms/room_client.h"
#include "server/rooms/room_core.h"

namespace kestrova::engine {
class Engine;
}

namespace kestrova::local {

class RoomHubClient;

class RoomHub {
 public:
  using DeviceId = std::uint32_t;
  // Whether the token proves that the connecting device is that player at that app id.
  using TokenVerifier = rooms::RoomCore::TokenVerifier;

  // An empty verifier refuses every connection.
  explicit RoomHub(TokenVerifier verifier, rooms::Limits limits = {});
  ~RoomHub();
  RoomHub(const RoomHub&) = delete;
  RoomHub& operator=(const RoomHub&) = delete;

  // One client per device; its reports run on that engine. Hub and clients may be destroyed in
  // any order: a destroyed client counts as a closed connection, a destroyed hub as a lost
  // service (ConnectionLost for a client that was connected or connecting).
  std::unique_ptr<RoomHubClient> CreateClient(engine::Engine& engine);

  double Now() const { return now_; }
  // Moves the hub's clock: hands over every outgoing queue (of devices not in the background),
  // then delivers what is due to the core and to the devices, then refreshes the lobbies' room
  // lists.
  void Advance(double dt);
  // Seconds to the next thing the hub has to do; nothing when idle.
  std::optional<double> TimeToNextEvent() const;

  // The device's delays to the service and back. A later, shorter delay never lets a message
  // overtake an earlier one in the same direction.
  void SetClientDelay(const RoomHubClient& client, double toService, double fromService);
  // How long the service takes to notice a device that went silent (and that device to notice
  // it lost the service).
  void SetDisconnectDetectionDelay(double seconds) { detectionDelay_ = seconds; }
  double DisconnectDetectionDelay() const { return detectionDelay_; }

  // The device's network goes away: it stops sending and receiving at once; after the detection
  // delay the service drops it (the others get player-left and the device gets disconnected,
  // ConnectionLost). A connection attempt while cut off fails after the same delay
  // (ConnectFailed).
  void CutOff(const RoomHubClient& client);
  // The network is back, for later connections; a connection broken by the cut stays broken.
  void Restore(const RoomHubClient& client);
  bool IsCutOff(const RoomHubClient& client) const;

  // Every room the service holds (all properties), in order of creation, for tests.
  std::vector<services::RoomInfo> Rooms() const { return core_->Rooms(); }

 private:
  friend class RoomHubClient;
  class Link;

  struct Device {
    RoomHubClient* client = nullptr;  // null once the client is destroyed
    double toService = 0.0;
    double fromService = 0.0;
    double lastToDue = 0.0;  // the last arrival on each direction, which later ones never pass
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

  // Each connection has its own id, made of the device and the connection's generation.
  static rooms::ClientId ConnectionOf(DeviceId id, std::uint32_t generation) {
    return (static_cast<rooms::ClientId>(generation) << 32) | id;
  }
  static DeviceId DeviceOf(rooms::ClientId client) {
    return static_cast<DeviceId>(client & 0xffffffffu);
  }

  void Flush(DeviceId id);
  // Puts requests on the device's way to the service, behind what is already on it.
  void SendToService(DeviceId id, std::vector<std::pair<rooms::ClientId, rooms::Request>> batch);
  void SendBackgroundNotice(DeviceId id, rooms::Request request);
  void Detach(DeviceId id);
  // A message of the core on its way to the device.
  void Deliver(rooms::ClientId to, std::shared_ptr<const rooms::Message> message);
  void Closed(rooms::ClientId client);
  void Schedule(double due, std::function<void()> fn);
  void RunDue();

  double now_ = 0.0;
  double detectionDelay_ = 10.0;
  std::vector<Device> devices_;       // indexed by DeviceId
  std::vector<Scheduled> scheduled_;  // min-heap on (due, seq)
  std::uint64_t nextSeq_ = 1;
  std::unique_ptr<Link> link_;
  std::unique_ptr<rooms::RoomCore> core_;
};

class RoomHubClient final : public rooms::RoomClient {
 public:
  ~RoomHubClient() override;
  RoomHubClient(const RoomHubClient&) = delete;
  RoomHubClient& operator=(const RoomHubClient&) = delete;

  RoomHub::DeviceId deviceId() const { return id_; }
  engine::Engine& engine() { return engine_; }

  // Hands the outgoing queue over now, even in the background.
  void SendOutgoingCommands() override;

 protected:
  bool Submit(rooms::Request request) override;
  void OnConnectionClosed() override { queue_.clear(); }

 private:
  friend class RoomHub;
  RoomHubClient(RoomHub& hub, RoomHub::DeviceId id, engine::Engine& engine);

  RoomHub* hub_;
  RoomHub::DeviceId id_;
  engine::Engine& engine_;
  // Posted work checks this before touching a client that may be gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::vector<rooms::Request> queue_;  // waits for the hub's next hand-over
};

// Runs the hub and every device's engine in lockstep on one simulated clock, for multi-device
// tests: each step advances every engine, then the hub, by the same dt.
class RoomHubDriver {
 public:
  explicit RoomHubDriver(RoomHub& hub) : hub_(hub) {}
  // An engine behind the hub's clock is first run up to it, so all devices share one clock.
  void Add(engine::Engine& engine);
  void Remove(engine::Engine& engine) { std::erase(engines_, &engine); }

  void Step(double dt);
  // Advances by `seconds` in steps of at most maxStep, stopping at every event of the hub and of
  // every engine.
  void RunFor(double seconds, double maxStep = 1.0 / 60.0);
  // Jumps to the next event of the hub or of any engine, but no further than maxWait; returns
  // the time advanced.
  double StepToNextEvent(double maxWait);
  std::optional<double> TimeToNextEvent() const;
  double Now() const { return hub_.Now(); }

 private:
  RoomHub& hub_;
  std::vector<engine::Engine*> engines_;
};

}  // namespace kestrova::local
