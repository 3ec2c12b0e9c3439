// The long-lived online controller: created once, kept across scene loads, registered in the
// session. It connects the room service with the backend's token and follows the connection to
// the master server and the lobby; it finds or creates the room of a search (public rooms by rule
// set, kind and stake, private rooms by a four-digit code), fills the opponent slots from the
// other players' records, fills a public room that stays short with computer players, follows
// master changes and departures, and loads the match scene once when the match starts.
//
// Its account half signs the player in (device key, e-mail, registration, social network, linking;
// online/sign_in.cpp), writes a new account's initial values, gets the token that opens the room
// and chat services, loads the own record and enters the menu once the room service is on its
// master server and in the lobby; it also switches the user.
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
#include "platform/services/chat_service.h"
#include "platform/services/room_service.h"

namespace kestrova {

class App;

// How a sign-in ended, for whoever started it.
struct SignInReport {
  bool signedIn = false;  // the menu was reached
  std::string playerId;
  bool newAccount = false;
  std::string error;
  // The login screen shows why (refused credentials or registration) or what happened (the
  // recovery mail); the player may try again.
  bool canRetry = false;
  std::string screenText;
};

// "Guest" and six digits, each drawn from 0 to 8.
std::string GenerateGuestName(engine::Random& random);

// Whether registration input is usable: the address pattern (whole text, case-sensitive), a
// password of at least 6 characters and a nickname of at least 1.
bool IsValidEmailAddress(const std::string& address);
bool IsValidRegistration(const std::string& email, const std::string& password,
                         const std::string& nickname);

// The menu's switch-user entry: the managers and the connection-lost window go, the room service
// disconnects, every local key is deleted, the session is reset, the app's notifications are
// cleared and the login scene loads.
void SwitchUserFromMenu(App& app);

class OnlineManager : public engine::Controller,
                      public services::RoomListener,
                      public services::ChatListener {
 public:
  static constexpr const char* kLoginSceneName = "LoginSplash";
  static constexpr const char* kMenuSceneName = "MenuScene";
  // Seconds between the checks that the room service is on its master server and in the lobby.
  static constexpr double kMenuPoll = 0.1;
  // Texts of the registration and recovery dialogs.
  static constexpr const char* kInvalidInputText = "Invalid input specified";
  static constexpr const char* kRecoverySentText = "Email sent to your address. Check your inbox";
  static constexpr const char* kRecoveryUnknownText = "Account with specified email doesn't exist";
  // The local key of a name the menu's name dialog stored (read when a record has no name).
  static constexpr const char* kGuestNameKey = "GuestPlayerName";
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

  // --- sign-in ---
  // What the sign-in needs of the installation, set by the login scene.
  struct SignInSettings {
    std::string titleId;
    std::string roomAppId;
    std::string chatAppId;
    // Connect the room and chat services before the menu; off for a device that plays offline.
    bool connectServices = false;
  };
  SignInSettings signIn;
  // Runs when the menu is reached, when the sign-in fails for good, and when the login screen
  // shows a refusal or the recovery answer.
  std::function<void(const SignInReport&)> onSignIn;

  // Device sign-in with the local "unique_identifier" (made on first use).
  void Login();
  // With the remembered credentials, else the login dialog's fields.
  void LoginWithEmailAccount();
  // The register dialog's button.
  void RegisterNewAccountWithID();
  // The forgotten-password dialog's button.
  void resetPassword();
  // With the social network's current access token, once the own picture's address arrived.
  void LoginWithSocialNetwork();
  // Links the signed-in account to the social account and credits the link reward.
  void LinkSocialNetworkAccount();
  // Reads the player's record; a record without "TitleFirstLogin" gets the initial values.
  void CheckIfFirstTitleLogin(const std::string& id, bool social);
  void setInitNewAccountData(bool social);
  // Asks the backend for the room service's token for `appId` (trimmed of blanks); with it,
  // connects the room service as `ownPlayerId`, loads the own record and connects the chat. A
  // failure is logged and kept in `connectFailure`; the splash stays.
  void GetRoomServiceToken(const std::string& ownPlayerId, const std::string& appId);
  void GetRoomServiceToken() { GetRoomServiceToken(playerId, signIn.roomAppId); }
  void OnRoomServiceTokenReceived(const std::string& token);
  // Reads the own record into the session, then waits for the menu (loadSceneMenu).
  void getPlayerDataRequest();
  // Every 0.1 s: as soon as the room service is on its master server and in the lobby (at once
  // for a device that plays offline), loads the menu.
  void loadSceneMenu();
  // Connects the app's chat service with a token for the chat's application id; a lost chat
  // connection is made again.
  void connectToChat();
  // The room service's disconnection: the managers go, the session is reset and the login scene
  // signs the same player in again (no local key is deleted).
  void switchUser();
  void destroy();
  // The session's own record, name and avatar from a loaded record.
  void SetOwnRecord(const services::Record& record);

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

  // Chat reports.
  void OnChatConnected() override;
  void OnChatDisconnected(services::ChatDisconnectCause cause) override;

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
  // The sign-in created the account now.
  bool newAccount = false;
  // A sign-in was asked of the backend (a tap, or the automatic one); a late automatic dispatch
  // must not sign in a second time.
  bool signInStarted = false;
  // Set once the menu was reached, so a later disconnection restarts the sign-in.
  bool reachedMenu = false;
  bool chatConnected = false;

 private:
  void JoinedRoomAs(const services::PlayerInfo& player);
  // Puts the picture under the player's name and gives it to the slot the player still holds.
  void ShowOpponentPicture(int slot, const std::string& id, std::string bytes);
  // The parts of the sign-in flows they share.
  void SignedIn(const services::LoginResult& login);
  void SignInFailed(const std::string& what, const services::ServiceError& e);
  void FinishSignIn(bool setDisplayName);
  void Report(SignInReport report);
  void EnterMenu();
  void Unlisten();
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
  bool chatListening_ = false;
  // Chat connections that failed in a row without reaching the service.
  int chatAttempts_ = 0;
  bool menuRequested_ = false;
  // Answers of the backend check this before touching a manager that may be gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Draws a bot's name: "Guest" and a number from 100000 to 999998.
std::string BotName(engine::Random& random);

}  // namespace kestrova
