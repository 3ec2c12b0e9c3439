// A device in no room: what it refuses and what it keeps (listeners, its own properties).
#include "platform/services/offline_room.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace kestrova::services {

bool OfflineRoom::ConnectUsingSettings(const std::string&) {
  spdlog::debug("offline: no room service to connect to");
  return false;
}

bool OfflineRoom::JoinLobby() {
  spdlog::debug("offline: no lobby");
  return false;
}

bool OfflineRoom::JoinRandomRoom(const Properties&) {
  spdlog::debug("offline: no room to join");
  return false;
}

bool OfflineRoom::CreateRoom(const std::optional<std::string>&, const RoomOptions&) {
  spdlog::debug("offline: no room can be created");
  return false;
}

bool OfflineRoom::JoinRoom(const std::string&) {
  spdlog::debug("offline: no room to join");
  return false;
}

// Records the event before refusing it, so two calls leave two attempts in order although both
// return false. The list grows until StartOver.
bool OfflineRoom::RaiseEvent(std::uint8_t code, const EventContent& content) {
  attempts.push_back({code, content});
  spdlog::debug("event {} not sent: not in a room", code);
  return false;
}

// Returns 1 for the first listener and leaves 2 for the next. Ids are not reused after a removal,
// so an old id cannot remove a newer listener.
RoomService::ListenerId OfflineRoom::AddEventListener(EventListener listener) {
  listeners_[next_] = std::move(listener);
  return next_++;
}

void OfflineRoom::RemoveEventListener(ListenerId id) {
  listeners_.erase(id);
}

// Null and repeated pointers are ignored, so a single removal is enough. The listener is not
// owned.
void OfflineRoom::AddRoomListener(RoomListener* listener) {
  if (listener &&
      std::find(roomListeners_.begin(), roomListeners_.end(), listener) == roomListeners_.end())
    roomListeners_.push_back(listener);
}

void OfflineRoom::RemoveRoomListener(RoomListener* listener) {
  std::erase(roomListeners_, listener);
}

bool OfflineRoom::Instantiate(const std::string& templateName) {
  spdlog::debug("offline: '{}' not created, not in a room", templateName);
  return false;
}

// Merges rather than replaces: {a: 1, b: 2} changed by {b: none, c: 3} becomes {a: 1, c: 3}.
bool OfflineRoom::SetLocalPlayerProperties(const Properties& changes) {
  // Kept like the real client keeps them for the next room.
  for (const auto& [key, value] : changes) {
    if (value.isNone())
      properties_.erase(key);
    else
      properties_[key] = value;
  }
  return true;
}

// Leaves `next_` alone because the listeners keep their ids: starting again at 1 would let the
// next AddEventListener overwrite one of them.
void OfflineRoom::StartOver() {
  playerName_ = initialName_;
  timeout_ = 0.f;
  properties_.clear();
  attempts.clear();
  leaveCalls = 0;
}

}  // namespace kestrova::services
