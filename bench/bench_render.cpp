// Drawing cost of the game's own screens on the software renderer at 720 x 1280, each figure
// beside the same one drawn the way frames were drawn before (`drawing:1`: every picture a
// halved level of its art stretched and blended by SDL, the board turned pixel by pixel, no
// static layer, no pictures kept on disk) and, for frames, without the static layer only
// (`drawing:2`):
//   - BM_MatchFrame/still: the match scene of a four-seat offline table redrawn with nothing
//     changing; /pawn_moving: one pawn walking to and fro across two squares, one step a frame;
//     /playing: the local seat playing itself on the clock (rolls, walks, turn timers), as
//     bench_game's match frame;
//   - BM_MenuFrame: the menu with its clock running;
//   - BM_StartToFirstMenuFrame/cold: from nothing to the first menu frame (catalogue, backend
//     store, device sign-in, record, menu scene, one frame) with an empty picture cache folder;
//     /warm: with the pictures of an earlier start in it; /before: no cache, earlier drawing;
//   - BM_StartToMenuWithoutDrawing: the same start without any drawing, the floor under both.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench/game_start.h"
#include "core/app.h"
#include "match/game_gui.h"
#include "match/scripted_human.h"
#include "platform/sdl/assets.h"
#include "platform/sdl/offscreen.h"
#include "rules/ludo_pawn.h"

