// Simulated matches per second on one core, four seats (three computer players and one scripted
// player), for each rule set: the rule core alone (kestrova-sim --engine core) and the match
// scene on its simulated clock (--engine game, as before the core). A counting allocator gives
// the allocations per simulated roll of each. Run pinned: taskset -c 2 build/bench/bench_core
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "match/simulation.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Counts, then hands the request to malloc; the matching deletes hand it back to free.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using kestrova::MyGameMode;
using kestrova::sim::SimEngine;

void BM_Match(benchmark::State& state, SimEngine engine, MyGameMode mode) {
  spdlog::set_level(spdlog::level::warn);
  kestrova::sim::Options options;
  options.engine = engine;
  options.seats = 4;
  options.mode = mode;
  // Back to back, as kestrova-sim plays them (the game engine's on one match scene).
  kestrova::sim::MatchRunner runner;
  std::uint64_t seed = 1;
  std::uint64_t rolls = 0;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    options.seed = seed++;
    auto result = runner.Play(options);
    rolls += static_cast<std::uint64_t>(result.rolls);
    benchmark::DoNotOptimize(result.turns);
  }
  const std::uint64_t allocated = allocations.load() - before;
  state.counters["matches_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["rolls_per_match"] =
      static_cast<double>(rolls) / static_cast<double>(state.iterations());
  state.counters["allocs_per_roll"] =
      rolls > 0 ? static_cast<double>(allocated) / static_cast<double>(rolls) : 0.0;
  state.counters["allocs_per_match"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_Match, CoreClassic, SimEngine::Core, MyGameMode::Classic)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Match, CoreMaster, SimEngine::Core, MyGameMode::Master)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Match, CoreQuick, SimEngine::Core, MyGameMode::Quick)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Match, GameClassic, SimEngine::Game, MyGameMode::Classic)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Match, GameMaster, SimEngine::Game, MyGameMode::Master)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Match, GameQuick, SimEngine::Game, MyGameMode::Quick)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
