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

void Show(engine::GameObject* object, bool shown) {
  if (object) object->SetActive(shown);
}

rules::GameDiceController* DiceOf(const PlayerObject& seat) {
  return seat.dice ? seat.dice->Get<rules::GameDiceController>() : nullptr;
}

}  // namespace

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
  if (roomListening_) room.RemoveRoomListener(this);
  roomListening_ = false;
}

void GameGUIController::Start() {
  SetUpMatch();
}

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

void GameGUIController::Report(const MatchEvent& event) const {
  // Every hand-over, whoever's, is held against the rule core's.
  if (event.kind == MatchEvent::Kind::HandOver && board)
    if (auto* core = board->coreCheck()) core->HandedOver(board->ViewOfControllers(event.seat));
  for (const auto& observer : observers_) observer(event);
}

void GameGUIController::StartCoreCheck(const std::vector<int>& slots) {
  if (!board) return;
  const auto& session = App::Of(engine()).session();
  namespace core = rules::core;
  core::MatchSetup setup;
  setup.mode = session.mode == MyGameMode::Master  ? core::Mode::Master
               : session.mode == MyGameMode::Quick ? core::Mode::Quick
                                                   : core::Mode::Classic;
  setup.endStuckMatches = true;  // as this controller ends them
  const int n = static_cast<int>(playerObjects.size());
  if (n > core::kMaxSeats) return;
  setup.seats = n;
  setup.localSeat = myIndex;
  for (int i = 0; i < n; ++i) {
    const auto s = static_cast<std::size_t>(i);
    setup.isBot[s] = playerObjects[s]->isBot;
    setup.slots[s] = static_cast<std::uint8_t>(slots[s]);
  }
  setup.firstSeat = currentPlayerIndex;
  setup.firstPlacePrize = firstPlacePrize;
  setup.secondPlacePrize = secondPlacePrize;
  // The session keeps the script for the whole match.
  setup.script.diceValues = session.botDiceValues.data();
  setup.script.diceCount = static_cast<int>(session.botDiceValues.size());
  setup.script.delays = session.botDelays.data();
  setup.script.delayCount = static_cast<int>(session.botDelays.size());
  board->StartCoreCheck(setup);
}

PlayerAvatarController* GameGUIController::AvatarOf(const PlayerObject& seat) const {
  return seat.AvatarObject ? seat.AvatarObject->Get<PlayerAvatarController>() : nullptr;
}

UpdatePlayerTimer* GameGUIController::TimerOf(const PlayerObject& seat) const {
  return seat.timer ? seat.timer->Get<UpdatePlayerTimer>() : nullptr;
}

std::shared_ptr<PlayerObject> GameGUIController::CurrentSeat() const {
  if (currentPlayerIndex < 0 || currentPlayerIndex >= static_cast<int>(playerObjects.size()))
    return nullptr;
  return playerObjects[static_cast<std::size_t>(currentPlayerIndex)];
}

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
      for (auto* figure : {pawn ? pawn->pawnTop : nullptr, pawn ? pawn->pawnTopMultiple : nullptr})
        if (figure)
          if (auto* picture = figure->Get<engine::Picture>()) picture->color = colour;
    }
  }
  if (ludoBoard) ludoBoard->rotation = -90.f * static_cast<float>(r);
}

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

