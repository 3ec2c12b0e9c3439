/*
 * Turns the match enumerations into the fixed names used in room properties.
 */
#include "core/game_types.h"

namespace kestrova {

std::string_view Name(MyGameMode mode) {
  switch (mode) {
    case MyGameMode::Classic:
      return "Classic";
    case MyGameMode::Master:
      return "Master";
    case MyGameMode::Quick:
      return "Quick";
  }
  // Reached only when the value matches no enumerator, such as one cast from an out-of-range
  // integer.
  return "Classic";
}

std::string_view Name(MyGameType type) {
  switch (type) {
    case MyGameType::TwoPlayer:
      return "TwoPlayer";
    case MyGameType::FourPlayer:
      return "FourPlayer";
    case MyGameType::Private:
      return "Private";
  }
  return "TwoPlayer";
}

}  // namespace kestrova
