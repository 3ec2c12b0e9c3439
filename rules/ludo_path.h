// One square of the board: which pawns stand on it, in order of arrival, and whether it is
// protected. It draws nothing itself.
#pragma once

#include <vector>

#include "platform/engine/scene_object.h"

namespace kestrova::rules {

class LudoPawnController;

class LudoPathObjectController : public engine::Controller {
 public:
  std::vector<LudoPawnController*> pawns;
  bool isProtectedPlace = false;

  void AddPawn(LudoPawnController* pawn) { pawns.push_back(pawn); }
  // Removes the first occurrence; nothing happens when the pawn is not here.
  void RemovePawn(LudoPawnController* pawn);
  engine::Vec2 position() const { return gameObject().position; }
};

}  // namespace kestrova::rules
