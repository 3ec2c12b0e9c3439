// What a player sees of the menu's offline path, drawn with the software renderer: the results
// window's rows, highlight and prize boxes, and the shared dialog over the menu.
#include <SDL_ttf.h>
#include <gtest/gtest.h>

#include "match/game_gui.h"
#include "match/match_scene.h"
#include "match/scripted_human.h"
#include "match/seat_widgets.h"
#include "menu/menu_scene.h"
#include "menu_fixture.h"
#include "platform/sdl/assets.h"
#include "platform/sdl/input.h"
#include "platform/sdl/offscreen.h"
#include "rules/ludo_game.h"
#include "rules/ludo_pawn.h"

namespace kestrova {
namespace {

using engine::Color;

sdl::Assets& SharedAssets() {
  static sdl::Assets assets;
  return assets;
}

float Luma(Color c) {
  return 0.299f * c.r + 0.587f * c.g + 0.114f * c.b;
}
// The window's paper is a pale cream; the highlight a saturated gold.
bool Cream(Color c) {
  return Luma(c) > 0.8f && c.r - c.b < 0.25f;
}
bool Golden(Color c) {
  return c.r > 0.9f && c.g > 0.7f && c.r - c.b > 0.35f;
}
bool Dark(Color c) {
  return Luma(c) < 0.3f;
}

engine::Vec2 At(const engine::GameObject& object, engine::Vec2 offset = {}) {
  const auto p = object.WorldPosition();
  return {p.x + offset.x, p.y + offset.y};
}

TEST(ResultsScreen, ShowsARowPerSeatTheLocalHighlightAndThePrizeBoxesInPlay) {
  MenuFixture f;
  ASSERT_TRUE(f.Press("PlayOffline"));
  ASSERT_TRUE(f.Press(TableButtonName(3)));
  ASSERT_EQ(f.engine().sceneName(), kGameSceneName);
  auto* gui = f.engine().Find("GameGui")->Get<GameGUIController>();
  ScriptedHuman::Attach(f.engine(), 0.4);
  for (int i = 0; i < 20000 && !gui->FinishWindowActive; ++i) f.engine().RunFor(0.25);
  ASSERT_TRUE(gui->FinishWindowActive);
  f.engine().RunFor(0.5);

  sdl::Offscreen screen(SharedAssets());
  ASSERT_TRUE(screen.ok());
  screen.Draw(f.engine());
  const auto& results = *gui->GameFinishWindow;
  int rows = 0;
  for (std::size_t slot = 0; slot < 4; ++slot) {
    SCOPED_TRACE("row " + std::to_string(slot));
    auto* row = results.AvatarsMain[slot];
    const bool shown = row->activeInHierarchy();
    rows += shown ? 1 : 0;
    // The avatar's picture, not the window's paper, where a shown row has its avatar.
    EXPECT_EQ(!Cream(screen.PixelAtDesign(At(*results.AvatarsImage[slot]->gameObject().parent()))),
              shown);
    const bool local = shown && slot < gui->playersFinished.size()
                           ? gui->playersFinished[slot]->id == gui->myId
                           : false;
    // Right of the name: the highlight behind the local row only.
    const Color right = screen.PixelAtDesign(At(*row, {270.f, 40.f}));
    EXPECT_EQ(Golden(right), local) << right.r << " " << right.g << " " << right.b;
    EXPECT_EQ(Cream(right), !local) << right.r << " " << right.g << " " << right.b;
  }
  EXPECT_EQ(rows, 3);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("prize box " + std::to_string(i));
    auto* box = results.PrizeMainObjects[i];
    // The plate right of the coin, below the amount's digits.
    const Color plate = screen.PixelAtDesign(At(*box, {-40.f, -24.f}));
    EXPECT_EQ(Dark(plate), box->activeInHierarchy());
  }
  EXPECT_TRUE(results.PrizeMainObjects[0]->activeInHierarchy());
}

TEST(MenuScreen, TheNotEnoughCoinsDialogIsDrawnOverTheMenu) {
  MenuFixture f;
  sdl::Offscreen screen(SharedAssets());
  ASSERT_TRUE(screen.ok());
  ASSERT_TRUE(f.Press("PlayOffline"));
  screen.Draw(f.engine());
  const Color before = screen.PixelAtDesign({0.f, 40.f});  // the title row of the dialog
  ASSERT_TRUE(f.Press(TableButtonName(4)));
  ASSERT_TRUE(f.dialog()->shown());
  screen.Draw(f.engine());
  EXPECT_FALSE(Cream(before));
  EXPECT_TRUE(Cream(screen.PixelAtDesign({240.f, 0.f})));  // the dialog's paper
  EXPECT_TRUE(Dark(screen.PixelAtDesign({0.f, 560.f})));   // the menu behind, dimmed
  // Taps go to the dialog, not to the table cards beneath it.
  const auto view = screen.viewport();
  const auto pixel = view.ToScreen(f.engine().Find(TableButtonName(2))->WorldPosition());
  EXPECT_EQ(sdl::ControlAt(f.engine(), view, pixel), nullptr);
  const auto ok = view.ToScreen(f.dialog()->gameObject().Find("Ok")->WorldPosition());
  EXPECT_EQ(sdl::ControlAt(f.engine(), view, ok), f.dialog()->gameObject().Find("Ok"));
}

// The ring of a pawn that may move has a dark edge around a white core, so it shows on the yard
// of every colour with a pawn of that colour inside, the yellow one in the yellow yard included.
TEST(MatchScreen, AMovablePawnStandsOutInItsOwnYardOfEveryColour) {
  MenuFixture f;
  ASSERT_TRUE(f.Press("PlayOffline"));
  ASSERT_TRUE(f.Press(TableButtonName(2)));
  auto* gui = f.engine().Find("GameGui")->Get<GameGUIController>();
  auto& pawn = *gui->PlayersPawns[0][0]->Get<rules::LudoPawnController>();
  ASSERT_LT(pawn.currentPosition, 0);  // in its yard
  sdl::Offscreen screen(SharedAssets());
  ASSERT_TRUE(screen.ok());
  // Luma of the square around the pawn, 61 x 61 pixels.
  const auto around = [&] {
    screen.Draw(f.engine());
    const auto centre = screen.viewport().ToScreen(pawn.gameObject().WorldPosition());
    std::vector<float> luma;
    for (int dy = -30; dy <= 30; ++dy)
      for (int dx = -30; dx <= 30; ++dx)
        luma.push_back(
            Luma(screen.Pixel(static_cast<int>(centre.x) + dx, static_cast<int>(centre.y) + dy)));
    return luma;
  };
  // The colours of slot 0 as the board turns (yellow first), as the match sets them.
  const std::array<Color, 4> colours = {gui->colorYellow, gui->colorBlue, gui->colorRed,
                                        gui->colorGreen};
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE("arrangement " + std::to_string(r));
    gui->ludoBoard->rotation = -90.f * static_cast<float>(r);
    pawn.pawnTop->Get<engine::Picture>()->color = colours[static_cast<std::size_t>(r)];
    pawn.highlight->SetActive(false);
    f.engine().RunFor(0.1);
    const auto plain = around();
    // A roll has been shown and the pawn may move.
    gui->board->Report({rules::BoardEvent::Kind::Roll, gui->myIndex, -1, 6});
    pawn.highlight->SetActive(true);
    f.engine().RunFor(0.1);
    const auto ringed = around();
    // Pixels the ring and halo turn much darker or much lighter than the yard and pawn were.
    int darker = 0;
    int lighter = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      darker += ringed[i] < plain[i] - 0.4f ? 1 : 0;
      lighter += ringed[i] > plain[i] + 0.2f ? 1 : 0;
    }
    EXPECT_GT(darker, 150) << lighter;
    EXPECT_GT(lighter, 0) << darker;
  }
}

