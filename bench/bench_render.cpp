// Drawing cost on the software renderer at the 720 x 1280 design size: one frame of the board
// scene as the match builds it, and the time from nothing to the first drawn frame (making the
// catalogue, drawing the board's art on first use, building the scene and drawing it once).
#include <benchmark/benchmark.h>

#include <array>

#include "assets/asset_names.h"
#include "core/app.h"
#include "platform/sdl/assets.h"
#include "platform/sdl/offscreen.h"
#include "rules/board_builder.h"
#include "rules/dice.h"
#include "rules/ludo_pawn.h"

namespace {

using namespace kestrova;

// A board in mid-match: the background, tinted pawns spread over the ring, a rolling dice.
rules::BoardObjects BuildScene(App& app) {
  auto& background = app.engine().CreateObject("Background");
  background.size = {720.f, 1280.f};
  background.Add<engine::Picture>().sprite = assets::kBackground;
  auto board = rules::BuildBoard(app.engine(), app.engine().sceneRoot());
  const std::array<engine::Color, 4> colours = {
      engine::Color::FromBytes(255, 163, 0), engine::Color::FromBytes(8, 174, 30),
      engine::Color::FromBytes(250, 12, 12), engine::Color::FromBytes(0, 86, 255)};
  for (std::size_t slot = 0; slot < 4; ++slot) {
    board.dice[slot]->gameObject().Get<engine::Picture>()->color = colours[slot];
    for (std::size_t p = 0; p < 4; ++p) {
      auto* pawn = board.pawns[slot][p];
      pawn->pawnTop->Get<engine::Picture>()->color = colours[slot];
      if (p < 2) pawn->PlaceAt(static_cast<int>(3 + 11 * p + 5 * slot));
    }
  }
  board.dice[0]->diceAnim->SetActive(true);
  return board;
}

void BM_BoardFrame(benchmark::State& state) {
  sdl::Assets assets;
  App app;
  auto scope = app.MakeCurrent();
  BuildScene(app);
  sdl::Offscreen screen(assets);
  screen.Draw(app.engine());  // art and textures made once, outside the measurement
  for (auto _ : state) {
    screen.Draw(app.engine());
    app.engine().Tick(1.0 / 60.0);
  }
  state.SetLabel("720x1280 software");
}
BENCHMARK(BM_BoardFrame)->Unit(benchmark::kMillisecond);

void BM_StartToFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    sdl::Assets assets;
    App app;
    auto scope = app.MakeCurrent();
    BuildScene(app);
    sdl::Offscreen screen(assets);
    screen.Draw(app.engine());
    benchmark::DoNotOptimize(screen.Pixel(360, 640));
  }
}
BENCHMARK(BM_StartToFirstFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
