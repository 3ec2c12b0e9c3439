// How a match ended, as the match screen and the logs name it. The rule core decides it: when
// no seat still playing can move for any roll, or the match goes round without progress, it
// ends at once and ranks the seats still playing by what they achieved on the board.
#pragma once

#include <string_view>

namespace kestrova::rules {

enum class MatchEnding {
  Finished,    // the seats finished (or left) as usual
  NoMoves,     // no seat still playing has a legal move for any roll
  NoProgress,  // too many turns without a pawn reaching home or first leaving its yard
};

std::string_view Name(MatchEnding ending);

}  // namespace kestrova::rules
