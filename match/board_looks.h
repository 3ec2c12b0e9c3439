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

// On a pawn: pulses while the pawn's highlight ring is shown.
class PawnPulse : public engine::Controller {
 public:
  rules::LudoPawnController* pawn = nullptr;
  engine::GameObject* glow = nullptr;  // the halo, drawn behind the figure
  void Update(double dt) override;

 private:
  void Apply(float scale, float glowAlpha, bool shown);
  bool pulsing_ = false;
};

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

// On the board: keeps the count badges of every pawn in step with the squares.
class StackBadges : public engine::Controller {
 public:
  struct Entry {
    rules::LudoPawnController* pawn = nullptr;
    engine::GameObject* badge = nullptr;
    engine::Text* text = nullptr;
  };
  std::vector<Entry> entries;
  void Update(double dt) override;
  // Brings the badges up to date now (Update does it every frame).
  void Refresh();
};

}  // namespace kestrova
