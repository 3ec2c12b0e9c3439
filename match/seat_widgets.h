// The match screen's per-seat pieces: the avatar with its place badge and crown, the turn timer
// ring, the player information window, the results window, and the picture container that
// survives scene loads.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets/asset_names.h"
#include "core/my_player_data.h"
#include "platform/engine/scene_object.h"

namespace kestrova {

class PlayerObject;

class PlayerAvatarController : public engine::Controller {
 public:
  engine::Text* Name = nullptr;
  engine::Picture* Avatar = nullptr;
  engine::GameObject* Timer = nullptr;
  engine::GameObject* leftRoomObject = nullptr;
  engine::GameObject* MainObject = nullptr;
  engine::GameObject* Crown = nullptr;
  engine::GameObject* Position = nullptr;
  engine::GameObject* voiceHighlightIcon = nullptr;
  std::array<std::string, 4> PositionSprites = {"badge_1", "badge_2", "badge_3", "badge_4"};
  bool Active = true;
  bool finished = false;
  assets::SoundName PlayerLeftRoomAudio = "player_left";

  void PlayerLeftRoom();
  // Shows place badge `place` (1 for the first finisher).
  void setPositionSprite(int place);
};

class UpdatePlayerTimer : public engine::Controller {
 public:
  float playerTime = 20.f;
  engine::Picture* timer = nullptr;
  bool timeSoundsStarted = false;
  std::vector<assets::SoundName> audioSources = {"timer_warning"};
  engine::GameObject* GUIController = nullptr;
  bool myTimer = false;
  bool paused = false;

  void restartTimer();
  void Pause();
  // Shows or hides the timer; a hidden timer comes back full and running.
  void Show(bool shown);
  float fill() const { return timer ? timer->fillAmount : 0.f; }

  void Start() override;
  void Update(double dt) override;
  std::optional<double> WakeIn() const override;

 private:
  void StopWarning();
  std::uint64_t warningVoice_ = 0;
};

class PlayerInfoController : public engine::Controller {
 public:
  engine::GameObject* window = nullptr;
  engine::Picture* avatar = nullptr;
  engine::Picture* ownAvatar = nullptr;
  engine::Text* playerName = nullptr;
  engine::Text* totalEarnings = nullptr;
  engine::Text* gamesPlayed = nullptr;
  engine::Text* coins = nullptr;
  engine::Text* gamesWon = nullptr;
  engine::Text* twoPlayerWins = nullptr;
  engine::Text* fourPlayerWins = nullptr;
  engine::GameObject* fourPlayerWinsLine = nullptr;
  engine::Text* winRate = nullptr;
  engine::GameObject* editButton = nullptr;
  engine::GameObject* addFriendButton = nullptr;
  std::string defaultAvatar;

  void Start() override;
  void ShowPlayerInfo(int seatIndex);
  void ShowPlayerInfo(const std::string& avatarPicture, const std::string& name,
                      const MyPlayerData& data);
  void FillData(const std::string& avatarPicture, const std::string& name,
                const MyPlayerData& data);

  // "0%" without games or wins; otherwise the rounded rate, halves to the even neighbour.
  static std::string WinRate(std::int64_t won, std::int64_t played);
};

// Pictures every scene may need; survives scene loads.
class StaticGameVariablesController : public engine::Controller {
 public:
  static constexpr const char* kObjectName = "StaticGameVariablesContainer";
  std::vector<std::string> avatars;
  std::vector<std::string> emoji;
  std::vector<std::string> animatedEmojis;
  std::string transparent = "transparent";
  int emojiPerPack = 12;
  int packsCount = 6;
  int animEmojiPerPack = 15;
  int animPacksCount = 3;

  void Awake() override;
  void destroy();
  // The container of the engine, created with the built-in pictures on first use.
  static StaticGameVariablesController& Get(engine::Engine& engine);
};

// The faces of the computer seats, the same on every device. In seat order, each computer seat
// draws (from a source seeded with `seed`) one of `faces` that no human of the match wears and
// no earlier computer seat has; a human without a picture wears the first face. Returns one
// entry per seat: the computer seats' faces, empty for the humans.
std::vector<std::string> ChooseBotAvatars(const std::vector<std::shared_ptr<PlayerObject>>& seats,
                                          const std::vector<std::string>& faces,
                                          std::uint64_t seed);
// A seed that every device of a match has: drawn from the room's bot script.
std::uint64_t BotScriptSeed(const std::vector<std::int32_t>& diceValues,
                            const std::vector<float>& delays);

class GameFinishWindowController : public engine::Controller {
 public:
  engine::GameObject* Window = nullptr;
  std::array<engine::GameObject*, 4> AvatarsMain{};
  std::array<engine::Picture*, 4> AvatarsImage{};
  std::array<engine::Text*, 4> Names{};
  std::array<engine::GameObject*, 4> Backgrounds{};
  std::array<engine::GameObject*, 2> PrizeMainObjects{};
  std::array<engine::Text*, 2> prizeText{};
  std::array<engine::GameObject*, 4> placeIndicators{};
  // Each row's change of coins in this match: its prize less the stake, once its place is known.
  std::array<engine::Text*, 4> coinChanges{};
  std::string localPlayerId;
  std::int32_t stake = 0;  // what every seat paid

  void Start() override;
  void showWindow(const std::vector<std::shared_ptr<PlayerObject>>& playersFinished,
                  const std::vector<std::shared_ptr<PlayerObject>>& otherPlayers,
                  std::int32_t firstPlacePrize, std::int32_t secondPlacePrize);

 private:
  void FillRow(std::size_t slot, const PlayerObject& seat);
  void ShowChange(std::size_t slot, std::int32_t prize);
};

}  // namespace kestrova
