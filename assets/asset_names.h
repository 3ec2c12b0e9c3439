// The names of every built-in picture and sound. Scene code puts these names into Picture::sprite
// and SoundSource::clip; the renderer's catalogue and the synthesizer answer to exactly these, so
// art and scenes agree in one place. Header only, with no dependencies: any folder may include it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::assets {

// Board and pieces.
inline constexpr char kBoard[] = "board";
inline constexpr char kSquare[] = "square";
inline constexpr char kPawn[] = "pawn";
inline constexpr char kPawnPair[] = "pawn_pair";
inline constexpr char kPawnHighlight[] = "pawn_highlight";  // ring of a pawn that may move
inline constexpr char kPawnGlow[] = "pawn_glow";            // soft halo behind that pawn
inline constexpr char kCountBadge[] = "count_badge";    // how many pawns of a seat share a square
inline constexpr char kDiceRolling[] = "dice_rolling";  // animated
inline constexpr char kDiceShadow[] = "dice_shadow";
inline constexpr char kDiceBackground[] = "dice_background";
inline constexpr char kArrow[] = "arrow";
inline constexpr char kHomeLock[] = "home_lock";

// Seats and results.
inline constexpr char kTimerRing[] = "timer_ring";
inline constexpr char kAvatarFrame[] = "avatar_frame";
inline constexpr char kCrown[] = "crown";
inline constexpr char kLeftRoom[] = "left_room";

// Windows and controls. The sliced ones keep their corners when stretched.
inline constexpr char kBackground[] = "background";
inline constexpr char kPanel[] = "panel";             // sliced
inline constexpr char kPanelDark[] = "panel_dark";    // sliced
inline constexpr char kFrame[] = "frame";             // sliced
inline constexpr char kButton[] = "button";           // sliced, green
inline constexpr char kButtonBlue[] = "button_blue";  // sliced
inline constexpr char kButtonRed[] = "button_red";    // sliced
inline constexpr char kButtonGrey[] = "button_grey";  // sliced
inline constexpr char kInputField[] = "input_field";  // sliced
inline constexpr char kChatBubble[] = "chat_bubble";  // sliced
inline constexpr char kToggleTrack[] = "toggle_track";
inline constexpr char kToggleKnob[] = "toggle_knob";
inline constexpr char kCoin[] = "coin";
inline constexpr char kStar[] = "star";
inline constexpr char kClose[] = "close";
inline constexpr char kTransparent[] = "transparent";
inline constexpr char kTitleEmblem[] = "title_emblem";
inline constexpr char kTableCard[] = "table_card";        // sliced
inline constexpr char kPrizeBox[] = "prize_box";          // a coin on the left, room for the amount
inline constexpr char kRowHighlight[] = "row_highlight";  // sliced

inline constexpr int kDiceFaces = 6;
inline constexpr int kPlaces = 4;
// The last built-in avatar is the "pick from gallery" picture, not an avatar.
inline constexpr int kAvatarCount = 8;
inline constexpr int kEmojiPacks = 6;
inline constexpr int kEmojiPerPack = 12;
inline constexpr int kAnimEmojiPacks = 3;
inline constexpr int kAnimEmojiPerPack = 15;

inline std::string DiceFace(int value) {
  return "dice_" + std::to_string(value);
}  // 1..6
inline std::string Badge(int place) {
  return "badge_" + std::to_string(place);
}  // 1..4
inline std::string Avatar(int index) {
  return "avatar_" + std::to_string(index);
}
inline std::string Emoji(int pack, int index) {
  return "emoji_" + std::to_string(pack) + "_" + std::to_string(index);
}
inline std::string AnimEmoji(int pack, int index) {  // animated
  return "anim_emoji_" + std::to_string(pack) + "_" + std::to_string(index);
}

// Sounds. This list is the catalogue: code names a sound with a SoundName, which only a name of
// this list makes (checked while compiling), and the synthesizer must have a recipe for every
// entry (checked while compiling it). A misspelt or missing sound therefore stops the build.
enum class Sound {
  DiceRoll,
  PawnStep1,
  PawnStep2,
  PawnStep3,
  PawnCaptured,
  PawnHome,
  Win,
  MyTurn,
  OpponentTurn,
  TimerWarning,
  PlayerJoined,
  PlayerLeft,
};
inline constexpr std::size_t kSoundCount = 12;
inline constexpr std::array<std::string_view, kSoundCount> kSoundNames = {
    "dice_roll", "pawn_step_1", "pawn_step_2",   "pawn_step_3",   "pawn_captured", "pawn_home",
    "win",       "my_turn",     "opponent_turn", "timer_warning", "player_joined", "player_left"};

