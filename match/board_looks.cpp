#include "match/board_looks.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/engine/engine.h"
#include "rules/ludo_path.h"
#include "rules/ludo_pawn.h"

namespace kestrova {

Pulse PulseAt(double t) {
  constexpr double kTau = 6.283185307179586;
  // 0 at the start of a beat, 1 at its middle.
  const double beat = 0.5 - 0.5 * std::cos(kTau * std::fmod(t, kPulsePeriod) / kPulsePeriod);
  return {static_cast<float>(1.0 + 0.18 * beat), static_cast<float>(0.35 + 0.65 * beat)};
}

namespace {

void ApplyPulse(const BoardLooks::PawnParts& parts, float scale, float glowAlpha, bool shown) {
  auto* pawn = parts.pawn;
  for (auto* part : {pawn->pawnTop, pawn->pawnTopMultiple, pawn->highlight})
    if (part) part->scale = {scale, scale, 1.f};
  if (auto* glow = parts.glow) {
    glow->SetActive(shown);
    glow->scale = {scale, scale, 1.f};
    if (auto* picture = glow->Get<engine::Picture>()) picture->color.a = glowAlpha;
  }
}

}  // namespace

std::vector<StackCount> StacksOn(const rules::LudoPathObjectController& square) {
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
    if (pawn->gameObject().SiblingIndex() > it->front->gameObject().SiblingIndex())
      it->front = pawn;
  }
  std::erase_if(stacks, [](const StackCount& s) { return s.count < 3; });
  return stacks;
}

void BoardLooks::Update(double) {
  Refresh();
}

void BoardLooks::Refresh() {
  RefreshPulses();
  RefreshBadges();
}

void BoardLooks::RefreshPulses() {
  pulsing_.resize(pawns.size(), false);
  const Pulse pulse = PulseAt(engine().Now());
  for (std::size_t i = 0; i < pawns.size(); ++i) {
    const auto& parts = pawns[i];
    if (!parts.pawn) continue;
    const bool movable = parts.pawn->highlight && parts.pawn->highlight->activeSelf();
    if (movable) {
      ApplyPulse(parts, pulse.scale, pulse.glow, true);
    } else if (pulsing_[i]) {
      ApplyPulse(parts, 1.f, 0.f, false);
    }
    pulsing_[i] = movable;
  }
}

void BoardLooks::RefreshBadges() {
  // Every frame, so without allocations: a stack of three is rare, and only then is its front
  // pawn looked for.
  for (auto& parts : pawns) {
    int count = 0;
    bool front = false;
    const auto* pawn = parts.pawn;
    const auto* square = pawn && !pawn->walking() ? pawn->square() : nullptr;
    if (square) {
      for (const auto* other : square->pawns)
        if (other && other->playerIndex == pawn->playerIndex) ++count;
    }
    if (count >= 3) {
      front = true;
      const int mine = pawn->gameObject().SiblingIndex();
      for (const auto* other : square->pawns)
        if (other && other != pawn && other->playerIndex == pawn->playerIndex &&
            other->gameObject().SiblingIndex() > mine)
          front = false;
    }
    // A pawn that walks toward the square is not on its list yet and shows nothing.
    front =
        front && std::find(square->pawns.begin(), square->pawns.end(), pawn) != square->pawns.end();
    if (parts.badge && parts.badge->activeSelf() != front) parts.badge->SetActive(front);
    if (front && parts.count) parts.count->text = std::to_string(count);
  }
}

}  // namespace kestrova
