// Cost of the scheduler's timed calls and tweens, the inner loop of every simulated match.
#include <benchmark/benchmark.h>

#include "platform/engine/engine.h"

static void BM_TimedCalls(benchmark::State& state) {
  kestrova::engine::Engine engine;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) engine.scheduler().Invoke(1, "call", 0.01 * i, [] {});
    engine.RunFor(1.0, 1.0 / 60.0);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_TimedCalls);

// Sixteen pawns walking six squares at once, each step a delayed 0.13 s tween.
static void BM_TweenWalks(benchmark::State& state) {
  using kestrova::engine::Sequence;
  using kestrova::engine::Vec2;
  kestrova::engine::Engine engine;
  auto& scheduler = engine.scheduler();
  for (auto _ : state) {
    for (std::uint64_t pawn = 1; pawn <= 16; ++pawn) {
      for (int step = 0; step < 6; ++step) {
        auto walk = [&scheduler, pawn, step] {
          const float x = static_cast<float>(step);
          scheduler.TweenPosition(
              pawn, Vec2{x, 0.f}, Vec2{x + 1.f, 0.f}, 0.13,
              [](Vec2 v) { benchmark::DoNotOptimize(v); }, [] {});
        };
        scheduler.Start(pawn, Sequence().Wait(0.13 * step).Then(walk));
      }
    }
    engine.RunFor(1.0, 1.0 / 60.0);
  }
  state.SetItemsProcessed(state.iterations() * 16 * 6);
}
BENCHMARK(BM_TweenWalks);

// The same walks as the pawns walk now: one tween of six legs each.
static void BM_TweenLegWalks(benchmark::State& state) {
  using kestrova::engine::Vec2;
  kestrova::engine::Engine engine;
  auto& scheduler = engine.scheduler();
  for (auto _ : state) {
    for (std::uint64_t pawn = 1; pawn <= 16; ++pawn) {
      scheduler.TweenLegs(
          pawn, 6, 0.13,
          [](int leg, float t) {
            benchmark::DoNotOptimize(Vec2{static_cast<float>(leg) + t, 0.f});
          },
          [] {});
    }
    engine.RunFor(1.0, 1.0 / 60.0);
  }
  state.SetItemsProcessed(state.iterations() * 16 * 6);
}
BENCHMARK(BM_TweenLegWalks);

BENCHMARK_MAIN();
