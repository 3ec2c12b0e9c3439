/*
 * Builds one device around its engine and swaps its service clients during its life. The
 * constructor runs the chosen factories and puts null objects where no client came back, so the
 * reference getters have something to return; the backend alone may stay null. Code run in a frame
 * finds its app through the current engine's context pointer, and from there the session, which is
 * created on first request.
 */
#include "core/app.h"

#include <cassert>

#include "core/game_manager.h"
#include "platform/services/offline_chat.h"
#include "platform/services/offline_room.h"

namespace kestrova {

App::App(Options options, const Services& chosen)
    : engine_(options.seed),
      storage_(std::make_unique<engine::LocalStorage>(options.dataDir.empty()
                                                          ? std::filesystem::path{}
                                                          : options.dataDir / "preferences.json")) {
  // Set before the factories run, so a factory can already reach this app and its storage through
  // App::Of(engine).
  engine_.context = this;
  // Made here, after the engine, because every client answers through it.
  if (chosen.room) room_ = chosen.room(engine_);
  // A factory may itself return null, so the pointer is tested and not the factory. Filling it
  // here keeps room() usable while the later factories run.
  if (!room_) room_ = std::make_unique<services::OfflineRoom>(options.playerId);
  if (chosen.chat) chat_ = chosen.chat(engine_);
  if (chosen.backend) backend_ = chosen.backend(engine_);
  if (chosen.notifications) notifications_ = chosen.notifications(engine_);
  if (chosen.social) social_ = chosen.social(engine_);
  if (chosen.downloads) downloads_ = chosen.downloads(engine_);
  if (chosen.shareSheet) shareSheet_ = chosen.shareSheet(engine_);
  FillNullServices();
}

// Touches only empty pointers, so a client already in place survives. backend_ is left out, and
// callers of backend() must handle null.
void App::FillNullServices() {
  if (!chat_) chat_ = std::make_unique<services::OfflineChat>();
  if (!notifications_) notifications_ = std::make_unique<services::NullNotifications>();
  if (!social_) social_ = std::make_unique<services::NoSocialNetwork>();
  if (!downloads_) downloads_ = std::make_unique<services::NoDownloads>();
  if (!shareSheet_) shareSheet_ = std::make_unique<services::NoShareSheet>();
}

// The resets come first because FillNullServices skips pointers that are set. The backend is
// shared, so this drops only this app's hold on it.
void App::UseNullServices() {
  chat_.reset();
  backend_.reset();
  notifications_.reset();
  social_.reset();
  downloads_.reset();
  shareSheet_.reset();
  FillNullServices();
}

// Shutdown runs in the body, while session_, room_ and the other members still exist; they are
// destroyed after it in reverse order of declaration, engine_ last.
App::~App() {
  // Controllers unregister from the room and the session in their destroy hooks.
  engine_.Shutdown();
  engine_.context = nullptr;
}

bool App::HasCurrent() {
  engine::Engine* engine = engine::CurrentEngine();
  return engine != nullptr && engine->context != nullptr;
}

App& App::Current() {
  assert(HasCurrent() && "no app is current: run inside a frame or a MakeCurrent scope");
  return *static_cast<App*>(engine::CurrentEngine()->context);
}

GameManagerController& App::session() {
  if (!session_) session_ = std::make_unique<GameManagerController>();
  return *session_;
}

// The old room is destroyed here, so references taken earlier from room() dangle.
void App::SetRoom(std::unique_ptr<services::RoomService> room) {
  assert(room && "an app always has a room service; a device in no room has an OfflineRoom");
  room_ = std::move(room);
}

void App::SetChat(std::unique_ptr<services::ChatService> chat) {
  assert(chat && "an app always has a chat service; a device without one has an OfflineChat");
  chat_ = std::move(chat);
}

void App::SetNotifications(std::unique_ptr<services::LocalNotifications> notifications) {
  assert(notifications && "an app always has a notification facility");
  notifications_ = std::move(notifications);
}

void App::SetSocial(std::unique_ptr<services::SocialNetwork> social) {
  assert(social && "an app always has a social network; a device without one has NoSocialNetwork");
  social_ = std::move(social);
}

void App::SetDownloads(std::unique_ptr<services::Downloads> downloads) {
  assert(downloads && "an app always has downloads; a device without them has NoDownloads");
  downloads_ = std::move(downloads);
}

void App::SetShareSheet(std::unique_ptr<services::ShareSheet> shareSheet) {
  assert(shareSheet && "an app always has a share sheet; a device without one has NoShareSheet");
  shareSheet_ = std::move(shareSheet);
}

GameManagerController& GameManagerController::Instance() {
  return App::Current().session();
}

void GameManagerController::resetAllData() {
  readyPlayersCount = 1;
  gameSceneStarted = false;
  opponentsIDs = {};
  opponentsAvatars = {};
  opponentsNames = {};
  currentPlayersCount = 0;
  readyToAnimateCoins = false;
  opponentDisconnected = false;
  offlineMode = false;
}

}  // namespace kestrova
