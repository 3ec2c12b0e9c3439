/*
 * Runs the widgets around a match's seats. The timer drains its picture frame by frame, plays a
 * warning in the last quarter and tells the match controller when the local player's time is up.
 * The information window turns player data into text, from a seat or from the caller. The results
 * window lists finishers first and the remaining players below them. Two plain functions give the
 * computer players' faces from the seats, the face list and a seed, apart from the engine's random
 * source.
 */
#include "match/seat_widgets.h"

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>

#include "core/app.h"
#include "core/game_manager.h"
#include "core/player_object.h"
#include "core/static_strings.h"
#include "economy/coins.h"
#include "match/game_gui.h"
#include "platform/engine/engine.h"
#include "platform/engine/random.h"

namespace kestrova {
namespace {
void Show(engine::GameObject* object, bool shown) {
  if (object) object->SetActive(shown);
}
}  // namespace

void PlayerAvatarController::PlayerLeftRoom() {
  if (finished) return;
  engine().audio().Play(PlayerLeftRoomAudio, 1.f, false);
  Active = false;
  if (Name) Name->text.clear();
  if (MainObject) MainObject->scale = {0.8f, 0.8f, MainObject->scale.z};
  Show(leftRoomObject, true);
}

void PlayerAvatarController::setPositionSprite(int place) {
  // Places count from 1 and sprites from 0, so place 3 takes PositionSprites[2]; a place without a
  // badge leaves the current one as it is.
  if (!Position || place < 1 || place > static_cast<int>(PositionSprites.size())) return;
  Position->SetActive(true);
  if (auto* picture = Position->Get<engine::Picture>())
    picture->sprite = PositionSprites[static_cast<std::size_t>(place - 1)];
}

void UpdatePlayerTimer::Start() {
  if (!timer) timer = gameObject().Get<engine::Picture>();
}

void UpdatePlayerTimer::restartTimer() {
  paused = false;
  if (timer) timer->fillAmount = 1.f;
}

void UpdatePlayerTimer::Pause() {
  // Update and WakeIn both check this flag, so the ring freezes at its present fill until
  // restartTimer or Show clears it.
  paused = true;
  StopWarning();
}

void UpdatePlayerTimer::Show(bool shown) {
  // Only hiding, or showing from hidden, refills the ring. Show(true) on a timer already visible
  // leaves the fill alone, so a running turn gains no time.
  if (!shown || !gameObject().activeSelf()) {
    if (timer) timer->fillAmount = 1.f;
    paused = false;
    StopWarning();
  }
  gameObject().SetActive(shown);
}

void UpdatePlayerTimer::StopWarning() {
  if (warningVoice_ != 0) engine().audio().Stop(warningVoice_);
  warningVoice_ = 0;
}

void UpdatePlayerTimer::Update(double dt) {
  if (paused || !timer) return;
  playerTime = App::Of(engine()).session().playerTime;
  // The fill is the share of the turn left: with a playerTime of 20, a frame of 0.5 seconds takes
  // off 0.025. The turn length is read on every running frame, so a change applies at once.
  float fill = timer->fillAmount - static_cast<float>(dt / playerTime);
  if (fill < 1e-6f) fill = 0.f;  // a clock that jumps to the expiry lands exactly on it
  timer->fillAmount = std::clamp(fill, 0.f, 1.f);
  if (timer->fillAmount < 0.25f && !timeSoundsStarted) {
    if (!audioSources.empty()) warningVoice_ = engine().audio().Play(audioSources[0], 1.f, false);
    timeSoundsStarted = true;
  }
  if (timer->fillAmount <= 0.f) {
    StopWarning();
    if (myTimer && GUIController)
      if (auto* gui = GUIController->Get<GameGUIController>()) gui->OnLocalTimerExpired();
  }
}

std::optional<double> UpdatePlayerTimer::WakeIn() const {
  if (paused || !timer) return std::nullopt;
  const double left = static_cast<double>(timer->fillAmount) * playerTime;
  // Update starts the warning strictly below a quarter, so the wake aims slightly past it: a full
  // ring at 20 seconds asks for 15.0001. Landing on exactly 0.25 would not start the sound.
  if (!timeSoundsStarted && timer->fillAmount >= 0.25f)
    return (static_cast<double>(timer->fillAmount) - 0.25) * playerTime + 1e-4;
  if (timer->fillAmount > 0.f) return left;
  // Run out: the hand-over hides the timer; nothing further to wake for.
  return std::nullopt;
}

void PlayerInfoController::Start() {
  if (avatar) defaultAvatar = avatar->sprite;
  const auto& session = App::Of(engine()).session();
  if (ownAvatar && session.avatarMy) ownAvatar->sprite = *session.avatarMy;
  Show(fourPlayerWinsLine, StaticStrings::isFourPlayerModeEnabled);
}

std::string PlayerInfoController::WinRate(std::int64_t won, std::int64_t played) {
  if (played <= 0 || won <= 0) return "0%";
  // 3 of 8 gives 37.5 and shows 38%, while 1 of 8 gives 12.5 and shows 12%.
  const double rate = static_cast<double>(won) / static_cast<double>(played) * 100.0;
  // nearbyint rounds in the current mode; make it round-half-to-even explicitly.
  const int previous = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const auto rounded = static_cast<long long>(std::nearbyint(rate));
  std::fesetround(previous);
  return std::to_string(rounded) + "%";
}

void PlayerInfoController::FillData(const std::string& avatarPicture, const std::string& name,
                                    const MyPlayerData& data) {
  // A value that cannot be read shows a neutral dash; the read logs why.
  const auto text = [](std::optional<std::int32_t> v) {
    return v ? NumberText(*v) : std::string("-");
  };
  const auto coinText = [](std::optional<std::int32_t> v) {
    return v ? CoinText(*v) : std::string("-");
  };
  // The window is reused for different players, so an empty picture must reset the sprite, or the
  // previous player's face would remain.
  if (avatar) avatar->sprite = avatarPicture.empty() ? defaultAvatar : avatarPicture;
  if (playerName) playerName->text = name;
  const auto earnings = data.GetTotalEarnings();
  const auto played = data.GetPlayedGamesCount();
  const auto coinsValue = data.GetCoins();
  const auto two = data.GetTwoPlayerWins();
  const auto four = data.GetFourPlayerWins();
  if (totalEarnings) totalEarnings->text = coinText(earnings);
  if (gamesPlayed) gamesPlayed->text = text(played);
  if (coins) coins->text = coinText(coinsValue);
  std::optional<std::int32_t> won;
  // The total needs both counts; if either cannot be read, wins and win rate show the dash instead
  // of a figure that is too low.
  if (two && four) won = *two + *four;
  if (gamesWon) gamesWon->text = text(won);
  if (twoPlayerWins) twoPlayerWins->text = text(two);
  if (fourPlayerWins) fourPlayerWins->text = text(four);
  if (winRate) winRate->text = won && played ? WinRate(*won, *played) : "-";
}

void PlayerInfoController::ShowPlayerInfo(int seatIndex) {
  auto& session = App::Of(engine()).session();
  if (seatIndex == 0) {
    FillData(session.avatarMy.value_or(""), session.nameMy.value_or(""), session.myPlayerData);
    Show(editButton, true);
    Show(addFriendButton, false);
  } else {
    if (seatIndex < 0 || seatIndex >= static_cast<int>(session.playerObjects.size())) return;
    const auto& seat = *session.playerObjects[static_cast<std::size_t>(seatIndex)];
    FillData(seat.avatar, seat.name, seat.data);
    Show(editButton, false);
    Show(addFriendButton, true);
  }
  Show(window, true);
}

void PlayerInfoController::ShowPlayerInfo(const std::string& avatarPicture, const std::string& name,
                                          const MyPlayerData& data) {
  FillData(avatarPicture, name, data);
  Show(editButton, false);
  Show(addFriendButton, true);
  Show(window, true);
}

void StaticGameVariablesController::Awake() {
  engine().KeepAcrossLoads(gameObject());
  // Numbering starts at 0. The default pack sizes give 6 x 12 = 72 emoji, the last being
  // "emoji_5_11", and 3 x 15 = 45 animated ones.
  for (int i = 0; i < 8; ++i) avatars.push_back("avatar_" + std::to_string(i));
  for (int p = 0; p < packsCount; ++p)
    for (int i = 0; i < emojiPerPack; ++i)
      emoji.push_back("emoji_" + std::to_string(p) + "_" + std::to_string(i));
  for (int p = 0; p < animPacksCount; ++p)
    for (int i = 0; i < animEmojiPerPack; ++i)
      animatedEmojis.push_back("anim_emoji_" + std::to_string(p) + "_" + std::to_string(i));
}

void StaticGameVariablesController::destroy() {
  gameObject().Destroy();
}

StaticGameVariablesController& StaticGameVariablesController::Get(engine::Engine& engine) {
  if (auto* object = engine.Find(kObjectName))
    if (auto* container = object->Get<StaticGameVariablesController>()) return *container;
  return engine.CreateObject(kObjectName).Add<StaticGameVariablesController>();
}

std::vector<std::string> ChooseBotAvatars(const std::vector<std::shared_ptr<PlayerObject>>& seats,
                                          const std::vector<std::string>& faces,
                                          std::uint64_t seed) {
  // Human faces are gathered before the first draw, so a human in a later seat also blocks a face
  // for the computer seats ahead.
  std::vector<std::string> taken;
  for (const auto& seat : seats)
    if (seat && !seat->isBot)
      taken.push_back(seat->avatar.empty() && !faces.empty() ? faces.front() : seat->avatar);
  engine::Random random(seed);
  std::vector<std::string> chosen(seats.size());
  for (std::size_t i = 0; i < seats.size(); ++i) {
    if (!seats[i] || !seats[i]->isBot) continue;
    std::vector<std::string> free;
    for (const auto& face : faces)
      if (std::find(taken.begin(), taken.end(), face) == taken.end()) free.push_back(face);
    // More seats than faces never happens with the built-in ones; then faces repeat.
    const auto& pool = free.empty() ? faces : free;
    if (pool.empty()) continue;
    chosen[i] = pool[static_cast<std::size_t>(random.Range(0, static_cast<int>(pool.size())))];
    // With faces a, b and c and a human wearing a, the first computer seat draws from b and c; if
    // it gets b, the next can only get c.
    taken.push_back(chosen[i]);
  }
  return chosen;
}

std::uint64_t BotScriptSeed(const std::vector<std::int32_t>& diceValues,
                            const std::vector<float>& delays) {
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  // Feeds a word in as four bytes, lowest first, whatever the machine's byte order, so equal
  // scripts hash alike on different devices. The order of the values counts too.
  const auto mix = [&](std::uint32_t word) {
    for (int b = 0; b < 4; ++b) {
      hash ^= (word >> (8 * b)) & 0xFFu;
      hash *= 1099511628211ULL;
    }
  };
  for (auto v : diceValues) mix(static_cast<std::uint32_t>(v));
  for (float d : delays) mix(std::bit_cast<std::uint32_t>(d));
  return hash;
}

void GameFinishWindowController::Start() {
  Show(Window, false);
  for (auto* row : AvatarsMain) Show(row, false);
}

void GameFinishWindowController::FillRow(std::size_t slot, const PlayerObject& seat) {
  if (slot >= AvatarsMain.size()) return;
  Show(AvatarsMain[slot], true);
  if (AvatarsImage[slot] && !seat.avatar.empty()) AvatarsImage[slot]->sprite = seat.avatar;
  if (Names[slot]) Names[slot]->text = seat.name;
  Show(Backgrounds[slot], seat.id == localPlayerId);
  Show(placeIndicators[slot], true);
  // Wipes what an earlier showing left here, so ShowChange has to run after FillRow.
  if (coinChanges[slot]) coinChanges[slot]->text.clear();
}

void GameFinishWindowController::ShowChange(std::size_t slot, std::int32_t prize) {
  if (slot >= coinChanges.size() || !coinChanges[slot]) return;
  // Widened first, so the subtraction cannot overflow 32 bits. With a stake of 100, a prize of 180
  // gives 80 in green, 100 gives 0 in the neutral colour, and no prize gives -100 in red.
  const std::int64_t change = static_cast<std::int64_t>(prize) - stake;
  coinChanges[slot]->text = CoinChangeText(change);
  coinChanges[slot]->color = change > 0   ? engine::Color::FromBytes(30, 140, 50)
                             : change < 0 ? engine::Color::FromBytes(190, 40, 40)
                                          : engine::Color::FromBytes(90, 80, 70);
}

void GameFinishWindowController::showWindow(
    const std::vector<std::shared_ptr<PlayerObject>>& playersFinished,
    const std::vector<std::shared_ptr<PlayerObject>>& otherPlayers, std::int32_t firstPlacePrize,
    std::int32_t secondPlacePrize) {
  Show(PrizeMainObjects[0], true);
  Show(PrizeMainObjects[1], secondPlacePrize != 0);
  if (prizeText[0]) prizeText[0]->text = CoinText(firstPlacePrize);
  if (prizeText[1]) prizeText[1]->text = CoinText(secondPlacePrize);
  Show(Window, true);
  const auto prizeOf = [&](std::size_t slot) {
    return slot == 0 ? firstPlacePrize : slot == 1 ? secondPlacePrize : 0;
  };
  const std::size_t prizes = secondPlacePrize != 0 ? 2 : 1;
  for (std::size_t i = 0; i < playersFinished.size(); ++i) {
    FillRow(i, *playersFinished[i]);
    ShowChange(i, prizeOf(i));
  }
  for (std::size_t j = 0; j < otherPlayers.size(); ++j) {
    // The others continue below the finishers: after two finishers they start at slot 2.
    const std::size_t slot = playersFinished.size() + j;
    if (slot == 1) Show(PrizeMainObjects[1], false);
    FillRow(slot, *otherPlayers[j]);
    // FillRow has just shown the badge, so hiding it must come afterwards. It stays when a single
    // player is left, whose place is certain.
    if (otherPlayers.size() > 1 && slot < placeIndicators.size())
      Show(placeIndicators[slot], false);
    // A place still open is known only once nobody left can win a prize anymore.
    if (otherPlayers.size() == 1) {
      // The last player left takes the next place: after one finisher that is slot 1 with the
      // second prize, further down it is no prize.
      ShowChange(slot, prizeOf(slot));
    } else if (playersFinished.size() >= prizes) {
      ShowChange(slot, 0);
    } else if (slot < coinChanges.size() && coinChanges[slot]) {
      // With two prizes and one finisher in a four-seat match, three rows read this; after the
      // second finisher the two remaining rows show the lost stake instead.
      coinChanges[slot]->text = "playing";
    }
  }
}

}  // namespace kestrova
