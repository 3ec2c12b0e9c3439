// The room service's contract: the main paths every transport's client must agree on (connect
// and refusal, lobby and room list, create, join, random join, events, leave, master hand-over,
// player properties, networked objects), written once over a small driver. Each test program
// instantiates RoomContract with its transports (the in-process hub in tests/local, the network
// client against a kestrova-server on loopback in tests/net).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/services/room_service.h"

namespace kestrova::engine {
class Engine;
}

namespace kestrova::contract {

// How the cases reach one transport.
class RoomDriver {
 public:
  virtual ~RoomDriver() = default;
  // A client for a device whose reports run on `engine` (the engine outlives the client). The
  // driver runs that engine from then on.
  virtual std::unique_ptr<services::RoomService> MakeClient(engine::Engine& engine) = 0;
  // A token the service accepts for `playerId`.
  virtual std::string TokenFor(const std::string& playerId) = 0;
  // Runs the service and every client's engine until `done` holds; false when a bound (of
  // simulated or real time) passes first.
  virtual bool RunUntil(const std::function<bool()>& done) = 0;
  // Runs until everything sent so far has been delivered and applied, for checks that something
  // did not happen.
  virtual void Settle() = 0;
};

struct Transport {
  std::string name;  // the test name's suffix
  std::function<std::unique_ptr<RoomDriver>()> make;
};

// The fixture of the cases: devices on the transport's driver, and the waits through it.
void PrintTo(const Transport& transport, std::ostream* os);

class RoomContract : public ::testing::TestWithParam<Transport> {
 protected:
  class Device;  // an engine, its client and a log of its reports

  RoomContract();
  ~RoomContract() override;

  // Devices are named by nickname (see PlayerId in the cases).
  // A device that has sent its connect request with `auth`, nothing awaited.
  Device& Connecting(const std::string& nickname, const services::AuthValues& auth);
  // Connected to the master server with a valid token, with an empty log.
  Device& Connected(const std::string& nickname);
  // Connected and in the room it created, with an empty log.
  Device& Host(const std::string& nickname, const std::optional<std::string>& room,
               const services::RoomOptions& options);
  Device& Host(const std::string& nickname, const std::optional<std::string>& room);
  // Connected and in the named room, with an empty log; the others have seen it enter.
  Device& Guest(const std::string& nickname, const std::string& room);

  bool Run(const std::function<bool()>& done) { return driver_->RunUntil(done); }
  void Settle() { driver_->Settle(); }
  void ClearLogs();

  // Declared before the devices, so their clients go before the service.
  std::unique_ptr<RoomDriver> driver_;
  std::vector<std::unique_ptr<Device>> devices_;
};

// For INSTANTIATE_TEST_SUITE_P's name generator.
std::string TransportName(const ::testing::TestParamInfo<Transport>& info);

}  // namespace kestrova::contract
