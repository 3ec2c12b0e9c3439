// The room service of a device that is in no room (an offline match, the simulator, a test that
// plays alone): events are attempted and dropped, as the real service does outside a room, and
// every connection or room request is refused, so no report ever arrives. It is the null object
// an App starts with, so the game needs no service implementation to run.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/services/room_service.h"

namespace kestrova::services {

class OfflineRoom : public RoomService {
 public:
  explicit OfflineRoom(std::string playerName = "")
      : initialName_(playerName), playerName_(std::move(playerName)) {}

  void ApplySettings(const RoomServiceSettings&) override {}
  void SetAuthValues(AuthValues) override {}
  bool ConnectUsingSettings(const std::string& gameVersion) override;
  bool IsConnected() const override { return false; }

  void SetBackgroundTimeout(float seconds) override { timeout_ = seconds; }
  float BackgroundTimeout() const override { return timeout_; }

  void SetLocalPlayerName(std::string name) override { playerName_ = std::move(name); }
  std::string LocalPlayerName() const override { return playerName_; }
  int LocalActorNumber() const override { return -1; }

  bool JoinLobby() override;
  bool InLobby() const override { return false; }
  std::vector<RoomInfo> RoomList() const override { return {}; }
  bool JoinRandomRoom(const Properties&) override;
  bool CreateRoom(const std::optional<std::string>&, const RoomOptions&) override;
  bool JoinRoom(const std::string& name) override;
  void LeaveRoom() override { ++leaveCalls; }
  void Disconnect() override {}

  bool RaiseEvent(std::uint8_t code, const EventContent& content) override;
  ListenerId AddEventListener(EventListener listener) override;
  void RemoveEventListener(ListenerId id) override;

  bool InRoom() const override { return false; }
  std::optional<RoomInfo> CurrentRoom() const override { return std::nullopt; }
  bool SetRoomOpen(bool) override { return false; }
  bool SetRoomVisible(bool) override { return false; }
  std::vector<PlayerInfo> Players() const override { return {}; }
  std::vector<PlayerInfo> OtherPlayers() const override { return {}; }
  std::optional<PlayerInfo> FindPlayer(int) const override { return std::nullopt; }
  bool IsMasterClient() const override { return false; }
  void SendOutgoingCommands() override {}

  void AddRoomListener(RoomListener* listener) override;
  void RemoveRoomListener(RoomListener* listener) override;

  bool Instantiate(const std::string& templateName) override;
  std::vector<NetworkObject> NetworkObjects() const override { return {}; }
  bool SetLocalPlayerProperties(const Properties& changes) override;
  Properties LocalPlayerProperties() const override { return properties_; }

  struct Attempt {
    std::uint8_t code;
    EventContent content;
  };
  // Every event the game tried to send, for tests.
  std::vector<Attempt> attempts;
  int leaveCalls = 0;
  std::size_t listenerCount() const { return listeners_.size(); }
  std::size_t roomListenerCount() const { return roomListeners_.size(); }

  // As just made, but for the listeners, which belong to a scene that stays for the next
  // match (the simulator's reused match scene): no attempts, no leave calls, no properties.
  void StartOver();

 private:
  std::string initialName_;
  std::string playerName_;
  float timeout_ = 0.f;
  std::map<ListenerId, EventListener> listeners_;
  ListenerId next_ = 1;
  std::vector<RoomListener*> roomListeners_;
  Properties properties_;
};

}  // namespace kestrova::services
