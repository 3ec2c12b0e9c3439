/*
 * Shows a match on the scene's widgets and links it to the room. SetUpMatch builds the seats,
 * sorts them by id and starts the rule core on the board; from then on the core decides turns,
 * places and departures. The local timer, departing players and room messages feed the core, often
 * after waiting for the board to settle, and FollowCore then drains the core's notes through
 * ShowNote into avatars, dice, timers, prizes and outgoing events. Code that changes the core's
 * flow therefore has to be followed by FollowCore. Game messages that arrive before the set-up are
 * dropped.
 */
#include "match/game_gui.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/app.h"
#include "core/events.h"
#include "core/game_manager.h"
#include "core/record_ops.h"
#include "core/room_events.h"
#include "core/static_strings.h"
#include "economy/coins.h"
#include "match/seat_widgets.h"
#include "rules/dice.h"
#include "rules/ludo_game.h"
#include "rules/ludo_path.h"
#include "rules/ludo_pawn.h"
#include "social/social_features.h"

namespace kestrova {
namespace {

// Takes null, so callers can pass scene objects that a layout leaves unset.
void Show(engine::GameObject* object, bool shown) {
  if (object) object->SetActive(shown);
}

rules::GameDiceController* DiceOf(const PlayerObject& seat) {
  return seat.dice ? seat.dice->Get<rules::GameDiceController>() : nullptr;
}

}  // namespace

// The listeners capture this object, so OnDestroy has to take both away again. The handle returned
// for the event listener is kept for that.
void GameGUIController::Awake() {
  auto& room = App::Of(engine()).room();
  eventListener_ =
      room.AddEventListener([this](std::uint8_t code, const services::EventContent& content,
                                   int sender) { OnEvent(code, content, sender); });
  room.AddRoomListener(this);
  roomListening_ = true;
}

void GameGUIController::OnDestroy() {
  auto& room = App::Of(engine()).room();
  room.RemoveEventListener(eventListener_);
  // The flag keeps the room listener from being removed when it was not added, or twice.
  if (roomListening_) room.RemoveRoomListener(this);
  roomListening_ = false;
}

void GameGUIController::Start() {
  SetUpMatch();
}

// The back key closes an open leave question first, leaves at once when the finish window is up,
// and otherwise asks.
void GameGUIController::Update(double) {
  if (!engine().backKeyDown()) return;
  if (leaveAsked()) {
    CancelLeave();
  } else if (FinishWindowActive) {
    LeaveGame(true);
  } else {
    RequestLeave();
  }
}

// Observers are called on the spot, in list order, so they see the state as it is in the middle of
// the step that reports.
void GameGUIController::Report(const MatchEvent& event) const {
  for (const auto& observer : observers_) observer(event);
}

// Expects slots to be indexed by seat, not sorted. Without a board, or with more seats than the
// core holds, it returns without starting a core, so users of core() check for null.
void GameGUIController::StartMatchCore(const std::vector<int>& slots, int firstSeat) {
  if (!board) return;
  const auto& session = App::Of(engine()).session();
  namespace core = rules::core;
  core::MatchSetup setup;
  // Modes other than Master and Quick are played by the Classic rules.
  setup.mode = session.mode == MyGameMode::Master  ? core::Mode::Master
               : session.mode == MyGameMode::Quick ? core::Mode::Quick
                                                   : core::Mode::Classic;
  setup.endStuckMatches = true;  // as this controller ends them
  const int n = static_cast<int>(playerObjects.size());
  // The per-seat arrays of the setup are filled by index below, so the count is checked first.
  if (n > core::kMaxSeats) return;
  setup.seats = n;
  setup.localSeat = myIndex;
  for (int i = 0; i < n; ++i) {
    const auto s = static_cast<std::size_t>(i);
    setup.isBot[s] = playerObjects[s]->isBot;
    setup.slots[s] = static_cast<std::uint8_t>(slots[s]);
  }
  setup.firstSeat = firstSeat;
  setup.firstPlacePrize = firstPlacePrize;
  setup.secondPlacePrize = secondPlacePrize;
  // The session keeps the script for the whole match.
  setup.script.diceValues = session.botDiceValues.data();
  // The core gets pointers into the session's vectors, so these must not be resized or cleared
  // while the match runs.
  setup.script.diceCount = static_cast<int>(session.botDiceValues.size());
  setup.script.delays = session.botDelays.data();
  setup.script.delayCount = static_cast<int>(session.botDelays.size());
  board->StartMatchCore(setup);
  board->matchCore()->FollowMatch();
}

PlayerAvatarController* GameGUIController::AvatarOf(const PlayerObject& seat) const {
  return seat.AvatarObject ? seat.AvatarObject->Get<PlayerAvatarController>() : nullptr;
}

UpdatePlayerTimer* GameGUIController::TimerOf(const PlayerObject& seat) const {
  return seat.timer ? seat.timer->Get<UpdatePlayerTimer>() : nullptr;
}

// Null without a board. A non-null result therefore also means that board can be used, which
// several methods below rely on.
rules::MatchCore* GameGUIController::core() const {
  return board ? board->matchCore() : nullptr;
}

// Gives 0 when there is no core, which cannot be told from seat 0 being on turn; callers that care
// check core() too.
int GameGUIController::currentPlayerIndex() const {
  const auto* c = core();
  return c ? c->flow().current() : 0;
}

bool GameGUIController::AllPlayersReady() const {
  const auto* c = core();
  return c && c->flow().allPlayersReady();
}

bool GameGUIController::iFinished() const {
  const auto* c = core();
  return c && c->flow().localFinished();
}

int GameGUIController::ActivePlayersInRoom() const {
  const auto* c = core();
  return c ? c->flow().activePlayers() : 0;
}

// Null when the index falls outside the seats, for instance before the seats are built.
std::shared_ptr<PlayerObject> GameGUIController::CurrentSeat() const {
  const int current = currentPlayerIndex();
  if (current < 0 || current >= static_cast<int>(playerObjects.size())) return nullptr;
  return playerObjects[static_cast<std::size_t>(current)];
}

// r must be 0 to 3, as it indexes the table unchecked. Each row is the first one shifted right by
// r: for r = 1 slot 0 turns from yellow to blue, slot 1 takes the yellow, and the board is turned
// by -90 degrees.
void GameGUIController::ApplyColours(int r) {
  // Slot colours for each arrangement, and the board turned so its printed colours match.
  const std::array<std::array<engine::Color, 4>, 4> table = {{
      {colorYellow, colorGreen, colorRed, colorBlue},
      {colorBlue, colorYellow, colorGreen, colorRed},
      {colorRed, colorBlue, colorYellow, colorGreen},
      {colorGreen, colorRed, colorBlue, colorYellow},
  }};
  colorArrangement = r;
  for (std::size_t slot = 0; slot < 4; ++slot) {
    const engine::Color colour = table[static_cast<std::size_t>(r)][slot];
    if (diceBackgrounds[slot]) diceBackgrounds[slot]->color = colour;
    for (auto* pawnObject : PlayersPawns[slot]) {
      if (!pawnObject) continue;
      auto* pawn = pawnObject->Get<rules::LudoPawnController>();
      // A pawn has two figures, and both are tinted so that the colour stays the same whichever
      // one is shown.
      for (auto* figure : {pawn ? pawn->pawnTop : nullptr, pawn ? pawn->pawnTopMultiple : nullptr})
        if (figure)
          if (auto* picture = figure->Get<engine::Picture>()) picture->color = colour;
    }
  }
  if (ludoBoard) ludoBoard->rotation = -90.f * static_cast<float>(r);
}

// Takes the stake and counts the game in one record update, at set-up. LeaveGame does not give the
// stake back, and CreditPrize later adds the prize to the reduced balance.
void GameGUIController::TakeStake() {
  auto& app = App::Of(engine());
  auto& session = app.session();
  services::RecordChanges changes;
  record::AddToCounter(changes, MyPlayerData::Coins, session.myPlayerData.GetCoins(),
                       -static_cast<std::int64_t>(session.payoutCoins));
  // A record that is not loaded yet counts games from -1, as its reader says.
  record::AddToCounter(changes, MyPlayerData::GamesPlayed,
                       session.myPlayerData.GetPlayedGamesCount(), 1);
  if (!changes.empty()) record::UpdateUserData(app, changes);
}

// The order of the parts matters: seats are built and sorted before myIndex is known, slots depend
// on myIndex, the core needs the slots, and players already gone are reported to the core after it
// has started. Polling for the first turn comes last.
void GameGUIController::SetUpMatch() {
  auto& app = App::Of(engine());
  auto& session = app.session();
  auto& room = app.room();

  // A private match starts with two ready players whatever the session's count.
  // setPlayerDisconnected lowers this number when someone leaves.
  requiredToStart = session.type == MyGameType::Private ? 2 : session.requiredPlayers;
  Raise(room, ReadyToPlayEvent{});
  // Drawn on this device alone, so another device may show the same seat in another colour.
  ApplyColours(engine().random().Range(0, 4));
  TakeStake();

  auto& container = StaticGameVariablesController::Get(engine());
  emojiSprites = container.emoji;
  animEmojis = container.animatedEmojis;
  transparent = container.transparent;
  myId = room.LocalPlayerName();

  // Each id keeps the name and picture of its own slot, so an empty slot cannot shift them.
  struct Entry {
    std::string id, name, avatar;
  };
  // The local player goes first and the opponents follow in session order; the sort below settles
  // the real seats.
  std::vector<Entry> entries = {{myId, session.nameMy.value_or(""), session.avatarMy.value_or("")}};
  for (std::size_t i = 0; i < session.opponentsIDs.size(); ++i) {
    if (!session.opponentsIDs[i] || session.opponentsIDs[i]->empty()) continue;
    entries.push_back({*session.opponentsIDs[i], session.opponentsNames[i].value_or(""),
                       session.opponentsAvatars[i].value_or("")});
  }
  playerObjects.clear();
  for (const auto& e : entries) {
    auto seat = std::make_shared<PlayerObject>(e.name, e.id, e.avatar);
    if (seat->isBot) {
      seat->data = PlayerObject::MakeBotRecord(engine().random());
    } else if (seat->id != myId) {
      // The record may arrive after the seats are gone. The weak pointer lets such a late answer
      // fall away instead of writing to a dead seat or keeping it alive.
      std::weak_ptr<PlayerObject> weak = seat;
      record::getPlayerDataRequest(app, seat->id, [weak](MyPlayerData data) {
        if (auto s = weak.lock()) s->data = std::move(data);
      });
    }
    playerObjects.push_back(std::move(seat));
  }
  const int n = static_cast<int>(playerObjects.size());
  // Neighbours are swapped only when the later id comes strictly before the earlier one; n passes
  // are enough to order n seats. Hand-over messages carry seat numbers, so the devices of a match
  // have to arrive at the same order.
  for (int pass = 0; pass < n; ++pass)
    for (int j = 0; j + 1 < n; ++j)
      if (IdBefore(playerObjects[static_cast<std::size_t>(j + 1)]->id,
                   playerObjects[static_cast<std::size_t>(j)]->id))
        std::swap(playerObjects[static_cast<std::size_t>(j)],
                  playerObjects[static_cast<std::size_t>(j + 1)]);

  // Computer seats wear faces of their own, the same on every device.
  const auto& faces = StaticGameVariablesController::Get(engine()).avatars;
  if (faces.size() > 1) {
    // The last built-in picture is the gallery choice, never a face.
    const std::vector<std::string> builtIn(faces.begin(), faces.end() - 1);
    // The seed comes from the bot script, which replaces a draw from this device's own generator.
    // A seat that gets an empty face keeps the picture it had.
    const auto botFaces = ChooseBotAvatars(playerObjects, builtIn,
                                           BotScriptSeed(session.botDiceValues, session.botDelays));
    for (std::size_t i = 0; i < playerObjects.size(); ++i)
      if (playerObjects[i]->isBot && !botFaces[i].empty()) playerObjects[i]->avatar = botFaces[i];
  }

  // Found after the sort, because sorting moves the local player away from the front.
  myIndex = 0;
  for (int i = 0; i < n; ++i)
    if (playerObjects[static_cast<std::size_t>(i)]->id == myId) myIndex = i;
  session.myPlayerIndex = myIndex;

  // The slot of each seat. Seat i sits in slot (i - myIndex) mod 4, so that every device has the
  // same seats side by side and their routes meet on the same squares; with three seats the
  // free slot is a different one on each device. Two seats sit opposite (or side by side when
  // the layout says so), and the other two slots are hidden.
  const bool diagonal = n == 2 && SecondPlayerOnDiagonal;
  // With four seats and myIndex 2, seat 1 gives (1 - 2) % 4 = -1, then (-1 + 4) % 4 = slot 3, and
  // seat 3 gives slot 1. With three seats and myIndex 1, seats 0, 1 and 2 take slots 3, 0 and 1,
  // and slot 2 stays free. The local seat gets slot 0.
  const auto slotOf = [&](int seatIndex) {
    const int after = ((seatIndex - myIndex) % n + n) % n;
    if (n <= 2) return after == 0 ? 0 : diagonal ? 2 : 1;
    return ((seatIndex - myIndex) % 4 + 4) % 4;
  };
  std::vector<int> slotsInUse;
  for (int i = 0; i < n; ++i) slotsInUse.push_back(slotOf(i));
  // Copied before the sort: the core wants the slots by seat, while the loop below walks them in
  // slot order.
  const std::vector<int> slotsInSeatOrder = slotsInUse;
  std::sort(slotsInUse.begin(), slotsInUse.end());
  ActivePlayers.clear();
  for (int slot = 0; slot < 4; ++slot) {
    const auto s = static_cast<std::size_t>(slot);
    if (std::find(slotsInUse.begin(), slotsInUse.end(), slot) != slotsInUse.end()) {
      ActivePlayers.push_back(Players[s]);
      continue;
    }
    // A slot no seat sits in shows nothing: no avatar, pawns or dice of a player who is not there.
    Show(Players[s], false);
    Show(PlayersDices[s], false);
    for (auto* pawn : PlayersPawns[s]) Show(pawn, false);
  }

  // Ties each seat to the widgets of its slot, starting with the local seat and going round. The
  // seat holds plain pointers to scene objects, and several of them may be null.
  for (int k = 0; k < n; ++k) {
    const int seatIndex = (myIndex + k) % n;
    const int slot = slotOf(seatIndex);
    const auto s = static_cast<std::size_t>(slot);
    PlayerObject& seat = *playerObjects[static_cast<std::size_t>(seatIndex)];
    seat.timer = PlayersTimers[s];
    seat.ChatBubble = PlayersChatBubbles[s];
    seat.ChatBubbleText = PlayersChatBubblesText[s];
    seat.ChatbubbleImage = PlayersChatBubblesImage[s];
    seat.dice = PlayersDices[s];
    seat.homeLockObjects = HomeLockObjects[s];
    for (std::size_t p = 0; p < 4; ++p) {
      seat.pawns[p] = PlayersPawns[s][p];
      // The pawn controllers are arranged by slot, so each must be told which seat it now plays
      // for.
      if (auto* pawn = seat.pawns[p] ? seat.pawns[p]->Get<rules::LudoPawnController>() : nullptr)
        pawn->setPlayerIndex(seatIndex);
    }
    seat.AvatarObject = Players[s];
    if (auto* avatar = AvatarOf(seat)) {
      if (avatar->Name) avatar->Name->text = seat.name;
      if (avatar->Avatar && !seat.avatar.empty()) avatar->Avatar->sprite = seat.avatar;
    }
    if (slot != 0 && PlayersAvatarsButton[s]) {
      // Old listeners go first, or a click could run more than one. The new one keeps its own copy
      // of the id, so it does not depend on the seat object.
      PlayersAvatarsButton[s]->RemoveAllListeners();
      PlayersAvatarsButton[s]->AddListener([this, id = seat.id] { ButtonClick(id); });
    }
  }

  if (session.firstPlayerInGame < 0 || session.firstPlayerInGame >= n) {
    spdlog::error("first seat {} is outside the {} seats; starting at seat {}",
                  session.firstPlayerInGame, n, n > 0 ? session.firstPlayerInGame % n : 0);
  }
  // An index outside the seats is wrapped instead of stopping the set-up: with four seats, 5
  // becomes 1 and -1 becomes 3.
  const int firstSeat = n > 0 ? ((session.firstPlayerInGame % n) + n) % n : 0;
  session.currentPlayer = n > 0 ? playerObjects[static_cast<std::size_t>(firstSeat)] : nullptr;
  // The session shares the same seat objects, so later changes such as a loaded record show up
  // there too.
  session.playerObjects = playerObjects;

  const Prizes prizes = PrizesFor(n, session.payoutCoins);
  firstPlacePrize = prizes.firstPlacePrize;
  secondPlacePrize = prizes.secondPlacePrize;
  if (firstPrizeText) firstPrizeText->text = CoinText(firstPlacePrize);
  if (secondPrizeText) secondPrizeText->text = CoinText(secondPlacePrize);
  // With no second prize its widget is hidden and the first prize moves into its place.
  if (secondPlacePrize == 0 && SecondPrizeObject) {
    Show(SecondPrizeObject, false);
    if (firstPrizeObject) firstPrizeObject->position = SecondPrizeObject->position;
  }

  StartMatchCore(slotsInSeatOrder, firstSeat);

  const bool captureRule = session.mode != MyGameMode::Classic;
  session.needToKillOpponentToEnterHome = captureRule;
  // The locks are shown for all seats at the start, since nobody has made a capture yet.
  if (captureRule)
    for (auto& seat : playerObjects) Show(seat->homeLockObjects, true);

  // A player who left before the set-up cannot report ready any more. It is counted as ready and
  // handed to the core as departed, so the start does not wait for it.
  std::vector<std::string> present;
  for (const auto& player : room.OtherPlayers()) present.push_back(player.name);
  for (int i = 0; i < n; ++i) {
    const PlayerObject& seat = *playerObjects[static_cast<std::size_t>(i)];
    if (seat.isBot) {
      session.readyPlayersCount += 1;
    } else if (seat.id != myId &&
               std::find(present.begin(), present.end(), seat.id) == present.end()) {
      session.readyPlayersCount += 1;
      setPlayerDisconnected(i);
    }
  }
  FollowCore();

  // Polls ten times a second until enough players are ready, or until the finish window or an
  // early hand-over from the first seat ends the wait.
  InvokeRepeating("WaitForPlayers", 0.1, 0.1, [this] {
    auto& s = App::Of(engine()).session();
    if (s.readyPlayersCount < requiredToStart || FinishWindowActive) return;
    // Cancelled before the first turn starts, so that the turn cannot be started a second time by
    // the next poll.
    CancelInvoke("WaitForPlayers");
    if (auto* c = core()) {
      board->ResyncCore();  // pawns a tool or a test put in place
      c->FirstTurn();
    }
    FollowCore();
  });
}

// --- the rule core's flow, shown ----------------------------------------------------------------

void GameGUIController::FollowCore() {
  auto* c = core();
  // Showing a note can run waiting room events, and those call FollowCore again. The inner call
  // returns at once, and the loop of the outer one picks up the notes it left, which keeps them in
  // order.
  if (!c || following_) return;  // the outer call shows what the inner ones add
  following_ = true;
  // Notes are drained before held finishes are tried, and a released finish brings new notes, so
  // the two alternate. The loop ends because each release removes one entry from the held list.
  do {
    while (auto note = c->TakeMatchNote()) ShowNote(*note);
  } while (ReleaseHeldFinish());
  following_ = false;
  // Pawns home as the core counts them (a position set up with pawns home counts too).
  const auto& position = c->flow().position();
  for (int seat = 0; seat < static_cast<int>(playerObjects.size()) && seat < rules::core::kMaxSeats;
       ++seat)
    playerObjects[static_cast<std::size_t>(seat)]->finishedPawns =
        position.pawnsHome[static_cast<std::size_t>(seat)];
  // After its own finish the local player may watch the others play on.
  if (c->flow().localFinished() && !FinishWindowActive) Show(TIPButtonObject, true);
}

// Translates the core's match-level events into calls below; kinds not listed are passed over.
void GameGUIController::ShowNote(const rules::MatchCore::MatchNote& note) {
  using K = rules::core::Event::Kind;
  const rules::core::Event& e = note.event;
  switch (e.kind) {
    case K::TurnStart:
      ShowTurn(e.seat);
      break;
    case K::HandOver:
      ShowHandOver(e.seat);
      break;
    case K::TimerExpired:
      Report({MatchEvent::Kind::TimerExpired, e.seat});
      break;
    case K::Finish:
      ShowFinish(e.seat, e.place, e.prize, note.ranked);
      break;
    case K::Departure:
      ShowDeparture(e.seat);
      break;
    case K::End:
      ShowGameFinishWindow();
      break;
    default:
      break;
  }
}

// Shades the dice of all seats before clearing the one on turn, so that no earlier seat stays lit.
// A seat outside the range leaves them all shaded.
void GameGUIController::ShowTurn(int seatIndex) {
  auto& session = App::Of(engine()).session();
  for (auto& seat : playerObjects)
    if (auto* dice = DiceOf(*seat)) dice->EnableDiceShadow();
  if (seatIndex < 0 || seatIndex >= static_cast<int>(playerObjects.size())) return;
  auto seat = playerObjects[static_cast<std::size_t>(seatIndex)];
  if (auto* dice = DiceOf(*seat)) dice->DisableDiceShadow();
  // Set before the report, so that an observer reading the session finds the new player.
  session.currentPlayer = seat;
  Report({MatchEvent::Kind::TurnStart, seatIndex});
  if (seat->id == myId) {
    SetMyTurn();
  } else if (seat->isBot) {
    BotTurn();
  } else {
    SetOpponentTurn();
  }
  // Events of this seat that came before its turn began here apply now.
  if (board) board->RunWaiting();
}

// Runs for hand-overs of local, remote and computer seats. Only the device whose own seat hands
// over sends the event; for a computer seat nothing is sent, as each device plays it by itself.
void GameGUIController::ShowHandOver(int seatIndex) {
  // Every hand-over, whoever's, shows the board the rule core has.
  if (auto* c = core()) c->HandedOver(board->ViewOfControllers(seatIndex));
  Report({MatchEvent::Kind::HandOver, seatIndex});
  if (seatIndex == myIndex) {
    Raise(App::Of(engine()).room(), NextPlayerTurnEvent{myIndex});
    if (auto* mini = App::Of(engine()).session().miniGame) mini->setOpponentTurn();
  }
  SendDepartedPawnsHome();
}

// Appends to playersFinished in the order the core announces places, and the finish window and the
// end report both rely on that order.
void GameGUIController::ShowFinish(int seatIndex, int place, std::int32_t prize, bool ranked) {
  if (seatIndex < 0 || seatIndex >= static_cast<int>(playerObjects.size())) return;
  auto seat = playerObjects[static_cast<std::size_t>(seatIndex)];
  playersFinished.push_back(seat);
  MarkFinished(*seat, place, prize);
  if (seatIndex == myIndex) {
    auto& room = App::Of(engine()).room();
    // The local player has nothing left to play, so the app may stay in the background for longer.
    room.SetBackgroundTimeout(StaticStrings::roomDisconnectTimeoutLong);
    // A place given by the board at a match's end is the same on every device: nothing is sent.
    if (!ranked) Raise(room, FinishedGameEvent{myId});
    // Each device books its own player's prize and leaves the others' records alone.
    CreditPrize(place);
  }
  if (auto* avatar = AvatarOf(*seat)) avatar->setPositionSprite(place);
}

// Hides the seat's dice and marks its avatar. Pawns may stay on the board a while longer, until
// the core has taken them off.
void GameGUIController::ShowDeparture(int seatIndex) {
  if (seatIndex < 0 || seatIndex >= static_cast<int>(playerObjects.size())) return;
  auto seat = playerObjects[static_cast<std::size_t>(seatIndex)];
  Report({MatchEvent::Kind::Departure, seatIndex});
  if (auto* avatar = AvatarOf(*seat)) avatar->PlayerLeftRoom();
  Show(seat->dice, false);
  SendDepartedPawnsHome();
}

void GameGUIController::SendDepartedPawnsHome() {
  // A departed seat's pawns leave the board when the core says so (in its turn, or when the
  // turn passes it); the board shows them going back to their yards.
  auto* c = core();
  if (!c) return;
  const auto& flow = c->flow();
  const auto& position = flow.position();
  for (int s = 0; s < static_cast<int>(playerObjects.size()) && s < rules::core::kMaxSeats; ++s) {
    // The bit mask has one bit per seat: with 0b1011, seat 2 is out of play. A seat that finished
    // keeps its pawns where they are.
    if (((flow.activeSeats() >> s) & 1U) || flow.hasFinished(s)) continue;  // still playing
    std::array<rules::LudoPawnController*, 4> leaving{};
    std::size_t count = 0;
    for (std::size_t p = 0; p < 4; ++p) {
      auto* pawn = board->PawnAt(s, static_cast<int>(p));
      // Picks pawns that the board shows on the route while the core has them in the yard, such as
      // board position 12 against core route -1. A walking pawn is left alone and can be caught by
      // a later call.
      if (pawn && pawn->currentPosition >= 0 && !pawn->walking() &&
          position.route[static_cast<std::size_t>(s)][p] < 0)
        leaving[count++] = pawn;
    }
    // Off the squares first: sending a paired pawn home takes its partner along.
    for (std::size_t i = 0; i < count; ++i)
      if (auto* square = leaving[i]->square()) square->RemovePawn(leaving[i]);
    // The position is checked again, because a partner may already have gone home with the pawn
    // before it.
    for (std::size_t i = 0; i < count; ++i)
      if (leaving[i]->currentPosition >= 0) leaving[i]->GoToInitPosition();
  }
}

// Tells whether the turn will come to the seat without a message from another player, so that its
// events can be kept until then instead of being refused.
bool GameGUIController::ReachesTurnByItself(int seat) const {
  const int n = static_cast<int>(playerObjects.size());
  const auto* c = core();
  if (!c || FinishWindowActive || seat < 0 || seat >= n) return false;
  const auto& flow = c->flow();
  const int current = flow.current();
  // Before the first turn: it begins at the current seat once every player is ready, which a
  // sender that has begun already saw.
  if (seat == current) return !flow.allPlayersReady();
  // Only a computer's turn, which this device plays by itself, may stand before it.
  if (!flow.isBot(current)) return false;
  // With computer seats 1 and 2, human seats 0 and 3 and seat 1 on turn, seat 3 gives true: only
  // seat 2 lies between. Seat 0 gives false, as active human seat 3 comes first. Seats no longer
  // in play are stepped over.
  for (int k = 1; k < n; ++k) {
    const int i = (current + k) % n;
    if (i == seat) return true;
    if (((flow.activeSeats() >> i) & 1U) && !flow.isBot(i)) return false;
  }
  return false;
}

void GameGUIController::SetMyTurn() {
  if (auto* mini = App::Of(engine()).session().miniGame) mini->setMyTurn();
  StartTimer();
}

void GameGUIController::BotTurn() {
  engine().audio().Play(oppoTurnSource, 1.f, false);
  StartTimer();
  if (auto* mini = App::Of(engine()).session().miniGame) mini->BotTurn(true);
}

void GameGUIController::SetOpponentTurn() {
  engine().audio().Play(oppoTurnSource, 1.f, false);
  StartTimer();
}

void GameGUIController::PlayMyTurnSound() {
  engine().audio().Play(myTurnSource, 1.f, false);
}

// The core has already settled the outcome when this runs; all that is left is to show its notes.
// The next two methods work the same way.
void GameGUIController::SendFinishTurn() {
  FollowCore();
}

void GameGUIController::FinishedGame() {
  FollowCore();
}

void GameGUIController::BoardSettled() {
  FollowCore();
}

void GameGUIController::OnLocalTimerExpired() {
  auto* c = core();
  // A timer can run out just as the turn passes on, so the expiry counts only while the local seat
  // is still on turn.
  if (FinishWindowActive || !c || c->flow().current() != myIndex) return;
  c->LocalTimerExpired();
  FollowCore();
}

// Goes through all slots, so starting one timer also hides the one before. Without a current seat
// every timer is hidden.
void GameGUIController::StartTimer() {
  auto seat = CurrentSeat();
  for (auto* timerObject : PlayersTimers) {
    if (!timerObject) continue;
    auto* timer = timerObject->Get<UpdatePlayerTimer>();
    const bool current = seat && timerObject == seat->timer;
    if (timer) {
      // A timer object without the timer component is simply switched on or off.
      timer->Show(current);
    } else {
      timerObject->SetActive(current);
    }
  }
}

void GameGUIController::restartTimer() {
  if (auto seat = CurrentSeat())
    if (auto* timer = TimerOf(*seat)) timer->restartTimer();
}

void GameGUIController::PauseTimers() {
  if (auto seat = CurrentSeat())
    if (auto* timer = TimerOf(*seat)) timer->Pause();
}

void GameGUIController::StopTimers() {
  for (auto* timerObject : PlayersTimers) {
    if (!timerObject) continue;
    if (auto* timer = timerObject->Get<UpdatePlayerTimer>()) {
      timer->Show(false);
    } else {
      timerObject->SetActive(false);
    }
  }
}

// Gives the index into playerObjects, which is also the seat number, or -1 for an id that is not
// in the match.
int GameGUIController::GetPlayerPosition(const std::string& id) const {
  for (std::size_t i = 0; i < playerObjects.size(); ++i)
    if (playerObjects[i]->id == id) return static_cast<int>(i);
  return -1;
}

// TakeStake has already removed the stake, so the whole prize is added. Win counters go up for
// first place alone, and only in two-player and four-player matches. Other places change nothing,
// and no update is sent.
void GameGUIController::CreditPrize(int place) {
  auto& app = App::Of(engine());
  auto& session = app.session();
  const auto& data = session.myPlayerData;
  services::RecordChanges changes;
  if (place == 1) {
    engine().audio().Play(WinSound, 1.f, false);
    record::AddToCounter(changes, MyPlayerData::Coins, data.GetCoins(), firstPlacePrize);
    record::AddToCounter(changes, MyPlayerData::TotalEarnings, data.GetTotalEarnings(),
                         firstPlacePrize);
    if (session.type == MyGameType::TwoPlayer)
      record::AddToCounter(changes, MyPlayerData::TwoPlayerWins, data.GetTwoPlayerWins(), 1);
    if (session.type == MyGameType::FourPlayer)
      record::AddToCounter(changes, MyPlayerData::FourPlayerWins, data.GetFourPlayerWins(), 1);
  } else if (place == 2) {
    record::AddToCounter(changes, MyPlayerData::Coins, data.GetCoins(), secondPlacePrize);
    record::AddToCounter(changes, MyPlayerData::TotalEarnings, data.GetTotalEarnings(),
                         secondPlacePrize);
  }
  if (!changes.empty()) record::UpdateUserData(app, changes);
}

// Entry for a finish reported by id. The local player and a remote one take different paths in the
// core, but FollowCore shows both.
void GameGUIController::SetFinishGame(const std::string& id, bool me) {
  const int position = GetPlayerPosition(id);
  if (position < 0) {
    spdlog::warn("finish of {} ignored: not a seat of this match", id);
    return;
  }
  auto* c = core();
  if (!c) return;
  if (me) {
    c->flow().FinishLocal();
  } else {
    c->RemoteFinish(position);
  }
  FollowCore();
}

// Takes the seat out of the display: the name is emptied, the dice hidden, and a crown shown for
// first place. The report goes out even when the seat has no avatar.
void GameGUIController::MarkFinished(PlayerObject& seat, int place, std::int32_t prize) {
  if (auto* avatar = AvatarOf(seat)) {
    if (avatar->Name) avatar->Name->text.clear();
    avatar->Active = false;
    avatar->finished = true;
    if (place == 1) Show(avatar->Crown, true);
  }
  Show(seat.dice, false);
  Report({MatchEvent::Kind::Finish, GetPlayerPosition(seat.id), place, prize});
}

// Reached from the core's End note, or from LeaveGame when the local player has finished and the
// others still play.
void GameGUIController::ShowGameFinishWindow() {
  if (FinishWindowActive) return;
  // Set before anything else, so that calls made from here already see the match as over and
  // repeated calls return at the check above.
  FinishWindowActive = true;
  CancelInvoke("WaitForPlayers");
  StopTimers();
  if (auto* mini = App::Of(engine()).session().miniGame) mini->setOpponentTurn();
  // The match is over here: the board need no longer agree with anyone's.
  SendDepartedPawnsHome();
  // Collects the seats still in play without a place. Departed seats are in neither this list nor,
  // unless they had finished, the other.
  std::vector<std::shared_ptr<PlayerObject>> others;
  MatchEvent end{MatchEvent::Kind::End};
  if (const auto* c = core()) {
    const auto& flow = c->flow();
    for (int s = 0; s < static_cast<int>(playerObjects.size()); ++s)
      if (((flow.activeSeats() >> s) & 1U) && !flow.hasFinished(s))
        others.push_back(playerObjects[static_cast<std::size_t>(s)]);
    // Any other value leaves `ending` as it was, which matters when the window opens before the
    // match has ended.
    switch (flow.ending()) {
      case rules::core::Ending::Finished:
        ending = rules::MatchEnding::Finished;
        break;
      case rules::core::Ending::NoMoves:
        ending = rules::MatchEnding::NoMoves;
        break;
      case rules::core::Ending::NoProgress:
        ending = rules::MatchEnding::NoProgress;
        break;
    }
  }
  end.ending = ending;
  for (auto& seat : playersFinished) end.finishOrder.push_back(GetPlayerPosition(seat->id));
  Report(end);
  // One line per match, so that the devices of one match can be compared by their logs.
  if (spdlog::should_log(spdlog::level::info)) {
    std::string order;
    for (auto& seat : playersFinished) order += (order.empty() ? "" : ", ") + seat->id;
    spdlog::info("match over: finish order {}", order.empty() ? "-" : order);
  }
  Show(leaveConfirm, false);  // nothing left to lose
  if (GameFinishWindow) {
    GameFinishWindow->localPlayerId = myId;
    GameFinishWindow->stake = App::Of(engine()).session().payoutCoins;
    GameFinishWindow->showWindow(playersFinished, others, firstPlacePrize, secondPlacePrize);
  }
}

void GameGUIController::setPlayerDisconnected(int seatIndex) {
  // Lowered even when the checks below return early, so that the remaining players can start
  // without the one who left.
  requiredToStart -= 1;
  if (FinishWindowActive) return;
  if (seatIndex < 0 || seatIndex >= static_cast<int>(playerObjects.size())) return;
  // Each device hears of a departure at its own moment, maybe in the middle of another seat's
  // turn: the core keeps the seat's pawns until the turn passes it, a point every device
  // reaches in the same state.
  if (auto* c = core()) c->Departed(seatIndex);
  FollowCore();
}

bool GameGUIController::PawnsLeaveOnPassing(int seatIndex) const {
  const auto* c = core();
  return c && c->flow().leavesOnPassing(seatIndex);
}

void GameGUIController::PlayerLeft(const std::string& playerId) {
  const int seat = GetPlayerPosition(playerId);
  if (seat >= 0) setPlayerDisconnected(seat);
}

void GameGUIController::OnPlayerLeftRoom(const services::PlayerInfo& player) {
  // Waits until running moves are done. The name is copied, as the player reference need not last
  // until then.
  AfterBoardSettles([this, id = player.name] { PlayerLeft(id); });
}

// After the local finish a first call opens the finish window instead of leaving; passing true
// goes straight to the menu.
void GameGUIController::LeaveGame(bool finishWindow) {
  if (iFinished() && !finishWindow) {
    ShowGameFinishWindow();
    return;
  }
  auto& app = App::Of(engine());
  auto& storage = app.storage();
  // The local count starts from 1 when nothing is stored, so the first match left stores 2.
  storage.SetInt("GamesPlayed", storage.GetInt("GamesPlayed", 1) + 1);
  engine().LoadScene("MenuScene");
  app.room().SetBackgroundTimeout(StaticStrings::roomDisconnectTimeoutLong);
  app.room().LeaveRoom();
  app.session().roomOwner = false;
  // Comes last, because it clears session data that the steps before it may still use.
  app.session().resetAllData();
}

void GameGUIController::RequestLeave() {
  // There is nothing to ask once the local player has finished or the match is over, and without a
  // dialog no question can be put. In the first case LeaveGame still opens the finish window.
  if (iFinished() || FinishWindowActive || !leaveConfirm) {
    LeaveGame(FinishWindowActive);
    return;
  }
  if (leaveMessage)
    leaveMessage->text = "Leaving now loses\nyour stake of " +
                         CoinText(App::Of(engine()).session().payoutCoins) + " coins.";
  Show(leaveConfirm, true);
}

void GameGUIController::ConfirmLeave() {
  Show(leaveConfirm, false);
  LeaveGame(FinishWindowActive);
}

void GameGUIController::CancelLeave() {
  Show(leaveConfirm, false);
}

bool GameGUIController::leaveAsked() const {
  return leaveConfirm && leaveConfirm->activeSelf();
}

void GameGUIController::PlayAgain() {
  App::Of(engine()).session().playAgain = true;
  LeaveGame(true);
}

void GameGUIController::TIPButton() {
  if (TIPObject) TIPObject->SetActive(!TIPObject->activeSelf());
}

void GameGUIController::SocialShare() {
  social::SocialShare(App::Of(engine()));
}

void GameGUIController::ShareCallback(const services::SocialAnswer& answer) {
  social::ShareCallback(App::Of(engine()), answer);
}

void GameGUIController::ShareScreenShot() {
  social::ShareScreenShot(App::Of(engine()), *this);
}

// The id is stored even when it belongs to no seat. A remote player's data may still be empty if
// its record request has not been answered.
void GameGUIController::ButtonClick(const std::string& id) {
  CurrentPlayerID = id;
  const int seat = GetPlayerPosition(id);
  if (seat < 0 || !playerInfo) return;
  const auto& s = *playerObjects[static_cast<std::size_t>(seat)];
  playerInfo->ShowPlayerInfo(s.avatar, s.name, s.data);
}

// Without a board there is nothing to wait for, and the function runs at once.
void GameGUIController::AfterBoardSettles(std::function<void()> fn) {
  if (board) {
    board->WhenSettled(std::move(fn));
  } else {
    fn();
  }
}

// Filters by code first, so foreign events pass without a log line and only the listed ones can
// give the warning about an unfinished set-up.
void GameGUIController::OnEvent(std::uint8_t code, const services::EventContent& content,
                                int senderActor) {
  switch (code) {
    case Code(EnumRoom::NextPlayerTurn):
    case Code(EnumRoom::FinishedGame):
    case Code(EnumRoom::SendChatMessage):
    case Code(EnumRoom::SendChatEmojiMessage):
    case Code(EnumRoom::AddFriend):
    case Code(EnumRoom::SendChatAnimEmojiMessage):
      break;
    default:
      return;
  }
  if (!started()) {
    spdlog::warn("room event {} from actor {} ignored: the match is not set up yet", code,
                 senderActor);
    return;
  }
  // The lambda holds a copy of the content, since it may run long after this call has returned.
  auto handle = [this, code, content, senderActor] { HandleEvent(code, content, senderActor); };
  if (code == Code(EnumRoom::NextPlayerTurn) && board) {
    // A hand-over belongs to its seat's turn, which may not have begun here yet; one of the
    // first seat before the first turn began here starts this device's match instead.
    const auto turn = DecodeNextPlayerTurn(content, static_cast<int>(playerObjects.size()));
    // If seat 2 is first and its hand-over arrives before the first turn began here, waiting for
    // seat 2's turn would hold back the message that starts it. Such a message goes on with -1 in
    // place of a seat. So does one that cannot be decoded, which OnNextPlayerTurn then rejects
    // with an error.
    const bool startsTheMatch = turn && !AllPlayersReady() && turn->seat == currentPlayerIndex();
    board->WhenTurnReached(turn && !startsTheMatch ? turn->seat : -1, std::move(handle));
    return;
  }
  AfterBoardSettles(std::move(handle));
}

void GameGUIController::HandleEvent(std::uint8_t code, const services::EventContent& content,
                                    int senderActor) {
  if (code == Code(EnumRoom::NextPlayerTurn)) {
    OnNextPlayerTurn(content, senderActor);
  } else if (code == Code(EnumRoom::FinishedGame)) {
    OnFinishedGame(content, senderActor);
  } else {
    OnSocialEvent(code, content, senderActor);
  }
}

void GameGUIController::OnNextPlayerTurn(const services::EventContent& content, int senderActor) {
  const auto turn = DecodeNextPlayerTurn(content, static_cast<int>(playerObjects.size()));
  if (!turn) {
    spdlog::error("NextPlayerTurn from actor {} ignored: {}", senderActor, turn.error());
    return;
  }
  const int s = turn->seat;
  const auto& room = App::Of(engine()).room();
  // The seat number in the message is the sender's own claim, so it is checked against the player
  // behind the actor number before the core sees it.
  if (!MayActForSeat(PlayersOf(room), SeatIdsOf(playerObjects), senderActor, s)) {
    spdlog::error("NextPlayerTurn from actor {} ignored: the sender does not sit at seat {}",
                  senderActor, s);
    return;
  }
  auto* c = core();
  if (!c) return;
  // A seat that has just finished still hands on the turn it finished in; a departed one no
  // longer does (its departure has passed the turn on already).
  const bool wasReady = c->flow().allPlayersReady();
  // Whether the first turn had begun is read before this call, which can start it. If it had not,
  // the poll is cancelled afterwards, or it would start the first turn again. A refused hand-over
  // changes nothing on the screen.
  const auto verdict = c->flow().RemoteHandOver(s);
  if (verdict != rules::core::Verdict::Applied) {
    spdlog::warn("NextPlayerTurn from seat {} ignored: {} (the current seat is {})", s,
                 rules::core::Describe(verdict), c->flow().current());
    return;
  }
  // The sender's match has begun, so every player was ready.
  if (!wasReady) CancelInvoke("WaitForPlayers");
  FollowCore();
}

void GameGUIController::OnFinishedGame(const services::EventContent& content, int senderActor) {
  const auto finish = DecodeFinishedGame(content);
  if (!finish) {
    spdlog::error("FinishedGame from actor {} ignored: {}", senderActor, finish.error());
    return;
  }
  const auto& room = App::Of(engine()).room();
  // Computer seats are played on each device, so a finish sent for one is refused along with a
  // finish sent in another player's name.
  if (PlayerObject::IsBotId(finish->playerId) ||
      !MayActAsPlayer(PlayersOf(room), senderActor, finish->playerId)) {
    spdlog::error("FinishedGame from actor {} ignored: it is not player {}", senderActor,
                  finish->playerId);
    return;
  }
  const int position = GetPlayerPosition(finish->playerId);
  auto* c = core();
  if (position < 0 || !c) {
    spdlog::warn("finish of {} ignored: not a seat of this match", finish->playerId);
    return;
  }
  if (!c->flow().FinishIsDue(position)) {
    // Without its pawns home the sender finished as the last one playing on its own device.
    // What made it the last (others' finishes, departures) reaches this device from other
    // senders and may still be on its way; its place comes after those.
    heldFinishes_.push_back(finish->playerId);
    // Nothing is shown yet. FollowCore tries the held finishes again each time it has drained the
    // notes.
    return;
  }
  c->RemoteFinish(position);
  FollowCore();
}

// Hands over at most one held finish per call and returns true when an entry was removed,
// including one whose id has no seat. Finishes that are not due stay in the list, in their order
// of arrival.
bool GameGUIController::ReleaseHeldFinish() {
  auto* c = core();
  if (!c) return false;
  for (std::size_t i = 0; i < heldFinishes_.size(); ++i) {
    const int position = GetPlayerPosition(heldFinishes_[i]);
    if (position >= 0 && !c->flow().FinishIsDue(position)) continue;
    heldFinishes_.erase(heldFinishes_.begin() + static_cast<std::ptrdiff_t>(i));
    if (position >= 0) c->RemoteFinish(position);
    return true;  // a finish can release another: the caller looks again
  }
  return false;
}

// Checks chat, emoji and friend events in one path: decode, compare the claimed sender with the
// actor, then make sure the sender has a seat.
void GameGUIController::OnSocialEvent(std::uint8_t code, const services::EventContent& content,
                                      int senderActor) {
  std::optional<std::string> sender;
  std::string error;
  bool addressedHere = true;
  // The decoders return different types, so this generic lambda reduces each result to a sender id
  // or an error text. Exactly one of the two is set.
  const auto take = [&](const auto& decoded, auto senderOf) {
    if (decoded)
      sender = senderOf(*decoded);
    else
      error = decoded.error();
  };
  if (code == Code(EnumRoom::SendChatMessage)) {
    take(DecodeChatMessage(content), [](const auto& e) { return e.senderId; });
  } else if (code == Code(EnumRoom::SendChatEmojiMessage)) {
    take(DecodeChatEmoji(content), [](const auto& e) { return e.senderId; });
  } else if (code == Code(EnumRoom::SendChatAnimEmojiMessage)) {
    take(DecodeChatAnimEmoji(content), [](const auto& e) { return e.senderId; });
  } else if (code == Code(EnumRoom::AddFriend)) {
    const auto request = DecodeAddFriend(content);
    take(request, [](const auto& e) { return e.senderId; });
    // A friend request for someone else is still checked like the others but passed over in
    // silence at the end.
    addressedHere = request && request->targetId == myId;
  } else {
    return;
  }
  if (!sender) {
    spdlog::error("room event {} from actor {} ignored: {}", code, senderActor, error);
    return;
  }
  if (!MayActAsPlayer(PlayersOf(App::Of(engine()).room()), senderActor, *sender)) {
    spdlog::error("room event {} from actor {} ignored: it is not player {}", code, senderActor,
                  *sender);
    return;
  }
  if (GetPlayerPosition(*sender) < 0) {
    spdlog::warn("room event {} from {} ignored: not a seat of this match", code, *sender);
    return;
  }
  // The chat bubbles and the friend-request dialog come with their screens.
  if (addressedHere) spdlog::info("room event {} from {} is not shown yet", code, *sender);
}

}  // namespace kestrova
