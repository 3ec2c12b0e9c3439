// Tokens that open the room and chat services: the player id, the application id and an expiry,
// signed with HMAC-SHA256 under a secret that only the backend and the services know. The services
// verify a token without asking the backend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/backend/result.h"
#include "server/backend/sources.h"

namespace kestrova::backend {

// What a verified token says.
struct TokenClaims {
  std::string playerId;
  std::string sessionId;  // the sign-in session it was issued under; empty for none
};

class TokenSigner {
 public:
  // Shorter secrets are refused at use with Misconfigured, so a blank setting cannot sign.
  static constexpr std::size_t kMinSecretBytes = 16;
  static constexpr std::size_t kMaxTokenBytes = 1024;

  TokenSigner(std::string secret, UnixClock clock, std::int64_t lifetimeSeconds);

  // A token for `playerId` at `appId`, valid for the lifetime from now; `sessionId` (printable,
  // no blanks) ties it to one sign-in so that it can be revoked with it.
  Result<std::string> Issue(std::string_view playerId, std::string_view appId,
                            std::string_view sessionId = {}) const;
  // The player id of a token whose signature is right, which has not expired and which was
  // issued for `expectedAppId`.
  Result<std::string> Verify(std::string_view token, std::string_view expectedAppId) const;
  // The same check, with the session the token names.
  Result<TokenClaims> VerifyClaims(std::string_view token, std::string_view expectedAppId) const;

 private:
  std::string Sign(std::string_view payload) const;

  std::string secret_;
  UnixClock clock_;
  std::int64_t lifetime_;
};

// Application ids are short texts without blanks or control characters.
bool IsValidAppId(std::string_view appId);

}  // namespace kestrova::backend
