/*
 * Two controllers keep a text in step with the signed-in player's record by polling the session on
 * a repeating timer. Each Start finds the text on its own object; each tick reads the stored coins
 * again and parses them. The counter writes its text just when what it shows has to change, while
 * the sync line is rebuilt on every tick from the balance and the state of the record's writes.
 */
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
  // A record without a coins value counts as 0, which is different from one that doesn't parse.
  // The balance can therefore be empty only when stored has a value, which makes *stored valid in
  // the message below.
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
  // The neutral test matters when a balance comes back unchanged: after 500, an unreadable value
  // and 500 again, currentValue still equals 500, yet the dash must be replaced.
  if (*balance == currentValue && !showingNeutral_) return;
  showingNeutral_ = false;
  currentValue = *balance;
  text_->text = CoinText(*balance);
}

void RecordSyncText::Start() {
  text_ = gameObject().Get<engine::Text>();
  // Fills the line at once, without waiting for the timer.
  Refresh();
  InvokeRepeating("Refresh", RefreshPeriod, RefreshPeriod, [this] { Refresh(); });
}

void RecordSyncText::Refresh() {
  if (!text_) return;
  const auto& session = App::Of(engine()).session();
  const auto& sync = session.recordSync;
  const auto stored = session.myPlayerData.Value(MyPlayerData::Coins);
  // Here a missing value stays unknown and shows as "-", where the counter above would show 0.
  const auto balance = stored ? ParseInt32(*stored) : std::nullopt;
  text_->text = Describe(balance ? CoinText(*balance) : std::string("-"), showBalance, sync.pending,
                         sync.failed, sync.reloading || sync.reloadWanted, sync.lastError);
}

std::string RecordSyncText::Describe(const std::string& balance, bool showBalance, int pending,
                                     int failed, bool reloading, const std::string& lastError) {
  std::string state;
  // A write on its way outranks earlier failures: pending 1 and failed 1 give "saving...".
  if (pending > 0) {
    state = "saving...";
  } else if (failed > 0 && reloading) {
    state = "not saved (" + lastError + "), reading the stored balance";
  } else if (failed > 0) {
    state = "not saved (" + lastError + "): the stored balance is shown";
  }
  // With pending 1 and balance "1 000" the line is "Coins saving..." without the balance and "Your
  // coins: 1 000 - saving..." with it. With nothing to report, the first form is empty and the
  // second is the balance alone.
  if (!showBalance) return state.empty() ? std::string() : "Coins " + state;
  return "Your coins: " + balance + (state.empty() ? "" : " - " + state);
}

}  // namespace kestrova
