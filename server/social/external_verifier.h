// The backend's check of a social access token issued by an outside OAuth 2.0 / OpenID Connect
// provider: the token is shown to the provider's userinfo endpoint as a bearer token, and the
// user id is the answer's "sub" (or "id"). Runs on the backend's worker threads, which may block;
// each check has a bounded time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/backend/social_network.h"

namespace kestrova::social {

// The addresses of an outside provider, as the game and the server are told them.
struct ExternalProvider {
  std::string authorizationUrl;
  std::string tokenUrl;
  std::string userinfoUrl;
  std::string clientId;
  std::string scope = "openid profile";
};

struct ExternalVerifierOptions {
  std::chrono::milliseconds timeout{5000};
  std::string extraTrustFile;  // PEM certificates trusted besides the system's
};

// Refused tokens give SocialTokenRejected; an unreachable provider gives Busy.
backend::SocialTokenVerifier UserInfoVerifier(std::string userinfoUrl,
                                              ExternalVerifierOptions options = {});

}  // namespace kestrova::social
