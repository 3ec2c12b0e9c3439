// The chat service of a device without one (offline play, the simulator, most tests): it never
// connects, so no continuation or report ever runs, as with the offline room. It is the null
// object an App starts with.
#pragma once

#include "platform/services/chat_service.h"

namespace kestrova::services {

class OfflineChat final : public ChatService {
 public:
  bool Connect(const std::string& appId, const std::string& appVersion, AuthValues auth) override;
  void Disconnect() override {}
  bool IsConnected() const override { return false; }
  std::string UserId() const override { return {}; }

  void Subscribe(std::vector<std::string>, ChatDone, ChatFailed) override {}
  void Unsubscribe(std::vector<std::string>, ChatDone, ChatFailed) override {}
  void Publish(std::string, std::string, ChatDone, ChatFailed) override {}
  void SetStatus(int, std::optional<std::string>, ChatDone, ChatFailed) override {}
  void Follow(std::vector<std::string>, ChatDone, ChatFailed) override {}
  void Unfollow(std::vector<std::string>, ChatDone, ChatFailed) override {}
  void SendPrivateMessage(std::string, std::string, ChatDone, ChatFailed) override {}

  void AddChatListener(ChatListener*) override {}
  void RemoveChatListener(ChatListener*) override {}
};

}  // namespace kestrova::services
