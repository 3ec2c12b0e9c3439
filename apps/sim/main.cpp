// kestrova-sim: whole matches on the real match controller and board logic, on a simulated
// clock; a line-per-event match log and statistics over many matches.
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "match/simulation.h"

using namespace kestrova;

namespace {

// Turns the command line into simulation options, plays the requested matches one after another on
// a single runner, and reports the results. The input files are read and checked before the first
// match, and a bad one ends the program with status 2 and a message on stderr. Each result then
// feeds the optional log, the totals over ended matches and a seat-by-place table. A single match
// prints its own line and finish order, while several print a summary. The progress bar goes to
// stderr, which keeps it out of the figures on stdout.
std::optional<std::string> ReadFile(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Splits the file on whitespace and accepts it whole or not at all: the first bad word ends the
// read with an error naming it. An empty file is an error too, so a caller that gets a vector can
// rely on at least one value within low..high.
std::optional<std::vector<int>> ReadNumbers(const std::string& path, int low, int high,
                                            std::string& error) {
  auto text = ReadFile(path, error);
  if (!text) return std::nullopt;
  std::vector<int> numbers;
  std::istringstream in(*text);
  std::string word;
  while (in >> word) {
    try {
      // std::stoi stops quietly at the first character that is not a digit, so "3x" would pass as
      // 3. Comparing the characters used (1) with the word's length (2) rejects it. The throw
      // joins stoi's own exceptions in the handler below, which gives them one message.
      std::size_t used = 0;
      const int v = std::stoi(word, &used);
      if (used != word.size() || v < low || v > high) throw std::out_of_range(word);
      numbers.push_back(v);
    } catch (const std::exception&) {
      error = path + ": '" + word + "' is not a number from " + std::to_string(low) + " to " +
              std::to_string(high);
      return std::nullopt;
    }
  }
  if (numbers.empty()) {
    error = path + " holds no numbers";
    return std::nullopt;
  }
  return numbers;
}

// Redraws one line in place by starting with a carriage return, and ends it with a newline only at
// the last step. With 3 of 8 done, 3 * 40 / 8 gives 15 marks and 25 dots. A total of zero shows a
// full bar instead of dividing by it.
void Progress(int done, int total) {
  const int width = 40;
  const int filled = total > 0 ? done * width / total : width;
  std::cerr << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
            << std::string(static_cast<std::size_t>(width - filled), '.') << "] " << done << "/"
            << total << std::flush;
  if (done == total) std::cerr << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{
      "kestrova-sim: whole Ludo matches on the real game code and a simulated clock.\n"
      "The local player is played by a scripted human; the other seats by computer players."};
  sim::Options options;
  int matches = 1;
  std::string mode = "classic";
  std::string human = "first";
  std::string engineName = "game";
  std::string diceFile, botScriptFile, positionFile, logFile;
  cli.add_option("--engine", engineName,
                 "game: the real match scene on a simulated clock; core: the rule core alone "
                 "(same log, much faster)")
      ->check(CLI::IsMember({"game", "core"}));
  cli.add_option("--seats", options.seats, "seats in the match")->check(CLI::Range(2, 4));
  cli.add_option("--mode", mode, "rule set: classic, master or quick")
      ->check(CLI::IsMember({"classic", "master", "quick"}));
  cli.add_option("--matches", matches, "number of matches")->check(CLI::PositiveNumber);
  cli.add_option("--seed", options.seed, "seed of the first match (match i uses seed + i)");
  cli.add_option("--human", human,
                 "how the local player picks a pawn: first, random, or a FILE of pawn indices");
  cli.add_option("--dice", diceFile, "FILE of forced dice values (1..6) for the local player");
  cli.add_option("--bot-script", botScriptFile, "FILE holding a bot script");
  cli.add_option("--position", positionFile,
                 "FILE of starting positions: 'seat <i> <p0> <p1> <p2> <p3> [captured]'");
  cli.add_option("--log", logFile, "write the JSON-lines match log to FILE");
  cli.add_option("--max-rolls", options.maxRolls, "cap on the rolls of one match")
      ->check(CLI::PositiveNumber);
  bool quiet = false;
  cli.add_flag("--quiet", quiet, "no progress bar");
  // The macro returns from main itself on a parse error or a help request, so the code below sees
  // only values that passed the checks above.
  CLI11_PARSE(cli, argc, argv);
  spdlog::set_level(spdlog::level::warn);

  options.mode = mode == "master"  ? MyGameMode::Master
                 : mode == "quick" ? MyGameMode::Quick
                                   : MyGameMode::Classic;
  options.engine = engineName == "core" ? sim::SimEngine::Core : sim::SimEngine::Game;
  std::string error;
  // The words first and random are taken before any file lookup; a file with such a name has to be
  // given with a path, such as ./first.
  if (human == "first") {
    options.human = sim::HumanPolicy::First;
  } else if (human == "random") {
    options.human = sim::HumanPolicy::Random;
  } else {
    auto choices = ReadNumbers(human, 0, 3, error);
    // The comma operator prints the message first and then yields 2 as the exit status; the same
    // form is used for the other input errors.
    if (!choices) return std::cerr << "kestrova-sim: " << error << "\n", 2;
    options.human = sim::HumanPolicy::Choices;
    options.humanChoices = *choices;
  }
  if (!diceFile.empty()) {
    auto dice = ReadNumbers(diceFile, 1, 6, error);
    if (!dice) return std::cerr << "kestrova-sim: " << error << "\n", 2;
    options.humanDice = *dice;
  }
  if (!botScriptFile.empty()) {
    auto text = ReadFile(botScriptFile, error);
    if (!text) return std::cerr << "kestrova-sim: " << error << "\n", 2;
    // Drops trailing whitespace such as the file's last newline. The cast matters because
    // std::isspace is undefined for negative char values.
    while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back())))
      text->pop_back();
    options.botScript = *text;
  }
  if (!positionFile.empty()) {
    auto text = ReadFile(positionFile, error);
    if (!text) return std::cerr << "kestrova-sim: " << error << "\n", 2;
    options.position = sim::Position::Parse(*text, &error);
    if (!options.position)
      return std::cerr << "kestrova-sim: " << positionFile << ": " << error << "\n", 2;
    // The size stands for the highest seat plus one: 4 entries in a match of 2 seats are reported
    // as seat 3 not being one of 0 to 1.
    if (options.position->seats.size() > static_cast<std::size_t>(options.seats))
      return std::cerr << "kestrova-sim: " << positionFile << ": seat "
                       << options.position->seats.size() - 1 << " is not one of the "
                       << options.seats << " seats (0 to " << options.seats - 1 << ")\n",
             2;
  }
  std::ofstream logOut;
  if (!logFile.empty()) {
    // Opened before any match is played, so an unwritable path fails at once and not after a long
    // run. An existing log is replaced.
    logOut.open(logFile, std::ios::binary | std::ios::trunc);
    if (!logOut) return std::cerr << "kestrova-sim: cannot write " << logFile << "\n", 2;
    options.log = true;
  }

  // The bar needs a terminal: in a redirected stderr the carriage returns would pile up as text.
  const bool progress = !quiet && matches > 1 && isatty(STDERR_FILENO);
  std::map<std::string, int> ends;
  // Indexed as places[seat][place], both from 0, with as many places as seats.
  std::vector<std::vector<int>> places(static_cast<std::size_t>(options.seats),
                                       std::vector<int>(static_cast<std::size_t>(options.seats)));
  double turns = 0, seconds = 0;
  int finished = 0;
  // Kept apart because options.seed is overwritten for each match; with a first seed of 100, match
  // 3 plays on 103.
  const std::uint64_t firstSeed = options.seed;
  // One App and one match scene for all the matches: the scene is put back between them.
  sim::MatchRunner runner;
  for (int m = 0; m < matches; ++m) {
    options.seed = firstSeed + static_cast<std::uint64_t>(m);
    const sim::Result r = runner.Play(options);
    ends[std::string(sim::EndName(r.end))] += 1;
    if (options.log) logOut << r.log;
    // A match without an end is counted in ends but stays out of the means and the table, so a
    // seat's row can add up to less than the number of matches.
    if (r.end != sim::Result::End::Unended) {
      ++finished;
      turns += r.turns;
      seconds += r.gameSeconds;
      for (std::size_t place = 0; place < r.finishOrder.size(); ++place) {
        const auto seat = static_cast<std::size_t>(r.finishOrder[place]);
        if (seat < places.size() && place < places[seat].size()) places[seat][place] += 1;
      }
    }
    if (matches == 1) {
      std::cout << "match " << sim::EndName(r.end) << " after " << r.turns << " turns, " << r.rolls
                << " rolls, " << r.gameSeconds << " game seconds\n";
      if (!r.finishOrder.empty()) {
        std::cout << "finish order:";
        for (int s : r.finishOrder)
          std::cout << " " << r.seatIds[static_cast<std::size_t>(s)]
                    << (s == r.localSeat ? " (you)" : "");
        std::cout << "\n";
      }
    }
    if (progress) Progress(m + 1, matches);
  }
  if (matches > 1) {
    std::cout << matches << " matches: ";
    for (const auto& [end, count] : ends) std::cout << end << " " << count << "  ";
    std::cout << "\n";
    // The means divide by the ended matches only, and are left out when there are none.
    if (finished > 0)
      std::cout << "mean length: " << turns / finished << " turns, " << seconds / finished
                << " game seconds\n";
    std::cout << "places by seat (1st..last):\n";
    for (std::size_t s = 0; s < places.size(); ++s) {
      std::cout << "  seat " << s << ":";
      for (int c : places[s]) std::cout << " " << c;
      std::cout << "\n";
    }
  }
  return 0;
}
