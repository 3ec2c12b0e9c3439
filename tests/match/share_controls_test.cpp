// The match screen's share controls: the link share only for a player signed in with the social
// network, and the screenshot share for everybody, through the match controller.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "account/preferences.h"
#include "match_fixture.h"
#include "platform/local/share_sheet_stand_in.h"
#include "social/social_features.h"

namespace kestrova {
namespace {

// A screen whose capture writes a small file at once.
class WritingDevice final : public engine::NullDevice {
 public:
  // The file is complete before this returns true, so whoever asked for the capture can read it
  // straight away.
  bool CaptureScreenshot(const std::string& path) override {
    screenshots.push_back(path);
    std::ofstream(path, std::ios::binary) << "\x89PNG frame";
    return true;
  }
};

// Borrowed pointer: the app owns the sheet, so it may be used only while the match fixture lives.
struct Shares {
  local::ShareSheetStandIn* sheet = nullptr;
};

MatchFixture MatchFor(std::optional<LoggedType> signIn, Shares& shares) {
  return MatchFixture({{"_BOT0", "B"}}, MyGameMode::Classic, MyGameType::TwoPlayer, 0, {},
                      [&](App& app) {
                        if (signIn) Preferences(app).SetLoggedType(*signIn);
                        auto sheet = std::make_unique<local::ShareSheetStandIn>(app.engine(), 0.2);
                        // Taken before the move below, which leaves the local pointer empty.
                        shares.sheet = sheet.get();
                        app.SetShareSheet(std::move(sheet));
                        app.engine().SetDevice(std::make_unique<WritingDevice>());
                      });
}

// Gives false when the object is missing, has no button or is hidden by itself or a parent;
// otherwise the button's own answer to the press.
bool Press(MatchFixture& f, std::string_view name) {
  auto* object = f.app.engine().Find(name);
  auto* button = object ? object->Get<engine::Button>() : nullptr;
  if (!button || !object->activeInHierarchy()) return false;
  bool pressed = false;
  // The result comes back through a captured local, so the press must have run by the time
  // RunDeferred returns.
  f.app.engine().RunDeferred([&] { pressed = button->Press(); });
  return pressed;
}

TEST(ShareControls, TheLinkShareIsOfferedOnlyToAPlayerSignedInWithTheSocialNetwork) {
  struct Case {
    const char* name;
    std::optional<LoggedType> signIn;
    bool offered;
  } cases[] = {{"NoSignInKind", std::nullopt, false},
               {"Guest", LoggedType::Guest, false},
               {"EmailAccount", LoggedType::EmailAccount, false},
               {"Facebook", LoggedType::Facebook, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shares shares;
    MatchFixture f = MatchFor(c.signIn, shares);
    // A hidden control makes Press return false, so one comparison covers both the offered and the
    // withheld cases.
    EXPECT_EQ(Press(f, "SocialShareButton"), c.offered);
    EXPECT_TRUE(f.app.engine().Find("ShareScreenShotButton")->activeInHierarchy());
  }
}

TEST(ShareControls, TheSnapshotControlSharesTheCapturedScreenDuringTheMatch) {
  Shares shares;
  MatchFixture f = MatchFor(LoggedType::Guest, shares);
  f.Run(0.2);
  ASSERT_TRUE(Press(f, "ShareScreenShotButton"));
  f.Run(0.1);
  ASSERT_EQ(shares.sheet->offers().size(), 1u);
  // Matching bytes show that the shared image is the file the device wrote.
  EXPECT_EQ(shares.sheet->offers()[0].imageBytes, "\x89PNG frame");
  EXPECT_EQ(shares.sheet->offers()[0].text, social::ScreenShotShareText());
  // The capture is a real file on disk, so the test deletes it.
  std::filesystem::remove(shares.sheet->offers()[0].imagePath);
}

}  // namespace
}  // namespace kestrova
