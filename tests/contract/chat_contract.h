// The chat service's contract: what every transport's client must agree on (authentication and
// its refusals, channels, presence pushes, private messages online and offline, bounds, rate
// limits, disconnection), written once over a small driver. tests/local instantiates it on the
// in-process hub, tests/net through the network client against a kestrova-server on loopback.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/services/chat_service.h"
#include "server/chat/chat_core.h"

namespace kestrova::engine {
class Engine;
}

namespace kestrova::contract {

// What the drivers configure their service with: tokens signed with this secret for this app id,
// and small limits so that the bounds are cheap to reach.
inline constexpr const char* kChatSecret = "chat-contract-test-secret-0123456789";
inline constexpr const char* kChatAppId = "kestrova-chat-contract";
chat::Limits ChatContractLimits();

class ChatDriver {
 public:
  virtual ~ChatDriver() = default;
  // A client whose reports run on `engine` (which outlives it); the driver runs that engine from
  // then on, until Forget.
  virtual std::unique_ptr<services::ChatService> MakeClient(engine::Engine& engine) = 0;
  virtual void Forget(services::ChatService* client) = 0;
  // Runs the service and every client's engine until `done` holds; false when a bound (of
  // simulated or real time) passes first.
  virtual bool RunUntil(const std::function<bool()>& done) = 0;
  // Runs until everything sent so far has been delivered and applied.
  virtual void Settle() = 0;
  // The backend ended this player's session.
  virtual void DisconnectPlayer(const std::string& playerId) = 0;
};

struct ChatTransport {
  std::string name;
  std::function<std::unique_ptr<ChatDriver>()> make;
};
void PrintTo(const ChatTransport& transport, std::ostream* os);
std::string ChatTransportName(const ::testing::TestParamInfo<ChatTransport>& info);

class ChatContract : public ::testing::TestWithParam<ChatTransport> {
 protected:
  class Device;  // an engine, its client and a log of its reports

  ChatContract();
  ~ChatContract() override;

  // A device that has asked to connect as `nickname` with `token` (and, when given, another
  // user id than the nickname's), nothing awaited.
  Device& Connecting(const std::string& nickname, const std::string& token,
                     const std::string& userId = {});
  // Connected with a valid token, with an empty log.
  Device& Connected(const std::string& nickname);
  void Remove(Device& device);

  bool Run(const std::function<bool()>& done) { return driver_->RunUntil(done); }
  void Settle() { driver_->Settle(); }
  void ClearLogs();

  std::unique_ptr<ChatDriver> driver_;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace kestrova::contract
