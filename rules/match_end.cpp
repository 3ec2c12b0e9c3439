/*
 * Gives each ending its fixed word, with "finished" also standing for a value outside the enum.
 */
#include "rules/match_end.h"

namespace kestrova::rules {

std::string_view Name(MatchEnding ending) {
  switch (ending) {
    case MatchEnding::Finished:
      return "finished";
    case MatchEnding::NoMoves:
      return "no_moves";
    case MatchEnding::NoProgress:
      return "no_progress";
  }
  return "finished";
}

}  // namespace kestrova::rules
