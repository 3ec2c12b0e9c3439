// The profile window on one signed-in device: its choices, saving a built-in avatar, an own
// picture from the picture chooser (scaled, stored as JPEG in "pImage"), and what a refused
// permission, a cancelled choice or an unreadable file leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "account/picture_chooser.h"
#include "account/profile.h"
#include "account/profile_window.h"
#include "assets/asset_names.h"
#include "core/player_pictures.h"
#include "core/record_ops.h"
#include "menu_fixture.h"
#include "platform/engine/permissions.h"
#include "platform/imaging/imaging.h"

namespace kestrova {
namespace {

// Builds a test picture whose red follows x and green follows y, each wrapping at 256, with blue
// fixed at 128 and full alpha. The pixel at (300, 10) is 44, 10, 128, 255. Pixels go in row by
// row, four bytes each, which is the order the encoders are given.
imaging::Image Photo(int width, int height) {
  imaging::Image image{width, height, {}};
  // The cast comes first so that the whole product is computed in std::size_t rather than int.
  image.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.rgba.insert(image.rgba.end(), {static_cast<std::uint8_t>(x % 256),
                                           static_cast<std::uint8_t>(y % 256), 128, 255});
  return image;
}

// A picture folder: a 1024 x 768 photo, a file that only looks like a picture, and a note.
class PictureFolder {
 public:
  // The folder name joins the process id and the running test's name, so test processes running
  // side by side do not share a folder. It reads current_test_info(), which is null outside a
  // test, so a PictureFolder must be built while one runs, as a fixture member is.
  PictureFolder()
      : dir_(std::filesystem::temp_directory_path() /
             ("kestrova-pictures-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    // Clears what an earlier run with the same process id and test name may have left behind.
    std::filesystem::remove_all(dir_);
    // A parameterised test's name holds a slash, as in "KeepsTheGalleryIndex/PermissionDenied", so
    // the path can be two levels deep and needs create_directories, not create_directory.
    std::filesystem::create_directories(dir_);
    // A 4:3 photo larger than 256 pixels both ways, so the photo test can see it scaled down with
    // its shape kept.
    Write("holiday.jpg", imaging::EncodeJpeg(Photo(1024, 768), 90).value());
    Write("broken.png", "these bytes are no picture");
    Write("notes.txt", "not offered");
  }
  ~PictureFolder() { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, closed at the end of the statement, so the file is complete when
  // Write returns. Binary mode keeps the picture's bytes from being changed as line endings.
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

class Profile : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can rely on a signed-in
  // player and on the chooser's folder being set before they open it.
  void SetUp() override {
    ASSERT_TRUE(f.started && f.started->signedIn);
    f.session().initMenuScript->settings.picturesFolder = folder.path().string();
  }

  // Opens the window the way a player does, by its button. A function that returns a value cannot
  // use ASSERT, so a failed press is only recorded and the caller must check the result for null.
  EditProfileController* Open() {
    EXPECT_TRUE(f.Press("AvatarFrame"));
    auto* window = f.engine().Find(kProfileWindowName);
    return window ? window->Get<EditProfileController>() : nullptr;
  }
  PictureChooserController* Chooser() {
    auto* object = f.engine().Find("PictureChooser");
    return object ? object->Get<PictureChooserController>() : nullptr;
  }
  // Presses the chooser's cell that shows `file`.
  bool ChooseFile(const std::string& file) {
    // Needs the chooser on screen already. It returns false when the chooser is hidden, the file
    // is not listed or the press fails, so callers wrap it in ASSERT_TRUE.
    auto* chooser = Chooser();
    if (!chooser || !f.Shown("PictureChooser")) return false;
    const auto& files = chooser->files();
    // A file's position in files() is also the number in its cell's name: the file at index 2 is
    // pressed as "Cell2".
    for (std::size_t i = 0; i < files.size(); ++i)
      if (files[i].filename() == file) return f.Press("Cell" + std::to_string(i));
    return false;
  }
  // The record as the backend holds it, once the writes on their way have arrived.
  services::Record Stored() {
    // Reading sooner could return the record as it was before the save.
    f.engine().RunFor(2.0);
    std::optional<services::Record> record;
    f.app.backend()->GetRecord(
        f.started->playerId, [&](services::Record r) { record = std::move(r); },
        [](const services::ServiceError& e) { ADD_FAILURE() << e.message; });
    // The answer arrives through a callback while the engine runs, so this steps for up to 50 x
    // 0.1 = 5 more seconds and stops once it is in.
    for (int i = 0; i < 50 && !record; ++i) f.engine().RunFor(0.1);
    return record.value_or(services::Record{});
  }
  // Reads the record afresh on each call and so moves the engine on by at least two seconds;
  // checks of what happens at once belong before it. "<absent>" keeps a missing key apart from a
  // key with an empty value.
  std::string StoredValue(const char* key) {
    const auto record = Stored();
    auto it = record.find(key);
    return it == record.end() ? "<absent>" : it->second.value;
  }
  std::string MenuAvatar() { return f.engine().Find("Avatar")->Get<engine::Picture>()->sprite; }

  MenuFixture f;
  PictureFolder folder;
};

int CountChoices(engine::GameObject& grid) {
  return static_cast<int>(grid.children().size());
}

TEST_F(Profile, ChoicesAreTheSocialPictureWhenThereIsOneThenTheBuiltInAvatars) {
  const int builtIn = assets::kAvatarCount;
  // The round without a social picture must come first, because the second round adds one to the
  // same session and nothing takes it out again.
  for (const bool social : {false, true}) {
    SCOPED_TRACE(social ? "with a social picture" : "without one");
    if (social) {
      f.engine().pictures().Put(kOwnSocialPictureName, imaging::EncodePng(Photo(20, 20)).value());
      f.session().socialPicture = kOwnSocialPictureName;
    }
    auto* window = Open();
    ASSERT_NE(window, nullptr);
    // The grid's children and the frames in buttons are counted separately, so a choice added to
    // one but not the other fails here.
    EXPECT_EQ(CountChoices(*window->gridView), builtIn + (social ? 1 : 0));
    EXPECT_EQ(window->buttons.size(), static_cast<std::size_t>(builtIn + (social ? 1 : 0)));
    EXPECT_EQ(f.engine().Find("ChoiceSocial") != nullptr, social);
    // A fresh account wears avatar 0: only its frame is green.
    for (auto* frame : window->buttons) {
      const bool chosen = &frame->gameObject() == f.engine().Find("Choice0");
      // Green and white both have full green, so only the red channel tells a chosen frame (0)
      // from the others (1).
      EXPECT_EQ(frame->color.g, 1.f);
      EXPECT_EQ(frame->color.r, chosen ? 0.f : 1.f);
    }
    // The last built-in picture opens the picture chooser.
    EXPECT_FALSE(f.Shown("PictureChooser"));
    ASSERT_TRUE(f.Press("Choice" + std::to_string(builtIn - 1)));
    EXPECT_TRUE(f.Shown("PictureChooser"));
    EXPECT_EQ(f.engine().permissions().asked().back(), engine::Permissions::kReadPictures);
    ASSERT_TRUE(f.Press("ChooserCancel"));
    ASSERT_TRUE(f.Press("ProfileClose"));
    // The window must be gone before the next round, whose Open() looks it up by the same name and
    // expects one built with the social choice.
    EXPECT_EQ(f.engine().Find(kProfileWindowName), nullptr);
  }
}

TEST_F(Profile, SavingBuiltInThreeWritesItsIndexAndNoPicture) {
  auto* window = Open();
  ASSERT_NE(window, nullptr);
  window->changeName->SetText("Marta");
  ASSERT_TRUE(f.Press("Choice3"));
  EXPECT_EQ(window->avatarIndex, "3");
  EXPECT_EQ(f.engine().Find("Choice3")->Get<engine::Picture>()->color.r, 0.f);  // green
  EXPECT_EQ(f.engine().Find("Choice0")->Get<engine::Picture>()->color.r, 1.f);  // white again
  ASSERT_TRUE(f.Press("ProfileSave"));

  // These checks run before the first StoredValue call, so they show that the session and the menu
  // change with the press itself, without waiting for the backend.
  EXPECT_EQ(f.engine().Find(kProfileWindowName), nullptr);
  EXPECT_EQ(f.session().avatarMy, assets::Avatar(3));
  EXPECT_EQ(MenuAvatar(), assets::Avatar(3));
  EXPECT_EQ(f.session().nameMy, "Marta");
  EXPECT_EQ(f.TextOf("PlayerName")->text, "Marta");
  EXPECT_EQ(f.session().myPlayerData.GetAvatarIndex(), "3");
  EXPECT_EQ(StoredValue(MyPlayerData::AvatarIndex), "3");
  EXPECT_EQ(StoredValue(MyPlayerData::PlayerName), "Marta");
  // Choosing a built-in avatar must not create the picture key, not even with an empty value.
  EXPECT_EQ(StoredValue(MyPlayerData::PImage), "<absent>");
}

TEST_F(Profile, SavingTheSocialPictureWearsIt) {
  f.engine().pictures().Put(kOwnSocialPictureName, imaging::EncodePng(Photo(20, 20)).value());
  f.session().socialPicture = kOwnSocialPictureName;
  auto* window = Open();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(f.Press("ChoiceSocial"));
  EXPECT_EQ(window->avatarIndex, "fb");
  ASSERT_TRUE(f.Press("ProfileSave"));
  EXPECT_EQ(StoredValue(MyPlayerData::AvatarIndex), "fb");
  EXPECT_EQ(StoredValue(MyPlayerData::PImage), "<absent>");
  EXPECT_EQ(f.session().avatarMy, kOwnSocialPictureName);
  EXPECT_EQ(MenuAvatar(), kOwnSocialPictureName);
}

TEST_F(Profile, APhotoIsStoredAsAJpegOfAtMost256PixelsAndWornAtOnce) {
  auto* window = Open();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(f.Press("Choice7"));
  ASSERT_TRUE(ChooseFile("holiday.jpg"));
  EXPECT_FALSE(f.Shown("PictureChooser"));
  EXPECT_EQ(window->avatarIndex, "im");
  ASSERT_TRUE(window->texture);
  // The longer side goes from 1024 to 256, a quarter, so the height goes from 768 to 192.
  EXPECT_EQ(window->texture->width, 256);
  EXPECT_EQ(window->texture->height, 192);
  // The gallery choice shows the loaded picture.
  EXPECT_EQ(f.engine().Find("Choice7")->Find("Picture")->Get<engine::Picture>()->sprite,
            EditProfileController::kLoadedPictureName);
  ASSERT_TRUE(f.Press("ProfileSave"));

  const std::string stored = StoredValue(MyPlayerData::PImage);
  const auto jpeg = imaging::FromBase64(stored);
  ASSERT_TRUE(jpeg) << stored.substr(0, 40);
  // Looks at the bytes themselves: what is stored must be JPEG, whatever format the chosen file
  // had.
  EXPECT_EQ(imaging::Sniff(jpeg.value()), imaging::Format::Jpeg);
  const auto decoded = imaging::Decode(jpeg.value());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value().width, 256);
  EXPECT_EQ(decoded.value().height, 192);
  EXPECT_EQ(StoredValue(MyPlayerData::AvatarIndex), "im");

  // The first own picture went to the backend; the local copy has no such key until the next
  // load, but the session wears the picture at once, menu included.
  EXPECT_FALSE(f.session().myPlayerData.Value(MyPlayerData::PImage));
  EXPECT_EQ(f.session().avatarMy, kOwnPictureName);
  EXPECT_EQ(MenuAvatar(), kOwnPictureName);
  const auto* own = f.engine().pictures().Find(kOwnPictureName);
  ASSERT_NE(own, nullptr);
  // The session wears the very bytes that were stored, not a second encoding of the same picture.
  EXPECT_EQ(own->bytes, jpeg.value());
  // The window's working picture went with the window.
  EXPECT_EQ(f.engine().pictures().Find(EditProfileController::kLoadedPictureName), nullptr);
}

TEST_F(Profile, SavingWithTheOwnPictureAlreadyChosenChangesOnlyTheName) {
  // A player who stored a picture earlier: the record holds "im" and the picture.
  const std::string earlier = imaging::ToBase64(imaging::EncodeJpeg(Photo(100, 80), 75).value());
  record::UpdateUserData(f.app,
                         {{MyPlayerData::AvatarIndex, "im"}, {MyPlayerData::PImage, earlier}});
  f.engine().RunFor(1.0);
  // The update above is for the backend's record; the local copy is replaced by hand to stand as
  // it would after a fresh load with the picture in it.
  f.session().myPlayerData = MyPlayerData(
      MyPlayerData::Map{{MyPlayerData::AvatarIndex, "im"}, {MyPlayerData::PImage, earlier}});
  ApplyOwnAvatar(f.app);
  ASSERT_EQ(f.session().avatarMy, kOwnPictureName);
  // The version is kept to show at the end that saving a new name did not put the own picture into
  // the store again.
  const auto ownVersion = f.engine().pictures().Find(kOwnPictureName)->version;

  auto* window = Open();
  ASSERT_NE(window, nullptr);
  // The gallery choice shows the own picture and is the chosen one.
  EXPECT_EQ(f.engine().Find("Choice7")->Find("Picture")->Get<engine::Picture>()->sprite,
            kOwnPictureName);
  EXPECT_EQ(f.engine().Find("Choice7")->Get<engine::Picture>()->color.r, 1.f);
  window->changeName->SetText("Renamed");
  ASSERT_TRUE(f.Press("ProfileSave"));

  EXPECT_EQ(StoredValue(MyPlayerData::PlayerName), "Renamed");
  EXPECT_EQ(StoredValue(MyPlayerData::AvatarIndex), "im");
  // Compared as text with the earlier value: decoding and encoding the JPEG again on save could
  // change it even if it looked the same.
  EXPECT_EQ(StoredValue(MyPlayerData::PImage), earlier);
  EXPECT_EQ(f.session().avatarMy, kOwnPictureName);
  EXPECT_EQ(f.engine().pictures().Find(kOwnPictureName)->version, ownVersion);
}

// Ways the gallery choice gets no picture: each leaves its decimal index, which saving stores,
// and the gallery button's picture becomes the avatar.
struct NoPictureCase {
  // Becomes the end of the test's name, so it may hold only letters, digits and underscores and
  // must differ between cases.
  const char* name;
  bool denied;
  const char* file;  // chosen in the chooser; null: cancel it
};

class GalleryWithoutPicture : public Profile,
                              public ::testing::WithParamInterface<NoPictureCase> {};

TEST_P(GalleryWithoutPicture, KeepsTheGalleryIndex) {
  const auto& c = GetParam();
  // The answer has to be set before Choice7 is pressed, since that press is what asks for the
  // permission.
  if (c.denied) f.engine().permissions().SetAnswer(engine::Permissions::kReadPictures, false);
  auto* window = Open();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(f.Press("Choice7"));
  if (c.denied) {
    EXPECT_FALSE(f.Shown("PictureChooser"));
  } else if (c.file) {
    // The press on the broken file's cell succeeds and closes the chooser like a good one; only
    // the window's state below shows that no picture was loaded.
    ASSERT_TRUE(ChooseFile(c.file));
  } else {
    ASSERT_TRUE(f.Press("ChooserCancel"));
  }
  EXPECT_FALSE(f.Shown("PictureChooser"));
  // Pressing the gallery choice selects its own index first; "im" replaces it only once a picture
  // has loaded, as in the photo test.
  EXPECT_EQ(window->avatarIndex, "7");
  EXPECT_FALSE(window->texture);
  EXPECT_EQ(f.engine().Find("Choice7")->Get<engine::Picture>()->color.r, 0.f);  // still chosen
  ASSERT_TRUE(f.Press("ProfileSave"));
  EXPECT_EQ(StoredValue(MyPlayerData::AvatarIndex), "7");
  EXPECT_EQ(StoredValue(MyPlayerData::PImage), "<absent>");
  EXPECT_EQ(f.session().avatarMy, assets::Avatar(7));
  EXPECT_EQ(MenuAvatar(), assets::Avatar(7));
}

const NoPictureCase kNoPicture[] = {
    {"PermissionDenied", true, nullptr},
    {"ChooserCancelled", false, nullptr},
    {"UnreadableFile", false, "broken.png"},
};
INSTANTIATE_TEST_SUITE_P(Cases, GalleryWithoutPicture, ::testing::ValuesIn(kNoPicture),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(Profile, AWindowClosedWhileThePermissionIsAskedOpensNoChooser) {
  ASSERT_NE(Open(), nullptr);
  // Both taps before the device answers (its answer comes on the next frame).
  ASSERT_TRUE(PressButton(f.engine(), "Choice7"));
  ASSERT_TRUE(PressButton(f.engine(), "ProfileClose"));
  // The first frame brings the permission's answer, and the second gives anything it might have
  // started a chance to appear.
  f.app.Tick(0.0);
  f.app.Tick(0.0);
  EXPECT_EQ(f.engine().Find(kProfileWindowName), nullptr);
  EXPECT_EQ(f.engine().Find("PictureChooser"), nullptr);
}

TEST_F(Profile, TheOwnPictureOfTheRecordIsWornAtStartAndABrokenOneFallsBack) {
  // A PNG this time: a picture already in the record is worn even though the window itself saves
  // JPEG.
  const std::string good = imaging::ToBase64(imaging::EncodePng(Photo(30, 20)).value());
  struct Case {
    const char* name;
    MyPlayerData::Map record;
    std::string avatar;
  };
  const Case cases[] = {
      {"own picture", {{"AvatarIndex", "im"}, {"pImage", good}}, kOwnPictureName},
      {"own picture missing", {{"AvatarIndex", "im"}}, assets::Avatar(0)},
      {"own picture broken",
       {{"AvatarIndex", "im"}, {"pImage", "bm90IGEgcGljdHVyZQ=="}},
       assets::Avatar(0)},
      {"built-in", {{"AvatarIndex", "5"}}, assets::Avatar(5)},
      {"gallery index", {{"AvatarIndex", "7"}}, assets::Avatar(7)},
      {"beyond the table", {{"AvatarIndex", "8"}}, assets::Avatar(0)},
      {"social without a picture", {{"AvatarIndex", "fb"}}, assets::Avatar(0)},
  };
  // The cases share one session and run in order, so each must replace the avatar of the one
  // before. "own picture missing" follows a good one and shows that the picture worn earlier is
  // not kept for a record without it.
  for (const auto& c : cases) {
    f.session().myPlayerData = MyPlayerData(c.record);
    ApplyOwnAvatar(f.app);
    EXPECT_EQ(f.session().avatarMy, c.avatar) << c.name;
  }
  // Set only after the loop, because its last case needs "fb" with no social picture to fall back
  // to avatar 0. The same index now gives the social picture.
  f.session().socialPicture = kOwnSocialPictureName;
  f.session().myPlayerData = MyPlayerData(MyPlayerData::Map{{"AvatarIndex", "fb"}});
  ApplyOwnAvatar(f.app);
  EXPECT_EQ(f.session().avatarMy, kOwnSocialPictureName);
}

}  // namespace
}  // namespace kestrova
