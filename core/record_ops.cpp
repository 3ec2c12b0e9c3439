/*
 * Applies changes to the signed-in player's local record and sends them to the backend, keeping
 * the two in step when a write fails. Changes pass through UpdateUserData, which updates the local
 * copy and hands batches to Send. Send counts unanswered writes in the session's recordSync, and a
 * failed write asks for a read-back that ReloadIfWanted starts once no write is pending. Counter
 * and purchase updates build their new value from the local copy, so they depend on it being
 * changed before the next call.
 */
#include "core/record_ops.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>

#include "core/app.h"
#include "core/game_manager.h"
#include "platform/services/room_service.h"

namespace kestrova::record {
namespace {

// Reads the own record back when a write failed and nothing else is on its way: a read sent
// while writes are pending would miss them and undo their local changes.
void ReloadIfWanted(App& app) {
  auto& sync = app.session().recordSync;
  services::BackendService* backend = app.backend();
  if (!sync.reloadWanted || sync.reloading || sync.pending > 0 || !backend) return;
  // Both flags change before the request goes out, so a write answered during the read stops at
  // the guard above instead of starting a second read.
  sync.reloadWanted = false;
  sync.reloading = true;
  backend->GetRecord(
      app.room().LocalPlayerName(),
      [&app](services::Record record) {
        auto& state = app.session().recordSync;
        state.reloading = false;
        if (state.pending > 0) {  // written meanwhile: read again once that is answered
          state.reloadWanted = true;
          return;
        }
        // Replaces the whole local copy, which also drops the local changes of the write that
        // failed.
        app.session().myPlayerData = MyPlayerData::FromRecord(record);
        spdlog::info("record read back after a failed write: {} coins stored",
                     app.session().myPlayerData.Value(MyPlayerData::Coins).value_or("no"));
      },
      [&app](const services::ServiceError& e) {
        app.session().recordSync.reloading = false;
        spdlog::error("record not read back after a failed write: {} {}", e.code, e.message);
      });
}

// Without a backend the change stays local and pending is not raised, since no answer would lower
// it again. The callbacks hold app by reference, so it must outlive the request.
void Send(App& app, const services::RecordChanges& batch) {
  services::BackendService* backend = app.backend();
  if (!backend) {
    spdlog::debug("record update of {} keys kept local: no backend", batch.size());
    return;
  }
  app.session().recordSync.pending += 1;
  backend->UpdateRecord(
      batch, /*isPublic=*/true,
      [&app, n = batch.size()] {
        spdlog::debug("record: {} keys saved", n);
        app.session().recordSync.pending -= 1;
        // A success can also be the answer a reload waits for: if the first of two batches fails
        // while the second is pending, the read starts only when the second is answered.
        ReloadIfWanted(app);
      },
      [&app](const services::ServiceError& e) {
        spdlog::error("record update failed: {} {}", e.code, e.message);
        auto& sync = app.session().recordSync;
        sync.pending -= 1;
        sync.failed += 1;
        sync.lastError = e.code + (e.message.empty() ? "" : " " + e.message);
        // Must be set before the call below, which returns at once when no reload is wanted.
        sync.reloadWanted = true;
        ReloadIfWanted(app);
      });
}

}  // namespace

// Applies everything locally first, then sends it in order. With a limit of 10 keys, 23 changes go
// out as 10, 10 and 3; the last 3 pass through this function again and so are applied locally
// twice. An empty list sends nothing.
void UpdateUserData(App& app, const services::RecordChanges& changes) {
  app.session().myPlayerData.ApplyLocally(changes);
  if (changes.size() <= services::kMaxKeysPerUpdate) {
    if (!changes.empty()) Send(app, changes);
    return;
  }
  services::RecordChanges batch;
  std::size_t i = 0;
  for (; i < changes.size(); ++i) {
    batch.push_back(changes[i]);
    if (batch.size() == services::kMaxKeysPerUpdate) {
      Send(app, batch);
      batch.clear();
    }
  }
  if (!batch.empty()) UpdateUserData(app, batch);
}

void setInitNewAccountData(App& app, bool social) {
  // Ticks of 100 ns since 0001-01-01; the Unix epoch is 62135596800 s after that day.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Nanoseconds divided by 100 give ticks, and a second holds 10000000 of them. One second after
  // the Unix epoch is therefore 621355968000000000 + 10000000.
  const std::int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 +
      62135596800LL * 10000000LL;
  UpdateUserData(app, MyPlayerData::InitialUserData(social, ticks));
}

bool AddToCounter(services::RecordChanges& changes, const char* key,
                  std::optional<std::int32_t> current, std::int64_t delta) {
  if (!current) {
    spdlog::error("record: {} not updated, its value could not be read", key);
    return false;
  }
  // Added in 64 bits so that a sum beyond 32 bits is seen and refused instead of wrapping:
  // 2147483647 + 1 gives 2147483648, which fails the check below.
  const std::int64_t value = static_cast<std::int64_t>(*current) + delta;
  if (value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min()) {
    spdlog::error("record: {} not updated, {} is out of range", key, value);
    return false;
  }
  changes.emplace_back(key, std::to_string(value));
  return true;
}

// The new total is sent, not the difference. A balance of 100 with a count of -30 writes "70".
void addCoinsRequest(App& app, std::int32_t count) {
  services::RecordChanges changes;
  if (AddToCounter(changes, MyPlayerData::Coins, app.session().myPlayerData.GetCoins(), count))
    UpdateUserData(app, changes);
}

namespace {
// The text "error" counts as unreadable, like a missing value; appending to it would overwrite the
// stored purchases with a broken list.
void AppendBought(App& app, const char* key, const std::optional<std::string>& list, int pack) {
  if (!list || *list == "error") {
    spdlog::error("record: {} not updated, its value could not be read", key);
    return;
  }
  UpdateUserData(app, {{key, *list + MyPlayerData::BoughtItemToken(pack)}});
}
}  // namespace

void updateBoughtChats(App& app, int pack) {
  AppendBought(app, MyPlayerData::Chats, app.session().myPlayerData.GetChats(), pack);
}
void UpdateBoughtEmojis(App& app, int pack) {
  AppendBought(app, MyPlayerData::Emoji, app.session().myPlayerData.GetEmoji(), pack);
}
void UpdateBoughtAnimEmojis(App& app, int pack) {
  AppendBought(app, MyPlayerData::AnimEmoji, app.session().myPlayerData.GetAnimEmoji(), pack);
}

// The callback runs only on success: without a backend or after a failed read it is never called,
// so a caller must not rely on it to end a wait. The session's own record is not touched.
void getPlayerDataRequest(App& app, const std::string& playerId,
                          std::function<void(MyPlayerData)> done) {
  services::BackendService* backend = app.backend();
  if (!backend) {
    spdlog::warn("record of {} not loaded: no backend", playerId);
    return;
  }
  backend->GetRecord(
      playerId,
      [done = std::move(done)](services::Record record) { done(MyPlayerData::FromRecord(record)); },
      [playerId](const services::ServiceError& e) {
        spdlog::error("record of {} not loaded: {} {}", playerId, e.code, e.message);
      });
}

}  // namespace kestrova::record
