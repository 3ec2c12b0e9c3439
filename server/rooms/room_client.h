// The client half of the room service, shared by every transport: the room-service interface the
// game uses, kept as a view built only from the service's messages, and the requests it turns
// calls into. A transport derives from it, carries the requests to a room core (Submit) and
// hands the core's messages back on the main thread (Receive). Submit never calls Receive itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/services/room_service.h"
#include "server/rooms/messages.h"

namespace kestrova::rooms {

class RoomClient : public services::RoomService {
 public:
  ~RoomClient() override = default;

  // Applies one message of the service: updates the view and reports to the listeners. Main
  // thread only.
  void Receive(Message message);

  // The app goes to (or comes back from) the background; the service drops the connection once
  // the background time-out passes.
  void SetInBackground(bool background);
  bool InBackground() const { return background_; }

  // --- services::RoomService --------------------------------------------------------------
  void ApplySettings(const services::RoomServiceSettings& settings) override {
    settings_ = settings;
  }
  void SetAuthValues(services::AuthValues values) override { auth_ = std::move(values); }
  bool ConnectUsingSettings(const std::string& gameVersion) override;
  bool IsConnected() const override { return connection_ == Connection::Connected; }

  void SetBackgroundTimeout(float seconds) override { backgroundTimeout_ = seconds; }
  float BackgroundTimeout() const override { return backgroundTimeout_; }

  void SetLocalPlayerName(std::string name) override { name_ = std::move(name); }
  std::string LocalPlayerName() const override;
  int LocalActorNumber() const override { return view_ ? view_->localActor : -1; }

  bool JoinLobby() override;
  bool InLobby() const override { return inLobby_; }
  std::vector<services::RoomInfo> RoomList() const override;

  bool JoinRandomRoom(const services::Properties& expectedLobbyProperties) override;
  bool CreateRoom(const std::optional<std::string>& name,
                  const services::RoomOptions& options) override;
  bool JoinRoom(const std::string& name) override;
  void LeaveRoom() override;
  void Disconnect() override;

  bool RaiseEvent(std::uint8_t code, const services::EventContent& content) override;
  ListenerId AddEventListener(EventListener listener) override;
  void RemoveEventListener(ListenerId id) override;

  bool InRoom() const override;
  std::optional<services::RoomInfo> CurrentRoom() const override;
  bool SetRoomOpen(bool open) override;
  bool SetRoomVisible(bool visible) override;

  std::vector<services::PlayerInfo> Players() const override;
  std::vector<services::PlayerInfo> OtherPlayers() const override;
  std::optional<services::PlayerInfo> FindPlayer(int actorNumber) const override;
  bool IsMasterClient() const override;

  void AddRoomListener(services::RoomListener* listener) override;
  void RemoveRoomListener(services::RoomListener* listener) override;

  bool Instantiate(const std::string& templateName) override;
  std::vector<services::NetworkObject> NetworkObjects() const override;
  bool SetLocalPlayerProperties(const services::Properties& changes) override;
  services::Properties LocalPlayerProperties() const override { return properties_; }

 protected:
  RoomClient() = default;

  // Carries a request towards the service; false when there is no service to carry it to.
  virtual bool Submit(Request request) = 0;
  // The app moved to or from the background (after the request went out): a transport may hold
  // its outgoing queue meanwhile.
  virtual void OnBackgroundChanged(bool /*background*/) {}
  // The connection has ended (reported disconnected): a transport drops what it still holds
  // for the service.
  virtual void OnConnectionClosed() {}

  // The transport lost the service (a closed socket, a destroyed hub) without a message saying
  // so: reports disconnected with `cause`, as if the service had.
  void LoseService(services::DisconnectCause cause);

  const services::RoomServiceSettings& settings() const { return settings_; }
  const services::AuthValues& auth() const { return auth_; }

 private:
  enum class Connection { Disconnected, Connecting, Connected, Disconnecting };
  enum class RoomState { None, Joining, Joined, Leaving };

  bool CanStartRoomRequest(const char* what) const;
  bool InView(RoomSerial room, RoomSeq seq);
  template <class F>
  void Report(F&& call);

  void On(ConnectedMessage&);
  void On(DisconnectedMessage&);
  void On(JoinedLobbyMessage&);
  void On(LeftLobbyMessage&);
  void On(RoomListMessage&);
  void On(EnteredRoomMessage&);
  void On(RoomRequestFailedMessage&);
  void On(LeftRoomMessage&);
  void On(PlayerEnteredMessage&);
  void On(PlayerLeftMessage&);
  void On(MasterSwitchedMessage&);
  void On(EventMessage&);
  void On(RoomFlagsMessage&);
  void On(PlayerPropertiesMessage&);
  void On(ObjectCreatedMessage&);

  services::RoomServiceSettings settings_;
  services::AuthValues auth_;
  std::string name_;
  services::Properties properties_;
  float backgroundTimeout_ = 0.f;
  bool background_ = false;

  Connection connection_ = Connection::Disconnected;
  RoomState roomState_ = RoomState::None;
  bool inLobby_ = false;
  std::vector<services::RoomInfo> roomList_;
  std::optional<RoomView> view_;

  std::map<ListenerId, EventListener> eventListeners_;
  ListenerId nextListener_ = 1;
  std::vector<services::RoomListener*> roomListeners_;
};

}  // namespace kestrova::rooms
