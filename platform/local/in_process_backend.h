// The backend service of one device, served in this process by the backend's own logic. Each
// request runs against the shared logic when it is made; its answer reaches the game later,
// through the device's engine, so continuations run on the main thread between frames as with
// a real network client. Several clients (one per App) may share one logic object.
//
// Answers still queued when the client is destroyed, or when CancelPending is called, are
// dropped: their continuations never run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/local/later_answers.h"
#include "platform/services/backend_service.h"
#include "server/backend/result.h"

namespace kestrova::engine {
class Engine;
}
namespace kestrova::backend {
class BackendStore;
}

namespace kestrova::local {

class InProcessBackend : public services::BackendService {
 public:
  enum class Operation {
    LoginWithDeviceKey,
    LoginWithEmail,
    LoginWithSocialToken,
    RegisterWithEmail,
    LinkSocialAccount,
    SetDisplayName,
    GetRecord,
    UpdateRecord,
    GetFriends,
    AddFriend,
    RemoveFriend,
    SendRecoveryEmail,
    GetRoomServiceToken,
  };

  // latencySeconds: simulated time from a request to its answer; 0 answers in the next frame.
  InProcessBackend(engine::Engine& engine, std::shared_ptr<backend::BackendStore> store,
                   double latencySeconds = 0.0);
  ~InProcessBackend() override;
  InProcessBackend(const InProcessBackend&) = delete;
  InProcessBackend& operator=(const InProcessBackend&) = delete;

  void SetLatency(double seconds) { latency_ = seconds; }
  double latency() const { return latency_; }

  // The next `times` requests of `op` fail with `error` without reaching the backend (a lost or
  // refused request); a negative count fails every one until ClearFailures.
  void InjectFailure(Operation op, services::ServiceError error, int times = 1);
  void ClearFailures() { failures_.clear(); }

  // Drops every answer not yet delivered; none of their continuations will run.
  void CancelPending();
  std::size_t pendingCount() const;

  // The player this client signed in as: set when a sign-in's answer arrives, with the session's
  // ticket that authorises its other requests. Another sign-in of the same account ends this
  // session: its requests are then refused with SessionEnded, as over the network.
  const std::string& playerId() const;
  void SignOut();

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
  struct Failure {
    services::ServiceError error;
    int remaining;
  };

  std::optional<services::ServiceError> TakeFailure(Operation op);
  // True when an injected failure answered the request instead of the backend.
  bool Injected(Operation op, services::ErrorCallback& failed);
  // Queues an answer for delivery after the latency.
  void Deliver(std::function<void()> answer);
  void DeliverError(services::ErrorCallback failed, services::ServiceError error);
  // Success (no error) or failure of a request that returns nothing.
  void DeliverStatus(std::optional<services::ServiceError> error, services::DoneCallback done,
                     services::ErrorCallback failed);
  // A successful sign-in: the client becomes that player when the answer arrives.
  void DeliverSignIn(services::LoginResult result, std::string ticket,
                     std::function<void(services::LoginResult)> done);
  // The player of this client's live session, or why there is none.
  backend::Result<std::string> Caller() const;

  engine::Engine& engine_;
  std::shared_ptr<backend::BackendStore> store_;
  double latency_;
  std::string timerName_;  // names this client's timed answers on the engine's scheduler
  std::string playerId_;
  std::string ticket_;  // the session's; every other request is authorised by it
  // Answers wait here for their moment; a destroyed client's answers find nothing to do.
  LaterAnswers answers_;
  std::map<Operation, Failure> failures_;
};

}  // namespace kestrova::local
