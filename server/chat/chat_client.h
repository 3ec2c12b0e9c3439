// The client half of the chat service, shared by every transport: the chat-service interface
// the game uses, the requests it turns calls into (each with its own id and continuations), and
// the reports it makes of the service's messages. A transport derives from it, carries the
// requests to a chat core (Submit) and hands the core's messages back on the main thread
// (Receive). Submit never calls Receive itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/services/chat_service.h"
#include "server/chat/messages.h"

namespace kestrova::chat {

class ChatClient : public services::ChatService {
 public:
  ~ChatClient() override = default;

  // Applies one message of the service: runs the continuation it answers or reports it. Main
  // thread only.
  void Receive(Message message);

  // --- services::ChatService --------------------------------------------------------------
  bool Connect(const std::string& appId, const std::string& appVersion,
               services::AuthValues auth) override;
  void Disconnect() override;
  bool IsConnected() const override { return state_ == State::Connected; }
  std::string UserId() const override { return IsConnected() ? userId_ : std::string(); }

  void Subscribe(std::vector<std::string> channels, services::ChatDone done,
                 services::ChatFailed failed) override;
  void Unsubscribe(std::vector<std::string> channels, services::ChatDone done,
                   services::ChatFailed failed) override;
  void Publish(std::string channel, std::string text, services::ChatDone done,
               services::ChatFailed failed) override;
  void SetStatus(int status, std::optional<std::string> message, services::ChatDone done,
                 services::ChatFailed failed) override;
  void Follow(std::vector<std::string> users, services::ChatDone done,
              services::ChatFailed failed) override;
  void Unfollow(std::vector<std::string> users, services::ChatDone done,
                services::ChatFailed failed) override;
  void SendPrivateMessage(std::string to, std::string text, services::ChatDone done,
                          services::ChatFailed failed) override;

  void AddChatListener(services::ChatListener* listener) override;
  void RemoveChatListener(services::ChatListener* listener) override;

 protected:
  ChatClient() = default;

  // Carries a request towards the service; false when there is no service to carry it to.
  virtual bool Submit(Request request) = 0;
  // Runs `work` on the main thread later (a failure found before anything was sent still
  // answers asynchronously).
  virtual void Defer(std::function<void()> work) = 0;
  // The connection has ended (reported disconnected): a transport drops what it still holds.
  virtual void OnConnectionClosed() {}

  // The transport lost the service without a message saying so: reports disconnected with
  // `cause`, as if the service had.
  void LoseService(services::ChatDisconnectCause cause);

 private:
  enum class State { Disconnected, Connecting, Connected, Disconnecting };
  struct Pending {
    services::ChatDone done;
    services::ChatFailed failed;
  };

  // Sends a request with the next id, or fails it (later) when that cannot be.
  template <class R>
  void Ask(R request, services::ChatDone done, services::ChatFailed failed);
  void FailLater(services::ChatFailed failed, services::ChatError error, std::string text);
  template <class F>
  void Report(F&& call);
  void Ended(services::ChatDisconnectCause cause);

  State state_ = State::Disconnected;
  std::string userId_;
  RequestId nextId_ = 1;
  std::map<RequestId, Pending> pending_;
  std::vector<services::ChatListener*> listeners_;
  // A continuation or report may destroy the client: checked after each one.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace kestrova::chat
