// The profile window: the shown name and the avatar choice. The choices are the social network's
// picture (when the session has one), the built-in avatars, and, as the last built-in picture,
// an own picture from the device's picture folder through the game's picture chooser. Saving
// writes "PlayerName", "AvatarIndex" and, for a picture loaded in this window, "pImage" (Base64
// of a JPEG of at most 256 pixels a side), and updates the menu's name and avatar.
//
// The window is built when it opens and destroyed when it closes, so Start is its opening.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/scene_object.h"
#include "platform/imaging/imaging.h"

namespace kestrova {

class PictureChooserController;

// One avatar choice: its picture and its frame (green when chosen, white otherwise).
class ProfilePictureController : public engine::Controller {
 public:
  engine::Picture* picture = nullptr;
  engine::Picture* frame = nullptr;
};

class EditProfileController : public engine::Controller {
 public:
  static constexpr int kMaxPictureSide = 256;
  static constexpr int kJpegQuality = 75;
  // The picture loaded in this window, until it is saved as the own picture.
  static constexpr const char* kLoadedPictureName = "profile_loaded_picture";
  static inline const engine::Color kChosenFrame{0.f, 1.f, 0.f, 1.f};
  static inline const engine::Color kOtherFrame{1.f, 1.f, 1.f, 1.f};

  // The look of a choice button, laid out in rows of `columns` in `gridView`.
  struct ButtonTemplate {
    engine::Vec2 size{124.f, 124.f};
    float gap = 18.f;
    int columns = 4;
    std::string frameSprite;
  };

  // Set by the layout.
  engine::InputField* changeName = nullptr;
  engine::GameObject* gridView = nullptr;
  ButtonTemplate buttonTemplate;
  engine::Text* PlayerNameMain = nullptr;       // the menu's player name
  engine::Picture* PlayerAvatarMain = nullptr;  // the menu's player avatar
  // The built-in avatar pictures (the game's picture container); the last is the gallery choice.
  std::vector<std::string> avatars;
  PictureChooserController* gallery = nullptr;
  std::filesystem::path picturesFolder;

  // The choice being edited: "fb", "im" or a decimal index.
  std::string avatarIndex;
  // Every choice's frame, in creation order.
  std::vector<engine::Picture*> buttons;
  ProfilePictureController* picker = nullptr;
  // The picture loaded from the chooser in this window, scaled down (shown as
  // kLoadedPictureName).
  std::optional<imaging::Image> texture;

  void Start() override;
  void OnDestroy() override;

  void ClickButton(const std::string& choice, engine::Picture* frame);
  void PickImage(const std::string& choice, ProfilePictureController* button,
                 engine::Picture* frame);
  // Loads a picture file for the gallery choice; false (logged, nothing changed) when it cannot.
  bool LoadImage(const std::filesystem::path& path);
  void Save();
  void Close();

 private:
  ProfilePictureController& AddChoice(const std::string& name, const std::string& sprite,
                                      bool chosen);
  int choices_ = 0;
};

}  // namespace kestrova
