// The picture chooser: which folder it opens by default, which files it offers, scrolling, and
// choosing or cancelling.
#include "account/picture_chooser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/app.h"
#include "platform/engine/scene_build.h"
#include "platform/imaging/imaging.h"

namespace kestrova {
namespace {

// The table passes the file's text and a home folder straight to PicturesFolderFrom, so no real
// user folder matters. $HOME becomes the given home, leading blanks and a carriage return at the
// end are tolerated, and an unquoted, relative or absent value falls back to Pictures below home.
TEST(PicturesFolder, ComesFromTheUserDirsFileElseHomePictures) {
  const std::filesystem::path home = "/home/ann";
  const std::pair<const char*, const char*> cases[] = {
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "/home/ann/Bilder"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"/srv/photos\"\n",
       "/srv/photos"},
      {"  XDG_PICTURES_DIR=\"$HOME/My Pictures\"\r\n", "/home/ann/My Pictures"},
      {"XDG_PICTURES_DIR=\"$HOME/\"\n", "/home/ann/Pictures"},  // home itself: disabled
      {"XDG_PICTURES_DIR=$HOME/unquoted\n", "/home/ann/Pictures"},
      {"XDG_PICTURES_DIR=\"relative/path\"\n", "/home/ann/Pictures"},
      {"", "/home/ann/Pictures"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(PicturesFolderFrom(text, home), std::filesystem::path(want)) << text;
}

class Chooser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep tests that run at the same time out of each
    // other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrova-chooser-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an aborted run with the same process id would change the file counts.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "inner.png");  // a folder, not a picture
    // 8 x 8 pixels of 4 bytes each. The one encoded PNG goes into every picture file, so the .jpg
    // and .jpeg files hold PNG data as well.
    imaging::Image image{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 200)};
    const std::string png = imaging::EncodePng(image).value();
    // Counting from 10 gives each name two digits, so order by name is order by number: i = 0
    // makes p10.PNG, i = 4 p14.jpg and i = 17 p27.jpeg.
    for (int i = 0; i < 18; ++i) {
      const char* ext = i % 3 == 0 ? ".PNG" : i % 3 == 1 ? ".jpg" : ".jpeg";
      std::ofstream(dir_ / ("p" + std::to_string(10 + i) + ext), std::ios::binary) << png;
    }
    std::ofstream(dir_ / "readme.txt") << "not a picture";
    std::ofstream(dir_ / "picture.gif") << "GIF89a";

    auto& root = app_.engine().CreateObject("Chooser");
    chooser_ = &root.Add<PictureChooserController>();
    // The tests look up the children by the names "Preview" and "Name", so these must stay as they
    // are.
    for (int i = 0; i < PictureChooserController::kColumns * PictureChooserController::kRows; ++i) {
      auto& cell = engine::Child(root, "Cell" + std::to_string(i), {0.f, 0.f}, {10.f, 10.f});
      engine::Pic(engine::Child(cell, "Preview", {0.f, 0.f}, {8.f, 8.f}), "");
      engine::Label(cell, "Name", {0.f, 0.f}, {8.f, 8.f}, "", 10);
      chooser_->cells.push_back(&cell);
    }
    chooser_->upButton = &engine::Child(root, "Up", {0.f, 0.f}, {1.f, 1.f});
    chooser_->downButton = &engine::Child(root, "Down", {0.f, 0.f}, {1.f, 1.f});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Members are built in this order and destroyed in reverse: scope_ is made from app_ and must
  // end before it.
  App app_;
  engine::EngineScope scope_{app_.MakeCurrent()};
  std::filesystem::path dir_;
  // Belongs to an object of app_'s engine; the fixture never deletes it.
  PictureChooserController* chooser_ = nullptr;
};

TEST_F(Chooser, OffersThePictureFilesByNameAndScrollsByRows) {
  std::optional<std::filesystem::path> chosen;
  chooser_->Open(
      dir_, [&](const std::filesystem::path& p) { chosen = p; }, [] {});
  ASSERT_EQ(chooser_->files().size(), 18u);  // .png .jpg .jpeg in any case; no folder, gif, txt
  EXPECT_EQ(chooser_->files().front().filename(), "p10.PNG");
  EXPECT_EQ(chooser_->files().back().filename(), "p27.jpeg");
  EXPECT_FALSE(chooser_->upButton->activeSelf());
  EXPECT_TRUE(chooser_->downButton->activeSelf());
  EXPECT_EQ(chooser_->cells[0]->Find("Name")->Get<engine::Text>()->text, "p10.PNG");

  // Five rows of four: one row to scroll, and no further.
  chooser_->Scroll(3);
  // 18 files in rows of four need 5 rows and 4 are in view, so a scroll by 3 stops at row 5 - 4 =
  // 1.
  EXPECT_EQ(chooser_->firstRow(), 1);
  EXPECT_TRUE(chooser_->upButton->activeSelf());
  EXPECT_FALSE(chooser_->downButton->activeSelf());
  // The first cell now shows file 1 * 4 + 0 = 4, and cell 13 shows file 17.
  EXPECT_EQ(chooser_->cells[0]->Find("Name")->Get<engine::Text>()->text, "p14.jpg");
  EXPECT_TRUE(chooser_->cells[13]->activeSelf());   // p27, the last file
  EXPECT_FALSE(chooser_->cells[14]->activeSelf());  // beyond the list

  // Previews come one per frame, for the cells in view.
  for (int i = 0; i < 16; ++i) app_.Tick(0.016);
  // Previews are named by the file's index in the list, not by cell. File 0 was scrolled away
  // before the first tick, so it never got one.
  EXPECT_NE(app_.engine().pictures().Find(PictureChooserController::PreviewName(4)), nullptr);
  EXPECT_EQ(app_.engine().pictures().Find(PictureChooserController::PreviewName(0)), nullptr);
  EXPECT_EQ(chooser_->cells[0]->Find("Preview")->Get<engine::Picture>()->sprite,
            PictureChooserController::PreviewName(4));

  // The argument is a cell, not a file: cell 13 with one row scrolled away is file 13 + 4 = 17.
  chooser_->Choose(13);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->filename(), "p27.jpeg");
  EXPECT_FALSE(chooser_->gameObject().activeSelf());
  // Closing drops the previews it made.
  EXPECT_EQ(app_.engine().pictures().Find(PictureChooserController::PreviewName(4)), nullptr);
}

// A folder that cannot be read still opens the chooser, with an empty list and the reason in
// emptyText; only Cancel then ends it and runs the second callback.
TEST_F(Chooser, AMissingFolderShowsItsReasonAndCancelTellsTheCaller) {
  auto* note = &engine::Label(chooser_->gameObject(), "Empty", {0.f, 0.f}, {1.f, 1.f}, "", 10);
  chooser_->emptyText = note;
  bool cancelled = false;
  bool chosen = false;
  chooser_->Open(
      dir_ / "missing", [&](const std::filesystem::path&) { chosen = true; },
      [&] { cancelled = true; });
  EXPECT_TRUE(chooser_->files().empty());
  EXPECT_NE(note->text.find("cannot read"), std::string::npos) << note->text;
  EXPECT_FALSE(chooser_->cells[0]->activeSelf());
  chooser_->Choose(0);  // nothing there
  EXPECT_FALSE(chosen);
  chooser_->Cancel();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(chooser_->gameObject().activeSelf());
}

}  // namespace
}  // namespace kestrova
