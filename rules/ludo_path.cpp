/*
 * Takes a pawn off a square, keeping the arrival order of the rest.
 */
#include "rules/ludo_path.h"

#include <algorithm>

namespace kestrova::rules {

void LudoPathObjectController::RemovePawn(LudoPawnController* pawn) {
  auto it = std::find(pawns.begin(), pawns.end(), pawn);
  if (it != pawns.end()) pawns.erase(it);
}

}  // namespace kestrova::rules
