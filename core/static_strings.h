// The game's fixed numbers, texts, lists and preference key names. Read-only; the identifiers
// that differ per installation come from the settings given once at start.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace kestrova {

// Everything in here is static, so no object is ever needed. The constants are fixed at compile
// time and changing one takes a rebuild; the functions at the end read the shared settings
// instead, so their results depend on Configure.
struct StaticStrings {
  // Timing, seconds.
  static constexpr float WaitTimeUntilStartWithBots = 5.0f;
  static constexpr float roomDisconnectTimeout = 0.2f;
  // Five minutes, 1500 times the short timeout above.
  static constexpr float roomDisconnectTimeoutLong = 300.0f;

  // Coin amounts.
  static constexpr std::int32_t initCoinsCountGuest = 5000;
  static constexpr std::int32_t initCoinsCountSocial = 20000;
  // A guest's start plus this amount is 5000 + 15000 = 20000, the same as initCoinsCountSocial.
  // Changing one of the three on its own ends that equality.
  static constexpr std::int32_t CoinsForLinkToSocial = 15000;
  // Half of the smallest stake, so two of these rewards pay for one match at 500.
  static constexpr std::int32_t rewardForVideoAd = 250;
  static constexpr std::int32_t rewardCoinsForFriendInvite = 250;
  static constexpr std::int32_t rewardCoinsForShareViaSocial = 50;

  // Stakes and what the stake selector shows for them (fixed texts, not computed).
  static constexpr std::array<std::int32_t, 8> bidValues = {500,    2000,    10000,   50000,
                                                            250000, 1000000, 2000000, 5000000};
  // Matched to bidValues by position: index 2 is 10000 there and "10k" here. Change both together;
  // a missing entry would still compile and leave an empty text or a zero stake. At the top stake
  // the largest first prize from PrizesFor is 3 * 5000000 = 15000000, well within 32 bits.
  static constexpr std::array<std::string_view, 8> bidValuesStrings = {"500",  "2000", "10k", "50k",
                                                                       "250k", "1M",   "2M",  "5M"};

  static constexpr bool isFourPlayerModeEnabled = true;
  static constexpr bool hideCoinsTabInShop = false;

  // Local preference keys.
  static constexpr std::string_view SoundsKey = "EnableSounds";
  // These strings are the names that preferences are kept under, so altering even one letter
  // leaves a value stored under the old name unfound.
  static constexpr std::string_view VibrationsKey = "EnableVibrations";
  static constexpr std::string_view NotificationsKey = "EnableNotifications";
  static constexpr std::string_view FriendsRequestesKey = "EnableFriendsRequestes";
  static constexpr std::string_view PrivateRoomKey = "EnablePrivateRoomRequestes";

  // Texts shown to players or sent to other people.
  static constexpr std::string_view socialShareLinkTitle =
      "I'm playing Kestrova. Available on Android and iOS.";
  // Ends at the colon and holds no room code; the code has to be added after it.
  static constexpr std::string_view SharePrivateLinkMessage =
      "Join me in Kestrova. My PRIVATE ROOM CODE is:";
  // Likewise holds no link; StorePageLink builds one from the settings.
  static constexpr std::string_view SharePrivateLinkMessage2 = "Download Kestrova from:";
  static constexpr std::string_view ShareScreenShotText =
      "I finished game in Kestrova. It's my score :-) Join me and download Kestrova:";
  static constexpr std::string_view socialInviteMessage = "Come play this great game!";
  static constexpr std::string_view waitingForOpponent = "Waiting for your opponent";

  // The size is written out, so adding an eighteenth-plus-one phrase without raising it fails to
  // compile, while removing one without lowering it leaves an empty phrase at the end.
  static constexpr std::array<std::string_view, 18> chatMessages = {"Please don't kill",
                                                                    "Play Fast",
                                                                    "I will eat you",
                                                                    "You are good",
                                                                    "Well played",
                                                                    "Today is your day",
                                                                    "Hehehe",
                                                                    "Unlucky",
                                                                    "Thanks",
                                                                    "Yeah",
                                                                    "Remove Blockade",
                                                                    "Good Game",
                                                                    "Oops",
                                                                    "Today is my day",
                                                                    "All the best",
                                                                    "Hi",
                                                                    "Hello",
                                                                    "Nice move"};

  // chatNames, chatPrices and chatMessagesExtended describe the same six packs by position: index
  // 3 is "Gags", costs 50000 and starts with "OMG". Reordering one of them means reordering the
  // other two.
  static constexpr std::array<std::string_view, 6> chatNames = {"Motivate", "Emoticons", "Cheers",
                                                                "Gags",     "Laughing",  "Talking"};
  static constexpr std::array<std::int32_t, 6> chatPrices = {1000,  5000,   10000,
                                                             50000, 100000, 250000};
  // The first index picks the pack and the second the phrase in it, so [1][0] is ":)". The doubled
  // outer braces are for std::array, which wraps a plain array: one pair for the wrapper and one
  // for the rows inside.
  static constexpr std::array<std::array<std::string_view, 6>, 6> chatMessagesExtended = {{
      {"Never give up", "You can do it", "I know you have it in you!", "You play like a pro!",
       "You can win now!", "You're great!"},
      {":)", ":(", ":o", ";D", ":P", ":|"},
      {"Keep it going", "Go opponents!", "Fabulastic", "You're awesome", "Best shot ever",
       "That was amazing"},
      {"OMG", "LOL", "ROFL", "O'RLY?!", "CYA", "YOLO"},
      {"Hahaha!!!", "Ho ho ho!!!", "Mwhahahaa", "Jejeje", "Booooo!", "Muuuuuuuhhh!"},
      {"Yes", "No", "I don't know", "Maybe", "Definitely", "Of course"},
  }};

  // Five prices, not six as for the chat packs, so an index valid for chatPrices can be out of
  // range here.
  static constexpr std::array<std::int32_t, 5> emojisPrices = {1000, 5000, 10000, 50000, 100000};
  // One entry shorter again, with valid indexes 0 to 3; its prices equal the first four of
  // emojisPrices.
  static constexpr std::array<std::int32_t, 4> animEmojisPrices = {1000, 5000, 10000, 50000};

  // Installation settings; Configure is called once at start, before the first read.
  static void Configure(const Settings& settings);
  // Returns the shared object itself, not a copy. A later Configure shows through references
  // already held, and may invalidate views or character pointers taken from its strings.
  static const Settings& settings();
  // This and the next four accessors return references into the shared settings, so they copy
  // nothing and can be called often; StorePageLink builds a new string on each call.
  static const std::string& AndroidPackageName() { return settings().androidPackageName; }
  static const std::string& BackendTitleID() { return settings().backendTitleId; }
  static const std::string& RoomServiceAppID() { return settings().roomServiceAppId; }
  static const std::string& ChatServiceAppID() { return settings().chatServiceAppId; }
  static const std::string& addCoinsHackString() { return settings().addCoinsHackString; }
  // The store page: the configured prefix followed by the application identifier.
  static std::string StorePageLink();
};

}  // namespace kestrova
