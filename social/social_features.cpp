/*
 * Connects the game to the social network and the share sheet: invitable friends, invitations with
 * their coin reward, link sharing and screenshot sharing. Requests are asynchronous, and their
 * callbacks hold the App by reference, so it must outlive them. Friend answers are parsed here and
 * handed to the friends screen if it still shows the list they were asked for. A screenshot is
 * captured to a file, polled for until it exists and then shared.
 */
#include "social/social_features.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "account/preferences.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "core/record_ops.h"
#include "core/static_strings.h"
#include "platform/engine/engine.h"
#include "platform/engine/scene_object.h"
#include "social/friends_menu.h"

namespace kestrova::social {
namespace {

// Names the repeating check; starting and cancelling must use the same name, or the polling would
// not stop.
constexpr const char* kScreenshotCheck = "CheckScreenShotFile";
// Turns the time limit into a number of polls; the cast drops a fraction.
constexpr int kScreenshotChecks =
    static_cast<int>(kScreenshotGiveUpSeconds / kScreenshotPollSeconds);

// The text at a member path of a JSON object, or nothing when a step is missing or no text.
std::string TextAt(const nlohmann::json& object, std::initializer_list<const char*> path) {
  // Walks by pointer, so no part of the document is copied on the way down. The object test comes
  // before each find, which lets the callers pass unchecked or discarded JSON and get an empty
  // string.
  const nlohmann::json* at = &object;
  for (const char* key : path) {
    if (!at->is_object()) return {};
    auto it = at->find(key);
    if (it == at->end()) return {};
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : std::string{};
}

}  // namespace

// Returns nullopt only when the answer as a whole is unusable, and then fills `error` if one was
// given. An empty "data" list is a valid result with no friends.
std::optional<std::vector<InvitableFriend>> ParseInvitableFriends(const std::string& raw,
                                                                  std::string* error) {
  const auto fail = [error](std::string why) -> std::optional<std::vector<InvitableFriend>> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  // With exceptions off, bad JSON comes back as a discarded value, which the next check catches.
  const nlohmann::json answer = nlohmann::json::parse(raw, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return fail("the answer is not a JSON object");
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return fail("the answer has no \"data\" list");
  std::vector<InvitableFriend> friends;
  for (const auto& element : *data) {
    // The listing ends at the first element without its picture.
    if (!element.is_object() || !element.contains("picture")) break;
    // Missing texts become empty strings: AddSocialFriend then skips a friend without a name, and
    // FetchPicture one without an address.
    friends.push_back({TextAt(element, {"name"}), TextAt(element, {"id"}),
                       TextAt(element, {"picture", "data", "url"})});
  }
  return friends;
}

// Empty when the text is not JSON or has no such member.
std::string PictureUrl(const std::string& raw) {
  return TextAt(nlohmann::json::parse(raw, nullptr, false), {"picture", "data", "url"});
}

// Counts code points, not bytes, so a cut never splits a UTF-8 character. 13 code points stay
// whole, since "..." would not make them shorter; "abcdefghijklmn" has 14 and becomes
// "abcdefghijkl...".
std::string FriendNameText(std::string_view name) {
  // Byte offsets where each code point starts; continuation bytes are 10xxxxxx.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < name.size(); ++i)
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() < 14) return std::string(name);
  // starts[12] is where the 13th code point begins, so the first 12 are kept.
  return std::string(name.substr(0, starts[12])) + "...";
}

// Decided from the login type in Preferences, without a request to the network.
bool SignedInSocially(App& app) {
  return Preferences(app).GetLoggedType() == LoggedType::Facebook;
}

void getInvitableFriends(App& app) {
  // The list the answer is for: a screen closed or opened again meanwhile has a new one.
  FriendsMenu* asking = app.session().friendsMenu;
  // 0 matches no registered list, so an answer asked for without a screen is dropped even if one
  // has opened since.
  const std::uint64_t list = asking ? asking->listVersion() : 0;
  app.social().GraphRead(kInvitableFriendsPath, [&app, list](const services::SocialAnswer& answer) {
    if (!answer.error.empty()) {
      spdlog::error("social: invitable friends not read: {}", answer.error);
      return;
    }
    std::string why;
    auto friends = ParseInvitableFriends(answer.raw, &why);
    if (!friends) {
      spdlog::error("social: invitable friends answer not understood: {}", why);
      return;
    }
    // Looked up again instead of captured, because the screen that asked may have been destroyed.
    // Comparing versions also catches the same screen with a newer list.
    FriendsMenu* menu = app.session().friendsMenu;
    if (!menu || menu->listVersion() != list) {
      spdlog::info("social: the friends list was closed before its invitable friends arrived");
      return;
    }
    for (const auto& entry : *friends)
      menu->AddSocialFriend(entry.name, entry.id, entry.pictureUrl);
  });
}

void InviteFriend(App& app, const std::string& socialUserId) {
  app.social().AppRequest(
      std::string(StaticStrings::socialInviteMessage), {socialUserId},
      [&app](const services::SocialAnswer& answer) { InviteAnswer(app, answer); });
}

// Cancelling is tested first, so an answer that also carries an error is logged as cancelled.
// Coins are requested only when neither applies.
void InviteAnswer(App& app, const services::SocialAnswer& answer) {
  if (answer.cancelled) {
    spdlog::info("social: invitation cancelled");
    return;
  }
  if (!answer.error.empty()) {
    spdlog::error("social: invitation not sent: {}", answer.error);
    return;
  }
  record::addCoinsRequest(app, StaticStrings::rewardCoinsForFriendInvite);
}

// Uses the same constant as InviteAnswer, so the amount promised and the amount requested stay
// equal.
std::string InviteRewardText() {
  return "Earn " + std::to_string(StaticStrings::rewardCoinsForFriendInvite) + " coins";
}

// Showing the game again sets the scale to 1, not to the value it had before hiding.
void OnHideGame(App& app, bool gameShown) {
  app.engine().SetTimeScale(gameShown ? 1.0 : 0.0);
}

void SocialShare(App& app) {
  if (!SignedInSocially(app)) {
    spdlog::info("social: link share is for players signed in with the social network");
    return;
  }
  app.social().ShareLink(
      StaticStrings::StorePageLink(), std::string(StaticStrings::socialShareLinkTitle), "", "",
      [&app](const services::SocialAnswer& answer) { ShareCallback(app, answer); });
}

void ShareCallback(App& app, const services::SocialAnswer& answer) {
  if (answer.cancelled) {
    spdlog::info("social: link share cancelled");
    return;
  }
  if (!answer.error.empty()) {
    spdlog::error("social: link share failed: {}", answer.error);
    return;
  }
  if (!answer.postId.empty()) {
    spdlog::info("social: link shared as post {}", answer.postId);
    return;
  }
  record::addCoinsRequest(app, StaticStrings::rewardCoinsForShareViaSocial);
}

std::string ScreenShotShareText() {
  return std::string(StaticStrings::ShareScreenShotText) + " " + StaticStrings::StorePageLink();
}

// Prefers the folder of the game's storage file. In the fallback a failed folder creation is not
// reported, and the path is returned all the same.
std::string ScreenShotPath(App& app) {
  const auto& file = app.storage().file();
  if (!file.empty()) return (file.parent_path() / kScreenshotFileName).string();
  // A device without a data folder: a folder of this process, so two programs never share it.
  const auto folder =
      std::filesystem::temp_directory_path() / ("kestrova-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return (folder / kScreenshotFileName).string();
}

void ShareScreenShot(App& app, engine::Controller& owner) {
  const std::string path = ScreenShotPath(app);
  std::error_code ec;
  // The check below takes the file's existence as the sign that the capture is done, so a leftover
  // would be shared as the new picture. A file that is not there is no error for remove.
  std::filesystem::remove(path, ec);
  if (ec) {
    spdlog::error("social: the old screenshot {} cannot be removed: {}", path, ec.message());
    return;
  }
  // Drops the polling of an earlier share, which looks for the same path and would share this
  // capture as well.
  owner.CancelInvoke(kScreenshotCheck);
  if (!app.engine().device().CaptureScreenshot(path)) {
    spdlog::error("social: the screen could not be captured into {}", path);
    return;
  }
  // Held by shared_ptr so that copies of the callback count together, and so that the callback,
  // which is not mutable, can change it.
  auto checks = std::make_shared<int>(0);
  engine::Controller* poller = &owner;
  owner.InvokeRepeating(
      kScreenshotCheck, kScreenshotPollSeconds, kScreenshotPollSeconds,
      [&app, poller, path, checks] {
        std::error_code missing;
        // A failed lookup also gives false and counts as a miss; on the miss that reaches
        // kScreenshotChecks the polling ends.
        if (!std::filesystem::exists(path, missing)) {
          if (++*checks >= kScreenshotChecks) {
            poller->CancelInvoke(kScreenshotCheck);
            spdlog::error("social: the screenshot {} never appeared; nothing shared", path);
          }
          return;
        }
        // Stops the polling before sharing, or the next tick would find the file and share it
        // again.
        poller->CancelInvoke(kScreenshotCheck);
        app.shareSheet().ShareImage(
            path, ScreenShotShareText(), "", [](const services::ShareOutcome& outcome) {
              if (outcome.cancelled)
                spdlog::info("social: screenshot share cancelled");
              else if (!outcome.error.empty())
                spdlog::error("social: screenshot not shared: {}", outcome.error);
              else
                spdlog::info("social: screenshot shared");
            });
      });
}

}  // namespace kestrova::social
