#include "menu/game_start.h"

#include <spdlog/spdlog.h>

#include <cassert>

#include "account/preferences.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "core/player_pictures.h"
#include "core/record_ops.h"
#include "match/match_scene.h"
#include "menu/menu_scene.h"
#include "online/connection_windows.h"
#include "online/online_manager.h"
#include "platform/engine/random.h"
#include "platform/services/room_service.h"

namespace kestrova {
namespace {

// Puts the loaded record and the own name into the session and opens the menu.
void EnterMenu(App& app, const std::string& playerId, MyPlayerData record) {
  auto& session = app.session();
  session.myPlayerData = std::move(record);
  session.LoggedIn = true;
  const auto recorded = session.myPlayerData.Value(MyPlayerData::PlayerName);
  if (recorded && !recorded->empty()) {
    session.nameMy = *recorded;
  } else {
    auto& storage = app.storage();
    if (!storage.HasKey(kGuestNameKey))
      storage.SetString(kGuestNameKey, GenerateGuestName(app.engine().random()));
    session.nameMy = storage.GetString(kGuestNameKey);
  }
  ApplyOwnAvatar(app);
  // Matches name the local seat by the room's player name: the backend id.
  app.room().SetLocalPlayerName(playerId);
  app.engine().LoadScene(kMenuSceneName);
}

}  // namespace

std::string GenerateGuestName(engine::Random& random) {
  std::string name = "Guest";
  for (int i = 0; i < 6; ++i) name += static_cast<char>('0' + random.Range(0, 9));
  return name;
}

std::string PreferencesResetNotice(const std::string& problem, bool keyRecovered) {
  return "Your preferences file " + problem +
         ": the settings, the rating prompt and how you signed in last are back to their "
         "defaults. " +
         (keyRecovered ? std::string("Your account and coins are kept.")
                       : std::string("The device key was lost with it, so this is a new account."));
}

void StartGame(App& app, std::shared_ptr<services::BackendService> client, const Settings& settings,
               std::function<void(const StartResult&)> done, RoomConnection connection) {
  assert(client && "the program gives the start-up its backend client");
  RegisterMatchScene(app.engine());
  RegisterMenuScene(app.engine(), settings);
  app.engine().RegisterScene(kLoginSceneName, [](engine::Engine&) {});
  if (connection == RoomConnection::Online) {
    ConnectionLostController::Create(app.engine());
    ReconnectWindowController::Create(app.engine());
  }
  app.SetBackend(client);

  Preferences preferences(app);
  const std::string deviceKey = preferences.GetOrCreateUniqueIdentifier(app.engine().random());
  std::string notice;
  if (const auto& problem = app.storage().loadProblem()) {
    notice = PreferencesResetNotice(*problem, preferences.deviceKeyRecovered());
    spdlog::warn("{}", notice);
    app.session().startupNotice = notice;
  }
  auto finish = std::make_shared<std::function<void(const StartResult&)>>(
      [done = std::move(done), notice](StartResult result) {
        result.notice = notice;
        done(result);
      });
  // Signs in again from the start, as the same device, and reports as the first start did.
  const auto restart = [&app, client, settings, finish] {
    StartGame(
        app, client, settings, [finish](const StartResult& r) { (*finish)(r); },
        RoomConnection::Online);
  };
  const auto fail = [&app, finish](const std::string& what) {
    return [&app, finish, what](const services::ServiceError& e) {
      StartResult result;
      result.error = what + ": " + e.code + " " + e.message;
      spdlog::error("start-up: {}", result.error);
      if (auto* window = app.session().connectionLost) window->showDialog();
      (*finish)(result);
    };
  };

  client->LoginWithDeviceKey(
      settings.backendTitleId, deviceKey, true,
      [&app, client, finish, fail, connection, restart,
       appId = settings.roomServiceAppId](services::LoginResult login) {
        Preferences(app).SetLoggedType(LoggedType::Guest);
        spdlog::info("signed in as {}{}", login.playerId, login.newlyCreated ? " (new)" : "");
        auto load = [&app, finish, login, connection, appId, restart](services::Record record) {
          StartResult result;
          result.signedIn = true;
          result.playerId = login.playerId;
          result.newAccount = login.newlyCreated;
          if (connection == RoomConnection::Offline) {
            EnterMenu(app, login.playerId, MyPlayerData::FromRecord(record));
            (*finish)(result);
            return;
          }
          auto& online = OnlineManager::Create(app.engine());
          online.GetRoomServiceToken(login.playerId, appId);
          online.loadSceneMenu(
              [&app, finish, result, record, restart] {
                spdlog::info("room service: on the master server and in the lobby");
                EnterMenu(app, result.playerId, MyPlayerData::FromRecord(record));
                if (auto* manager = app.session().onlineManager) {
                  manager->reachedMenu = true;
                  // A lost connection starts over from the sign-in, as the same player.
                  manager->onConnectionLost = [&app, restart] {
                    spdlog::warn("start-up: the room service was lost; signing in again");
                    app.engine().LoadScene(kLoginSceneName);
                    restart();
                  };
                }
                (*finish)(result);
              },
              [&app, finish, result](const std::string& why) {
                StartResult failed = result;
                failed.error = "room service: " + why;
                spdlog::error("start-up: {}", failed.error);
                if (auto* window = app.session().connectionLost) window->showDialog();
                (*finish)(failed);
              });
        };
        client->GetRecord(
            login.playerId,
            [&app, client, load, fail, login](services::Record record) {
              if (record.count(MyPlayerData::TitleFirstLogin) != 0) {
                load(std::move(record));
                return;
              }
              // A new account, or one that never got its initial values: write them, then
              // read the record again (answers come in request order).
              app.session().myPlayerData = MyPlayerData::FromRecord(record);
              record::setInitNewAccountData(app, false);
              client->GetRecord(login.playerId, load, fail("reading the new record"));
            },
            fail("reading the record"));
      },
      fail("signing in"));
}

}  // namespace kestrova
