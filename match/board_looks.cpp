#include "match/board_looks.h"

#include <algorithm>
#include <cmath>
#include <map>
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

void PawnPulse::Apply(float scale, float glowAlpha, bool shown) {
  if (!pawn) return;
  for (auto* part : {pawn->pawnTop, pawn->pawnTopMultiple, pawn->highlight})
    if (part) part->scale = {scale, scale, 1.f};
  if (glow) {
    glow->SetActive(shown);
    glow->scale = {scale, scale, 1.f};
    if (auto* picture = glow->Get<engine::Picture>()) picture->color.a = glowAlpha;
  }
}

void PawnPulse::Update(double) {
  const bool movable = pawn && pawn->highlight && pawn->highlight->activeSelf();
  if (movable) {
    const Pulse p = PulseAt(engine().Now());
    Apply(p.scale, p.glow, true);
    pulsing_ = true;
  } else if (pulsing_) {
    Apply(1.f, 0.f, false);
    pulsing_ = false;
  }
}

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

void StackBadges::Update(double) {
  Refresh();
}

void StackBadges::Refresh() {
  std::map<rules::LudoPawnController*, int> shown;
  std::vector<const rules::LudoPathObjectController*> squares;
  for (const auto& e : entries) {
    // A walking pawn has left its square; the count is of the pawns standing there.
    if (!e.pawn || e.pawn->walking()) continue;
    const auto* square = e.pawn->square();
    if (!square || std::find(squares.begin(), squares.end(), square) != squares.end()) continue;
    squares.push_back(square);
    for (const auto& stack : StacksOn(*square)) shown[stack.front] = stack.count;
  }
  for (auto& e : entries) {
    auto it = shown.find(e.pawn);
    const bool on = it != shown.end();
    if (e.badge) e.badge->SetActive(on);
    if (on && e.text) e.text->text = std::to_string(it->second);
  }
}

}  // namespace kestrova
