// The backend service's contract: what every services::BackendService must answer, errors
// included, whether it runs in this process or across the network. Each transport instantiates
// the cases with a driver of its own (INSTANTIATE_TEST_SUITE_P over BackendContract).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "platform/services/backend_service.h"

namespace kestrova::backend {
class BackendStore;
}

namespace kestrova::contract {

inline constexpr const char* kBackendTitle = "4E5A1";
inline constexpr const char* kBackendApp = "kestrova-rooms";
inline constexpr const char* kBackendSecret = "contract-secret-of-enough-length-0123";

class BackendDriver {
 public:
  virtual ~BackendDriver() = default;
  // A new client (one device) of the backend under test.
  virtual std::unique_ptr<services::BackendService> NewClient() = 0;
  // Lets the answers arrive until `done` or a bound passes; false when it never became true.
  virtual bool RunUntil(const std::function<bool()>& done) = 0;
  // The logic behind the service (its clock is `now`), for what a client cannot see.
  virtual backend::BackendStore& store() = 0;
  virtual std::int64_t& now() = 0;
  // Whether the room service of this backend lets `playerId` in with `token`.
  virtual bool RoomAccepts(const std::string& playerId, const std::string& token) = 0;
  // Players whose earlier session ended, in order, as the server was told.
  virtual std::vector<std::string> EndedSessions() = 0;
};

using BackendDriverFactory = std::function<std::unique_ptr<BackendDriver>()>;

struct BackendTransport {
  std::string name;
  BackendDriverFactory make;
  friend void PrintTo(const BackendTransport& t, std::ostream* os) { *os << t.name; }
};

class BackendContract : public ::testing::TestWithParam<BackendTransport> {
 protected:
  void SetUp() override { driver = GetParam().make(); }
  void TearDown() override { driver.reset(); }
  std::unique_ptr<BackendDriver> driver;
};

inline std::string BackendTransportName(const ::testing::TestParamInfo<BackendTransport>& info) {
  return info.param.name;
}

}  // namespace kestrova::contract
