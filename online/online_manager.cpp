/*
 * Finds or creates a room for the session's mode, type and stake, fills the opponent slots with
 * players or bots, and starts the match scene. Requests only go out here; the results come back as
 * room callbacks, so a search runs from startRandomGame through a random join to OnJoinedRoom, or
 * through OnJoinRandomFailed to a new room. Both search requests wait until the master and lobby
 * flags are up. Opponents live in parallel session arrays indexed by slot, and an id there marks a
 * slot as taken. Delays are named timers, which OnLeftRoom cancels before the session is reset.
 */
#include "online/online_manager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>

#include "assets/asset_names.h"

#include "core/app.h"
#include "core/events.h"
#include "core/game_manager.h"
#include "core/player_pictures.h"
#include "core/room_events.h"
#include "core/static_strings.h"
#include "online/connection_windows.h"
#include "online/control_avatars.h"
#include "platform/engine/engine.h"
#include "platform/services/backend_service.h"
#include "rules/bot_script.h"

namespace kestrova {

// Hands back the registered manager if there is one. A new one is kept across scene loads, so it
// goes on receiving room events once the match scene has replaced the menu.
OnlineManager& OnlineManager::Create(engine::Engine& engine) {
  auto& session = App::Of(engine).session();
  if (session.onlineManager) return *session.onlineManager;
  auto& object = engine.CreateObject(kObjectName);
  auto& manager = object.Add<OnlineManager>();
  engine.KeepAcrossLoads(object);
  return manager;
}

void OnlineManager::Awake() {
  auto& app = App::Of(engine());
  auto& session = app.session();
  if (session.onlineManager && session.onlineManager != this) {
    // Removed on its first frame: destroying it inside its own creation would pull the object
    // away from under the code that is adding it.
    duplicate_ = true;
    spdlog::warn("a second online manager was created; it removes itself");
    return;
  }
  // Registered in the session before any listener is added, so a callback already finds the
  // manager there. The listener handle is kept because Unlisten needs it for the removal.
  session.onlineManager = this;
  listener_ =
      app.room().AddEventListener([this](std::uint8_t code, const services::EventContent& content,
                                         int sender) { OnEvent(code, content, sender); });
  app.room().AddRoomListener(this);
  listening_ = true;
}

void OnlineManager::Start() {
  // A duplicate never registered or listened, so its destruction leaves the first manager's
  // entries untouched.
  if (duplicate_) {
    gameObject().Destroy();
    return;
  }
  App::Of(engine()).room().SetBackgroundTimeout(StaticStrings::roomDisconnectTimeoutLong);
  avatarSprites.clear();
  // Position i holds the name of picture i, so the number in a player's record can be used
  // directly as an index.
  for (int i = 0; i < assets::kAvatarCount; ++i) avatarSprites.push_back(assets::Avatar(i));
}

// Record reads and downloads may still be running. Their callbacks hold a weak pointer to this
// flag and give up once it is false or gone.
void OnlineManager::OnDestroy() {
  *alive_ = false;
  Unlisten();
}

// Can be called repeatedly, since each kind of listener has its own flag. A duplicate leaves at
// the second test, before the session's pointer is considered.
void OnlineManager::Unlisten() {
  auto& app = App::Of(engine());
  if (chatListening_) {
    app.chat().RemoveChatListener(this);
    chatListening_ = false;
  }
  if (!listening_) return;
  app.room().RemoveEventListener(listener_);
  app.room().RemoveRoomListener(this);
  listening_ = false;
  if (app.session().onlineManager == this) app.session().onlineManager = nullptr;
}

void OnlineManager::LoadGameScene() {
  auto& session = App::Of(engine()).session();
  session.GameScene = kGameSceneName;
  // A start can be triggered on this device and also arrive as an event; the flag makes the first
  // one load the scene and the others do nothing.
  if (session.gameSceneStarted) return;
  session.gameSceneStarted = true;
  engine().LoadScene(session.GameScene);
}

// Reacts to events raised by the other players in the room. The decoders serve purely as a check
// here: a payload that does not decode is logged and dropped before it can start anything, and the
// decoded value itself is not used. Codes not listed fall through without effect.
void OnlineManager::OnEvent(std::uint8_t code, const services::EventContent& content,
                            int senderActor) {
  const auto refuse = [&](const std::string& reason) {
    spdlog::error("room event {} from actor {} ignored: {}", code, senderActor, reason);
  };
  auto& app = App::Of(engine());
  if (code == Code(EnumRoom::BeginPrivateGame)) {
    if (auto decoded = DecodeBeginPrivateGame(content); !decoded) return refuse(decoded.error());
    LoadGameScene();
  } else if (code == Code(EnumRoom::StartGame)) {
    if (auto decoded = DecodeStartGame(content); !decoded) return refuse(decoded.error());
    LoadGameScene();
  } else if (code == Code(EnumRoom::StartWithBots)) {
    if (auto decoded = DecodeStartWithBots(content); !decoded) return refuse(decoded.error());
    // The sender's own copy never comes back; a client that sends it acts on its own.
    if (senderActor == app.room().LocalActorNumber()) return;
    // The master has announced the bot fill; this device now fills its own free slots.
    LoadBots();
  } else if (code == Code(EnumRoom::ReadyToPlay)) {
    if (auto decoded = DecodeReadyToPlay(content); !decoded) return refuse(decoded.error());
    app.session().readyPlayersCount += 1;
  }
}

namespace {

const char* CauseText(services::DisconnectCause cause) {
  // There is no default case, so a compiler can warn when a cause is added without a text. The
  // return below the switch covers a value outside the enumeration.
  switch (cause) {
    case services::DisconnectCause::ClientRequest:
      return "disconnected on request";
    case services::DisconnectCause::AuthenticationRefused:
      return "the room service refused the sign-in token";
    case services::DisconnectCause::ConnectFailed:
      return "the room service could not be reached";
    case services::DisconnectCause::ConnectionLost:
      return "the connection to the room service was lost";
    case services::DisconnectCause::BackgroundTimeout:
      return "the app stayed in the background too long";
  }
  return "disconnected";
}

}  // namespace

// --- connection --------------------------------------------------------------------------------

void OnlineManager::OnConnectedToMaster() {
  // Being connected is only half of the condition: searches wait until the lobby requested here
  // has been joined as well.
  isInMaster = true;
  App::Of(engine()).room().JoinLobby();
}

void OnlineManager::OnJoinedLobby() {
  isInLobby = true;
}

// Both flags go down, so a search made now polls until both callbacks have arrived again.
void OnlineManager::OnLeftLobby() {
  isInLobby = false;
  isInMaster = false;
}

void OnlineManager::OnDisconnected(services::DisconnectCause cause) {
  // Lowered before anything else, so a pending search keeps polling instead of sending a request
  // over a lost connection.
  isInLobby = false;
  isInMaster = false;
  connectFailure = CauseText(cause);
  spdlog::warn("room service: {}", *connectFailure);
  if (!reachedMenu) return;  // the sign-in reports it
  // Whatever room or match the device was in is lost: start again from the sign-in, which
  // signs the same player in (no local key is deleted).
  switchUser();
}

bool OnlineManager::IsMasterClient() const {
  return App::Of(const_cast<OnlineManager*>(this)->engine()).room().IsMasterClient();
}

// Counts the own player too and gives 0 outside a room, so a test such as "more than 1" means that
// somebody else is present.
int OnlineManager::RoomPlayerCount() const {
  auto& room = App::Of(const_cast<OnlineManager*>(this)->engine()).room();
  return room.InRoom() ? static_cast<int>(room.Players().size()) : 0;
}

// --- matchmaking -------------------------------------------------------------------------------

std::string OnlineManager::MatchProperty(MyGameMode mode, MyGameType type, std::int32_t stake) {
  // The parts are joined without a separator, so a stake of 500 simply ends the text with "500".
  // Searching and creating must both build the text here, because the random join matches on
  // equality.
  return std::string(Name(mode)) + std::string(Name(type)) + std::to_string(stake);
}

std::string BotName(engine::Random& random) {
  return "Guest" + std::to_string(random.Range(100000, 999999));
}

std::string OnlineManager::DrawRoomCode() {
  std::string code;
  // Built as text so that leading zeros survive: draws of 0, 4, 0 and 7 give "0407". A draw must
  // stay below 10, because '0' + 10 is a colon. There are just 10,000 codes, so one may be in use
  // already; OnCreateRoomFailed then draws again.
  for (int i = 0; i < 4; ++i) code += static_cast<char>('0' + engine().random().Range(0, 10));
  return code;
}

void OnlineManager::JoinRoomAndStartGame() {
  const auto& session = App::Of(engine()).session();
  services::Properties expected;
  expected["m"] =
      services::PropertyValue::Text(MatchProperty(session.mode, session.type, session.payoutCoins));
  TryToJoinRandomRoom(expected);
}

// The screen opens before the request, so the player sees it while the lobby is still being waited
// for. OnJoinRoomFailed also comes back here to search again.
void OnlineManager::startRandomGame() {
  if (auto* screen = App::Of(engine()).session().controlAvatars) screen->MatchPlayer(true);
  JoinRoomAndStartGame();
}

void OnlineManager::TryToJoinRandomRoom(const services::Properties& expected) {
  if (!(isInLobby && isInMaster)) {
    // Tries again after kLobbyPoll for as long as a flag is down. The timer keeps its own copy of
    // the wanted properties, so a later change in the session does not alter this search. Its name
    // is what LeaveRoom and CancelMatchTimers cancel by.
    Invoke("TryToJoinRandomRoom", kLobbyPoll, [this, expected] { TryToJoinRandomRoom(expected); });
    return;
  }
  // Otherwise a failure in this search could be taken for a private code in use and drawn again.
  creatingPrivate_ = false;
  if (!App::Of(engine()).room().JoinRandomRoom(expected))
    spdlog::error("matchmaking: the random join could not be requested");
}

// No room to join is the normal case for the first player of a search, so this one becomes the
// creator and draws everything the players must share.
void OnlineManager::OnJoinRandomFailed(services::RoomError, const std::string& message) {
  spdlog::info("matchmaking: no open room matches ({}); creating one", message);
  auto& session = App::Of(engine()).session();
  services::RoomOptions options;
  options.maxPlayers = session.requiredPlayers;
  options.lobbyListedKeys = {"m", "v"};
  options.properties["m"] =
      services::PropertyValue::Text(MatchProperty(session.mode, session.type, session.payoutCoins));
  // Drawn once by the creator and kept in the room, so players who join extract the same bot moves
  // in OnJoinedRoom instead of drawing their own.
  options.properties["bt"] =
      services::PropertyValue::Text(rules::generateBotMoves(session, engine().random()));
  // Also drawn once for everybody: with two required players it is 0 or 1.
  options.properties["fp"] =
      services::PropertyValue::Int(engine().random().Range(0, session.requiredPlayers));
  TryToCreateGameAfterFailedToJoinRandom(options);
}

// Waits like the random join. The options are copied into the timer, so the bot moves and first
// player already drawn survive the wait.
void OnlineManager::TryToCreateGameAfterFailedToJoinRandom(const services::RoomOptions& options) {
  if (!(isInLobby && isInMaster)) {
    Invoke("TryToCreateGameAfterFailedToJoinRandom", kLobbyPoll,
           [this, options] { TryToCreateGameAfterFailedToJoinRandom(options); });
    return;
  }
  creatingPrivate_ = false;
  // No name is given, because searching players find this room by its "m" property.
  if (!App::Of(engine()).room().CreateRoom(std::nullopt, options))
    spdlog::error("matchmaking: the room could not be requested");
}

// Reached from startGame and again from OnCreateRoomFailed, with a fresh code each time. Neither
// "bt" nor "fp" is set, so OnJoinedRoom extracts no bot moves and takes 0 as the first player.
void OnlineManager::CreatePrivateRoom() {
  auto& session = App::Of(engine()).session();
  session.JoinedByID = false;
  const std::string code = DrawRoomCode();
  services::RoomOptions options;
  options.maxPlayers = 4;
  // Listed in the lobby so that JoinByRoomID can read the stake before joining.
  options.lobbyListedKeys = {"pc"};
  options.properties["pc"] = services::PropertyValue::Int(session.payoutCoins);
  // Set before the request, because OnCreateRoomFailed uses it to tell a private code from a
  // search room.
  creatingPrivate_ = true;
  spdlog::info("matchmaking: creating private room {}", code);
  if (!App::Of(engine()).room().CreateRoom(code, options))
    spdlog::error("matchmaking: the private room could not be requested");
}

void OnlineManager::JoinRoomByName(const std::string& name) {
  creatingPrivate_ = false;
  if (!App::Of(engine()).room().JoinRoom(name))
    spdlog::error("matchmaking: joining room {} could not be requested", name);
}

// Has to come before OnJoinedRoom, which reads roomOwner to tell the creator from a player who
// joined. The count of 1 is the own player.
void OnlineManager::OnCreatedRoom() {
  auto& app = App::Of(engine());
  auto& session = app.session();
  createAttempts_ = 0;
  roomOwner = true;
  session.roomOwner = true;
  session.currentPlayersCount = 1;
  if (const auto room = app.room().CurrentRoom()) {
    // For a private room the name is the code itself, which the matchmaking screen now shows for
    // sharing.
    session.privateRoomID = room->name;
    if (session.controlAvatars) session.controlAvatars->updateRoomID(room->name);
  }
}

void OnlineManager::OnCreateRoomFailed(services::RoomError, const std::string& message) {
  // A taken code is drawn again. A service that refuses every creation must not keep the device
  // asking for ever, so the attempts in a row are bounded.
  constexpr int kMaxAttempts = 20;
  // Failures 1 to 19 each draw another code and the 20th gives up, so at most 20 creations go out
  // in a row. A search room fails the first test and is not counted.
  if (creatingPrivate_ && ++createAttempts_ < kMaxAttempts) {
    spdlog::info("matchmaking: creating the private room failed ({}); drawing another code",
                 message);
    CreatePrivateRoom();
    return;
  }
  // The next private room starts again with the full number of attempts.
  createAttempts_ = 0;
  spdlog::error("matchmaking: the room could not be created: {}", message);
  if (auto* screen = App::Of(engine()).session().controlAvatars) screen->ShowJoinFailed(message);
}

// Takes over what the room's creator drew, resets the player count, and then either waits for
// company or lists those already present.
void OnlineManager::OnJoinedRoom() {
  auto& app = App::Of(engine());
  auto& room = app.room();
  auto& session = app.session();
  const auto current = room.CurrentRoom();
  if (!current) return;
  const auto& properties = current->properties;
  if (auto it = properties.find("bt"); it != properties.end() && it->second.asText())
    rules::extractBotMoves(session, *it->second.asText());
  const auto fp = properties.find("fp");
  // A room without a usable "fp" starts with player 0.
  session.firstPlayerInGame =
      fp != properties.end() && fp->second.asInt() ? *fp->second.asInt() : 0;
  session.avatarOpponent.reset();
  session.currentPlayersCount = 1;
  auto* screen = session.controlAvatars;
  if (screen) screen->setCancelButton();
  const auto players = room.Players();
  // Alone in the room: the bot timer starts, unless the session is private. A room that is already
  // full is closed instead, so nobody else can enter.
  if (players.size() == 1) {
    session.roomOwner = true;
    WaitForNewPlayer();
  } else if (static_cast<int>(players.size()) >= session.requiredPlayers) {
    CloseRoom();
  }
  // A creator has nobody to list yet; later arrivals come through OnPlayerEnteredRoom.
  if (roomOwner) return;
  // A player who joined an existing room cannot back out through the back control.
  if (auto* back = engine().Resolve(session.backButtonMatchPlayers)) back->SetActive(false);
  if (screen && screen->backButton) screen->backButton->SetActive(false);
  for (const auto& other : room.OtherPlayers()) JoinedRoomAs(other);
}

void OnlineManager::JoinedRoomAs(const services::PlayerInfo& player) {
  auto& app = App::Of(engine());
  auto& ids = app.session().opponentsIDs;
  // A player keeps the slot it has, and one who finds every slot taken (a room bigger than the
  // search) takes nobody's.
  if (std::find(ids.begin(), ids.end(), player.name) != ids.end()) return;
  // This test must come before GetFirstFreeSlot, which also answers 0 when nothing is free and
  // would let the newcomer overwrite the first opponent.
  if (std::none_of(ids.begin(), ids.end(), [](const auto& id) { return !id || id->empty(); })) {
    spdlog::warn("matchmaking: no free slot for {}", player.name);
    return;
  }
  const int slot = GetFirstFreeSlot();
  // The slot is taken before the record is read, so a second player arriving during the read gets
  // a different one.
  ids[static_cast<std::size_t>(slot)] = player.name;
  services::BackendService* backend = app.backend();
  if (!backend) {
    spdlog::warn("matchmaking: no backend to read {}'s record", player.name);
    // An empty record still leads to PlayerJoined, so the opponent is counted.
    getOpponentData(std::nullopt, slot, player.name);
    return;
  }
  // The answer may come after this manager is gone. The callbacks therefore test the flag before
  // touching any member, and they carry their own copies of the slot and id.
  std::weak_ptr<bool> alive = alive_;
  backend->GetRecord(
      player.name,
      [this, alive, slot, id = player.name](services::Record record) {
        if (alive.lock() && *alive.lock()) getOpponentData(record, slot, id);
      },
      [this, alive, slot, id = player.name](const services::ServiceError& e) {
        spdlog::warn("matchmaking: {}'s record could not be read: {} {}", id, e.code, e.message);
        if (alive.lock() && *alive.lock()) getOpponentData(std::nullopt, slot, id);
      });
}

// A slot is free when it has no id or an empty one. The closing 0 is a fallback and does not mean
// that slot 0 is free.
int OnlineManager::GetFirstFreeSlot() const {
  const auto& ids = App::Of(const_cast<OnlineManager*>(this)->engine()).session().opponentsIDs;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!ids[i] || ids[i]->empty()) return static_cast<int>(i);
  return 0;
}

