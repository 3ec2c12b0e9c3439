// The match controller of the match scene: builds the seats from what matchmaking left in the
// session, passes the room's hand-overs, finishes and departures to the rule core, and shows the
// core's turn cycle (turns, timers, finishes and prizes, departures, the results window).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "assets/asset_names.h"
#include "core/player_object.h"
#include "platform/engine/math.h"
#include "platform/engine/scene_object.h"
#include "platform/services/room_service.h"
#include "platform/services/social_network.h"
#include "rules/match_control.h"
#include "rules/match_core.h"
#include "rules/match_end.h"

namespace kestrova {

class GameFinishWindowController;
class PlayerAvatarController;
class PlayerInfoController;
class UpdatePlayerTimer;
namespace rules {
class LudoGameController;
}

// One thing the match flow did, for match logs. Reported synchronously.
struct MatchEvent {
  enum class Kind { TurnStart, HandOver, TimerExpired, Finish, Departure, End };
  Kind kind;
  int seat = -1;
  int place = 0;
  std::int32_t prize = 0;
  std::vector<int> finishOrder;                              // End: seat indices in finish order
  rules::MatchEnding ending = rules::MatchEnding::Finished;  // End: why
};

class GameGUIController : public engine::Controller,
                          public rules::IMatchControl,
                          public services::RoomListener {
 public:
  // Seat order: ids compared byte by byte (ordinal), the same on every device.
  static bool IdBefore(const std::string& a, const std::string& b) { return a < b; }

  // The seats, and the match as the rule core's view: the seats in the order they took their
  // places, and whether the results window is up. The turn itself is the core's.
  std::vector<std::shared_ptr<PlayerObject>> playerObjects;
  int myIndex = 0;
  std::string myId;
  std::vector<std::shared_ptr<PlayerObject>> playersFinished;
  bool FinishWindowActive = false;
  int requiredToStart = 0;
  std::int32_t firstPlacePrize = 0;
  std::int32_t secondPlacePrize = 0;
  assets::SoundName myTurnSource = "my_turn";
  assets::SoundName oppoTurnSource = "opponent_turn";
  assets::SoundName WinSound = "win";
  engine::GameObject* TIPButtonObject = nullptr;
  engine::GameObject* TIPObject = nullptr;

  // Screen slots (slot 0 is the local player's).
  std::array<std::array<engine::GameObject*, 4>, 4> PlayersPawns{};
  std::array<engine::GameObject*, 4> PlayersDices{};
  std::array<engine::Picture*, 4> diceBackgrounds{};
  std::array<engine::GameObject*, 4> HomeLockObjects{};
  std::array<engine::GameObject*, 4> Players{};
  std::array<engine::GameObject*, 4> PlayersTimers{};
  std::array<engine::GameObject*, 4> PlayersChatBubbles{};
  std::array<engine::GameObject*, 4> PlayersChatBubblesText{};
  std::array<engine::GameObject*, 4> PlayersChatBubblesImage{};
  std::array<engine::Button*, 4> PlayersAvatarsButton{};
  std::vector<engine::GameObject*> ActivePlayers;
  engine::GameObject* ludoBoard = nullptr;
  bool SecondPlayerOnDiagonal = true;
  engine::Color colorRed = engine::Color::FromBytes(250, 12, 12);
  engine::Color colorBlue = engine::Color::FromBytes(0, 86, 255);
  engine::Color colorYellow = engine::Color::FromBytes(255, 163, 0);
  engine::Color colorGreen = engine::Color::FromBytes(8, 174, 30);
  std::string CurrentPlayerID;
  std::vector<std::string> emojiSprites;
  std::vector<std::string> animEmojis;
  std::string transparent;

  // Prize labels on the board and the results window.
  engine::GameObject* firstPrizeObject = nullptr;
  engine::GameObject* SecondPrizeObject = nullptr;
  engine::Text* firstPrizeText = nullptr;
  engine::Text* secondPrizeText = nullptr;
  GameFinishWindowController* GameFinishWindow = nullptr;
  // The question asked before a running match is left, and its text.
  engine::GameObject* leaveConfirm = nullptr;
  engine::Text* leaveMessage = nullptr;
  PlayerInfoController* playerInfo = nullptr;
  rules::LudoGameController* board = nullptr;
  int colorArrangement = 0;  // r of the colour table, drawn at setup
  // Why the match ended (set when the results window opens).
  rules::MatchEnding ending = rules::MatchEnding::Finished;

  void Awake() override;
  void Start() override;
  void Update(double dt) override;
  void OnDestroy() override;

  // rules::IMatchControl
  // The board has told the core of a turn's end, a finish or a landing: what the core made of
  // it is shown (FollowCore).
  void SendFinishTurn() override;
  void FinishedGame() override;
  void restartTimer() override;
  void PauseTimers() override;
  int GetCurrentPlayerIndex() const override { return currentPlayerIndex(); }
  void PlayMyTurnSound() override;
  void BoardSettled() override;
  bool ReachesTurnByItself(int seat) const override;

  // The turn as the rule core has it.
  int currentPlayerIndex() const;
  bool AllPlayersReady() const;
  bool iFinished() const;
  int ActivePlayersInRoom() const;

  void SetMyTurn();
  void SetOpponentTurn();
  void BotTurn();
  void StartTimer();
  void StopTimers();
  // A finish recorded by a tool or a test (the local player's without its landing), through
  // the core.
  void SetFinishGame(const std::string& id, bool me);
  int GetPlayerPosition(const std::string& id) const;
  void ShowGameFinishWindow();
  void setPlayerDisconnected(int seatIndex);
  void LeaveGame(bool finishWindow);
  // The Leave control and the back key: while the local player still plays, ask first (the
  // stake is lost); the match goes on meanwhile. After the local player's finish, as LeaveGame.
  // The back key also answers an open question with "stay", and leaves an open results window.
  void RequestLeave();
  void ConfirmLeave();
  void CancelLeave();
  bool leaveAsked() const;
  // The results window's "Play again": leave, and let the menu open the same table again.
  void PlayAgain();
  void TIPButton();
  // The share controls: the store link on the social network (a player signed in with it earns
  // coins for a share), and a screenshot through the platform's share sheet.
  void SocialShare();
  void ShareCallback(const services::SocialAnswer& answer);
  void ShareScreenShot();
  void ButtonClick(const std::string& id);
  // The local timer ran out: the rest of the turn is lost.
  void OnLocalTimerExpired();

  // Room events and reports. They wait while a pawn walks (see LudoGameController::WhenSettled),
  // so that they keep their order with the board's events.
  void OnEvent(std::uint8_t code, const services::EventContent& content, int senderActor);
  void OnPlayerLeftRoom(const services::PlayerInfo& player) override;
  void PlayerLeft(const std::string& playerId);
  // Whether a departed seat's pawns are still on the board: they leave it when the turn passes
  // that seat, so that every device takes them off at the same point of the match.
  bool PawnsLeaveOnPassing(int seatIndex) const;
  // Shows what the rule core did since it was last followed, in its order: turns begun and
  // handed over, finishes, departures, the end; and releases held finishes that became due.
  void FollowCore();

  PlayerAvatarController* AvatarOf(const PlayerObject& seat) const;
  UpdatePlayerTimer* TimerOf(const PlayerObject& seat) const;
  std::shared_ptr<PlayerObject> CurrentSeat() const;

  using Observer = std::function<void(const MatchEvent&)>;
  void AddObserver(Observer observer) { observers_.push_back(std::move(observer)); }

 private:
  void SetUpMatch();
  // The rule core of the match; slots: each seat's screen slot.
  void StartMatchCore(const std::vector<int>& slots, int firstSeat);
  rules::MatchCore* core() const;
  void ShowNote(const rules::MatchCore::MatchNote& note);
  void ShowTurn(int seatIndex);
  void ShowHandOver(int seatIndex);
  void ShowFinish(int seatIndex, int place, std::int32_t prize, bool ranked);
  void ShowDeparture(int seatIndex);
  // Pawns the core sent back to their yards (a departed seat's) go there on the board too.
  void SendDepartedPawnsHome();
  void ApplyColours(int r);
  void TakeStake();
  void CreditPrize(int place);
  void Report(const MatchEvent& event) const;
  void AfterBoardSettles(std::function<void()> fn);
  void HandleEvent(std::uint8_t code, const services::EventContent& content, int senderActor);
  void OnNextPlayerTurn(const services::EventContent& content, int senderActor);
  void OnFinishedGame(const services::EventContent& content, int senderActor);
  // Chat, emoji and friend events: checked, then left for their screens.
  void OnSocialEvent(std::uint8_t code, const services::EventContent& content, int senderActor);
  // A held finish that has become due goes to the core; true when one did.
  bool ReleaseHeldFinish();
  void MarkFinished(PlayerObject& seat, int place, std::int32_t prize);

  services::RoomService::ListenerId eventListener_ = 0;
  bool roomListening_ = false;
  std::vector<std::string> heldFinishes_;  // finishes of the last one playing, in arrival order
  std::vector<Observer> observers_;
  bool following_ = false;
};

}  // namespace kestrova
