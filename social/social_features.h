// What the game asks of the social network besides signing in: the friends who can be invited,
// the invitation and its reward, the link share from the match screen and its reward, the
// screenshot share through the platform's share sheet, and holding the game while the network's
// own screens cover it. The sign-in's manager calls these; they keep no state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/services/share_sheet.h"
#include "platform/services/social_network.h"

namespace kestrova {

class App;

namespace engine {
class Controller;
}

namespace social {

// The graph read of the friends who may be invited (up to 5000, pictures of 100 x 100).
inline constexpr const char* kInvitableFriendsPath =
    "me/invitable_friends?limit=5000&fields=id,name,picture.width(100).height(100)";
inline constexpr const char* kScreenshotFileName = "ScreenshotLudo.png";
// How often the screenshot share looks for the captured file, and when it gives up.
inline constexpr double kScreenshotPollSeconds = 0.05;
inline constexpr double kScreenshotGiveUpSeconds = 5.0;

struct InvitableFriend {
  std::string name;  // empty when the element names none
  std::string id;
  std::string pictureUrl;  // empty when the picture has no address
};

// The friends of an invitable-friends answer in list order, up to the first element without a
// picture member. Nothing (and `error` says why) when the text is not a JSON object with a
// "data" list.
std::optional<std::vector<InvitableFriend>> ParseInvitableFriends(const std::string& raw,
                                                                  std::string* error = nullptr);
// The picture address of a graph answer with the picture field ({"picture": {"data": {"url"}}});
// empty when the answer has none.
std::string PictureUrl(const std::string& raw);

// A friend's name as an entry shows it: 14 characters or more are cut to the first 12 and "...".
// Characters are counted as code points of the UTF-8 text, so a cut never splits one.
std::string FriendNameText(std::string_view name);

// The local player signed in with the social network last ("LoggedType" is "Facebook").
bool SignedInSocially(App& app);

// Reads the invitable friends and adds each to the session's friends screen (AddSocialFriend),
// if the list it asked for is still open when the answer arrives. A failed read is logged and
// lists nothing.
void getInvitableFriends(App& app);

// Sends the invitation to one friend; a sent one (neither cancelled nor failed) earns
// rewardCoinsForFriendInvite, every time.
void InviteFriend(App& app, const std::string& socialUserId);
// What InviteFriend does with the network's answer.
void InviteAnswer(App& app, const services::SocialAnswer& answer);
// "Earn 250 coins".
std::string InviteRewardText();

// The network's screens cover the game (false) or it is shown again (true): the game's time
// stands still meanwhile.
void OnHideGame(App& app, bool gameShown);

// The match screen's link share: only for a player signed in socially; shares the store page
// link under socialShareLinkTitle.
void SocialShare(App& app);
// A share neither cancelled nor failed and naming no post earns rewardCoinsForShareViaSocial.
void ShareCallback(App& app, const services::SocialAnswer& answer);

// The text of a screenshot share: ShareScreenShotText, a space and the store page link.
std::string ScreenShotShareText();
// Where the screenshot is kept: the app's private data folder (a folder of this process in the
// temporary folder for a device that keeps its storage in memory).
std::string ScreenShotPath(App& app);
// Replaces the screenshot file with a capture of the screen, then looks for it every 0.05 s on
// `owner`'s clock and hands it with its text to the share sheet. A failed capture, or a file that
// does not appear within kScreenshotGiveUpSeconds, is logged and shares nothing. No coins.
void ShareScreenShot(App& app, engine::Controller& owner);

}  // namespace social
}  // namespace kestrova