void OnlineManager::getOpponentData(const std::optional<services::Record>& record, int slot,
                                    const std::string& id) {
  auto& app = App::Of(engine());
  auto& session = app.session();
  const auto index = static_cast<std::size_t>(slot);
  // A missing record and a missing field both give nothing, so the code below needs just one set
  // of defaults.
  const auto value = [&](const char* key) -> std::optional<std::string> {
    if (!record) return std::nullopt;
    auto it = record->find(key);
    return it == record->end() ? std::nullopt : std::optional<std::string>(it->second.value);
  };
  // An opponent whose record could not be read or lacks its name is still counted, with the
  // fallback name and a built-in picture, so the search neither stalls nor loses its bot timer.
  if (!value(MyPlayerData::LoggedType))
    spdlog::info("matchmaking: {}'s record has no sign-in kind; shown with the defaults", id);
  // The field holds either a picture number or one of two marks, "fb" and "im". A number outside
  // the list, such as -1, falls back to picture 0, and so do both marks until their own picture is
  // ready.
  const auto chosen = value(MyPlayerData::AvatarIndex);
  int avatar = 0;
  if (chosen && *chosen != "fb" && *chosen != "im") {
    const auto parsed = ParseInt32(*chosen);
    if (parsed && *parsed >= 0 && *parsed < static_cast<int>(avatarSprites.size()))
      avatar = *parsed;
  }
  // A late record of a player who has left must not write into the slot of whoever took it.
  if (session.opponentsIDs[index] == id) {
    session.opponentsNames[index] = value(MyPlayerData::PlayerName).value_or(kFallbackOpponentName);
    if (!avatarSprites.empty())
      session.opponentsAvatars[index] = avatarSprites[static_cast<std::size_t>(avatar)];
  }
  const auto url = value(MyPlayerData::PlayerAvatarUrl);
  if (chosen == "fb" && url && IsPictureAddress(*url)) {
    // Returns without reporting the player, because loadImageOpponent does so once the download
    // has ended. Falling through would report the same player twice.
    loadImageOpponent(*url, slot, id);
    return;
  }
  if (chosen == "fb")
    spdlog::info("matchmaking: {} chose the social picture but has no web address for it", id);
  // This picture is inside the record and needs no download, so the code carries on to
  // PlayerJoined whether or not it can be shown.
  if (chosen == "im") {
    if (const auto text = value(MyPlayerData::PImage))
      loadImageOpponentFromData(*text, slot, id);
    else
      spdlog::info("matchmaking: {} chose an own picture but its record holds none", id);
  }
  if (auto* screen = session.controlAvatars) screen->PlayerJoined(slot, id);
}

