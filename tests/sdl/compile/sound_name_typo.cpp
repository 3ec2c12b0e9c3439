// Must not compile: a sound that the catalogue does not hold.
#include "assets/asset_names.h"

int main() {
  constexpr kestrova::assets::SoundName typo = "pawn_stepp_1";
  return static_cast<int>(typo.sound());
}