namespace {

using namespace kestrova;

// 0: as now; 1: as before; 2: as now without the static layer (every object every frame).
sdl::Renderer::Options Drawing(int way) {
  sdl::Renderer::Options options;
  options.exactSize = way != 1;
  options.staticLayer = way == 0;
  return options;
}
const char* const kWays[] = {"now", "before", "now without the static layer"};

// The match scene of the four-seat offline table, every seat ready.
bool StartMatch(App& app) {
  if (!bench::StartToMenu(app) || !bench::MenuToMatch(app)) return false;
  app.engine().RunFor(0.5);
  return true;
}

enum class Motion { Still, PawnMoving, Playing };

void MatchFrame(benchmark::State& state, Motion motion, int way) {
  spdlog::set_level(spdlog::level::warn);
  sdl::Assets assets;
  App app;
  auto scope = app.MakeCurrent();
  if (!StartMatch(app)) {
    state.SkipWithError("the match did not load");
    return;
  }
  engine::GameObject* pawn = nullptr;
  engine::Vec2 from;
  if (motion == Motion::PawnMoving) {
    // A computer seat's pawn out on the ring, walking between its square and the next.
    auto& gui = *app.engine().Find("GameGui")->Get<GameGUIController>();
    auto& seat = *gui.playerObjects.at(1);
    auto& controller = *seat.pawns[0]->Get<rules::LudoPawnController>();
    controller.PlaceAt(3);
    pawn = &controller.gameObject();
    from = pawn->position;
  }
  if (motion == Motion::Playing) ScriptedHuman::Attach(app.engine(), 0.3);
  sdl::Offscreen screen(assets, sdl::kDesignWidth, sdl::kDesignHeight, Drawing(way));
  if (motion == Motion::Playing) app.engine().RunFor(20.0);  // pawns out, rolls under way
  // Art, textures and the static layer made outside the measurement.
  for (int i = 0; i < 2 * sdl::Renderer::kStableFrames; ++i) screen.Draw(app.engine());
  const auto builds = screen.renderer().stats().layerBuilds;
  std::int64_t step = 0;
  for (auto _ : state) {
    if (motion == Motion::PawnMoving)
      pawn->position = {from.x + 40.f * static_cast<float>(std::sin(0.05 * ++step)), from.y};
    if (motion == Motion::Playing) app.Tick(1.0 / 60.0);
    screen.Draw(app.engine());
  }
  state.counters["layer_builds"] =
      static_cast<double>(screen.renderer().stats().layerBuilds - builds);
  state.counters["drawn_alone"] = static_cast<double>(screen.renderer().stats().directItems);
  state.SetLabel(kWays[way]);
}

void BM_MatchFrame(benchmark::State& state) {
  MatchFrame(state, static_cast<Motion>(state.range(0)), static_cast<int>(state.range(1)));
}
BENCHMARK(BM_MatchFrame)
    ->ArgNames({"motion", "drawing"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

void BM_MenuFrame(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const int way = static_cast<int>(state.range(0));
  sdl::Assets assets;
  App app;
  auto scope = app.MakeCurrent();
  if (!bench::StartToMenu(app)) {
    state.SkipWithError("the menu did not load");
    return;
  }
  sdl::Offscreen screen(assets, sdl::kDesignWidth, sdl::kDesignHeight, Drawing(way));
  app.engine().RunFor(1.0);  // the coin counter has reached the balance
  for (int i = 0; i < 2 * sdl::Renderer::kStableFrames; ++i) screen.Draw(app.engine());
  for (auto _ : state) {
    app.Tick(1.0 / 60.0);
    screen.Draw(app.engine());
  }
  state.SetLabel(kWays[way]);
}
BENCHMARK(BM_MenuFrame)->ArgName("drawing")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

std::filesystem::path CacheFolder() {
  return std::filesystem::temp_directory_path() /
         ("kestrova_bench_render_" + std::to_string(getpid()));
}

// 0: cold cache, 1: warm cache, 2: before (no cache, earlier drawing). With `drawingOnly` the
// clock stops while the game starts, so only the catalogue and the first frame are timed.
void StartToFirstMenuFrame(benchmark::State& state, bool drawingOnly) {
  spdlog::set_level(spdlog::level::warn);
  const int kind = static_cast<int>(state.range(0));
  const auto folder = CacheFolder();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  sdl::Assets::Options options;
  if (kind != 2) options.artCache = folder;
  if (kind == 1) {  // an earlier start filled the folder
    sdl::Assets assets(options);
    App app;
    auto scope = app.MakeCurrent();
    bench::StartToMenu(app);
    sdl::Offscreen screen(assets);
    screen.Draw(app.engine());
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (kind == 0) std::filesystem::remove_all(folder, ec);
    auto app = std::make_unique<App>();
    std::optional<engine::EngineScope> scope(std::in_place, app->engine());
    std::unique_ptr<sdl::Assets> assets;
    if (!drawingOnly) {
      state.ResumeTiming();
      assets = std::make_unique<sdl::Assets>(options);
    }
    if (!bench::StartToMenu(*app)) {
      state.SkipWithError("the menu did not load");
      break;
    }
    if (drawingOnly) {
      state.ResumeTiming();
      assets = std::make_unique<sdl::Assets>(options);
    }
    auto screen = std::make_unique<sdl::Offscreen>(*assets, sdl::kDesignWidth, sdl::kDesignHeight,
                                                   Drawing(kind == 2 ? 1 : 0));
    screen->Draw(app->engine());
    benchmark::DoNotOptimize(screen->Pixel(360, 640));
    state.PauseTiming();  // tearing down is not part of a start
    screen.reset();
    scope.reset();
    app.reset();
    assets.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(folder, ec);
  static const char* const kNames[] = {"cold cache", "warm cache", "before"};
  state.SetLabel(kNames[kind]);
}

void BM_StartToFirstMenuFrame(benchmark::State& state) {
  StartToFirstMenuFrame(state, false);
}
BENCHMARK(BM_StartToFirstMenuFrame)
    ->ArgName("cache")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

// The part of the start that is drawing: the catalogue and the first menu frame.
void BM_FirstMenuFrameDrawing(benchmark::State& state) {
  StartToFirstMenuFrame(state, true);
}
BENCHMARK(BM_FirstMenuFrameDrawing)
    ->ArgName("cache")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

void BM_StartToMenuWithoutDrawing(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  for (auto _ : state) {
    App app;
    auto scope = app.MakeCurrent();
    if (!bench::StartToMenu(app)) {
      state.SkipWithError("the menu did not load");
      break;
    }
  }
}
BENCHMARK(BM_StartToMenuWithoutDrawing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
