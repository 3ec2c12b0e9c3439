// Writes to the signed-in player's record: the local copy changes at once and the changes go to
// the backend in requests of at most 10 keys. Coin changes are read-modify-write on the local
// copy; a value that cannot be read is never the base of a write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/my_player_data.h"
#include "platform/services/backend_service.h"

namespace kestrova {

class App;

namespace record {

void UpdateUserData(App& app, const services::RecordChanges& changes);
void setInitNewAccountData(App& app, bool social);
// "Coins" := balance + count (count may be negative; no lower bound). Skipped, with a logged
// error, when the balance cannot be read.
void addCoinsRequest(App& app, std::int32_t count);
void updateBoughtChats(App& app, int pack);
void UpdateBoughtEmojis(App& app, int pack);
void UpdateBoughtAnimEmojis(App& app, int pack);
// Reads a player's record; `done` runs on the main thread with the record, failures are logged.
void getPlayerDataRequest(App& app, const std::string& playerId,
                          std::function<void(MyPlayerData)> done);

// Adds `delta` to an integer key of the changes when the record's value reads as a number;
// returns false (and adds nothing) when it does not.
bool AddToCounter(services::RecordChanges& changes, const char* key,
                  std::optional<std::int32_t> current, std::int64_t delta);

}  // namespace record
}  // namespace kestrova
