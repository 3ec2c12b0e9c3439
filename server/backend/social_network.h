// How the backend learns whose social-network access token it was shown. The real social
// network cannot be reached here, so a stand-in of our own issues and checks tokens the same way:
// an opaque token maps to the social user it was issued for until it is revoked.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "server/backend/result.h"
#include "server/backend/sources.h"

namespace kestrova::backend {

// The social user id for an access token, or an error when the network refuses the token.
using SocialTokenVerifier = std::function<Result<std::string>(std::string_view accessToken)>;

// Thread-safe: a server's request threads verify while a test issues.
class SocialNetworkStandIn {
 public:
  static constexpr std::size_t kMaxTokenBytes = 512;
  static constexpr std::size_t kMaxUserIdBytes = 64;

  explicit SocialNetworkStandIn(RandomSource random = {});

  // A fresh token for the user (the social network's login); the user id must be 1 to 64
  // printable bytes.
  Result<std::string> IssueAccessToken(std::string_view socialUserId);
  void Revoke(std::string_view accessToken);
  Result<std::string> Verify(std::string_view accessToken) const;
  // A verifier bound to this object, which must outlive it.
  SocialTokenVerifier Verifier();

 private:
  mutable std::mutex mutex_;
  RandomSource random_;
  std::map<std::string, std::string, std::less<>> users_;  // token -> social user id
};

}  // namespace kestrova::backend
