// How the devices of a multi-device match reach the room service, all on one simulated clock:
// the in-process room hub (with link delays and cut-offs), or a kestrova-server in this process
// on 127.0.0.1 with a network client per device. With the server every step ticks every engine,
// then runs a barrier (two rounds of Sync over every client), so that everything sent in a step
// has been delivered before the next one. No Boost or server header here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/services/room_service.h"

namespace kestrova::engine {
class Engine;
}

namespace kestrova::multidevice {

enum class Transport { Hub, Server };

// The application id the devices connect with.
inline constexpr const char* kAppId = "kestrova-test";
// A token that a room server checking tokens with `secret` takes from that player.
std::string SignedToken(const std::string& secret, const std::string& playerId);

class RoomTransport {
 public:
  virtual ~RoomTransport() = default;

  // A client of the service that reports on `engine`; the engine is driven with the others
  // from now on, first run up to the shared clock.
  virtual std::unique_ptr<services::RoomService> CreateClient(engine::Engine& engine) = 0;
  // What the service takes as proof that the connecting device is that player.
  virtual std::string TokenFor(const std::string& playerId) const = 0;

  double Now() const { return now_; }
  // Jumps to the next event of any engine (or of the hub), but no further than maxWait.
  void StepToNextEvent(double maxWait);
  // Advances by `seconds` in steps of at most maxStep, stopping at every event.
  void RunFor(double seconds, double maxStep);

  // Hub only; with the server a configuration error.
  virtual void SetLinkDelay(services::RoomService& client, double toService,
                            double fromService) = 0;
  virtual void CutOff(services::RoomService& client) = 0;

 protected:
  virtual std::optional<double> TimeToNextEvent() const = 0;
  virtual void Step(double dt) = 0;
  double now_ = 0.0;
};

// Detection delay: how long the hub takes to notice a device that went silent.
std::unique_ptr<RoomTransport> MakeHubTransport(double detectionDelay);
std::unique_ptr<RoomTransport> MakeServerTransport();

// Throws std::logic_error with `what` unless `condition` holds: set-up mistakes and lost
// set-up steps fail the test that made them, with a message, and the next test runs.
void Require(bool condition, const std::string& what);

}  // namespace kestrova::multidevice