static_assert(static_cast<std::size_t>(Sound::PlayerLeft) + 1 == kSoundCount, "one name per sound");
constexpr bool SoundNamesAreDistinct() {
  for (std::size_t i = 0; i < kSoundCount; ++i) {
    if (kSoundNames[i].empty()) return false;
    for (std::size_t j = i + 1; j < kSoundCount; ++j)
      if (kSoundNames[i] == kSoundNames[j]) return false;
  }
  return true;
}
static_assert(SoundNamesAreDistinct(), "every sound has its own, non-empty name");

constexpr std::optional<Sound> FindSound(std::string_view name) {
  for (std::size_t i = 0; i < kSoundNames.size(); ++i)
    if (kSoundNames[i] == name) return static_cast<Sound>(i);
  return std::nullopt;
}
constexpr std::string_view NameOf(Sound sound) {
  return kSoundNames[static_cast<std::size_t>(sound)];
}

// A sound of the catalogue. From a text only at compile time: SoundName("wim") does not compile.
class SoundName {
 public:
  consteval SoundName(const char* name) : sound_(Lookup(name)) {}  // NOLINT: meant to convert
  constexpr SoundName(Sound sound) : sound_(sound) {}              // NOLINT: meant to convert
  constexpr Sound sound() const { return sound_; }
  constexpr std::string_view view() const { return NameOf(sound_); }
  std::string str() const { return std::string(view()); }
  operator std::string() const { return str(); }  // NOLINT: what the mixer takes
  friend constexpr bool operator==(SoundName a, SoundName b) { return a.sound_ == b.sound_; }

 private:
  static consteval Sound Lookup(std::string_view name) {
    const auto found = FindSound(name);
    if (!found) throw "not a sound of the catalogue (assets/asset_names.h)";
    return *found;
  }
  Sound sound_;
};

inline constexpr char kDiceRoll[] = "dice_roll";
inline constexpr char kPawnCaptured[] = "pawn_captured";
inline constexpr char kPawnHome[] = "pawn_home";
inline constexpr char kWin[] = "win";
inline constexpr char kMyTurn[] = "my_turn";
inline constexpr char kOpponentTurn[] = "opponent_turn";
inline constexpr char kTimerWarning[] = "timer_warning";
inline constexpr char kPlayerJoined[] = "player_joined";
inline constexpr char kPlayerLeft[] = "player_left";
inline constexpr int kPawnSteps = 3;
inline std::string PawnStep(int i) {
  return "pawn_step_" + std::to_string(i);
}  // 1..3

// The mixer parameter of the sound switch: 1 plays, -80 (decibels) mutes.
inline constexpr char kEnableSoundsParameter[] = "EnableSounds";

inline std::vector<std::string> AllSprites() {
  std::vector<std::string> names = {
      kBoard,      kSquare,      kPawn,        kPawnPair,       kPawnHighlight, kPawnGlow,
      kCountBadge, kDiceRolling, kDiceShadow,  kDiceBackground, kArrow,         kHomeLock,
      kTimerRing,  kAvatarFrame, kCrown,       kLeftRoom,       kBackground,    kPanel,
      kPanelDark,  kFrame,       kButton,      kButtonBlue,     kButtonRed,     kButtonGrey,
      kInputField, kChatBubble,  kToggleTrack, kToggleKnob,     kCoin,          kStar,
      kClose,      kTransparent, kTitleEmblem, kTableCard,      kPrizeBox,      kRowHighlight};
  for (int v = 1; v <= kDiceFaces; ++v) names.push_back(DiceFace(v));
  for (int p = 1; p <= kPlaces; ++p) names.push_back(Badge(p));
  for (int i = 0; i < kAvatarCount; ++i) names.push_back(Avatar(i));
  for (int p = 0; p < kEmojiPacks; ++p)
    for (int i = 0; i < kEmojiPerPack; ++i) names.push_back(Emoji(p, i));
  for (int p = 0; p < kAnimEmojiPacks; ++p)
    for (int i = 0; i < kAnimEmojiPerPack; ++i) names.push_back(AnimEmoji(p, i));
  return names;
}

inline std::vector<std::string> AllSounds() {
  return {kSoundNames.begin(), kSoundNames.end()};
}

}  // namespace kestrova::assets
