// One pawn as the rule core's view: its walk along its route, and what the core made of its
// landing shown on the board (captures, pairs in Master, reaching its final square, the extra
// roll or the turn's end).
#pragma once

#include <string>
#include <vector>

#include "assets/asset_names.h"
#include "platform/engine/scene_object.h"
#include "rules/match_core.h"

namespace kestrova {
class App;
class GameManagerController;
class PlayerObject;
}  // namespace kestrova

namespace kestrova::rules {

class GameDiceController;
class LudoGameController;
class LudoPathObjectController;

enum class Highlighting { Off, On };

class LudoPawnController : public engine::Controller {
 public:
  assets::SoundName killedPawnSound = "pawn_captured";
  assets::SoundName inHomeSound = "pawn_home";
  engine::GameObject* pawn = nullptr;
  engine::GameObject* pawnTop = nullptr;
  engine::GameObject* pawnTopMultiple = nullptr;
  engine::GameObject* dice = nullptr;
  GameDiceController* diceController = nullptr;
  LudoPawnController* pawnInJoint = nullptr;
  bool mainInJoint = false;
  engine::GameObject* highlight = nullptr;
  bool isOnBoard = false;
  LudoGameController* ludoController = nullptr;
  std::vector<LudoPathObjectController*> path;
  int currentPosition = -1;
  float singlePathSpeed = 0.13f;
  float MoveToStartPositionSpeed = 0.25f;
  engine::Vec3 initScale;
  int index = 0;
  int playerIndex = 0;
  std::vector<assets::SoundName> sound = {"pawn_step_1", "pawn_step_2", "pawn_step_3"};
  engine::Vec2 initPosition;
  bool canMakeJoint = false;
  int currentAudioSource = 0;

  // Looks up the dice and the board logic, records the yard spot and scale, and takes the pair
  // rule from the match's mode. Called by the board builder once the pawn is wired.
  void Init(engine::GameObject* diceObject, LudoGameController* board);

  void Highlight(Highlighting active);
  void Highlight(bool active) { Highlight(active ? Highlighting::On : Highlighting::Off); }
  // A move the core started: the pawn (with its partner, for a pair) walks `walk` squares, or
  // enters from its yard; `rolled` is the roll it plays, for the board's report.
  void Walk(int walk, int rolled, bool local);
  // A tap on the pawn: the core plays it when it is highlighted.
  void OnTapped();
  void GoToStartPosition();
  void GoToInitPosition(bool callEnd = false);
  void MoveBySteps(int steps);
  void MoveFinished();
  void setPlayerIndex(int i) { playerIndex = i; }
  void RepositionPawns(int otherCount, int position);
  void UpdatePosition(engine::Vec2 pos) { gameObject().position = pos; }
  void resetScale() { gameObject().scale = initScale; }

  int routeLength() const { return static_cast<int>(path.size()); }
  bool paired() const { return pawnInJoint != nullptr; }
  // Between the start of a move along the route and its landing.
  bool walking() const { return walking_; }
  // On the board and on its square's list (not walking, not in the yard).
  bool standing() const;
  // The square the pawn stands on (or is walking to); null in the yard.
  LudoPathObjectController* square() const;
  // Puts a pawn on a route index at once, without animation (positions for tests and tools).
  void PlaceAt(int routeIndex);
  void Unpair();

 private:
  GameManagerController& session() const;
  PlayerObject& seat() const;
  // A single tween to `to`, then MoveFinished.
  void MoveTo(engine::Vec2 from, engine::Vec2 to, float time, bool playSound);
  void PlayStepSound();
  void ShowPairFigure(bool paired);
  void PlayClip(assets::SoundName clip);
  // Shows what the core made of the landing.
  void Land(const MatchCore::LandingOutcome& outcome);

  bool walking_ = false;
  engine::Button* button_ = nullptr;  // found at Init
};

}  // namespace kestrova::rules
