// A match's stake and prize reach the backend's SQLite file and survive reopening it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core/record_ops.h"
#include "match_fixture.h"
#include "platform/local/in_process_backend.h"
#include "server/backend/backend_store.h"

namespace kestrova {
namespace {

// Plays a two-seat match against a real SQLite store in the same process, then opens the database
// file a second time and reads the player's record back. The sign-in callback stores the player id
// that the later lookup needs. A failed open is reported here and yields null, which callers check
// before going on.
std::shared_ptr<backend::BackendStore> OpenStore(const std::filesystem::path& file) {
  backend::BackendConfig config;
  config.databasePath = file.string();
  config.tokenSecret = "a-secret-of-at-least-sixteen-bytes";
  auto store = backend::BackendStore::Open(config);
  EXPECT_TRUE(store) << "cannot open " << file;
  return store ? std::move(store).value() : nullptr;
}

TEST(RecordPersistence, StakeAndPrizeSurviveAReopenOfTheDatabase) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // database.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kestrova-record-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "backend.sqlite";
  std::string playerId;
  {
    // The store and the match live only in this block, so both are gone before the file is opened
    // again.
    auto store = OpenStore(file);
    ASSERT_TRUE(store);
    // Signed in, with a fresh account's values, before the match scene opens.
    const auto signIn = [&](App& app) {
      auto client = std::make_shared<local::InProcessBackend>(app.engine(), store);
      app.SetBackend(client);
      client->LoginWithDeviceKey(
          "", "device-1", true, [&](services::LoginResult r) { playerId = r.playerId; },
          [](const services::ServiceError& e) { FAIL() << e.message; });
      // Engine time has to pass for the sign-in reply to arrive and fill playerId.
      app.engine().RunFor(0.1);
      record::setInitNewAccountData(app, false);  // the session copy also holds 5000 coins
      app.engine().RunFor(0.1);
    };
    MatchFixture f({{"zz", "Z"}}, MyGameMode::Classic, MyGameType::TwoPlayer, 0, {}, signIn);
    ASSERT_FALSE(playerId.empty());
    f.gui->SetFinishGame("me", true);  // first of two: +1000
    f.Run(0.1);
  }
  auto reopened = OpenStore(file);
  ASSERT_TRUE(reopened);
  auto record = reopened->GetRecord(playerId, playerId);
  ASSERT_TRUE(record);
  EXPECT_EQ(record.value().at("Coins").value,
            "5500");  // 5000 - 500 + 1000, as the session computed
  EXPECT_EQ(record.value().at("GamesPlayed").value, "1");
  EXPECT_EQ(record.value().at("TwoPlayerWins").value, "1");
  // Earnings count the whole prize; the stake of 500 lowers only Coins.
  EXPECT_EQ(record.value().at("TotalEarnings").value, "1000");
  EXPECT_EQ(record.value().at("TitleFirstLogin").value, "1");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrova
