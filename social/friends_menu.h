// The friends screen: a list of entries, each a friend with a name, a picture and an invite
// button. The social network's invitable friends are appended here (AddSocialFriend); closing the
// screen destroys every entry. The screen registers itself in the session while it exists, so the
// answers of the social network find it, or find that it is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/engine/scene_object.h"

namespace kestrova {

class FriendsMenu : public engine::Controller {
 public:
  // Children every social-friend entry has, by these names.
  static constexpr const char* kNameText = "FriendName";
  static constexpr const char* kAvatarPath = "Avatar/FriendAvatar";
  static constexpr const char* kInviteButton = "InviteFriendButton";
  // Entries shown at once; the page buttons show the others.
  static constexpr int kEntriesPerPage = 6;

  // Screen elements, set by the layout.
  engine::GameObject* friendsScreen = nullptr;
  engine::GameObject* listContainer = nullptr;
  // Makes one social-friend entry inside the container (the layout's template).
  std::function<engine::GameObject&(engine::GameObject& container)> socialFriendTemplate;
  engine::Text* pageText = nullptr;  // "1 / 3"; may be missing
  // The entries made since the screen was last opened, in list order.
  std::vector<engine::ObjectHandle> friendsObjects;

  void Awake() override;
  void OnDestroy() override;

  // The menu's friends button: opens the screen with a new list and, for a player signed in
  // with the social network, asks the network for the friends who may be invited.
  void OpenFriends();
  void showFriends();
  // Destroys every entry and hides the screen.
  void hideFriends();

  // Appends one invitable friend: nothing without a name; the name cut to 12 characters and
  // "..." from 14 on; the invite button invites that friend (its only action); the picture is
  // downloaded into the entry's avatar when the entry is first shown, and removed when the list
  // closes.
  void AddSocialFriend(const std::string& name, const std::string& id,
                       const std::string& pictureUrl);
  void InviteFriend(const std::string& id);

  // Pages of the list.
  void NextPage();
  void PreviousPage();
  int page() const { return page_; }
  int pageCount() const;

  // Changes whenever a new list starts (opening, closing), and differs between screens, so an
  // answer asked for one list is not added to another.
  std::uint64_t listVersion() const { return listVersion_; }

  // The runtime picture name a friend's downloaded picture is kept under.
  static std::string PictureName(const std::string& id);

 private:
  struct PictureToFetch {
    std::string id, name, url;
    bool requested = false;
  };
  void Layout();
  void Place(std::size_t entry);
  void ShowPageNumber();
  void FetchPicture(std::size_t entry);
  void NewList();
  std::vector<PictureToFetch> pictures_;  // one per entry of friendsObjects
  int page_ = 0;
  std::uint64_t listVersion_ = 0;
};

// A text that shows what an invitation earns ("Earn 250 coins"), from its start on.
class InviteRewardTextScript : public engine::Controller {
 public:
  void Start() override;
};

// Builds the friends screen (hidden) under `parent`, on the 720 x 1280 portrait screen.
FriendsMenu& BuildFriendsScreen(engine::GameObject& parent);

}  // namespace kestrova
