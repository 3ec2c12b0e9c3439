// The backend contract against the in-process backend: the store's logic in this process,
// answers through the engine on the simulated clock; rooms check tokens as kestrova-server does
// when the backend runs beside them.
#include <memory>
#include <mutex>

#include "platform/engine/engine.h"
#include "platform/local/in_process_backend.h"
#include "server/api/backend_api.h"
#include "server/backend/backend_store.h"
#include "tests/contract/backend_contract.h"

namespace kestrova::local {
namespace {

using contract::BackendContract;

class InProcessDriver final : public contract::BackendDriver {
 public:
  InProcessDriver() {
    backend::BackendConfig config;
    config.titleId = contract::kBackendTitle;
    config.tokenSecret = contract::kBackendSecret;
    config.tokenLifetimeSeconds = 3600;
    config.passwordCost = backend::PasswordHashCost::Minimum();
    // The lambda holds its own reference to the shared counter, so a test that writes through
    // now() moves the store's time.
    config.clock = [now = now_] { return *now; };
    // A fixed seed makes the store's random values repeat from run to run.
    config.random = backend::SeededRandom(11);
    store_ = std::move(backend::BackendStore::Open(config)).value();
    // The listener and EndedSessions share ended_, so both take mutex_.
    store_->SetSessionEndedListener([this](const std::string& id) {
      std::lock_guard lock(mutex_);
      ended_.push_back(id);
    });
    // Needs the opened store, so it comes after store_ is set.
    verifier_ = api::SessionTokenVerifier(store_);
  }
  std::unique_ptr<services::BackendService> NewClient() override {
    // Clients share one engine and one store, so what one writes another can read. Answers take
    // 0.05 simulated seconds.
    return std::make_unique<InProcessBackend>(engine_, store_, 0.05);
  }
  bool RunUntil(const std::function<bool()>& done) override {
    // At most 200 steps of 0.05, which is 10 simulated seconds. The condition is tested before
    // each step, so one that already holds costs no time, and once more after the last.
    for (int i = 0; i < 200 && !done(); ++i) engine_.RunFor(0.05);
    return done();
  }
  backend::BackendStore& store() override { return *store_; }
  std::int64_t& now() override { return *now_; }
  bool RoomAccepts(const std::string& playerId, const std::string& token) override {
    return verifier_(playerId, token, contract::kBackendApp);
  }
  std::vector<std::string> EndedSessions() override {
    // Returns a copy made under the lock, which the caller can keep while more sessions end.
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  // Shared with the clock lambda in the constructor, which copies this pointer; it must therefore
  // be declared before anything that uses the clock.
  std::shared_ptr<std::int64_t> now_ = std::make_shared<std::int64_t>(1'700'000'000);
  engine::Engine engine_;
  std::shared_ptr<backend::BackendStore> store_;
  rooms::RoomCore::TokenVerifier verifier_;
  std::mutex mutex_;
  std::vector<std::string> ended_;
};

INSTANTIATE_TEST_SUITE_P(local, BackendContract,
                         ::testing::Values(contract::BackendTransport{
                             "in_process", [] { return std::make_unique<InProcessDriver>(); }}),
                         contract::BackendTransportName);

}  // namespace
}  // namespace kestrova::local