TEST(TablesScreen, EveryPrizeLineFitsItsCardOnOneLineAtTheDefaultSize) {
  MenuFixture f;
  ASSERT_TRUE(f.Press("PlayOffline"));
  for (const auto& table : kOfflineTables) {
    SCOPED_TRACE(table.seats);
    auto& card = *f.engine().Find(TableButtonName(table.seats));
    auto& line = *card.Find("Prizes");
    const auto& label = *line.Get<engine::Text>();
    // The design is drawn 1:1 at the default 720 x 1280, so design units are pixels here.
    TTF_Font* font = SharedAssets().Font(label.fontSize);
    ASSERT_NE(font, nullptr);
    int w = 0;
    int h = 0;
    ASSERT_EQ(TTF_SizeUTF8(font, label.text.c_str(), &w, &h), 0);
    EXPECT_LE(static_cast<float>(w), line.size.x) << label.text << " would wrap";
    const float left = line.position.x - static_cast<float>(w) / 2.f;
    const float right = line.position.x + static_cast<float>(w) / 2.f;
    const auto& stake = *card.Find("Stake");
    EXPECT_GE(left, -card.size.x / 2.f + 12.f) << label.text << " touches the card's edge";
    EXPECT_LE(right, stake.position.x - stake.size.x / 2.f - 12.f)
        << label.text << " runs into the stake";
  }
}

}  // namespace
}  // namespace kestrova
