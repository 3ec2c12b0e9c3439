// The room service's contract on the in-process hub, driven by its simulated clock.
#include <memory>
#include <string>

#include "platform/engine/engine.h"
#include "platform/local/room_hub.h"
#include "tests/contract/room_contract.h"

namespace kestrova::local {
namespace {

// Simulated seconds a case may take before RunUntil gives up.
constexpr double kBoundSeconds = 30.0;

class HubDriver final : public contract::RoomDriver {
 public:
  std::unique_ptr<services::RoomService> MakeClient(engine::Engine& engine) override {
    driver_.Add(engine);
    return hub_.CreateClient(engine);
  }
  std::string TokenFor(const std::string& playerId) override { return "signed:" + playerId; }
  bool RunUntil(const std::function<bool()>& done) override {
    const double until = driver_.Now() + kBoundSeconds;
    while (!done()) {
      if (driver_.Now() >= until) return false;
      driver_.Step(1.0 / 60.0);
    }
    return true;
  }
  void Settle() override { driver_.RunFor(0.5); }

 private:
  // Takes whatever else the hub passes along (the app id) without looking at it.
  RoomHub hub_{[](const std::string& playerId, const std::string& token, const auto&...) {
    return token == "signed:" + playerId;
  }};
  RoomHubDriver driver_{hub_};
};

using contract::RoomContract;

INSTANTIATE_TEST_SUITE_P(local, RoomContract,
                         ::testing::Values(contract::Transport{
                             "hub", [] { return std::make_unique<HubDriver>(); }}),
                         contract::TransportName);

}  // namespace
}  // namespace kestrova::local
