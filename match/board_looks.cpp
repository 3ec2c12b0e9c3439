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
    if (pawn->playerIndex == localSeat) it->front = pawn;
  }
  std::erase_if(stacks, [](const StackCount& s) { return s.count < 3; });
  return stacks;
}

void BoardLooks::WatchHighlights() {
  highlights_ = true;
}

void BoardLooks::Watch(int seat, int index) {
  for (auto& parts : pawns) {
    auto* pawn = parts.pawn;
    if (!pawn || pawn->playerIndex != seat) continue;
    // A pair walks as two; the event names one of them.
    if (pawn->index == index || (pawn->paired() && pawn->pawnInJoint->index == index)) {
      walkers_.push_back(pawn);
      // Its count stays with the square it leaves; the others' follow once it has landed.
      if (parts.badge && parts.badge->activeSelf()) parts.badge->SetActive(false);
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
        Scale(parts, 1.f, 0.f, false);
      }
      parts.pulsing = movable;
      any = any || movable;
    }
    highlights_ = any;
  }
  if (!walkers_.empty() &&
      std::none_of(walkers_.begin(), walkers_.end(), [](const auto* p) { return p->walking(); })) {
    walkers_.clear();
    RefreshBadges();  // every walker stands again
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
    Watch(event.seat, event.pawn);
  } else if (event.kind == Kind::Capture) {
    Watch(event.otherSeat, event.otherPawn);
  }
}

void BoardLooks::RefreshBadges() {
  const int localSeat = App::Of(engine()).session().myPlayerIndex;
  for (auto& parts : pawns) {
    const auto* pawn = parts.pawn;
    // Only pawns standing on a square's list count; a walking one has left it.
    const auto* square = pawn && !pawn->walking() ? pawn->square() : nullptr;
    int count = 0;
    const rules::LudoPawnController* front = nullptr;
    bool listed = false;
    if (square) {
      for (const auto* other : square->pawns) {
        // One that has started to walk away is leaving, even while still on the list.
        if (!other || other->playerIndex != pawn->playerIndex || other->walking()) continue;
        listed = listed || other == pawn;
        ++count;
        if (!front || pawn->playerIndex == localSeat) front = other;
      }
    }
    const bool shown = listed && count >= 3 && front == pawn;
    if (parts.badge && parts.badge->activeSelf() != shown) parts.badge->SetActive(shown);
    if (shown && parts.count) {
      const char digit = static_cast<char>('0' + std::min(count, 9));
      if (parts.count->text.size() != 1 || parts.count->text[0] != digit)
        parts.count->text = std::string(1, digit);
    }
  }
}

}  // namespace kestrova
