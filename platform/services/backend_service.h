// The backend service as the game sees it: sign-in variants, player records, display name,
// friends, account recovery and the token for the room and chat services. Every request is
// asynchronous; exactly one of its two continuations runs later, on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::services {

struct ServiceError {
  std::string code;     // short machine-readable reason, e.g. "AccountNotFound"
  std::string message;  // for the log
};

using ErrorCallback = std::function<void(const ServiceError&)>;
using DoneCallback = std::function<void()>;

struct LoginResult {
  std::string playerId;  // 16 upper-case hexadecimal characters
  bool newlyCreated = false;
};

struct RecordEntry {
  std::string value;
  std::int64_t lastUpdated = 0;  // seconds since the Unix epoch
  bool isPublic = true;
};
using Record = std::map<std::string, RecordEntry>;
// Changes in the order they were made; at most 10 per update request.
using RecordChanges = std::vector<std::pair<std::string, std::string>>;
inline constexpr std::size_t kMaxKeysPerUpdate = 10;

struct FriendInfo {
  std::string playerId;
  std::string displayName;
};

class BackendService {
 public:
  virtual ~BackendService() = default;

  // 1 to 4: sign-in and registration; a success signs this client in as that player.
  virtual void LoginWithDeviceKey(const std::string& titleId, const std::string& deviceKey,
                                  bool createIfMissing, std::function<void(LoginResult)> done,
                                  ErrorCallback failed) = 0;
  virtual void LoginWithEmail(const std::string& titleId, const std::string& email,
                              const std::string& password, std::function<void(LoginResult)> done,
                              ErrorCallback failed) = 0;
  virtual void LoginWithSocialToken(const std::string& titleId, const std::string& accessToken,
                                    bool createIfMissing, std::function<void(LoginResult)> done,
                                    ErrorCallback failed) = 0;
  virtual void RegisterWithEmail(const std::string& titleId, const std::string& email,
                                 const std::string& password, std::function<void(LoginResult)> done,
                                 ErrorCallback failed) = 0;
  // 5: link the signed-in account to a social-network account.
  virtual void LinkSocialAccount(const std::string& accessToken, bool force, DoneCallback done,
                                 ErrorCallback failed) = 0;
  // 6: display name of the signed-in account.
  virtual void SetDisplayName(const std::string& name, DoneCallback done, ErrorCallback failed) = 0;
  // 7: any player's record (private values only for the signed-in player's own record).
  virtual void GetRecord(const std::string& playerId, std::function<void(Record)> done,
                         ErrorCallback failed) = 0;
  // 8: update the signed-in player's record; more than 10 keys is refused.
  virtual void UpdateRecord(const RecordChanges& changes, bool isPublic, DoneCallback done,
                            ErrorCallback failed) = 0;
  // 9 to 11: friends of the signed-in player.
  virtual void GetFriends(bool includeSocialFriends,
                          std::function<void(std::vector<FriendInfo>)> done,
                          ErrorCallback failed) = 0;
  virtual void AddFriend(const std::string& playerId, DoneCallback done, ErrorCallback failed) = 0;
  virtual void RemoveFriend(const std::string& playerId, DoneCallback done,
                            ErrorCallback failed) = 0;
  // 12: account-recovery e-mail.
  virtual void SendRecoveryEmail(const std::string& email, const std::string& titleId,
                                 DoneCallback done, ErrorCallback failed) = 0;
  // 13: a signed token for the room and chat services.
  virtual void GetRoomServiceToken(const std::string& appId, std::function<void(std::string)> done,
                                   ErrorCallback failed) = 0;
};

}  // namespace kestrova::services
