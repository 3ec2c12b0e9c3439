// Compiles: the same form with a sound the catalogue holds (so the other case fails for its name).
#include "assets/asset_names.h"

int main() {
  constexpr kestrova::assets::SoundName known = "pawn_step_1";
  return static_cast<int>(known.sound());
}
