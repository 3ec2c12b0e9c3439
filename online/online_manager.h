// The long-lived online controller: created once, kept across scene loads, registered in the
// session. It connects the room service with the backend's token and follows the connection to
// the master server and the lobby; it finds or creates the room of a search (public rooms by rule
// set, kind and stake, private rooms by a four-digit code), fills the opponent slots from the
// other players' records, fills a public room that stays short with computer players, follows
// master changes and departures, and loads the match scene once when the match starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/game_types.h"
#include "platform/engine/random.h"
#include "platform/engine/scene_object.h"
#include "platform/services/backend_service.h"
#include "platform/services/room_service.h"

namespace kestrova {

class OnlineManager : public engine::Controller, public services::RoomListener {
 public:
  static constexpr const char* kObjectName = "OnlineManager";
  static constexpr const char* kGameSceneName = "GameScene";
  // Clients meet only with the same version.
  static constexpr const char* kGameVersion = "1.4";
  // The name an opponent without one of its own is shown with.
  static constexpr const char* kFallbackOpponentName = "Guest857643";
  // Computer players' ids: this and the slot number.
  static constexpr const char* kBotPrefix = "_BOT";
  // Seconds between closing the room and adding the bots, and before a scheduled start.
  static constexpr double kBotAddDelay = 3.0;
  static constexpr double kStartDelay = 3.0;
  // How often the search checks that the service is on its master server and in the lobby.
  static constexpr double kLobbyPoll = 0.05;

  // The device's manager: the registered one, or a new one on its own object kept across loads.
  static OnlineManager& Create(engine::Engine& engine);

  // Registers in the session and listens to room events; a second copy removes itself.
  void Awake() override;
  void Start() override;
  void OnDestroy() override;

  void OnEvent(std::uint8_t code, const services::EventContent& content, int senderActor);
  // Loads the match scene, at most once until the session is reset.
  void LoadGameScene();

  // After sign-in: asks the backend for the room service's token for `appId` (trimmed of blanks)
  // and, with it, connects the room service as `ownPlayerId`. A failure is logged and kept in
  // `connectFailure`.
  void GetRoomServiceToken(const std::string& ownPlayerId, const std::string& appId);
  void OnRoomServiceTokenReceived(const std::string& token);
  // Every 0.1 s: once the room service is on its master server and in the lobby, `ready` runs;
  // if it cannot get there, `failed` runs with the reason. Either runs once.
  void loadSceneMenu(std::function<void()> ready, std::function<void(const std::string&)> failed);

  // --- matchmaking ---
  // The lobby-listed property of a public room: mode, type and stake, e.g. QuickFourPlayer10000.
  static std::string MatchProperty(MyGameMode mode, MyGameType type, std::int32_t stake);
  // Public matchmaking for the session's mode, type and stake: join a matching room, else create
  // one.
  void JoinRoomAndStartGame();
  // Opens the matchmaking screen with its back control, then starts public matchmaking.
  void startRandomGame();
  void TryToJoinRandomRoom(const services::Properties& expected);
  void TryToCreateGameAfterFailedToJoinRandom(const services::RoomOptions& options);
  // A private room named by a fresh four-digit code, with the session's stake as its "pc".
  void CreatePrivateRoom();
  // Joins a room by name (a private room found by its code or an invitation).
  void JoinRoomByName(const std::string& name);
  // Four digits, each 0 to 9, leading zeros kept.
  std::string DrawRoomCode();
  int GetFirstFreeSlot() const;
  // The other player's record arrived (or could not be read: nullopt): name and picture of that
  // slot, then the matchmaking screen counts the player.
  void getOpponentData(const std::optional<services::Record>& record, int slot,
                       const std::string& id);
  // An opponent's social picture from its address ("fb"), through the device's downloads; the
  // player is counted when the download has settled.
  void loadImageOpponent(const std::string& url, int slot, const std::string& id);
  // An opponent's own picture from its record's "pImage" text ("im").
  void loadImageOpponentFromData(const std::string& text, int slot, const std::string& id);
  // Close the room and start in 3 s.
  void StartGame();
  void startGameScene();

  // --- bot fill ---
  void WaitForNewPlayer();
  void StartGameWithBots();
  void LoadBots();
  void AddBots();
  void AddBot(int slot);

  // Leaves the current room (cancel, back to the menu); the session is reset when it is left.
  void LeaveRoom();

  // Room reports.
  void OnConnectedToMaster() override;
  void OnJoinedLobby() override;
  void OnLeftLobby() override;
  void OnCreatedRoom() override;
  void OnCreateRoomFailed(services::RoomError error, const std::string& message) override;
  void OnJoinedRoom() override;
  void OnJoinRoomFailed(services::RoomError error, const std::string& message) override;
  void OnJoinRandomFailed(services::RoomError error, const std::string& message) override;
  void OnPlayerEnteredRoom(const services::PlayerInfo& player) override;
  void OnPlayerLeftRoom(const services::PlayerInfo& player) override;
  void OnMasterClientSwitched(const services::PlayerInfo& newMaster) override;
  void OnLeftRoom() override;
  void OnDisconnected(services::DisconnectCause cause) override;

  bool duplicate() const { return duplicate_; }
  bool IsMasterClient() const;

  bool isInMaster = false;
  bool isInLobby = false;
  bool roomOwner = false;
  // The built-in avatar pictures the record's "AvatarIndex" indexes; the last one is the
  // "own picture" entry, never given to a bot.
  std::vector<std::string> avatarSprites;
  std::string playerId;
  std::string authToken;
  // Why the room service could not be reached (no token, refused, lost); empty while it can.
  std::optional<std::string> connectFailure;
  // Runs when the connection to the room service is lost once the device was in the menu: the
  // start-up signs the same player in again. Set by the start-up.
  std::function<void()> onConnectionLost;
  // Set once the menu was reached, so a later disconnection restarts the sign-in.
  bool reachedMenu = false;

 private:
  void JoinedRoomAs(const services::PlayerInfo& player);
  // Puts the picture under the player's name and gives it to the slot the player still holds.
  void ShowOpponentPicture(int slot, const std::string& id, std::string bytes);
  void CloseRoom();
  void CancelMatchTimers();
  int RoomPlayerCount() const;

  std::string appId_;
  services::RoomService::ListenerId listener_ = 0;
  bool listening_ = false;
  bool duplicate_ = false;
  // What the last room request was, for its failure.
  bool creatingPrivate_ = false;
  int createAttempts_ = 0;
  // Answers of the backend check this before touching a manager that may be gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Draws a bot's name: "Guest" and a number from 100000 to 999998.
std::string BotName(engine::Random& random);

}  // namespace kestrova
