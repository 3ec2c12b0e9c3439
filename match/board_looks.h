// What makes the board read at a glance: a pawn that may move pulses (its figure and ring grow
// and shrink, a halo behind it brightens and fades), and a square where three or four pawns of
// one seat stand shows their number on the front one of them. Both only read the board's state
// and change nothing the rules look at; the pulse runs on the engine clock, so a simulated clock
// shows the same frames every run. Nothing here costs a frame in which no pawn may move and no
// pawn has just moved.
#pragma once

#include <vector>

#include "platform/engine/scene_object.h"

namespace kestrova {
namespace rules {
class LudoPawnController;
class LudoPathObjectController;
struct BoardEvent;
}  // namespace rules

struct Pulse {
  float scale = 1.f;  // of the figure, ring and halo
  float glow = 0.f;   // opacity of the halo
};
// The pulse at clock time `t`: one beat every kPulsePeriod seconds, starting small and faint.
inline constexpr double kPulsePeriod = 0.8;
Pulse PulseAt(double t);

// The count shown on a square: `count` pawns of seat `seat`, the badge on `front`, the one of
// them drawn on top. The layout of a shared square draws the local seat's pawns last in arrival
// order and the others before them in reverse arrival order, so the front one is the local
// seat's last arrival and another seat's first.
struct StackCount {
  int seat = -1;
  int count = 0;
  rules::LudoPawnController* front = nullptr;
};
// The stacks of three or more pawns of one seat on a square, in order of the seat's first
// arrival there; `localSeat` is the local player's seat index.
std::vector<StackCount> StacksOn(const rules::LudoPathObjectController& square, int localSeat);

// The board's looks for all pawns. Its driver's per-frame work is a check of two flags unless
// pawns may move (after a roll: the highlighted ones pulse, the others rest) or pawns walk
// (once every walker stands again, the stacks are counted).
class BoardLooks : public engine::Controller {
 public:
  struct PawnParts {
    rules::LudoPawnController* pawn = nullptr;
    engine::GameObject* glow = nullptr;   // the halo, drawn behind the figure
    engine::GameObject* badge = nullptr;  // the count, on the pawn
    engine::Text* count = nullptr;
    bool pulsing = false;
  };
  std::vector<PawnParts> pawns;
  bool departures = false;  // a seat has left: its pawns may leave the board at any turn start

  // What happened on the board: a roll may highlight pawns, a walk changes the squares.
  void OnBoardEvent(const rules::BoardEvent& event);
  // Pawns may be highlighted from now on: the pulse runs until none is.
  void WatchHighlights();
  // Brings the badges up to date now.
  void RefreshBadges();
  // One frame of the driver's work, which has some while busy.
  void Frame(double now);
  bool busy() const { return highlights_ || !walkers_.empty(); }

 private:
  void Watch(int seat, int pawn, int from, int to);
  void RefreshSquare(const rules::LudoPathObjectController& square);
  void ShowCount(PawnParts& parts, int count);
  bool highlights_ = false;
  std::vector<rules::LudoPawnController*> walkers_;
  std::vector<const rules::LudoPathObjectController*> changed_;  // squares walkers left or reach
  double landAt_ = 0.0;                                          // when the walks end
};

class LooksDriver : public engine::Controller {
 public:
  BoardLooks* looks = nullptr;
  void Update(double dt) override;
};

}  // namespace kestrova
