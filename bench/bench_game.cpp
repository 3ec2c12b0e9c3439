// The game's own screens on the software renderer at 720 x 1280: one frame of a running offline
// match (clock tick and drawing, the local seat playing itself), and the time from nothing to
// the first drawn menu frame (catalogue, backend store, sign-in, record, menu scene, one draw).
#include <benchmark/benchmark.h>

#include "bench/game_start.h"
#include "core/app.h"
#include "match/scripted_human.h"
#include "platform/sdl/assets.h"
#include "platform/sdl/offscreen.h"

namespace {

using namespace kestrova;

void BM_MatchFrame(benchmark::State& state) {
  sdl::Assets assets;
  App app;
  auto scope = app.MakeCurrent();
  if (!bench::StartToMenu(app)) {
    state.SkipWithError("the menu did not load");
    return;
  }
  if (!bench::MenuToMatch(app)) {
    state.SkipWithError("the match did not load");
    return;
  }
  ScriptedHuman::Attach(app.engine(), 0.3);
  sdl::Offscreen screen(assets);
  app.engine().RunFor(20.0);  // a few turns in: pawns out, rolls and walks under way
  screen.Draw(app.engine());  // art and textures made once, outside the measurement
  for (auto _ : state) {
    app.Tick(1.0 / 60.0);
    screen.Draw(app.engine());
  }
  state.SetLabel("720x1280 software, 4 seats");
}
BENCHMARK(BM_MatchFrame)->Unit(benchmark::kMillisecond);

void BM_StartToFirstMenuFrame(benchmark::State& state) {
  for (auto _ : state) {
    sdl::Assets assets;
    App app;
    auto scope = app.MakeCurrent();
    if (!bench::StartToMenu(app)) {
      state.SkipWithError("the menu did not load");
      return;
    }
    sdl::Offscreen screen(assets);
    screen.Draw(app.engine());
    benchmark::DoNotOptimize(screen.Pixel(360, 640));
  }
  state.SetLabel("720x1280 software");
}
BENCHMARK(BM_StartToFirstMenuFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
