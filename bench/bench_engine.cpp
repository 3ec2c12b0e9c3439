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

BENCHMARK_MAIN();
