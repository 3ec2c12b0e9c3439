// The stand-in social network's access tokens.
#include "server/backend/social_network.h"

#include "server/backend/validation.h"

namespace kestrova::backend {

// Keeps a map in memory from opaque tokens to social user ids, with one mutex around each access
// to it. IssueAccessToken adds an entry, Revoke erases it, and Verify answers from what is left;
// Verifier hands out Verify as a plain callable.
SocialNetworkStandIn::SocialNetworkStandIn(RandomSource random)
    : random_(random ? std::move(random) : SecureRandom()) {}

Result<std::string> SocialNetworkStandIn::IssueAccessToken(std::string_view socialUserId) {
  if (socialUserId.empty() || socialUserId.size() > kMaxUserIdBytes ||
      HasControlCharacters(socialUserId))
    return Error{ErrorCode::InvalidInput, "malformed social user id"};
  std::lock_guard lock(mutex_);
  std::string token;
  // Drawn again on a duplicate, since emplace would keep the old entry and the caller would hold
  // another user's token. The draw happens under the mutex because a seeded source changes its
  // state without a lock.
  do {
    token = "sn-" + FormatPlayerId(random_()) + FormatPlayerId(random_());
  } while (users_.count(token) != 0);
  users_.emplace(token, std::string(socialUserId));
  return token;
}

void SocialNetworkStandIn::Revoke(std::string_view accessToken) {
  std::lock_guard lock(mutex_);
  if (auto it = users_.find(accessToken); it != users_.end()) users_.erase(it);
}

Result<std::string> SocialNetworkStandIn::Verify(std::string_view accessToken) const {
  if (accessToken.empty() || accessToken.size() > kMaxTokenBytes)
    return Error{ErrorCode::SocialTokenRejected, "malformed access token"};
  std::lock_guard lock(mutex_);
  auto it = users_.find(accessToken);
  if (it == users_.end())
    return Error{ErrorCode::SocialTokenRejected, "the social network does not know this token"};
  return it->second;
}

SocialTokenVerifier SocialNetworkStandIn::Verifier() {
  return [this](std::string_view token) { return Verify(token); };
}

}  // namespace kestrova::backend
