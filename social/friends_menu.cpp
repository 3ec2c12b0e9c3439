/*
 * Builds the friends screen and runs its paged list. Opening starts an empty list and may ask the
 * social network for friends. Each answer entry arrives through AddSocialFriend, which places it
 * at once; the page buttons place the whole list again. Place decides by index and current page
 * whether an entry is shown, and showing it starts its picture download. friendsObjects and
 * pictures_ run in parallel, so index i means the same friend in both, and the two must grow and
 * be cleared together.
 */
#include "social/friends_menu.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "assets/asset_names.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "platform/engine/scene_build.h"
#include "social/social_features.h"

namespace kestrova {
namespace {

using engine::ButtonWith;
using engine::Child;
using engine::Color;
using engine::GameObject;
using engine::kGold;
using engine::kInk;
using engine::kMuted;
using engine::Label;
using engine::Pic;

// Row step: entries are 100 high, so 12 units stay free between rows. Six rows run from y = 290
// down to 290 - 5 * 112 = -270, within the 700 high list.
constexpr float kEntryHeight = 112.f;
constexpr float kFirstEntryY = 290.f;

// One social friend: picture, name and the invite button with its reward.
GameObject& SocialFriendEntry(GameObject& container) {
  // The position is left at zero because Place sets it once the entry has its index.
  auto& entry = Child(container, "SocialFriend", {0.f, 0.f}, {600.f, 100.f});
  Pic(entry, assets::kFrame, Color{0.93f, 0.86f, 0.74f, 1.f});
  auto& avatar = Child(entry, "Avatar", {-240.f, 0.f}, {84.f, 84.f});
  Pic(avatar, assets::kAvatarFrame);
  // Stands in until FetchPicture swaps the sprite, and stays when the friend has no picture
  // address or the download fails. The two object names here must match kAvatarPath.
  Pic(Child(avatar, "FriendAvatar", {0.f, 0.f}, {72.f, 72.f}), assets::Avatar(0));
  Label(entry, FriendsMenu::kNameText, {-40.f, 0.f}, {300.f, 50.f}, "", 28, kInk);
  auto& invite = Child(entry, FriendsMenu::kInviteButton, {200.f, 0.f}, {180.f, 80.f});
  Pic(invite, assets::kButtonBlue);
  Label(invite, "Label", {0.f, 12.f}, {170.f, 36.f}, "Invite", 28);
  Label(invite, "InviteRewardText", {0.f, -20.f}, {170.f, 28.f}, "", 18, kGold)
      .gameObject()
      .Add<InviteRewardTextScript>();
  invite.Add<engine::Button>();
  return entry;
}

}  // namespace

// Attached to the reward label of each entry, so the text is filled in when the script starts and
// not by AddSocialFriend.
void InviteRewardTextScript::Start() {
  if (auto* text = gameObject().Get<engine::Text>()) text->text = social::InviteRewardText();
}

void FriendsMenu::Awake() {
  App::Of(engine()).session().friendsMenu = this;
  NewList();
}

void FriendsMenu::NewList() {
  // One count for every screen of the process, so two screens never share a version.
  static std::atomic<std::uint64_t> lists{0};
  // Counting begins at 1, which leaves 0 free for getInvitableFriends to mean that no screen was
  // there.
  listVersion_ = ++lists;
}

void FriendsMenu::OnDestroy() {
  auto& session = App::Of(engine()).session();
  // Another screen may have registered itself since; its registration must survive the end of this
  // one.
  if (session.friendsMenu == this) session.friendsMenu = nullptr;
}

// The order matters: hideFriends gives the list a new version, and getInvitableFriends notes the
// version it asks for. Asked before the reset, the answer would be taken for one of a closed list
// and dropped.
void FriendsMenu::OpenFriends() {
  hideFriends();
  showFriends();
  App& app = App::Of(engine());
  if (social::SignedInSocially(app)) social::getInvitableFriends(app);
}

void FriendsMenu::showFriends() {
  if (friendsScreen) friendsScreen->SetActive(true);
  Layout();
}

// Also used by OpenFriends to reset the list, so it has to work on a list that is already empty.
// Picture names are built from pictures_, hence the removal before the clear. The new version
// makes answers still under way miss this list.
void FriendsMenu::hideFriends() {
  for (auto handle : friendsObjects)
    if (auto* entry = engine().Resolve(handle)) entry->Destroy();
  // The pictures go with their entries, so a list of thousands leaves nothing behind.
  for (const auto& picture : pictures_)
    if (picture.requested) engine().pictures().Remove(PictureName(picture.id));
  friendsObjects.clear();
  pictures_.clear();
  NewList();
  page_ = 0;
  if (friendsScreen) friendsScreen->SetActive(false);
}

std::string FriendsMenu::PictureName(const std::string& id) {
  return "social_friend/" + id;
}

// Needs listContainer and socialFriendTemplate to be set. A friend without a name is skipped
// before anything is made, so it takes up no index and no row.
void FriendsMenu::AddSocialFriend(const std::string& name, const std::string& id,
                                  const std::string& pictureUrl) {
  if (name.empty()) return;
  if (!listContainer || !socialFriendTemplate) {
    spdlog::error("friends screen: no list to add {} to", name);
    return;
  }
  GameObject& entry = socialFriendTemplate(*listContainer);
  if (auto* nameObject = entry.Find(kNameText))
    if (auto* text = nameObject->Get<engine::Text>()) text->text = social::FriendNameText(name);
  if (auto* inviteObject = entry.Find(kInviteButton)) {
    if (auto* button = inviteObject->Get<engine::Button>()) {
      // Clears whatever the template may have attached. The id is copied into the listener because
      // the parameter is a reference that ends with this call.
      button->RemoveAllListeners();
      button->AddListener([this, id] { InviteFriend(id); });
    }
  }
  entry.scale = {1.f, 1.f, 1.f};
  friendsObjects.push_back(engine().HandleOf(&entry));
  // Both vectors must have the new entry before Place runs, since Place reads the handle and
  // FetchPicture the picture record at that index.
  pictures_.push_back({id, name, pictureUrl, false});
  // Only the new entry is placed: a list of thousands is built one entry at a time.
  Place(friendsObjects.size() - 1);
  ShowPageNumber();
}

// Starts at most one download per entry. The flag is set before the request and stays set on
// failure, so paging back and forth does not ask again; a reopened list does.
void FriendsMenu::FetchPicture(std::size_t i) {
  PictureToFetch& wanted = pictures_[i];
  if (wanted.requested || wanted.url.empty()) return;
  wanted.requested = true;
  auto* entry = engine().Resolve(friendsObjects[i]);
  GameObject* avatarObject = entry ? entry->FindPath(kAvatarPath) : nullptr;
  // The callback keeps a handle and the engine, not `this` or the avatar's pointer, because the
  // entry or the whole screen may be gone when the bytes arrive.
  const engine::ObjectHandle avatar = engine().HandleOf(avatarObject);
  engine::Engine* eng = &engine();
  App::Of(engine()).downloads().Get(
      wanted.url,
      [eng, avatar, picture = PictureName(wanted.id)](std::string bytes) {
        // A list closed meanwhile keeps nothing: its pictures went with it.
        auto* object = eng->Resolve(avatar);
        auto* shown = object ? object->Get<engine::Picture>() : nullptr;
        if (!shown) return;
        // Stored only after the avatar was found, and under the name that hideFriends later
        // removes.
        eng->pictures().Put(picture, std::move(bytes));
        shown->sprite = picture;
      },
      [name = wanted.name](const std::string& error) {
        spdlog::error("friends screen: picture of {} not downloaded: {}", name, error);
      });
}

void FriendsMenu::InviteFriend(const std::string& id) {
  social::InviteFriend(App::Of(engine()), id);
}

// Rounds up, with at least one page: 0 entries give 1, 6 give 1 and 7 give (7 + 5) / 6 = 2.
int FriendsMenu::pageCount() const {
  const int entries = static_cast<int>(friendsObjects.size());
  return std::max(1, (entries + kEntriesPerPage - 1) / kEntriesPerPage);
}

// Stays on the last page when there is no next one, so page_ remains below pageCount().
void FriendsMenu::NextPage() {
  if (page_ + 1 < pageCount()) ++page_;
  Layout();
}

void FriendsMenu::PreviousPage() {
  if (page_ > 0) --page_;
  Layout();
}

void FriendsMenu::Place(std::size_t i) {
  auto* entry = engine().Resolve(friendsObjects[i]);
  if (!entry) return;
  // Signed arithmetic, as entries of earlier pages come out negative. On page_ 1, entry 5 gives -1
  // and is hidden, while entry 7 gives 1 and sits at y = 290 - 112 = 178.
  const int onPage = static_cast<int>(i) - page_ * kEntriesPerPage;
  const bool shown = onPage >= 0 && onPage < kEntriesPerPage;
  entry->SetActive(shown);
  if (!shown) return;
  entry->position = {0.f, kFirstEntryY - kEntryHeight * static_cast<float>(onPage)};
  // Pictures are fetched when their entry is first shown, not thousands at once.
  FetchPicture(i);
}

void FriendsMenu::Layout() {
  for (std::size_t i = 0; i < friendsObjects.size(); ++i) Place(i);
  ShowPageNumber();
}

void FriendsMenu::ShowPageNumber() {
  // page_ counts from 0, the text from 1.
  if (pageText) pageText->text = std::to_string(page_ + 1) + " / " + std::to_string(pageCount());
}

// The buttons capture the menu by reference; they are children of the screen object that carries
// it.
FriendsMenu& BuildFriendsScreen(GameObject& parent) {
  auto& screen = Child(parent, "FriendsScreen", {0.f, 0.f}, {720.f, 1280.f}, false);
  Pic(screen, "", Color{0.f, 0.f, 0.f, 0.55f});
  auto& panel = Child(screen, "Panel", {0.f, 0.f}, {660.f, 1080.f});
  Pic(panel, assets::kPanel);
  Label(panel, "Title", {0.f, 470.f}, {560.f, 60.f}, "Friends", 46, kInk);
  Label(panel, "Hint", {0.f, 418.f}, {600.f, 34.f}, "Invite your friends from the social network",
        22, kMuted);
  auto& menu = screen.Add<FriendsMenu>();
  menu.friendsScreen = &screen;
  menu.listContainer = &Child(panel, "FriendsList", {0.f, 20.f}, {620.f, 700.f});
  menu.socialFriendTemplate = SocialFriendEntry;
  ButtonWith(panel, "PreviousPage", {-200.f, -400.f}, {120.f, 70.f}, assets::kButtonGrey, "<", 34,
             [&menu] { menu.PreviousPage(); });
  menu.pageText = &Label(panel, "Page", {0.f, -400.f}, {200.f, 50.f}, "1 / 1", 28, kInk);
  ButtonWith(panel, "NextPage", {200.f, -400.f}, {120.f, 70.f}, assets::kButtonGrey, ">", 34,
             [&menu] { menu.NextPage(); });
  ButtonWith(panel, "CloseFriends", {0.f, -490.f}, {260.f, 80.f}, assets::kButtonRed, "Close", 32,
             [&menu] { menu.hideFriends(); });
  return menu;
}

}  // namespace kestrova
