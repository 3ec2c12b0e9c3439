/*
 * Turns the layout into game objects under one root and wires their controllers together. The
 * board logic and the squares come first, then each slot's home lock, dice and pawns, because dice
 * and pawns take the logic in Init and a pawn also needs its squares and its slot's dice. The
 * result points mostly at controllers, while the logic receives the game objects that carry them.
 * Seats play no part until BindSeatToSlot hands a slot's finished pieces to a player.
 */
#include "rules/board_builder.h"

#include "core/player_object.h"
#include "platform/engine/engine.h"
#include "rules/dice.h"
#include "rules/ludo_game.h"
#include "rules/ludo_path.h"
#include "rules/ludo_pawn.h"

namespace kestrova::rules {
namespace {

engine::GameObject& AddPicture(engine::GameObject& parent, std::string name, std::string sprite,
                               engine::Vec2 size, bool active = true) {
  auto& object = parent.AddChild(std::move(name));
  object.Add<engine::Picture>().sprite = std::move(sprite);
  object.size = size;
  object.SetActive(active);
  return object;
}

// Where each slot's dice sits, in the root's units, beside its yard corner.
constexpr std::array<engine::Vec2, 4> kDicePositions = {
    {{-240.f, -360.f}, {-240.f, 360.f}, {240.f, 360.f}, {240.f, -360.f}}};

}  // namespace

BoardObjects BuildBoard(engine::Engine& engine, engine::GameObject& parent,
                        const BoardLayout& layout) {
  BoardObjects out;
  out.root = &parent.AddChild("BoardRoot");
  auto& scaler = out.root->AddChild("GameBoardScaler");
  scaler.size = {BoardLayout::kBoardSize, BoardLayout::kBoardSize};
  out.gameBoardScaler = &scaler;
  auto& board = out.root->AddChild("GameBoard");
  board.size = {BoardLayout::kBoardSize, BoardLayout::kBoardSize};
  out.gameBoard = &board;
  out.boardPicture = &AddPicture(board, "BoardPicture", "board",
                                 {BoardLayout::kBoardSize, BoardLayout::kBoardSize});

  auto& logicObject = out.root->AddChild("LudoController");
  out.logic = &logicObject.Add<LudoGameController>();
  out.logic->gameBoard = &board;
  out.logic->gameBoardScaler = &scaler;

  // The order must stay that of layout.squares: routes are indices into it, and the pawn paths
  // below look them up in out.squares.
  for (const SquareData& data : layout.squares) {
    auto& object = board.AddChild(data.name);
    object.position = data.position;
    object.size = {BoardLayout::kCell, BoardLayout::kCell};
    auto& picture = object.Add<engine::Picture>();
    picture.sprite = "square";
    object.SetActive(false);  // anchors only: the board picture shows the squares
    auto& square = object.Add<LudoPathObjectController>();
    square.isProtectedPlace = data.isProtected;
    out.squares.push_back(&square);
  }
  // Squares are hidden but must still be found by the pawns; their controllers need no frames.

  for (int slot = 0; slot < BoardLayout::kSlots; ++slot) {
    const auto s = static_cast<std::size_t>(slot);
    auto& lock = AddPicture(board, "HomeLock" + std::to_string(slot), "home_lock",
                            {BoardLayout::kCell, BoardLayout::kCell}, false);
    // Steps 0 to 50 of a route lie on the ring and 51 to 56 in the home column, so 53 is the
    // column's third square. For slot 0 that is column 7, row 3, at (0, -160).
    lock.position = layout.squares[static_cast<std::size_t>(layout.routes[s][53])].position;
    out.homeLocks[s] = &lock;

    // The dice hang on the root, not on the board, so scaling the board leaves their size and
    // place alone.
    auto& diceObject = out.root->AddChild("Dice" + std::to_string(slot));
    diceObject.position = kDicePositions[s];
    diceObject.size = {80.f, 80.f};
    diceObject.Add<engine::Picture>().sprite = "dice_background";
    auto& button = diceObject.Add<engine::Button>();
    auto& dice = diceObject.Add<GameDiceController>();
    dice.button = &button;
    dice.isMyDice = slot == 0;
    dice.diceValueObject = &AddPicture(diceObject, "DiceValue", "dice_1", {64.f, 64.f});
    auto& anim = AddPicture(diceObject, "DiceAnim", "dice_rolling", {64.f, 64.f}, false);
    auto& animator = anim.Add<engine::Animator>();
    animator.AddState(GameDiceController::kRollState, kDiceRollSeconds);
    auto& relay = anim.Add<DiceController2>();
    relay.mainDice = &dice;
    // The lambda captures the component that relay refers to, not the local name, so it stays
    // valid after this pass of the loop for as long as the component lives.
    animator.OnStateEnd(GameDiceController::kRollState, [&relay] { relay.FinishAnim(); });
    dice.diceAnim = &anim;
    dice.notInteractable = &AddPicture(diceObject, "DiceShadow", "dice_shadow", {80.f, 80.f});
    if (slot == 0) {
      auto& arrow = AddPicture(diceObject, "DiceArrow", "arrow", {48.f, 48.f}, false);
      arrow.position = {0.f, 70.f};
      dice.arrowObject = &arrow;
    }
    // Init comes after the button, pictures and animation are assigned, so whatever it reads of
    // them is already filled in.
    dice.Init(out.logic);
    out.dice[s] = &dice;
    out.logic->dice[s] = &diceObject;

    for (int p = 0; p < 4; ++p) {
      const auto pi = static_cast<std::size_t>(p);
      auto& pawnObject = board.AddChild("Pawn" + std::to_string(slot) + "_" + std::to_string(p));
      pawnObject.position = layout.yardSpots[s][pi];
      pawnObject.size = {36.f, 36.f};
      pawnObject.Add<engine::Button>();
      auto& pawn = pawnObject.Add<LudoPawnController>();
      pawn.pawnTop = &AddPicture(pawnObject, "PawnTop", "pawn", {36.f, 36.f});
      pawn.pawnTopMultiple =
          &AddPicture(pawnObject, "PawnTopMultiple", "pawn_pair", {36.f, 36.f}, false);
      pawn.highlight = &AddPicture(pawnObject, "Highlight", "pawn_highlight", {48.f, 48.f}, false);
      pawn.index = p;
      pawn.path.reserve(static_cast<std::size_t>(BoardLayout::kRouteLength));
      // Turns square indices into square controllers, from the slot's start square to its final
      // one. Slot 0 starts on Square47, passes Square51 at step 4 and wraps to Square0 at step 5.
      for (int k = 0; k < BoardLayout::kRouteLength; ++k)
        pawn.path.push_back(
            out.squares[static_cast<std::size_t>(layout.routes[s][static_cast<std::size_t>(k)])]);
      pawn.Init(&diceObject, out.logic);
      out.pawns[s][pi] = &pawn;
      out.logic->Pawns[s][pi] = &pawnObject;
    }
  }
  (void)engine;
  return out;
}

// Seat and slot are separate numbers: with seat 2 at slot 0, the pawns of slot 0 carry player
// index 2. The slot must be 0 to 3 on a board filled by BuildBoard. Binding a slot again renumbers
// its pawns, but a seat bound to it earlier keeps its pointers.
void BindSeatToSlot(BoardObjects& board, PlayerObject& seat, int seatIndex, int slot) {
  const auto s = static_cast<std::size_t>(slot);
  seat.dice = &board.dice[s]->gameObject();
  seat.homeLockObjects = board.homeLocks[s];
  for (std::size_t p = 0; p < 4; ++p) {
    seat.pawns[p] = &board.pawns[s][p]->gameObject();
    board.pawns[s][p]->setPlayerIndex(seatIndex);
  }
}

}  // namespace kestrova::rules
