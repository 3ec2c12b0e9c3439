// kestrova-sim: plays computer-only matches on the real board logic and a simulated clock.
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include <iostream>

#include "core/app.h"
#include "core/game_manager.h"
#include "rules/testing/simple_match.h"

using namespace kestrova;

int main(int argc, char** argv) {
  CLI::App cli{"kestrova-sim: computer-only Ludo matches on a simulated clock"};
  int seats = 4;
  std::string mode = "classic";
  std::uint64_t seed = 1;
  cli.add_option("--seats", seats, "seats in the match")->check(CLI::Range(2, 4));
  cli.add_option("--mode", mode, "rule set")->check(CLI::IsMember({"classic", "master", "quick"}));
  cli.add_option("--seed", seed, "seed of the bot script");
  CLI11_PARSE(cli, argc, argv);
  spdlog::set_level(spdlog::level::warn);

  App::Options options;
  options.seed = seed;
  App app(options);
  rules::testing::MatchSetup setup;
  setup.mode = mode == "master"  ? MyGameMode::Master
               : mode == "quick" ? MyGameMode::Quick
                                 : MyGameMode::Classic;
  setup.ids.clear();
  for (int i = 0; i < seats; ++i) setup.ids.push_back("_BOT" + std::to_string(i));
  setup.scriptSeed = seed;
  auto match = rules::testing::StartMatch(app, setup);
  double limit = 4 * 3600.0;
  while (!match.control->over && app.engine().Now() < limit) app.engine().RunFor(1.0, 1.0);
  if (!match.control->over) {
    std::cout << "match did not end within " << limit << " game seconds\n";
    return 1;
  }
  std::cout << "finish order:";
  for (int seat : match.control->finishOrder)
    std::cout << ' ' << setup.ids[static_cast<std::size_t>(seat)];
  std::cout << "\n"
            << match.control->turns << " turns, " << app.engine().Now() << " game seconds\n";
  return 0;
}