// The picture is stored first and named in the slot afterwards. The id is compared again because
// the slot may have changed hands during a download; in that case the picture is stored but the
// slot keeps what it has.
void OnlineManager::ShowOpponentPicture(int slot, const std::string& id, std::string bytes) {
  auto& app = App::Of(engine());
  auto& session = app.session();
  const auto index = static_cast<std::size_t>(slot);
  const std::string name = PlayerPictureName(id);
  PutPlayerPicture(app, id, std::move(bytes));
  if (session.opponentsIDs[index] == id) session.opponentsAvatars[index] = name;
}

void OnlineManager::loadImageOpponent(const std::string& url, int slot, const std::string& id) {
  std::weak_ptr<bool> alive = alive_;
  // Counted once the download has settled either way; a failure keeps the first built-in
  // picture that getOpponentData already gave the slot.
  App::Of(engine()).downloads().Get(
      url,
      [this, alive, slot, id](std::string bytes) {
        if (!alive.lock() || !*alive.lock()) return;
        // Downloaded bytes have to pass this check before they are stored as a picture; a refusal
        // is logged and the built-in picture remains.
        auto picture = CheckedPicture(std::move(bytes));
        if (picture)
          ShowOpponentPicture(slot, id, std::move(picture).value());
        else
          spdlog::warn("matchmaking: {}'s social picture is not shown: {}", id, picture.error());
        // Read from the session again, since the matchmaking screen may have closed during the
        // download.
        if (auto* screen = App::Of(engine()).session().controlAvatars)
          screen->PlayerJoined(slot, id);
      },
      [this, alive, slot, id, url](const std::string& error) {
        if (!alive.lock() || !*alive.lock()) return;
        spdlog::warn("matchmaking: {}'s social picture could not be downloaded from {}: {}", id,
                     url, error);
        if (auto* screen = App::Of(engine()).session().controlAvatars)
          screen->PlayerJoined(slot, id);
      });
}

