// The game's own screens drawn three ways over many frames: with the static layer, without it
// (every object drawn every frame), and the way frames were drawn before pictures were made at
// their drawn size. The first two must agree pixel for pixel; the last only differs in the
// resampling at the pictures' edges.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "match/game_gui.h"
#include "match/match_scene.h"
#include "match/scripted_human.h"
#include "menu/menu_scene.h"
#include "menu_fixture.h"
#include "platform/sdl/assets.h"
#include "platform/sdl/offscreen.h"
#include "rules/ludo_pawn.h"

namespace kestrova {
namespace {

sdl::Assets& SharedAssets() {
  static sdl::Assets assets;
  return assets;
}

struct Difference {
  long differing = 0;
  long beyond = 0;  // by more than the bound
  double mean = 0;  // levels, over all pixels
};
// With `near`, a pixel is beyond the bound only when neither picture has a pixel within the
// bound in the 3 x 3 around it in the other: that forgives an edge moved by a pixel (the
// earlier drawing placed turned pictures by their pixel centres, without filtering), not a
// picture that is missing, misplaced or turned wrong.
Difference Compare(const sdl::Image& a, const sdl::Image& b, int bound, bool near = false) {
  Difference d;
  const int w = a.width();
  const int h = a.height();
  const auto diff = [&](const sdl::Image& one, int x, int y, const sdl::Image& other, int u,
                        int v) {
    const std::uint8_t* p = one.data() + (static_cast<std::size_t>(y) * w + x) * 4;
    const std::uint8_t* q = other.data() + (static_cast<std::size_t>(v) * w + u) * 4;
    int m = 0;
    for (int c = 0; c < 3; ++c) m = std::max(m, std::abs(p[c] - q[c]));
    return m;
  };
  const auto closest = [&](const sdl::Image& one, const sdl::Image& other, int x, int y) {
    int best = 255;
    for (int v = std::max(0, y - 1); v <= std::min(h - 1, y + 1); ++v)
      for (int u = std::max(0, x - 1); u <= std::min(w - 1, x + 1); ++u)
        best = std::min(best, diff(one, x, y, other, u, v));
    return best;
  };
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int m = diff(a, x, y, b, x, y);
      d.differing += m > 0;
      sum += m;
      if (m > bound && (!near || (closest(a, b, x, y) > bound && closest(b, a, x, y) > bound)))
        ++d.beyond;
    }
  d.mean = sum / (static_cast<double>(w) * h);
  return d;
}

struct Case {
  const char* name;
  bool match;  // the match scene, else the menu
  int frames;
  // Run before each frame: moves the scene along.
  std::function<void(MenuFixture&, int frame)> step;
};

class ScreenPaths : public ::testing::TestWithParam<Case> {};

TEST_P(ScreenPaths, TheStaticLayerDrawsWhatDrawingEverythingDraws) {
  MenuFixture f;
  f.SetCoins(1000000);
  if (GetParam().match) {
    ASSERT_TRUE(f.Press("PlayOffline"));
    ASSERT_TRUE(f.Press(TableButtonName(4)));
    ASSERT_EQ(f.engine().sceneName(), kGameSceneName);
    f.engine().RunFor(0.5);
  }
  sdl::Renderer::Options direct;
  direct.staticLayer = false;
  sdl::Renderer::Options before;
  before.staticLayer = false;
  before.exactSize = false;
  sdl::Offscreen cached(SharedAssets());
  sdl::Offscreen everything(SharedAssets(), sdl::kDesignWidth, sdl::kDesignHeight, direct);
  sdl::Offscreen earlier(SharedAssets(), sdl::kDesignWidth, sdl::kDesignHeight, before);
  int framesWithLayer = 0;
  for (int frame = 0; frame < GetParam().frames; ++frame) {
    GetParam().step(f, frame);
    cached.Draw(f.engine());
    everything.Draw(f.engine());
    const Difference same = Compare(cached.Capture(), everything.Capture(), 0);
    ASSERT_EQ(same.differing, 0) << "frame " << frame;
    framesWithLayer += cached.renderer().stats().layerItems > 0;
    if (frame % 30 == 29) {
      earlier.Draw(f.engine());
      // Edges resampled differently (thin lines of the turned board were sampled, not
      // averaged, up to 84 levels apart); nothing missing, misplaced or turned wrong, which
      // would differ by far more over hundreds of pixels (a pawn on a white square: 200).
      const Difference near = Compare(cached.Capture(), earlier.Capture(), 96, true);
      EXPECT_LT(near.beyond, 100) << "frame " << frame;
      EXPECT_LT(near.mean, 3.0) << "frame " << frame;
    }
  }
  EXPECT_GT(framesWithLayer, GetParam().frames * 2 / 3);
}

void Tick(MenuFixture& f, int) {
  f.app.Tick(1.0 / 60.0);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, ScreenPaths,
    ::testing::Values(
        Case{"menu", false, 90, Tick}, Case{"match_waiting_for_a_roll", true, 90, Tick},
        Case{"match_one_pawn_walking", true, 90,
             [](MenuFixture& f, int frame) {
               auto& gui = *f.engine().Find("GameGui")->Get<GameGUIController>();
               auto& pawn = *gui.playerObjects.at(1)->pawns[0]->Get<rules::LudoPawnController>();
               if (frame == 0) pawn.PlaceAt(3);
               // To and fro across its square and the next, a step each frame.
               static engine::Vec2 from;
               if (frame == 0) from = pawn.gameObject().position;
               pawn.gameObject().position = {
                   from.x + 40.f * std::sin(0.1f * static_cast<float>(frame)), from.y};
             }},
        Case{"match_playing", true, 300,
             [](MenuFixture& f, int frame) {
               if (frame == 0) ScriptedHuman::Attach(f.engine(), 0.3);
               // 20 seconds of play: rolls, walks, captures and turn timers, with pauses long
               // enough for what stopped to join the static layer before it changes again.
               f.app.Tick(1.0 / 15.0);
             }}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kestrova
