// The room service of a device that is in no room (an offline match): events are attempted and
// dropped with a warning, as the real service does outside a room.
#pragma once

#include <map>
#include <vector>

#include "platform/services/room_service.h"

namespace kestrova::local {

class OfflineRoom : public services::RoomService {
 public:
  explicit OfflineRoom(std::string playerName = "") : playerName_(std::move(playerName)) {}

  bool RaiseEvent(std::uint8_t code, const services::EventContent& content) override;
  ListenerId AddEventListener(EventListener listener) override;
  void RemoveEventListener(ListenerId id) override;
  bool InRoom() const override { return false; }
  void SetBackgroundTimeout(float seconds) override { timeout_ = seconds; }
  float BackgroundTimeout() const override { return timeout_; }
  void LeaveRoom() override { ++leaveCalls; }
  int LocalActorNumber() const override { return -1; }
  std::string LocalPlayerName() const override { return playerName_; }
  void SetLocalPlayerName(std::string name) { playerName_ = std::move(name); }

  struct Attempt {
    std::uint8_t code;
    services::EventContent content;
  };
  // Every event the game tried to send, for tests.
  std::vector<Attempt> attempts;
  int leaveCalls = 0;
  std::size_t listenerCount() const { return listeners_.size(); }

 private:
  std::string playerName_;
  float timeout_ = 0.f;
  std::map<ListenerId, EventListener> listeners_;
  ListenerId next_ = 1;
};

}  // namespace kestrova::local