// Does not report the player itself: getOpponentData does that right after the call, whatever the
// result.
void OnlineManager::loadImageOpponentFromData(const std::string& text, int slot,
                                              const std::string& id) {
  auto picture = PictureFromRecordText(text);
  if (!picture) {
    spdlog::warn("matchmaking: {}'s own picture is not shown: {}", id, picture.error());
    return;
  }
  ShowOpponentPicture(slot, id, std::move(picture).value());
}

// A private join was aimed at one particular room, so its failure is shown to the player. A public
// search has no such tie and starts over.
void OnlineManager::OnJoinRoomFailed(services::RoomError, const std::string& message) {
  auto& session = App::Of(engine()).session();
  spdlog::info("matchmaking: joining the room failed: {}", message);
  if (session.type == MyGameType::Private) {
    if (auto* screen = session.controlAvatars) screen->ShowJoinFailed(message);
    return;
  }
  startRandomGame();
}

void OnlineManager::OnPlayerEnteredRoom(const services::PlayerInfo& player) {
  auto& session = App::Of(engine()).session();
  // Somebody has come, so the bots hold off. If the match still lacks players when startGameScene
  // runs, the master sets the timer again.
  CancelInvoke("StartGameWithBots");
  if (RoomPlayerCount() >= session.requiredPlayers) CloseRoom();
  // With another player present, a private room may be started.
  if (auto* screen = session.controlAvatars; screen && screen->startButtonPrivate)
    if (auto* button = screen->startButtonPrivate->Get<engine::Button>())
      button->interactable = true;
  JoinedRoomAs(player);
}

