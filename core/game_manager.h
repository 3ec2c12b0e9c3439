// The session of one device: the chosen match, the other players found by matchmaking, the seats
// of the running match, the bot script, the signed-in player's record and the long-lived
// controllers. A plain object with public fields; other parts read and write them directly.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/game_types.h"
#include "core/my_player_data.h"
#include "core/player_object.h"
#include "platform/engine/engine.h"

namespace kestrova {

// Long-lived controllers of later layers, known here only by reference.
class OnlineManager;
class SocialNetworkManager;
class AdsController;
class InterstitialAdsController;
class ControlAvatars;
class ConnectionLostController;
class InitMenuScript;
class FriendsMenu;

class GameManagerController {
 public:
  // The session of the app whose frame is running (one per app, created on first use).
  static GameManagerController& Instance();

  // Back to "not in a match"; configuration, record, bot script and seats are kept.
  void resetAllData();

  template <class T>
  using Slots = std::array<std::optional<T>, 3>;

  // Match configuration.
  MyGameMode mode = MyGameMode::Classic;
  MyGameType type = MyGameType::TwoPlayer;
  int requiredPlayers = 4;
  std::int32_t payoutCoins = 15000000;
  bool needToKillOpponentToEnterHome = false;
  float playerTime = 20.0f;
  bool offlineMode = false;
  std::optional<std::string> privateRoomID;
  bool JoinedByID = false;
  std::string invitationID;
  std::optional<std::string> challengedFriendID;
  std::string GameScene = "GameScene";
  bool gameSceneStarted = false;
  int tableNumber = 0;
  // The results window asked to play again: the menu opens table `tableNumber` once it starts.
  bool playAgain = false;

  // Players and seats.
  Slots<std::string> opponentsIDs;
  Slots<std::string> opponentsNames;
  Slots<std::string> opponentsAvatars;  // picture names
  std::optional<std::string> nameMy;
  std::optional<std::string> avatarMy;
  MyPlayerData myPlayerData;
  // The own record's writes: the copy above changes at once, the backend answers later. After a
  // failed write the copy is read back from the backend, so what is shown is what is stored.
  struct RecordSync {
    int pending = 0;            // writes sent, not answered
    int failed = 0;             // writes the backend refused or never took, this run
    std::string lastError;      // why the last one failed
    bool reloadWanted = false;  // read the record back once nothing is pending
    bool reloading = false;
  };
  RecordSync recordSync;
  // Shown once by the next menu start (a reset of local values), then cleared.
  std::string startupNotice;
  std::vector<std::shared_ptr<PlayerObject>> playerObjects;  // empty: none published
  std::shared_ptr<PlayerObject> currentPlayer;
  int myPlayerIndex = 0;
  int firstPlayerInGame = 0;
  int currentPlayersCount = 0;
  int readyPlayersCount = 1;
  bool roomOwner = false;
  bool opponentDisconnected = false;

  // The running match's board (its turn state is the board's rule core's).
  IMiniGame* miniGame = nullptr;

  // Bot script.
  std::vector<std::int32_t> botDiceValues;
  std::vector<float> botDelays;

  // Long-lived controllers; each sets its own entry when it starts and clears it when destroyed.
  AdsController* adsController = nullptr;
  OnlineManager* onlineManager = nullptr;
  ControlAvatars* controlAvatars = nullptr;
  ConnectionLostController* connectionLost = nullptr;
  InterstitialAdsController* interstitialAds = nullptr;
  InitMenuScript* initMenuScript = nullptr;
  SocialNetworkManager* socialNetworkManager = nullptr;
  FriendsMenu* friendsMenu = nullptr;

  // Menu screen objects registered by the menu; handles, since they die with their scene.
  engine::ObjectHandle dialog;
  engine::ObjectHandle invitationDialog;
  engine::ObjectHandle matchPlayerObject;
  engine::ObjectHandle backButtonMatchPlayers;
  engine::ObjectHandle MatchPlayersCanvas;
  engine::ObjectHandle tablesCanvas;
  engine::ObjectHandle reconnectWindow;
  engine::ObjectHandle coinsTextMenu;
  engine::ObjectHandle coinsTextShop;
  engine::ObjectHandle playerAvatarMenu;
  engine::ObjectHandle playerNameMenu;
  engine::ObjectHandle linkButton;
  engine::ObjectHandle friendMenuInMatch;

  // Account and matchmaking-screen flags owned by the sign-in, social and matchmaking code.
  bool LoggedIn = false;
  // The social network's client was initialised in this process (once per process).
  bool logged = false;
  bool linkAccount = false;
  bool inviteFriendActivated = false;
  bool readyToAnimateCoins = false;
  std::string socialPictureUrl;  // the own social picture's address
  // The own social picture once it was downloaded: its runtime picture name (player_pictures.h).
  std::optional<std::string> socialPicture;
  std::string socialId;
  std::optional<std::string> avatarOpponent;
};

}  // namespace kestrova
