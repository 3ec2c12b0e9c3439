// A backend with a hand-driven clock, seeded ids and the cheapest password hashing, so tests run
// fast and give the same ids every time. StoreTest and the fixtures built on it run every test
// on each store: SQLite in memory and PostgreSQL in a schema of its own in the test cluster.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "server/backend/backend_store.h"
#include "server/pgstore/open_store.h"
#include "tests/pgstore/pg_test_cluster.h"

namespace kestrova::backend::testing {

inline constexpr const char* kTitle = "4E5A1";
inline constexpr const char* kSecret = "test-secret-of-enough-length";

inline BackendConfig TestConfig(std::shared_ptr<std::int64_t> now) {
  BackendConfig config;
  config.titleId = kTitle;
  config.tokenSecret = kSecret;
  config.tokenLifetimeSeconds = 3600;
  config.passwordCost = PasswordHashCost::Minimum();
  config.clock = [now] { return *now; };
  config.random = SeededRandom(42);
  return config;
}

enum class StoreKind { Sqlite, Postgres };

inline std::string KindName(StoreKind kind) {
  return kind == StoreKind::Sqlite ? "Sqlite" : "Postgres";
}
inline void PrintTo(StoreKind kind, std::ostream* os) {
  *os << KindName(kind);
}

// Instantiates a fixture's tests once per store.
#define KESTROVA_ON_EVERY_STORE(Fixture)                                    \
  INSTANTIATE_TEST_SUITE_P(                                                 \
      Stores, Fixture,                                                      \
      ::testing::Values(::kestrova::backend::testing::StoreKind::Sqlite,    \
                        ::kestrova::backend::testing::StoreKind::Postgres), \
      [](const auto& p) { return ::kestrova::backend::testing::KindName(p.param); })

// The store of kind(): SQLite unless a fixture says otherwise.
class StoreTestBase : public ::testing::Test {
 protected:
  virtual StoreKind kind() const { return StoreKind::Sqlite; }

  void SetUp() override {
    if (kind() == StoreKind::Postgres) {
      pg = std::make_unique<PgSchema>();
      ASSERT_TRUE(pg->ok()) << pg->error();
    }
    store = OpenStore(TestConfig(now));
    ASSERT_NE(store, nullptr);
  }

  // Another backend on the same database (a second server, or one with other settings).
  std::unique_ptr<BackendStore> OpenStore(BackendConfig config) {
    const std::string url = kind() == StoreKind::Postgres ? pg->url() : config.databasePath;
    auto opened = backend::OpenStore(url, std::move(config));
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  // A new device account; its id.
  std::string NewPlayer(const std::string& deviceKey) {
    auto r = store->LoginWithDeviceKey(kTitle, deviceKey, true);
    EXPECT_TRUE(r.ok() && r.value().newlyCreated) << deviceKey;
    return r.ok() ? r.value().playerId : std::string();
  }

  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'700'000'000);
  std::unique_ptr<PgSchema> pg;  // PostgreSQL only
  std::unique_ptr<BackendStore> store;
};

// Parameterised by the store; instantiate with KESTROVA_ON_EVERY_STORE.
class StoreTest : public StoreTestBase, public ::testing::WithParamInterface<StoreKind> {
 protected:
  StoreKind kind() const override { return GetParam(); }
};

// A fresh folder under the system's temporary folder, removed at the end of the test; the process
// id keeps two runs of one test (two build folders at once) apart.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() /
            ("kestrova-backend-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The error code of a failed result, or "ok".
template <class R>
std::string CodeOf(const R& result) {
  return result.ok() ? std::string("ok") : std::string(ErrorCodeName(result.error().code));
}

}  // namespace kestrova::backend::testing
