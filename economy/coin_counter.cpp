#include "economy/coin_counter.h"

#include <spdlog/spdlog.h>

#include "core/app.h"
#include "core/game_manager.h"
#include "economy/coins.h"

namespace kestrova {

void UpdateCoinsFrameValue::Start() {
  text_ = gameObject().Get<engine::Text>();
  if (!text_) {
    spdlog::error("coin counter on '{}' has no text to show the balance in", gameObject().name());
    return;
  }
  InvokeRepeating("CheckAndUpdateValue", RefreshPeriod, RefreshPeriod,
                  [this] { CheckAndUpdateValue(); });
}

void UpdateCoinsFrameValue::CheckAndUpdateValue() {
  if (!text_) text_ = gameObject().Get<engine::Text>();
  if (!text_) return;
  const MyPlayerData& record = App::Of(engine()).session().myPlayerData;
  // Read here rather than through GetCoins, which logs on every call: this runs five times a
  // second and a bad value should be reported once.
  const auto stored = record.Value(MyPlayerData::Coins);
  const std::optional<std::int32_t> balance = stored ? ParseInt32(*stored) : 0;
  if (!balance) {
    if (!showingNeutral_) {
      spdlog::error("coin counter: the balance '{}' is not a number; showing '{}'", *stored,
                    NeutralText);
      text_->text = std::string(NeutralText);
      showingNeutral_ = true;
    }
    return;
  }
  if (*balance == currentValue && !showingNeutral_) return;
  showingNeutral_ = false;
  currentValue = *balance;
  text_->text = CoinText(*balance);
}

}  // namespace kestrova
