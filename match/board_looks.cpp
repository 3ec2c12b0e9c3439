/*
 * Shows which pawns may move and how many of one seat share a square, working from state that the
 * rules keep. OnBoardEvent only notes what to follow: a roll turns on the highlight watch, and a
 * move or capture lists the walking pawns and the squares they affect. LooksDriver then calls
 * Frame while busy() holds; Frame pulses the highlighted pawns and, once all walkers stand,
 * recounts the listed squares. RefreshBadges recounts every occupied square at once, without
 * waiting for an event.
 */
#include "match/board_looks.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/app.h"
#include "core/game_manager.h"
#include "platform/engine/engine.h"
#include "rules/ludo_game.h"
#include "rules/ludo_path.h"
#include "rules/ludo_pawn.h"

namespace kestrova {
namespace {

// Expects parts.pawn to be set, which Frame checks first; the other parts may be null and are
// skipped.
void Scale(const BoardLooks::PawnParts& parts, float scale, float glowAlpha, bool glowShown) {
  auto* pawn = parts.pawn;
  for (auto* part : {pawn->pawnTop, pawn->pawnTopMultiple, pawn->highlight})
    if (part) part->scale = {scale, scale, 1.f};
  if (auto* glow = parts.glow) {
    glow->SetActive(glowShown);
    glow->scale = {scale, scale, 1.f};
    if (auto* picture = glow->Get<engine::Picture>()) picture->color.a = glowAlpha;
  }
}

}  // namespace

Pulse PulseAt(double t) {
  constexpr double kTau = 6.283185307179586;
  // 0 at the start of a beat, 1 at its middle.
  const double beat = 0.5 - 0.5 * std::cos(kTau * std::fmod(t, kPulsePeriod) / kPulsePeriod);
  return {static_cast<float>(1.0 + 0.18 * beat), static_cast<float>(0.35 + 0.65 * beat)};
}

// Counts whatever is on the square's list, walking pawns included, unlike RefreshSquare.
std::vector<StackCount> StacksOn(const rules::LudoPathObjectController& square, int localSeat) {
  std::vector<StackCount> stacks;
  for (auto* pawn : square.pawns) {
    if (!pawn) continue;
    auto it = std::find_if(stacks.begin(), stacks.end(),
                           [&](const StackCount& s) { return s.seat == pawn->playerIndex; });
    if (it == stacks.end()) {
      stacks.push_back({pawn->playerIndex, 1, pawn});
      continue;
    }
    it->count += 1;
    // For the local seat each later pawn takes over as front, while other seats keep their first:
    // a list A, B, C gives C for the local seat and A for another.
    if (pawn->playerIndex == localSeat) it->front = pawn;
  }
  // Small groups can be dropped only now, since a count isn't final until the whole list has been
  // read.
  std::erase_if(stacks, [](const StackCount& s) { return s.count < 3; });
  return stacks;
}

void BoardLooks::WatchHighlights() {
  highlights_ = true;
}

void BoardLooks::Watch(int seat, int index, int from, int to) {
  for (auto& parts : pawns) {
    auto* pawn = parts.pawn;
    if (!pawn || pawn->playerIndex != seat) continue;
    // A pair walks as two; the event names one of them.
    if (pawn->index == index || (pawn->paired() && pawn->pawnInJoint->index == index)) {
      // For a pair, both pawns pass the test above on their own turn of the loop, so both are
      // waited for. A pawn listed twice does no harm, because the list is only tested and cleared.
      walkers_.push_back(pawn);
      // Its count stays with the square it leaves; the others' follow once it has landed.
      if (parts.badge && parts.badge->activeSelf()) parts.badge->SetActive(false);
      // The squares it leaves and reaches, and when it will stand again (a walk is scheduled
      // whole when it starts); a captured pawn goes back to its yard in one step.
      const auto squareAt = [&](int routeIndex) {
        // An index outside the route, such as the -1 passed for a captured pawn's destination,
        // stands for no square and adds nothing to changed_.
        return routeIndex >= 0 && routeIndex < pawn->routeLength()
                   ? pawn->path[static_cast<std::size_t>(routeIndex)]
                   : nullptr;
      };
      for (auto* square : {squareAt(from), squareAt(to)})
        if (square && std::find(changed_.begin(), changed_.end(), square) == changed_.end())
          changed_.push_back(square);
      // singlePathSpeed is used as seconds per square, so going from 4 to 10 lasts six times its
      // value. A negative end takes the single-step time instead.
      const double seconds = from < 0 || to < 0
                                 ? pawn->MoveToStartPositionSpeed
                                 : std::abs(to - from) * static_cast<double>(pawn->singlePathSpeed);
      // Walks can overlap, so the latest end counts and a short walk can't bring the recount
      // forward.
      landAt_ = std::max(landAt_, engine().Now() + seconds);
    }
  }
}

void BoardLooks::Frame(double now) {
  if (highlights_) {
    bool any = false;
    const Pulse pulse = PulseAt(now);
    for (auto& parts : pawns) {
      if (!parts.pawn) continue;
      const bool movable = parts.pawn->highlight && parts.pawn->highlight->activeSelf();
      if (movable) {
        Scale(parts, pulse.scale, pulse.glow, true);
      } else if (parts.pulsing) {
        // Runs for one frame after a highlight goes out, putting size and halo back to rest;
        // pulsing keeps pawns that were already resting untouched.
        Scale(parts, 1.f, 0.f, false);
      }
      parts.pulsing = movable;
      any = any || movable;
    }
    // Turns the watch off once no pawn is highlighted; the next roll turns it on again.
    highlights_ = any;
  }
  // Looked at from the moment the walks end: every walker stands again, and only the squares
  // they left and reached can have changed.
  if (!walkers_.empty() && now + 1e-9 >= landAt_ &&
      std::none_of(walkers_.begin(), walkers_.end(), [](const auto* p) { return p->walking(); })) {
    // landAt_ can keep its old value, since the next walk's end lies later on the clock and wins
    // the max in Watch.
    walkers_.clear();
    for (const auto* square : changed_) RefreshSquare(*square);
    changed_.clear();
  }
}

void LooksDriver::Update(double) {
  if (looks && looks->busy()) looks->Frame(engine().Now());
}

void BoardLooks::OnBoardEvent(const rules::BoardEvent& event) {
  using Kind = rules::BoardEvent::Kind;
  if (event.kind == Kind::Roll) {
    WatchHighlights();
  } else if (event.kind == Kind::Move) {
    Watch(event.seat, event.pawn, event.from, event.to);
  } else if (event.kind == Kind::Capture) {
    // The pawn followed here is the captured one, not the capturer: it leaves the square at
    // event.to, and -1 marks its way back to the yard.
    Watch(event.otherSeat, event.otherPawn, event.to, -1);
  }
}

void BoardLooks::ShowCount(PawnParts& parts, int count) {
  const bool shown = count >= 3;
  if (parts.badge && parts.badge->activeSelf() != shown) parts.badge->SetActive(shown);
  if (shown && parts.count) {
    // The badge has room for one character, so the count is held at 9 to stay a digit. The text is
    // then assigned only when it differs.
    const char digit = static_cast<char>('0' + std::min(count, 9));
    if (parts.count->text.size() != 1 || parts.count->text[0] != digit)
      parts.count->text = std::string(1, digit);
  }
}

void BoardLooks::RefreshSquare(const rules::LudoPathObjectController& square) {
  const int localSeat = App::Of(engine()).session().myPlayerIndex;
  for (const auto* pawn : square.pawns) {
    // One that has started to walk away is leaving, even while still on the list.
    if (!pawn || pawn->walking()) continue;
    int count = 0;
    const rules::LudoPawnController* front = nullptr;
    for (const auto* other : square.pawns) {
      if (!other || other->playerIndex != pawn->playerIndex || other->walking()) continue;
      ++count;
      // Picks the front pawn by the same rule as StacksOn, but among standing pawns only.
      if (!front || pawn->playerIndex == localSeat) front = other;
    }
    // Every standing pawn on the square is updated, not just the front one. With three of a seat,
    // the front gets 3 and the others 0, which hides a badge left from when one of them was in
    // front.
    for (auto& parts : pawns)
      if (parts.pawn == pawn) ShowCount(parts, front == pawn ? count : 0);
  }
}

void BoardLooks::RefreshBadges() {
  std::vector<const rules::LudoPathObjectController*> squares;
  for (auto& parts : pawns) {
    const auto* square = parts.pawn && !parts.pawn->walking() ? parts.pawn->square() : nullptr;
    const bool listed = square && std::find(square->pawns.begin(), square->pawns.end(),
                                            parts.pawn) != square->pawns.end();
    // RefreshSquare reaches only standing pawns on a square's list, so a badge on any other pawn
    // has to be cleared here.
    if (!listed) ShowCount(parts, 0);
    // Keeps each square once, however many pawns share it, so it is counted a single time below.
    if (square && std::find(squares.begin(), squares.end(), square) == squares.end())
      squares.push_back(square);
  }
  for (const auto* square : squares) RefreshSquare(*square);
}

}  // namespace kestrova
