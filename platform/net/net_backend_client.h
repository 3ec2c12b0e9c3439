// The backend service over the network: a services::BackendService that speaks kestrova-server's
// JSON API over HTTP/1.1 (http://) or HTTP over TLS (https://).
//
// Threads. The client owns one IO thread (started on construction, joined on destruction) that
// resolves, connects, writes and reads; each request runs there on a connection of its own, one
// after another in call order (so a write is served before a read asked after it). The
// answers are posted to the engine, so every continuation runs on the main thread between
// frames. The sign-in answers carry the session ticket, which the client keeps (on the main
// thread) and presents with every later request. Destroying the client cancels what is under
// way; no continuation runs after that. The engine must outlive the client.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/services/backend_service.h"

namespace kestrova::engine {
class Engine;
}

namespace kestrova::net {

struct NetBackendOptions {
  // From a request's start to its whole answer; past it the request fails ("ConnectionFailed").
  std::chrono::milliseconds timeout{15'000};
  // For https: a PEM file of certificates trusted besides the system's.
  std::string extraTrustFile;
};

class NetBackendClient final : public services::BackendService {
 public:
  // `serverUrl`: http://host[:port] or https://host[:port] (ws:// and wss:// name the same
  // server). A URL that does not parse is logged; every request then fails.
  NetBackendClient(engine::Engine& engine, std::string serverUrl, NetBackendOptions options = {});
  ~NetBackendClient() override;
  NetBackendClient(const NetBackendClient&) = delete;
  NetBackendClient& operator=(const NetBackendClient&) = delete;

  // The player of the last sign-in whose answer has arrived; empty before.
  const std::string& playerId() const;
  // Requests whose continuations have not run yet.
  std::size_t pendingCount() const;

  void LoginWithDeviceKey(const std::string& titleId, const std::string& deviceKey,
                          bool createIfMissing, std::function<void(services::LoginResult)> done,
                          services::ErrorCallback failed) override;
  void LoginWithEmail(const std::string& titleId, const std::string& email,
                      const std::string& password, std::function<void(services::LoginResult)> done,
                      services::ErrorCallback failed) override;
  void LoginWithSocialToken(const std::string& titleId, const std::string& accessToken,
                            bool createIfMissing, std::function<void(services::LoginResult)> done,
                            services::ErrorCallback failed) override;
  void RegisterWithEmail(const std::string& titleId, const std::string& email,
                         const std::string& password,
                         std::function<void(services::LoginResult)> done,
                         services::ErrorCallback failed) override;
  void LinkSocialAccount(const std::string& accessToken, bool force, services::DoneCallback done,
                         services::ErrorCallback failed) override;
  void SetDisplayName(const std::string& name, services::DoneCallback done,
                      services::ErrorCallback failed) override;
  void GetRecord(const std::string& playerId, std::function<void(services::Record)> done,
                 services::ErrorCallback failed) override;
  void UpdateRecord(const services::RecordChanges& changes, bool isPublic,
                    services::DoneCallback done, services::ErrorCallback failed) override;
  void GetFriends(bool includeSocialFriends,
                  std::function<void(std::vector<services::FriendInfo>)> done,
                  services::ErrorCallback failed) override;
  void AddFriend(const std::string& playerId, services::DoneCallback done,
                 services::ErrorCallback failed) override;
  void RemoveFriend(const std::string& playerId, services::DoneCallback done,
                    services::ErrorCallback failed) override;
  void SendRecoveryEmail(const std::string& email, const std::string& titleId,
                         services::DoneCallback done, services::ErrorCallback failed) override;
  void GetRoomServiceToken(const std::string& appId, std::function<void(std::string)> done,
                           services::ErrorCallback failed) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::net