// Closing stops further joins, and hiding takes the room out of the lobby's list, where
// JoinByRoomID looks.
void OnlineManager::CloseRoom() {
  auto& room = App::Of(engine()).room();
  room.SetRoomOpen(false);
  room.SetRoomVisible(false);
}

// The room closes before the delay, so nobody enters between the decision and the scene. The bot
// timer goes too, or it could fire during the delay.
void OnlineManager::StartGame() {
  CloseRoom();
  CancelInvoke("StartGameWithBots");
  Invoke("startGameScene", kStartDelay, [this] { startGameScene(); });
}

void OnlineManager::startGameScene() {
  auto& app = App::Of(engine());
  auto& session = app.session();
  // Counted again because a player may have left during the delay. A private match starts with
  // whoever is there. With 3 of 4 players in a public match nothing is loaded, and the master goes
  // back to waiting for the bot timer.
  if (session.currentPlayersCount >= session.requiredPlayers ||
      session.type == MyGameType::Private) {
    // This device loads the scene directly, since a sender does not get its own event back; the
    // event makes the others do the same.
    LoadGameScene();
    if (session.type == MyGameType::Private)
      Raise(app.room(), BeginPrivateGameEvent{});
    else
      Raise(app.room(), StartGameEvent{});
  } else if (IsMasterClient()) {
    WaitForNewPlayer();
  }
}

