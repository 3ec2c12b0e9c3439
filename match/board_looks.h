// What makes the board read at a glance: a pawn that may move pulses (its figure and ring grow
// and shrink, a halo behind it brightens and fades), and a square where three or four pawns of
// one seat stand shows their number on the front one of them. Both follow the board's state
// every frame and change nothing the rules look at; the pulse runs on the engine clock, so a
// simulated clock shows the same frames every run.
#pragma once

#include <array>
#include <vector>

#include "platform/engine/scene_object.h"

namespace kestrova {
namespace rules {
class LudoPawnController;
class LudoPathObjectController;
}  // namespace rules

struct Pulse {
  float scale = 1.f;  // of the figure, ring and halo
  float glow = 0.f;   // opacity of the halo
};
// The pulse at clock time `t`: one beat every kPulsePeriod seconds, starting small and faint.
inline constexpr double kPulsePeriod = 0.8;
Pulse PulseAt(double t);

// The count shown on a square: `count` pawns of seat `seat`, the badge on `front` (the one of
// them drawn last, on top).
struct StackCount {
  int seat = -1;
  int count = 0;
  rules::LudoPawnController* front = nullptr;
};
// The stacks of three or more pawns of one seat on a square, in order of the seat's first
// arrival there.
std::vector<StackCount> StacksOn(const rules::LudoPathObjectController& square);

// On the board, one for all pawns: each frame, a pawn whose highlight ring is shown pulses
// (figure, ring and halo scaled, halo faded in and out) and the others rest; the count badges
// follow the squares.
class BoardLooks : public engine::Controller {
 public:
  struct PawnParts {
    rules::LudoPawnController* pawn = nullptr;
    engine::GameObject* glow = nullptr;   // the halo, drawn behind the figure
    engine::GameObject* badge = nullptr;  // the count, on the pawn
    engine::Text* count = nullptr;
  };
  std::vector<PawnParts> pawns;
  void Update(double dt) override;
  // Brings pulses and badges up to date now (Update does it every frame).
  void Refresh();

 private:
  void RefreshPulses();
  void RefreshBadges();
  std::vector<bool> pulsing_;
};

}  // namespace kestrova