void GameGUIController::SetUpMatch() {
  auto& app = App::Of(engine());
  auto& session = app.session();
  auto& room = app.room();

  requiredToStart = session.type == MyGameType::Private ? 2 : session.requiredPlayers;
  Raise(room, ReadyToPlayEvent{});
  ApplyColours(engine().random().Range(0, 4));
  TakeStake();

  currentPlayerIndex = 0;
  auto& container = StaticGameVariablesController::Get(engine());
  emojiSprites = container.emoji;
  animEmojis = container.animatedEmojis;
  transparent = container.transparent;
  myId = room.LocalPlayerName();

  // Each id keeps the name and picture of its own slot, so an empty slot cannot shift them.
  struct Entry {
    std::string id, name, avatar;
  };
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
      std::weak_ptr<PlayerObject> weak = seat;
      record::getPlayerDataRequest(app, seat->id, [weak](MyPlayerData data) {
        if (auto s = weak.lock()) s->data = std::move(data);
      });
    }
    playerObjects.push_back(std::move(seat));
  }
  const int n = static_cast<int>(playerObjects.size());
  for (int pass = 0; pass < n; ++pass)
    for (int j = 0; j + 1 < n; ++j)
      if (IdBefore(playerObjects[static_cast<std::size_t>(j + 1)]->id,
                   playerObjects[static_cast<std::size_t>(j)]->id))
        std::swap(playerObjects[static_cast<std::size_t>(j)],
                  playerObjects[static_cast<std::size_t>(j + 1)]);
  ActivePlayersInRoom = n;
  progress_ = rules::ProgressWatch(n);
  if (board) {
    board->AddObserver([this](const rules::BoardEvent& e) {
      if (e.kind == rules::BoardEvent::Kind::Move && e.from < 0)
        progress_.PawnLeftYard(e.seat, e.pawn);
      if (e.kind == rules::BoardEvent::Kind::PawnHome) progress_.PawnHome();
    });
  }

  // Computer seats wear faces of their own, the same on every device.
  const auto& faces = StaticGameVariablesController::Get(engine()).avatars;
  if (faces.size() > 1) {
    // The last built-in picture is the gallery choice, never a face.
    const std::vector<std::string> builtIn(faces.begin(), faces.end() - 1);
    const auto botFaces = ChooseBotAvatars(playerObjects, builtIn,
                                           BotScriptSeed(session.botDiceValues, session.botDelays));
    for (std::size_t i = 0; i < playerObjects.size(); ++i)
      if (playerObjects[i]->isBot && !botFaces[i].empty()) playerObjects[i]->avatar = botFaces[i];
  }

  myIndex = 0;
  for (int i = 0; i < n; ++i)
    if (playerObjects[static_cast<std::size_t>(i)]->id == myId) myIndex = i;
  session.myPlayerIndex = myIndex;

  // The slot of each seat. Seat i sits in slot (i - myIndex) mod 4, so that every device has the
  // same seats side by side and their routes meet on the same squares; with three seats the
  // free slot is a different one on each device. Two seats sit opposite (or side by side when
  // the layout says so), and the other two slots are hidden.
  const bool diagonal = n == 2 && SecondPlayerOnDiagonal;
  const auto slotOf = [&](int seatIndex) {
    const int after = ((seatIndex - myIndex) % n + n) % n;
    if (n <= 2) return after == 0 ? 0 : diagonal ? 2 : 1;
    return ((seatIndex - myIndex) % 4 + 4) % 4;
  };
  std::vector<int> slotsInUse;
  for (int i = 0; i < n; ++i) slotsInUse.push_back(slotOf(i));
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
      if (auto* pawn = seat.pawns[p] ? seat.pawns[p]->Get<rules::LudoPawnController>() : nullptr)
        pawn->setPlayerIndex(seatIndex);
    }
    seat.AvatarObject = Players[s];
    if (auto* avatar = AvatarOf(seat)) {
      if (avatar->Name) avatar->Name->text = seat.name;
      if (avatar->Avatar && !seat.avatar.empty()) avatar->Avatar->sprite = seat.avatar;
    }
    if (slot != 0 && PlayersAvatarsButton[s]) {
      PlayersAvatarsButton[s]->RemoveAllListeners();
      PlayersAvatarsButton[s]->AddListener([this, id = seat.id] { ButtonClick(id); });
    }
  }

  if (session.firstPlayerInGame < 0 || session.firstPlayerInGame >= n) {
    spdlog::error("first seat {} is outside the {} seats; starting at seat {}",
                  session.firstPlayerInGame, n, n > 0 ? session.firstPlayerInGame % n : 0);
  }
  currentPlayerIndex = n > 0 ? ((session.firstPlayerInGame % n) + n) % n : 0;
  session.currentPlayer = CurrentSeat();
  session.playerObjects = playerObjects;

  const Prizes prizes = PrizesFor(n, session.payoutCoins);
  firstPlacePrize = prizes.firstPlacePrize;
  secondPlacePrize = prizes.secondPlacePrize;
  if (firstPrizeText) firstPrizeText->text = CoinText(firstPlacePrize);
  if (secondPrizeText) secondPrizeText->text = CoinText(secondPlacePrize);
  if (secondPlacePrize == 0 && SecondPrizeObject) {
    Show(SecondPrizeObject, false);
    if (firstPrizeObject) firstPrizeObject->position = SecondPrizeObject->position;
  }

  StartCoreCheck(slotsInSeatOrder);

  const bool captureRule = session.mode != MyGameMode::Classic;
  session.needToKillOpponentToEnterHome = captureRule;
  if (captureRule)
    for (auto& seat : playerObjects) Show(seat->homeLockObjects, true);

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
  CheckPlayersIfShouldFinishGame();

  InvokeRepeating("WaitForPlayers", 0.1, 0.1, [this] {
    auto& s = App::Of(engine()).session();
    if (s.readyPlayersCount < requiredToStart || FinishWindowActive) return;
    CancelInvoke("WaitForPlayers");
    AllPlayersReady = true;
    if (board)
      if (auto* core = board->coreCheck()) {
        board->ResyncCore();  // pawns a tool or a test put in place
        core->FirstTurn();
      }
    FinishSeatsAlreadyHome();
    if (FinishWindowActive || EndIfNoMoves()) return;
    SetTurn();
  });
}