// The two polls can be pending while there is no room at all, so they are cancelled here. The
// other timers are cleared in OnLeftRoom.
void OnlineManager::LeaveRoom() {
  CancelInvoke("TryToJoinRandomRoom");
  CancelInvoke("TryToCreateGameAfterFailedToJoinRandom");
  App::Of(engine()).room().LeaveRoom();
}

// --- bot fill ----------------------------------------------------------------------------------

void OnlineManager::WaitForNewPlayer() {
  const auto& session = App::Of(engine()).session();
  // One device, the master, runs the bot timer, and private rooms are not filled with bots.
  if (!IsMasterClient() || session.type == MyGameType::Private) return;
  // Starting the wait over replaces the old timer, so two can never be running.
  CancelInvoke("StartGameWithBots");
  Invoke("StartGameWithBots", StaticStrings::WaitTimeUntilStartWithBots,
         [this] { StartGameWithBots(); });
}

void OnlineManager::StartGameWithBots() {
  const auto& session = App::Of(engine()).session();
  // Checked again when the timer fires, as the master role or the number of players may have
  // changed meanwhile.
  if (IsMasterClient() && RoomPlayerCount() < session.requiredPlayers) {
    LoadBots();
  } else {
    spdlog::info("bot fill: not the master any more, or the room is full");
  }
}

