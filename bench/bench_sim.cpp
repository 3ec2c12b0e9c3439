// Whole simulated matches per second on one core: four seats, each rule set, played back to
// back as kestrova-sim plays them (and, for comparison, Classic matches each built alone).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "match/simulation.h"

namespace {

// Back to back on one match scene, as kestrova-sim plays them.
void BM_Match(benchmark::State& state, kestrova::MyGameMode mode) {
  spdlog::set_level(spdlog::level::warn);
  kestrova::sim::Options options;
  options.seats = 4;
  options.mode = mode;
  kestrova::sim::MatchRunner runner;
  std::uint64_t seed = 1;
  for (auto _ : state) {
    options.seed = seed++;
    auto result = runner.Play(options);
    benchmark::DoNotOptimize(result.turns);
  }
  state.counters["matches_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Each match on an App and a scene of its own (PlayMatch), for comparison.
void BM_MatchAlone(benchmark::State& state, kestrova::MyGameMode mode) {
  spdlog::set_level(spdlog::level::warn);
  kestrova::sim::Options options;
  options.seats = 4;
  options.mode = mode;
  std::uint64_t seed = 1;
  for (auto _ : state) {
    options.seed = seed++;
    auto result = kestrova::sim::PlayMatch(options);
    benchmark::DoNotOptimize(result.turns);
  }
  state.counters["matches_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_Match, Classic, kestrova::MyGameMode::Classic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Match, Master, kestrova::MyGameMode::Master)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Match, Quick, kestrova::MyGameMode::Quick)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MatchAlone, Classic, kestrova::MyGameMode::Classic)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
