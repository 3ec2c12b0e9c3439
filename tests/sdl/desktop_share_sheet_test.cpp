// The desktop's share sheet keeps each shared item in its folder and says where.
#include "platform/sdl/desktop_share_sheet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "platform/engine/engine.h"

namespace kestrova::sdl {
namespace {

// Tests the desktop share sheet against real files in a temporary folder. A share call only queues
// its answer, and the outcome reaches the callback in the next engine tick, so each test shares
// first, then ticks, then checks the outcome, the files and the notices. The fixture gives each
// test a new engine, an emptied folder and a sheet whose notices are collected in a list.
std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class DesktopSharing : public ::testing::Test {
 protected:
  DesktopSharing()
      : root(std::filesystem::temp_directory_path() /
             ("kestrova-desktop-share-" + std::to_string(::getpid()))),
        sheet(engine, root / "shared") {
    // This runs after the sheet is constructed, so the sheet has to create its "shared" folder
    // when something is shared.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    sheet.notice = [this](const std::string&, const std::string& message) {
      notices.push_back(message);
    };
  }
  ~DesktopSharing() override { std::filesystem::remove_all(root); }

  // Shares and runs the frame in which the answer arrives.
  template <class Share>
  services::ShareOutcome Answer(Share share) {
    std::optional<services::ShareOutcome> got;
    share([&got](const services::ShareOutcome& o) { got = o; });
    EXPECT_FALSE(got) << "answered inside the call";
    engine.Tick(0.0);
    EXPECT_TRUE(got);
    // The fallback turns a missing answer into a failed outcome, so the caller's checks fail
    // instead of reading an empty optional.
    return got.value_or(services::ShareOutcome{false, "no answer", ""});
  }

  engine::Engine engine;
  std::filesystem::path root;
  // Declared after engine and root because its initializer uses both; members are built in
  // declaration order.
  DesktopShareSheet sheet;
  std::vector<std::string> notices;
};

TEST_F(DesktopSharing, EachShareGetsAFileOfItsOwnAndANoticeSaysWhere) {
  auto first = Answer([&](auto done) { sheet.ShareText("code 4711", "Share via", done); });
  ASSERT_TRUE(first.shared()) << first.error;
  EXPECT_EQ(first.where, (root / "shared" / "share-1.txt").string());
  EXPECT_EQ(Read(first.where), "code 4711\n");

  const auto png = root / "ScreenshotLudo.png";
  // The temporary stream closes at the end of this statement, so the picture is fully on disk
  // before it is shared.
  std::ofstream(png, std::ios::binary) << "\x89PNG pixels";
  auto second = Answer([&](auto done) { sheet.ShareImage(png.string(), "my score", "", done); });
  ASSERT_TRUE(second.shared()) << second.error;
  EXPECT_EQ(second.where, (root / "shared" / "share-2.png").string());
  EXPECT_EQ(Read(second.where), "\x89PNG pixels");
  // The text goes beside the picture under the same number; with an empty subject it has no
  // heading lines, unlike share 3 below.
  EXPECT_EQ(Read(root / "shared" / "share-2.txt"), "my score\n");
  EXPECT_EQ(Read(first.where), "code 4711\n");  // the first is kept

  auto third = Answer([&](auto done) { sheet.ShareImage(png.string(), "text", "Subject", done); });
  EXPECT_TRUE(third.shared()) << third.error;
  EXPECT_EQ(Read(root / "shared" / "share-3.txt"), "Subject\n\ntext\n");

  ASSERT_EQ(notices.size(), 3u);
  // Shares count from 1, so notices[2] must mention "share-3".
  for (std::size_t i = 0; i < notices.size(); ++i)
    EXPECT_NE(notices[i].find("share-" + std::to_string(i + 1)), std::string::npos) << notices[i];
}

TEST_F(DesktopSharing, AMissingPictureOrAnUnusableFolderFailsAndWritesNothing) {
  auto missing =
      Answer([&](auto done) { sheet.ShareImage((root / "none.png").string(), "text", "", done); });
  EXPECT_FALSE(missing.shared());
  EXPECT_NE(missing.error.find("none.png"), std::string::npos);
  // A missing picture must fail before the folder is created.
  EXPECT_FALSE(std::filesystem::exists(root / "shared"));

  // A regular file as the parent makes creating the folder fail whatever the user's permissions.
  std::ofstream(root / "file") << "a file where the folder should be";
  DesktopShareSheet blocked(engine, root / "file" / "shared");
  blocked.notice = [this](const std::string&, const std::string& m) { notices.push_back(m); };
  std::optional<services::ShareOutcome> got;
  blocked.ShareText("text", "", [&](const services::ShareOutcome& o) { got = o; });
  engine.Tick(0.0);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->shared());
  // Both sheets report into this list, so it covers both failures.
  EXPECT_TRUE(notices.empty());
}

TEST_F(DesktopSharing, CancelledSharesAnswerNothing) {
  bool answered = false;
  sheet.ShareText("text", "", [&](const services::ShareOutcome&) { answered = true; });
  // Cancelled before the tick, while the answer is still pending.
  sheet.CancelAll();
  engine.Tick(0.0);
  EXPECT_FALSE(answered);
  // Cancelling drops only pending answers; the sheet still takes new shares.
  auto later = Answer([&](auto done) { sheet.ShareText("again", "", done); });
  EXPECT_TRUE(later.shared());
}

}  // namespace
}  // namespace kestrova::sdl
