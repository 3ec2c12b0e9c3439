// The private room's code goes to the platform's share sheet as plain text.
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/static_strings.h"
#include "online/control_avatars.h"
#include "platform/local/share_sheet_stand_in.h"

namespace kestrova {
namespace {

TEST(ShareCode, TheCodeGoesToTheShareSheetInThreeLinesUnderShareVia) {
  local::ShareSheetStandIn* sheet = nullptr;
  App::Services chosen;
  chosen.shareSheet = [&sheet](engine::Engine& e) {
    auto made = std::make_unique<local::ShareSheetStandIn>(e);
    sheet = made.get();
    return made;
  };
  App app(App::Options{}, chosen);
  auto scope = app.MakeCurrent();
  auto& screen = BuildMatchmakingScreen(app.engine().CreateObject("Menu"));
  app.Tick(0.0);
  screen.updateRoomID("4711");

  for (auto answer :
       {local::ShareSheetStandIn::Answer::Share, local::ShareSheetStandIn::Answer::Cancel,
        local::ShareSheetStandIn::Answer::Fail}) {
    sheet->SetAnswer(answer);
    screen.ShareCode();
    app.engine().RunFor(1.0);
  }
  ASSERT_EQ(sheet->offers().size(), 3u);
  EXPECT_EQ(sheet->pendingCount(), 0u);
  const auto& offer = sheet->offers()[0];
  EXPECT_EQ(offer.kind, local::ShareSheetStandIn::Offer::Kind::Text);
  EXPECT_EQ(offer.title, "Share via");
  EXPECT_EQ(offer.text,
            "Join me in Kestrova. My PRIVATE ROOM CODE is: 4711\n"
            "\n"
            "Download Kestrova from: " +
                StaticStrings::StorePageLink());
  // Whatever the player did with the sheet, the screen stays as it was.
  EXPECT_EQ(screen.RoomIDText->Get<engine::Text>()->text, "4711");
}

}  // namespace
}  // namespace kestrova
