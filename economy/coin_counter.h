// The coin counter of the menu screens: a text next to the coin icon that follows the signed-in
// player's balance, refreshed five times a second.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/engine/scene_object.h"

namespace kestrova {

class UpdateCoinsFrameValue : public engine::Controller {
 public:
  static constexpr double RefreshPeriod = 0.2;
  // Shown while the record's balance cannot be read, instead of a number that is not true.
  static constexpr std::string_view NeutralText = "-";

  // The balance last shown.
  std::int32_t currentValue = 0;

  // Finds the text on this object and starts the refresh.
  void Start() override;
  // Shows the balance when it differs from the one shown.
  void CheckAndUpdateValue();

 private:
  engine::Text* text_ = nullptr;
  bool showingNeutral_ = false;
};

// A line that says what became of the own record's writes: nothing while all are stored,
// "saving" while one is on its way, and after a failed one that the balance shown is the one the
// backend holds. With `showBalance` it leads with that balance (the results window).
class RecordSyncText : public engine::Controller {
 public:
  static constexpr double RefreshPeriod = 0.2;
  bool showBalance = false;

  void Start() override;
  void Refresh();
  // The line for the session's state (and balance, when shown).
  static std::string Describe(const std::string& balance, bool showBalance, int pending, int failed,
                              bool reloading, const std::string& lastError);

 private:
  engine::Text* text_ = nullptr;
};

}  // namespace kestrova
