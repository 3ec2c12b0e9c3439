/*
 * Holds the edits of the profile window until they are saved. Start builds the choices from the
 * session, clicks change avatarIndex and the frame colours, and Save writes the record, the
 * session and the menu. An own picture takes a longer path: permission request, chooser, then
 * LoadImage, which puts a JPEG into the engine's picture store under a temporary name and sets
 * avatarIndex to "im". Save reads that JPEG back, so it has to run before OnDestroy removes it.
 * Closing without saving leaves the session untouched.
 */
#include "account/profile.h"

#include <spdlog/spdlog.h>

#include "account/picture_chooser.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "core/player_pictures.h"
#include "core/record_ops.h"
#include "platform/engine/engine.h"
#include "platform/engine/permissions.h"

namespace kestrova {

// Each call takes the next place in the grid, counted by choices_, so the order of calls is the
// order on screen.
ProfilePictureController& EditProfileController::AddChoice(const std::string& name,
                                                           const std::string& sprite, bool chosen) {
  auto& object = gridView->AddChild(name);
  const int column = choices_ % buttonTemplate.columns;
  const int row = choices_ / buttonTemplate.columns;
  ++choices_;
  // With the default template the step is 124 + 18 = 142 and the row spans 3 * 142 = 426 between
  // its outer centres. The sixth choice (choices_ was 5) is column 1, row 1: x = -213 + 142 = -71,
  // and in a grid 400 high y = 200 - 62 - 142 = -4.
  const float step = buttonTemplate.size.x + buttonTemplate.gap;
  const float width = static_cast<float>(buttonTemplate.columns - 1) * step;
  object.position = {-width / 2.f + static_cast<float>(column) * step,
                     gridView->size.y / 2.f - buttonTemplate.size.y / 2.f -
                         static_cast<float>(row) * (buttonTemplate.size.y + buttonTemplate.gap)};
  object.size = buttonTemplate.size;
  auto& frame = object.Add<engine::Picture>();
  frame.sprite = buttonTemplate.frameSprite;
  frame.color = chosen ? kChosenFrame : kOtherFrame;
  auto& inner = object.AddChild("Picture");
  inner.size = {buttonTemplate.size.x * 0.84f, buttonTemplate.size.y * 0.84f};
  auto& picture = inner.Add<engine::Picture>();
  picture.sprite = sprite;
  picture.raycastTarget = false;
  auto& choice = object.Add<ProfilePictureController>();
  choice.picture = &picture;
  choice.frame = &frame;
  // ClickButton turns every frame in this list white, so a choice left out of it would stay green
  // after another is clicked.
  buttons.push_back(&frame);
  return choice;
}

void EditProfileController::Start() {
  auto& session = App::Of(engine()).session();
  avatarIndex = session.myPlayerData.GetAvatarIndex().value_or("0");
  if (changeName) changeName->SetText(session.nameMy.value_or(""));
  if (!gridView) return;

  // The social picture takes the first place when there is one. The built-in choices then move
  // along by one on screen, but keep their own numbers, as those come from i and not from the
  // place.
  if (session.socialPicture) {
    auto& choice = AddChoice("ChoiceSocial", *session.socialPicture, avatarIndex == "fb");
    choice.gameObject().Add<engine::Button>().AddListener(
        [this, frame = choice.frame] { ClickButton("fb", frame); });
  }
  for (std::size_t i = 0; i < avatars.size(); ++i) {
    const std::string index = std::to_string(i);
    const bool last = i + 1 == avatars.size();
    // While an own picture is in use, the last choice shows it in place of its built-in image.
    const std::string sprite =
        last && avatarIndex == "im" && session.avatarMy ? *session.avatarMy : avatars[i];
    auto& choice = AddChoice("Choice" + index, sprite, avatarIndex == index);
    auto& button = choice.gameObject().Add<engine::Button>();
    // The listeners copy the index and the pointers because they run long after this loop's
    // variables are gone. The last choice also passes its controller, so that LoadImage can swap
    // the picture on it.
    if (last)
      button.AddListener([this, index, c = &choice] { PickImage(index, c, c->frame); });
    else
      button.AddListener([this, index, frame = choice.frame] { ClickButton(index, frame); });
  }
}

// Removes just the temporary picture. The saved one lives under kOwnPictureName, which the menu
// may still be showing.
void EditProfileController::OnDestroy() {
  engine().pictures().Remove(kLoadedPictureName);
}

// A picture loaded earlier stays in texture when another choice is clicked; Save ignores it unless
// avatarIndex is "im".
void EditProfileController::ClickButton(const std::string& choice, engine::Picture* frame) {
  avatarIndex = choice;
  for (auto* each : buttons) each->color = kOtherFrame;
  if (frame) frame->color = kChosenFrame;
}

void EditProfileController::PickImage(const std::string& choice, ProfilePictureController* button,
                                      engine::Picture* frame) {
  // Selects the last built-in avatar by its number first. If permission is refused, the chooser is
  // cancelled or the file does not load, that selection stands; LoadImage changes it to "im" on
  // success.
  ClickButton(choice, frame);
  picker = button;
  // The answer can come later, so the engine and a handle are captured on their own: the check
  // that the window still exists must not go through this.
  engine().permissions().Request(
      engine::Permissions::kReadPictures,
      [this, &engine = engine(), handle = engine().HandleOf(&gameObject())](bool granted) {
        // The window may have closed while the device asked: then `this` is gone too.
        if (!engine.Resolve(handle)) return;
        if (!granted) {
          spdlog::info("profile: reading pictures was not allowed");
          return;
        }
        if (!gallery) {
          spdlog::error("profile: no picture chooser in this window");
          return;
        }
        gallery->Open(
            picturesFolder, [this](const std::filesystem::path& path) { LoadImage(path); },
            [] { spdlog::info("profile: no picture was chosen"); });
      });
}

// Both failures return before anything is changed, so the choice and an earlier loaded picture
// stay as they were. The chooser is already closed when this runs, and its callback ignores the
// result.
bool EditProfileController::LoadImage(const std::filesystem::path& path) {
  auto image = imaging::DecodeFile(path, {}, kMaxPictureSide);
  if (!image) {
    spdlog::warn("profile: the picture cannot be used: {}", image.error());
    return false;
  }
  imaging::Image scaled = imaging::ScaleToFit(image.value(), kMaxPictureSide);
  auto jpeg = imaging::EncodeJpeg(scaled, kJpegQuality);
  if (!jpeg) {
    spdlog::error("profile: the picture cannot be encoded: {}", jpeg.error());
    return false;
  }
  engine().pictures().Put(kLoadedPictureName, std::move(jpeg).value());
  texture = std::move(scaled);
  if (picker && picker->picture) picker->picture->sprite = kLoadedPictureName;
  avatarIndex = "im";
  return true;
}

void EditProfileController::Save() {
  auto& app = App::Of(engine());
  auto& session = app.session();
  // The text field wins even when it is empty; the session's name is used when there is no field
  // at all.
  const std::string name = changeName ? changeName->text : session.nameMy.value_or("");
  services::RecordChanges changes = {{MyPlayerData::AvatarIndex, avatarIndex},
                                     {MyPlayerData::PlayerName, name}};
  // Stays empty unless a picture was loaded in this window. An "im" left from an earlier save
  // therefore sends the index without image data, and the avatar shown is left as it is.
  std::optional<std::string> ownPicture;
  // The JPEG made when the picture was loaded.
  if (const auto* loaded =
          avatarIndex == "im" && texture ? engine().pictures().Find(kLoadedPictureName) : nullptr) {
    changes.emplace_back(MyPlayerData::PImage, imaging::ToBase64(loaded->bytes));
    ownPicture = loaded->bytes;
  }
  record::UpdateUserData(app, changes);

  if (PlayerNameMain) PlayerNameMain->text = name;
  session.nameMy = name;

  // Stays empty when there is nothing new to show, such as an index outside avatars; the session
  // and the menu then keep their present picture.
  std::optional<std::string> avatar;
  if (avatarIndex == "fb") {
    avatar = session.socialPicture;
  } else if (avatarIndex == "im") {
    if (ownPicture) {
      // What others will see: the very bytes that were sent.
      engine().pictures().Put(kOwnPictureName, std::move(*ownPicture));
      avatar = kOwnPictureName;
    }
  } else if (const auto index = ParseInt32(avatarIndex);
             index && *index >= 0 && static_cast<std::size_t>(*index) < avatars.size()) {
    avatar = avatars[static_cast<std::size_t>(*index)];
  }
  if (avatar) {
    session.avatarMy = *avatar;
    if (PlayerAvatarMain) PlayerAvatarMain->sprite = *avatar;
  }
  // Comes last, because it destroys the object this controller belongs to.
  Close();
}

void EditProfileController::Close() {
  gameObject().Destroy();
}

}  // namespace kestrova