// The master waits kBotAddDelay, and its AddBots then announces the fill. The other devices come
// here because of that announcement, so they go on at once.
void OnlineManager::LoadBots() {
  CloseRoom();
  if (IsMasterClient())
    Invoke("AddBots", kBotAddDelay, [this] { AddBots(); });
  else
    AddBots();
}

void OnlineManager::AddBots() {
  auto& app = App::Of(engine());
  const auto& session = app.session();
  // The room may have been left or filled during the delay.
  if (!app.room().InRoom() || RoomPlayerCount() >= session.requiredPlayers) return;
  if (IsMasterClient()) Raise(app.room(), StartWithBotsEvent{});
  // Opponent slots number one less than the players: two players use slot 0, four use slots 0 to
  // 2. The second limit keeps the index within the three slots.
  for (int i = 0; i <= session.requiredPlayers - 2 && i < 3; ++i) {
    const auto& id = session.opponentsIDs[static_cast<std::size_t>(i)];
    // A bot's id is written when its timer fires, so until then the slot still looks free; the
    // timer test prevents a second bot for it.
    if ((!id || id->empty()) && !IsInvoking("AddBot" + std::to_string(i))) AddBot(i);
  }
}

void OnlineManager::AddBot(int slot) {
  // Slot 0 waits from 0 to 0.9, slot 1 from 1 to 1.9 and slot 2 from 2 to 2.9, so the bots arrive
  // one after another in slot order.
  const double delay = static_cast<double>(slot) + engine().random().Range(0.f, 0.9f);
  Invoke("AddBot" + std::to_string(slot), delay, [this, slot] {
    auto& session = App::Of(engine()).session();
    const auto index = static_cast<std::size_t>(slot);
    const std::string id = kBotPrefix + std::to_string(slot);
    if (avatarSprites.size() > 1)
      session.opponentsAvatars[index] = avatarSprites[static_cast<std::size_t>(
          engine().random().Range(0, static_cast<int>(avatarSprites.size()) - 1))];
    // From here on the slot counts as taken for GetFirstFreeSlot and AddBots.
    session.opponentsIDs[index] = id;
    session.opponentsNames[index] = BotName(engine().random());
    if (auto* screen = session.controlAvatars) screen->PlayerJoined(slot, id);
  });
}

