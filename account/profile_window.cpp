/*
 * Builds the object tree of the profile window and of its picture chooser, and connects the
 * buttons to their controllers. Both controllers sit on backdrops above the buttons that call
 * them, which is why the listeners can hold them by reference. The avatar choices are not made
 * here: EditProfileController::Start fills the empty grid later, so everything it reads must be
 * set on the controller before then.
 */
#include "account/profile_window.h"

#include "account/picture_chooser.h"
#include "account/profile.h"
#include "assets/asset_names.h"
#include "platform/engine/scene_build.h"

namespace kestrova {
namespace {

using engine::ButtonWith;
using engine::Child;
using engine::Color;
using engine::GameObject;
using engine::kInk;
using engine::kMuted;
using engine::Label;
using engine::Pic;

// The controller sits on the backdrop itself, so Open and Close, which switch the controller's own
// object, show and hide the dimming together with the panel.
PictureChooserController& BuildChooser(GameObject& window) {
  auto& backdrop = Child(window, "PictureChooser", {0.f, 0.f}, {720.f, 1280.f}, false);
  Pic(backdrop, "", Color{0.f, 0.f, 0.f, 0.6f});
  auto& chooser = backdrop.Add<PictureChooserController>();
  auto& panel = Child(backdrop, "Panel", {0.f, 0.f}, {680.f, 1060.f});
  Pic(panel, assets::kPanel);
  Label(panel, "Title", {0.f, 470.f}, {560.f, 56.f}, "Choose a picture", 40, kInk);
  // This text and the next start empty; Open fills them.
  chooser.folderText = &Label(panel, "Folder", {0.f, 420.f}, {600.f, 32.f}, "", 20, kMuted);
  chooser.emptyText = &Label(panel, "Empty", {0.f, 60.f}, {560.f, 120.f}, "", 28, kMuted);
  auto& grid = Child(panel, "Grid", {-30.f, 45.f}, {580.f, 720.f});
  const float cell = 136.f;
  // Columns are 145 apart for cells 136 wide, with centres at -217.5, -72.5, 72.5 and 217.5. Rows
  // are 145 + 35 = 180 apart for cells 170 high, with centres from 270 down to -270. The factor
  // 1.5 is (4 - 1) / 2, so it must change along with kColumns or kRows.
  const float step = 145.f;
  for (int row = 0; row < PictureChooserController::kRows; ++row)
    for (int column = 0; column < PictureChooserController::kColumns; ++column) {
      // Row 2, column 1 gives 9. This number must equal the cell's position in chooser.cells,
      // because Show goes by position and Choose by the number captured below.
      const int index = row * PictureChooserController::kColumns + column;
      auto& object = Child(grid, "Cell" + std::to_string(index),
                           {-1.5f * step + static_cast<float>(column) * step,
                            1.5f * (step + 35.f) - static_cast<float>(row) * (step + 35.f)},
                           {cell, cell + 34.f}, false);
      Pic(object, assets::kFrame, Color{0.93f, 0.86f, 0.74f, 1.f});
      // Show looks up "Preview" and "Name" by these exact names and skips a child it does not
      // find, so a renamed one would stay blank without any message.
      Pic(Child(object, "Preview", {0.f, 14.f}, {cell - 14.f, cell - 14.f}), "",
          Color{1.f, 1.f, 1.f, 1.f})
          .raycastTarget = false;
      Label(object, "Name", {0.f, -(cell / 2.f) + 2.f}, {cell - 6.f, 26.f}, "", 16, kInk);
      object.Add<engine::Button>().AddListener([&chooser, index] { chooser.Choose(index); });
      chooser.cells.push_back(&object);
    }
  // Scroll limits the row itself, so the listeners need no checks, and Show hides a button that
  // has nowhere to go.
  chooser.upButton = &ButtonWith(panel, "ScrollUp", {290.f, 250.f}, {70.f, 150.f},
                                 assets::kButtonBlue, "^", 40, [&chooser] { chooser.Scroll(-1); });
  chooser.downButton = &ButtonWith(panel, "ScrollDown", {290.f, -160.f}, {70.f, 150.f},
                                   assets::kButtonBlue, "v", 40, [&chooser] { chooser.Scroll(1); });
  ButtonWith(panel, "ChooserCancel", {0.f, -450.f}, {280.f, 90.f}, assets::kButtonRed, "Cancel", 34,
             [&chooser] { chooser.Cancel(); });
  return chooser;
}

}  // namespace

// The menu's name and avatar are kept as pointers and written by Save, so they must live as long
// as the window; either may be null.
EditProfileController& BuildProfileWindow(GameObject& parent, const ProfileWindowSetup& setup) {
  auto& backdrop = Child(parent, kProfileWindowName, {0.f, 0.f}, {720.f, 1280.f});
  Pic(backdrop, "", Color{0.f, 0.f, 0.f, 0.55f});
  auto& window = backdrop.Add<EditProfileController>();
  window.PlayerNameMain = setup.playerName;
  window.PlayerAvatarMain = setup.playerAvatar;
  window.avatars = setup.avatars;
  window.picturesFolder = setup.picturesFolder;

  auto& panel = Child(backdrop, "Panel", {0.f, 0.f}, {640.f, 900.f});
  Pic(panel, assets::kPanel);
  Label(panel, "Title", {0.f, 385.f}, {500.f, 60.f}, "Profile", 46, kInk);
  Label(panel, "NameCaption", {0.f, 315.f}, {500.f, 36.f}, "Your name", 26, kMuted);
  auto& field = Child(panel, "NameField", {0.f, 255.f}, {500.f, 78.f});
  // Start puts the session's name into this field.
  window.changeName = &field.Add<engine::InputField>();
  window.changeName->placeholder = "Your name";
  window.changeName->characterLimit = 24;
  Label(panel, "AvatarCaption", {0.f, 180.f}, {500.f, 36.f}, "Your picture", 26, kMuted);
  // Two rows of default choices take 2 * 124 + 18 = 266 of the 400 in height; a third would bring
  // that to 408. The social picture counts as a choice too.
  auto& grid = Child(panel, "AvatarGrid", {0.f, -35.f}, {580.f, 400.f});
  window.gridView = &grid;
  window.buttonTemplate.frameSprite = assets::kFrame;
  ButtonWith(panel, "ProfileSave", {0.f, -360.f}, {300.f, 96.f}, assets::kButton, "Save", 38,
             [&window] { window.Save(); });
  ButtonWith(panel, "ProfileClose", {270.f, 400.f}, {72.f, 72.f}, assets::kClose, "", 0,
             [&window] { window.Close(); });
  // Hangs under the window's own backdrop, so closing the window takes the chooser with it, and
  // the callbacks it holds do not outlive the controller they call.
  window.gallery = &BuildChooser(backdrop);
  return window;
}

}  // namespace kestrova
