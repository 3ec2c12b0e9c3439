// The names of every built-in picture and sound. Scene code puts these names into Picture::sprite
// and SoundSource::clip; the renderer's catalogue and the synthesizer answer to exactly these, so
// art and scenes agree in one place. Header only, with no dependencies: any folder may include it.
#pragma once

#include <string>
#include <vector>

namespace kestrova::assets {

// Board and pieces.
inline constexpr char kBoard[] = "board";
inline constexpr char kSquare[] = "square";
inline constexpr char kPawn[] = "pawn";
inline constexpr char kPawnPair[] = "pawn_pair";
inline constexpr char kPawnHighlight[] = "pawn_highlight";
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

// Sounds.
inline constexpr char kDiceRoll[] = "dice_roll";
inline constexpr char kPawnCaptured[] = "pawn_captured";
inline constexpr char kPawnHome[] = "pawn_home";
inline constexpr char kWin[] = "win";
inline constexpr char kMyTurn[] = "my_turn";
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
      kBoard,       kSquare,         kPawn,       kPawnPair,    kPawnHighlight, kDiceRolling,
      kDiceShadow,  kDiceBackground, kArrow,      kHomeLock,    kTimerRing,     kAvatarFrame,
      kCrown,       kLeftRoom,       kBackground, kPanel,       kPanelDark,     kFrame,
      kButton,      kButtonBlue,     kButtonRed,  kButtonGrey,  kInputField,    kChatBubble,
      kToggleTrack, kToggleKnob,     kCoin,       kStar,        kClose,         kTransparent,
      kTitleEmblem, kTableCard,      kPrizeBox,   kRowHighlight};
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
  std::vector<std::string> names = {kDiceRoll, kPawnCaptured, kPawnHome,     kWin,
                                    kMyTurn,   kTimerWarning, kPlayerJoined, kPlayerLeft};
  for (int i = 1; i <= kPawnSteps; ++i) names.push_back(PawnStep(i));
  return names;
}

}  // namespace kestrova::assets