// Cancels by name, so these texts must match those given to Invoke, and a new matchmaking timer
// has to be added here. The numbered ones belong to the three slots in AddBot.
void OnlineManager::CancelMatchTimers() {
  for (const char* name :
       {"TryToJoinRandomRoom", "TryToCreateGameAfterFailedToJoinRandom", "StartGameWithBots",
        "AddBots", "startGameScene", "AddBot0", "AddBot1", "AddBot2"})
    CancelInvoke(name);
}

// --- host switching and departures -------------------------------------------------------------

void OnlineManager::OnMasterClientSwitched(const services::PlayerInfo& newMaster) {
  auto& app = App::Of(engine());
  auto& session = app.session();
  if (session.controlAvatars && session.type == MyGameType::Private) {
    // A private room lives with its creator: everyone still waiting in it is sent out.
    app.room().LeaveRoom();
    session.controlAvatars->ShowJoinFailed("Room closed");
    return;
  }
  // The former master's bot timer does not pass to this device, so the new master starts its own;
  // without it, a search short of players would wait on.
  if (newMaster.name == app.room().LocalPlayerName()) WaitForNewPlayer();
}

void OnlineManager::OnPlayerLeftRoom(const services::PlayerInfo& player) {
  auto& app = App::Of(engine());
  auto& session = app.session();
  // Set before the screen test below, so a departure during the match is recorded as well.
  session.opponentDisconnected = true;
  session.invitationID.clear();
  auto* screen = session.controlAvatars;
  if (!screen) return;  // in the match: the match controller handles it
  // A private room cannot be started by a player who is alone in it.
  if (screen->startButtonPrivate)
    if (auto* button = screen->startButtonPrivate->Get<engine::Button>())
      button->interactable = RoomPlayerCount() > 1;
  // The room reports a player, while the screen works with slots, so the id is looked up.
  // JoinedRoomAs gives a player one slot at most, and the first match ends the search.
  for (std::size_t i = 0; i < session.opponentsIDs.size(); ++i)
    if (session.opponentsIDs[i] == player.name) {
      screen->PlayerDisconnected(static_cast<int>(i));
      return;
    }
}

void OnlineManager::OnLeftRoom() {
  auto& session = App::Of(engine()).session();
  // If this stayed set, the next OnJoinedRoom would take a joining player for the creator and skip
  // the opponents already in the room.
  roomOwner = false;
  session.roomOwner = false;
  // Nothing of the room that was left may start later.
  CancelMatchTimers();
  // Reset after the timers are cancelled, so a late bot or scene start cannot write into the
  // cleared session.
  session.resetAllData();
}

}  // namespace kestrova
