/*
 * Records each attempted event and returns false instead of sending it; listeners are kept under
 * ids counting up from 1, but nothing here calls them.
 */
#include "platform/local/offline_room.h"

#include <spdlog/spdlog.h>

namespace kestrova::local {

bool OfflineRoom::RaiseEvent(std::uint8_t code, const services::EventContent& content) {
  attempts.push_back({code, content});
  spdlog::debug("event {} not sent: not in a room", code);
  return false;
}

services::RoomService::ListenerId OfflineRoom::AddEventListener(EventListener listener) {
  listeners_[next_] = std::move(listener);
  return next_++;
}

void OfflineRoom::RemoveEventListener(ListenerId id) { listeners_.erase(id); }

}  // namespace kestrova::local