void GameGUIController::setCurrentPlayerIndex(int current) {
  const int n = static_cast<int>(playerObjects.size());
  if (n == 0) return;
  auto& session = App::Of(engine()).session();
  for (int k = current + 1; k <= current + n; ++k) {
    currentPlayerIndex = ((k % n) + n) % n;
    session.currentPlayer = CurrentSeat();
    auto* avatar = AvatarOf(*session.currentPlayer);
    if (avatar && avatar->Active) return;
    if (PawnsLeaveOnPassing(currentPlayerIndex)) SendPawnsHome(currentPlayerIndex);
  }
}

void GameGUIController::SetTurn() {
  auto& session = App::Of(engine()).session();
  for (auto& seat : playerObjects)
    if (auto* dice = DiceOf(*seat)) dice->EnableDiceShadow();
  auto seat = CurrentSeat();
  if (!seat) return;
  if (auto* dice = DiceOf(*seat)) dice->DisableDiceShadow();
  session.currentPlayer = seat;
  Report({MatchEvent::Kind::TurnStart, currentPlayerIndex});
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

bool GameGUIController::ReachesTurnByItself(int seat) const {
  const int n = static_cast<int>(playerObjects.size());
  if (FinishWindowActive || seat < 0 || seat >= n) return false;
  // Before the first turn: it begins at the current seat once every player is ready, which a
  // sender that has begun already saw.
  if (seat == currentPlayerIndex) return !AllPlayersReady;
  const auto playing = [&](int i) {
    auto* avatar = AvatarOf(*playerObjects[static_cast<std::size_t>(i)]);
    return avatar && avatar->Active;
  };
  // Only a computer's turn, which this device plays by itself, may stand before it.
  if (!playerObjects[static_cast<std::size_t>(currentPlayerIndex)]->isBot) return false;
  for (int k = 1; k < n; ++k) {
    const int i = (currentPlayerIndex + k) % n;
    if (i == seat) return true;
    if (playing(i) && !playerObjects[static_cast<std::size_t>(i)]->isBot) return false;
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

void GameGUIController::SendFinishTurn() {
  if (FinishWindowActive || ActivePlayersInRoom < 2) return;
  auto seat = CurrentSeat();
  if (!seat) return;
  if (seat->isBot) {
    BotDelay();
    return;
  }
  if (seat->id != myId) return;  // a remote human's client ends its own turn
  Report({MatchEvent::Kind::HandOver, currentPlayerIndex});
  Raise(App::Of(engine()).room(), NextPlayerTurnEvent{myIndex});
  setCurrentPlayerIndex(myIndex);
  if (!TurnHandedOver()) SetTurn();
  if (auto* mini = App::Of(engine()).session().miniGame) mini->setOpponentTurn();
}

void GameGUIController::BotDelay() {
  if (FinishWindowActive) return;
  Report({MatchEvent::Kind::HandOver, currentPlayerIndex});
  setCurrentPlayerIndex(currentPlayerIndex);
  if (!TurnHandedOver()) SetTurn();
}

bool GameGUIController::TurnHandedOver() {
  progress_.TurnEnded();
  if (FinishWindowActive) return true;
  if (progress_.Exhausted() && ActivePlayersInRoom >= 2) {
    EndWithoutFinish(rules::MatchEnding::NoProgress);
    return true;
  }
  return EndIfNoMoves();
}

void GameGUIController::FinishSeatsAlreadyHome() {
  const int needed = App::Of(engine()).session().mode == MyGameMode::Quick ? 1 : 4;
  bool any = false;
  for (auto& seat : playerObjects) {
    auto* avatar = AvatarOf(*seat);
    if (!avatar || !avatar->Active || avatar->finished) continue;
    int home = 0;
    for (auto* pawnObject : seat->pawns)
      if (auto* pawn = pawnObject ? pawnObject->Get<rules::LudoPawnController>() : nullptr)
        home += pawn->currentPosition == pawn->routeLength() - 1 ? 1 : 0;
    seat->finishedPawns = std::max(seat->finishedPawns, home);
    if (home < needed) continue;
    RecordPlace(seat, seat->id == myId);  // the same position on every device: nothing is sent
    any = true;
  }
  if (!any) return;
  if (auto* avatar = CurrentSeat() ? AvatarOf(*CurrentSeat()) : nullptr; avatar && !avatar->Active)
    setCurrentPlayerIndex(currentPlayerIndex);
  CheckPlayersIfShouldFinishGame();
}

void GameGUIController::BoardSettled() {
  if (AllPlayersReady) EndIfNoMoves();
}

bool GameGUIController::EndIfNoMoves() {
  if (FinishWindowActive) return true;
  // Two or more still playing, and nothing that this device may know before another: pawns of a
  // departed seat leave the board only when the turn passes it, and a held finish waits for
  // what made its sender the last one playing.
  if (ActivePlayersInRoom < 2 || !board || !pawnsLeaveOnPassing_.empty() || !heldFinishes_.empty())
    return false;
  // Asked at every hand-over and landing: the seats are held without an allocation.
  std::array<int, 4> playing{};
  std::size_t count = 0;
  for (int i = 0; i < static_cast<int>(playerObjects.size()) && count < playing.size(); ++i) {
    auto* avatar = AvatarOf(*playerObjects[static_cast<std::size_t>(i)]);
    if (avatar && avatar->Active && !avatar->finished) playing[count++] = i;
  }
  if (count < 2 || board->AnySeatCanMove(std::span<const int>(playing.data(), count))) return false;
  EndWithoutFinish(rules::MatchEnding::NoMoves);
  return true;
}

void GameGUIController::EndWithoutFinish(rules::MatchEnding why) {
  if (FinishWindowActive) return;
  std::vector<rules::SeatProgress> standings;
  for (int i = 0; i < static_cast<int>(playerObjects.size()); ++i) {
    const auto& seat = *playerObjects[static_cast<std::size_t>(i)];
    auto* avatar = AvatarOf(seat);
    if (!avatar || !avatar->Active || avatar->finished) continue;
    std::vector<int> routeIndices;
    int routeLength = 0;
    for (auto* pawnObject : seat.pawns) {
      auto* pawn = pawnObject ? pawnObject->Get<rules::LudoPawnController>() : nullptr;
      if (!pawn) continue;
      routeIndices.push_back(pawn->currentPosition);
      routeLength = pawn->routeLength();
    }
    standings.push_back(rules::ProgressOf(i, routeIndices, routeLength));
  }
  spdlog::info(
      "the match ends without a finish ({}): the {} seats still playing are ranked by "
      "their board positions",
      rules::Name(why), standings.size());
  ending = why;
  StopTimers();
  if (auto* mini = App::Of(engine()).session().miniGame) mini->setOpponentTurn();
  for (int seatIndex : rules::RankBoardPositions(std::move(standings))) {
    const auto& seat = playerObjects[static_cast<std::size_t>(seatIndex)];
    RecordPlace(seat, seat->id == myId);
  }
  ShowGameFinishWindow();
}

void GameGUIController::OnLocalTimerExpired() {
  if (FinishWindowActive) return;
  auto seat = CurrentSeat();
  if (!seat || seat->id != myId) return;
  Report({MatchEvent::Kind::TimerExpired, currentPlayerIndex});
  if (board)
    if (auto* core = board->coreCheck()) core->LocalTimerExpired();
  SendFinishTurn();
}

void GameGUIController::StartTimer() {
  auto seat = CurrentSeat();
  for (auto* timerObject : PlayersTimers) {
    if (!timerObject) continue;
    auto* timer = timerObject->Get<UpdatePlayerTimer>();
    const bool current = seat && timerObject == seat->timer;
    if (timer) {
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

void GameGUIController::FinishedGame() {
  auto seat = CurrentSeat();
  if (!seat) return;
  SetFinishGame(seat->id, seat->id == App::Of(engine()).room().LocalPlayerName());
}

int GameGUIController::GetPlayerPosition(const std::string& id) const {
  for (std::size_t i = 0; i < playerObjects.size(); ++i)
    if (playerObjects[i]->id == id) return static_cast<int>(i);
  return -1;
}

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

void GameGUIController::SetFinishGame(const std::string& id, bool me) {
  if (me && iFinished) return;
  if (auto* core = me && board ? board->coreCheck() : nullptr;
      core && core->flow().localPlace() == 0) {
    // The core records the local finish first, at the landing or the end that makes it; here
    // it has not: say so, and let it follow.
    core->Disagree("the local player finished here without the core");
    core->flow().FinishLocal();
  }
  const int position = GetPlayerPosition(id);
  if (position < 0) {
    spdlog::warn("finish of {} ignored: not a seat of this match", id);
    return;
  }
  auto seat = playerObjects[static_cast<std::size_t>(position)];
  if (std::find(playersFinished.begin(), playersFinished.end(), seat) != playersFinished.end()) {
    spdlog::warn("finish of {} ignored: already finished", id);
    return;
  }
  ActivePlayersInRoom -= 1;
  playersFinished.push_back(seat);
  const int place = static_cast<int>(playersFinished.size());
  MarkFinished(*seat, place);

  if (!me) {
    // A computer seat that finished in its own turn passes it on here. A human's own client
    // hands on its turn, and a finish that arrives during a computer's turn must not cut it.
    auto current = CurrentSeat();
    if (current && current->isBot && current == seat) SendFinishTurn();
  } else {
    auto& room = App::Of(engine()).room();
    room.SetBackgroundTimeout(StaticStrings::roomDisconnectTimeoutLong);
    iFinished = true;
    if (ActivePlayersInRoom >= 0) {
      Raise(room, FinishedGameEvent{myId});
      SendFinishTurn();
    }
    CreditPrize(place);
  }
  if (auto* avatar = AvatarOf(*seat)) avatar->setPositionSprite(place);
  CheckPlayersIfShouldFinishGame();
}

void GameGUIController::MarkFinished(PlayerObject& seat, int place) {
  if (auto* avatar = AvatarOf(seat)) {
    if (avatar->Name) avatar->Name->text.clear();
    avatar->Active = false;
    avatar->finished = true;
    if (place == 1) Show(avatar->Crown, true);
  }
  Show(seat.dice, false);
  const std::int32_t prize = place == 1 ? firstPlacePrize : place == 2 ? secondPlacePrize : 0;
  Report({MatchEvent::Kind::Finish, GetPlayerPosition(seat.id), place, prize});
}

void GameGUIController::RecordPlace(const std::shared_ptr<PlayerObject>& seat, bool me) {
  // Every device ranks the same board the same way, so nothing is sent: each credits its own
  // player only.
  ActivePlayersInRoom -= 1;
  playersFinished.push_back(seat);
  const int place = static_cast<int>(playersFinished.size());
  MarkFinished(*seat, place);
  if (me) {
    App::Of(engine()).room().SetBackgroundTimeout(StaticStrings::roomDisconnectTimeoutLong);
    iFinished = true;
    CreditPrize(place);
  }
  if (auto* avatar = AvatarOf(*seat)) avatar->setPositionSprite(place);
}

void GameGUIController::CheckPlayersIfShouldFinishGame() {
  ReleaseHeldFinishes();
  if (FinishWindowActive) return;
  if (ActivePlayersInRoom <= 0) {
    StopAndFinishGame();
  } else if (ActivePlayersInRoom == 1) {
    if (!iFinished) {
      StopAndFinishGame();
    } else if (CheckIfOtherPlayerIsBot()) {
      AddBotToListOfWinners();
      StopAndFinishGame();
    }
  } else if (iFinished) {
    Show(TIPButtonObject, true);
  }
}

bool GameGUIController::CheckIfOtherPlayerIsBot() {
  for (auto& seat : playerObjects) {
    auto* avatar = AvatarOf(*seat);
    if (PlayerObject::IsBotId(seat->id) && avatar && avatar->Active) {
      avatar->finished = true;
      return true;
    }
  }
  return false;
}

void GameGUIController::AddBotToListOfWinners() {
  for (auto& seat : playerObjects) {
    auto* avatar = AvatarOf(*seat);
    if (PlayerObject::IsBotId(seat->id) && avatar && avatar->Active) {
      playersFinished.push_back(seat);
      Report({MatchEvent::Kind::Finish, GetPlayerPosition(seat->id),
              static_cast<int>(playersFinished.size()), 0});
    }
  }
}

void GameGUIController::StopAndFinishGame() {
  StopTimers();
  SetFinishGame(myId, true);
  ShowGameFinishWindow();
}

void GameGUIController::ShowGameFinishWindow() {
  if (FinishWindowActive) return;
  FinishWindowActive = true;
  CancelInvoke("WaitForPlayers");
  // The match is over here: the board need no longer agree with anyone's.
  while (!pawnsLeaveOnPassing_.empty()) SendPawnsHome(pawnsLeaveOnPassing_.front());
  std::vector<std::shared_ptr<PlayerObject>> others;
  for (auto& seat : playerObjects) {
    auto* avatar = AvatarOf(*seat);
    if (avatar && avatar->Active && !avatar->finished) others.push_back(seat);
  }
  MatchEvent end{MatchEvent::Kind::End};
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
  requiredToStart -= 1;
  if (FinishWindowActive) return;
  if (seatIndex < 0 || seatIndex >= static_cast<int>(playerObjects.size())) return;
  if (board)
    if (auto* core = board->coreCheck()) core->Departed(seatIndex);
  auto seat = playerObjects[static_cast<std::size_t>(seatIndex)];
  auto* avatar = AvatarOf(*seat);
  const bool hadFinished = avatar && avatar->finished;
  if (!hadFinished) ActivePlayersInRoom -= 1;
  Report({MatchEvent::Kind::Departure, seatIndex});
  const bool wasCurrent = seatIndex == currentPlayerIndex;
  if (avatar) avatar->PlayerLeftRoom();
  Show(seat->dice, false);
  if (!hadFinished) {
    // Each device hears of a departure at its own moment, maybe in the middle of another
    // seat's turn. The pawns stay until the turn passes the departed seat, a point that every
    // device reaches in the same state; in its own turn that point is now, and so it is when
    // nobody else plays on here.
    if (wasCurrent || ActivePlayersInRoom < 2) {
      SendPawnsHome(seatIndex);
    } else if (!PawnsLeaveOnPassing(seatIndex)) {
      pawnsLeaveOnPassing_.push_back(seatIndex);
    }
  }
  if (wasCurrent && ActivePlayersInRoom >= 2) {
    setCurrentPlayerIndex(seatIndex);
    if (AllPlayersReady && !EndIfNoMoves()) SetTurn();
  }
}

bool GameGUIController::PawnsLeaveOnPassing(int seatIndex) const {
  return std::find(pawnsLeaveOnPassing_.begin(), pawnsLeaveOnPassing_.end(), seatIndex) !=
         pawnsLeaveOnPassing_.end();
}

void GameGUIController::SendPawnsHome(int seatIndex) {
  std::erase(pawnsLeaveOnPassing_, seatIndex);
  auto& seat = *playerObjects[static_cast<std::size_t>(seatIndex)];
  // Off the squares first: sending a paired pawn home takes its partner along.
  std::vector<rules::LudoPawnController*> pawns;
  for (auto* pawnObject : seat.pawns)
    if (auto* pawn = pawnObject ? pawnObject->Get<rules::LudoPawnController>() : nullptr)
      pawns.push_back(pawn);
  for (auto* pawn : pawns)
    if (auto* square = pawn->square()) square->RemovePawn(pawn);
  for (auto* pawn : pawns)
    if (pawn->currentPosition >= 0) pawn->GoToInitPosition();
}

void GameGUIController::PlayerLeft(const std::string& playerId) {
  const int seat = GetPlayerPosition(playerId);
  if (seat >= 0) setPlayerDisconnected(seat);
  CheckPlayersIfShouldFinishGame();
}

void GameGUIController::OnPlayerLeftRoom(const services::PlayerInfo& player) {
  AfterBoardSettles([this, id = player.name] { PlayerLeft(id); });
}

void GameGUIController::LeaveGame(bool finishWindow) {
  if (iFinished && !finishWindow) {
    ShowGameFinishWindow();
    return;
  }
  auto& app = App::Of(engine());
  auto& storage = app.storage();
  storage.SetInt("GamesPlayed", storage.GetInt("GamesPlayed", 1) + 1);
  engine().LoadScene("MenuScene");
  app.room().SetBackgroundTimeout(StaticStrings::roomDisconnectTimeoutLong);
  app.room().LeaveRoom();
  app.session().roomOwner = false;
  app.session().resetAllData();
}

void GameGUIController::RequestLeave() {
  if (iFinished || FinishWindowActive || !leaveConfirm) {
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

void GameGUIController::ButtonClick(const std::string& id) {
  CurrentPlayerID = id;
  const int seat = GetPlayerPosition(id);
  if (seat < 0 || !playerInfo) return;
  const auto& s = *playerObjects[static_cast<std::size_t>(seat)];
  playerInfo->ShowPlayerInfo(s.avatar, s.name, s.data);
}

void GameGUIController::AfterBoardSettles(std::function<void()> fn) {
  if (board) {
    board->WhenSettled(std::move(fn));
  } else {
    fn();
  }
}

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
  auto handle = [this, code, content, senderActor] { HandleEvent(code, content, senderActor); };
  if (code == Code(EnumRoom::NextPlayerTurn) && board) {
    // A hand-over belongs to its seat's turn, which may not have begun here yet; one of the
    // first seat before the first turn began here starts this device's match instead.
    const auto turn = DecodeNextPlayerTurn(content, static_cast<int>(playerObjects.size()));
    const bool startsTheMatch = turn && !AllPlayersReady && turn->seat == currentPlayerIndex;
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
  if (!MayActForSeat(PlayersOf(room), SeatIdsOf(playerObjects), senderActor, s)) {
    spdlog::error("NextPlayerTurn from actor {} ignored: the sender does not sit at seat {}",
                  senderActor, s);
    return;
  }
  auto* avatar = AvatarOf(*playerObjects[static_cast<std::size_t>(s)]);
  // A seat that has just finished still hands on the turn it finished in; a departed one no
  // longer does (its departure has passed the turn on already).
  const bool departed = !avatar || (!avatar->Active && !avatar->finished);
  if (departed || currentPlayerIndex != s || FinishWindowActive) {
    spdlog::warn("NextPlayerTurn from seat {} ignored: {}", s,
                 departed ? "the seat has left"
                 : FinishWindowActive
                     ? "the match is over here"
                     : "the current seat is " + std::to_string(currentPlayerIndex));
    return;
  }
  if (auto* core = board ? board->coreCheck() : nullptr) {
    const auto verdict = core->flow().RemoteHandOver(s);
    if (verdict != rules::core::Verdict::Applied) {
      core->Disagree("a hand-over of seat " + std::to_string(s) + ": the core says " +
                     rules::core::Describe(verdict));
      spdlog::warn("NextPlayerTurn from seat {} ignored: {}", s, rules::core::Describe(verdict));
      return;
    }
  }
  if (!AllPlayersReady) {
    // The sender's match has begun, so every player was ready.
    CancelInvoke("WaitForPlayers");
    AllPlayersReady = true;
  }
  Report({MatchEvent::Kind::HandOver, s});
  setCurrentPlayerIndex(s);
  if (!TurnHandedOver()) SetTurn();
}

void GameGUIController::OnFinishedGame(const services::EventContent& content, int senderActor) {
  const auto finish = DecodeFinishedGame(content);
  if (!finish) {
    spdlog::error("FinishedGame from actor {} ignored: {}", senderActor, finish.error());
    return;
  }
  const auto& room = App::Of(engine()).room();
  if (PlayerObject::IsBotId(finish->playerId) ||
      !MayActAsPlayer(PlayersOf(room), senderActor, finish->playerId)) {
    spdlog::error("FinishedGame from actor {} ignored: it is not player {}", senderActor,
                  finish->playerId);
    return;
  }
  const int position = GetPlayerPosition(finish->playerId);
  bool early = position >= 0 && !PawnsAllHome(position) && OthersStillPlaying(position);
  if (auto* core = board && position >= 0 ? board->coreCheck() : nullptr) {
    if (core->flow().FinishIsDue(position) == early)
      core->Disagree("a finish of seat " + std::to_string(position) + ": the core finds it " +
                     (early ? "due" : "early"));
    early = !core->flow().FinishIsDue(position);
  }
  if (early) {
    // Without its pawns home the sender finished as the last one playing on its own device.
    // What made it the last (others' finishes, departures) reaches this device from other
    // senders and may still be on its way; its place comes after those.
    heldFinishes_.push_back(finish->playerId);
    return;
  }
  FinishRemote(finish->playerId);
}

void GameGUIController::FinishRemote(const std::string& id) {
  const int position = GetPlayerPosition(id);
  if (position >= 0 && board)
    if (auto* core = board->coreCheck()) core->RemoteFinish(position);
  SetFinishGame(id, false);
}

bool GameGUIController::PawnsAllHome(int seatIndex) const {
  const auto& session = App::Of(engine()).session();
  const int needed = session.mode == MyGameMode::Quick ? 1 : 4;
  return playerObjects[static_cast<std::size_t>(seatIndex)]->finishedPawns >= needed;
}

bool GameGUIController::OthersStillPlaying(int seatIndex) const {
  for (int i = 0; i < static_cast<int>(playerObjects.size()); ++i) {
    if (i == seatIndex) continue;
    auto* avatar = AvatarOf(*playerObjects[static_cast<std::size_t>(i)]);
    if (avatar && avatar->Active) return true;
  }
  return false;
}

void GameGUIController::ReleaseHeldFinishes() {
  for (std::size_t i = 0; i < heldFinishes_.size(); ++i) {
    const std::string id = heldFinishes_[i];
    const int position = GetPlayerPosition(id);
    if (position >= 0 && OthersStillPlaying(position)) continue;
    heldFinishes_.erase(heldFinishes_.begin() + static_cast<std::ptrdiff_t>(i));
    FinishRemote(id);
    i = static_cast<std::size_t>(-1);  // a finish can release another: look again from the start
  }
}

void GameGUIController::OnSocialEvent(std::uint8_t code, const services::EventContent& content,
                                      int senderActor) {
  std::optional<std::string> sender;
  std::string error;
  bool addressedHere = true;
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
