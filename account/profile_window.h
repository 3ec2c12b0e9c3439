// The layout of the profile window and its picture chooser, in the game's own art: built when
// the window opens (its controller's Start is the opening) and destroyed when it closes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/engine/scene_object.h"

namespace kestrova {

class EditProfileController;

struct ProfileWindowSetup {
  engine::Text* playerName = nullptr;       // the menu's name, updated by saving
  engine::Picture* playerAvatar = nullptr;  // the menu's avatar, updated by saving
  std::vector<std::string> avatars;         // the built-in avatar pictures
  std::filesystem::path picturesFolder;     // where the chooser looks
};

inline constexpr char kProfileWindowName[] = "ProfileWindow";

EditProfileController& BuildProfileWindow(engine::GameObject& parent,
                                          const ProfileWindowSetup& setup);

}  // namespace kestrova
