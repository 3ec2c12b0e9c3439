// The authored board as the rule core sees it: which square each route index stands on, per
// screen slot, and which squares are protected.
#pragma once

#include "rules/board_layout.h"
#include "rules/core/position.h"

namespace kestrova::rules {

core::Board CoreBoard(const BoardLayout& layout);
// The standard board, built once.
const core::Board& StandardCoreBoard();

}  // namespace kestrova::rules
