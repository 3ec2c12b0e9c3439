// The social network over the network: a services::SocialNetwork that signs in the way desktop
// apps do with OAuth 2.0 (RFC 8252). LogIn opens the system browser on the provider's
// authorization page with PKCE (S256) and a random state, receives the code on a loopback
// redirect listener (127.0.0.1, a free port, one path), exchanges it at the token endpoint and
// keeps the access token; graph reads, invitations and shares then go over HTTP(S) with it as a
// bearer token.
//
// Threads: the fetches run on an IO thread of their own, the loopback listener on another;
// every answer is posted to the engine, so callbacks run on the main thread between frames.
// Destroying the client cancels what is under way; the engine must outlive it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/services/social_network.h"

namespace kestrova::engine {
class Engine;
}

namespace kestrova::net {

struct NetSocialOptions {
  // The provider's base address; its metadata (RFC 8414) names the endpoints.
  std::string providerUrl;
  // Or the endpoints themselves (an outside provider); set, the metadata is not fetched.
  std::string authorizationUrl;
  std::string tokenUrl;
  std::string graphUrl;  // where "me?fields=..." and the writes are; may be empty
  std::string clientId = "kestrova";
  // Sent as the scope; empty: the read permissions LogIn is given.
  std::string scope;
  // The browser: a program and its first arguments; the address is added as one more argument.
  // Run directly, never through a shell.
  std::vector<std::string> browserCommand{"xdg-open"};
  // How long LogIn waits for the browser to come back.
  std::chrono::milliseconds loginWait{300'000};
  std::chrono::milliseconds requestTimeout{15'000};
  std::string extraTrustFile;  // PEM certificates trusted besides the system's
  // Keeping the sign-in for the next start (e.g. in the protected store): `load` gives what
  // `save` kept last; `save` with an empty text forgets it. Both run on the main thread.
  std::function<std::string()> loadSession;
  std::function<void(const std::string&)> saveSession;
};

// The program and its arguments of a browser command line, split at blanks ("a b" stays one
// word when quoted with double quotes).
std::vector<std::string> SplitCommand(const std::string& text);

class NetSocialNetwork final : public services::SocialNetwork {
 public:
  NetSocialNetwork(engine::Engine& engine, NetSocialOptions options);
  ~NetSocialNetwork() override;
  NetSocialNetwork(const NetSocialNetwork&) = delete;
  NetSocialNetwork& operator=(const NetSocialNetwork&) = delete;

  bool IsInitialized() const override;
  void Init(std::function<void(const std::string& error)> done,
            std::function<void(bool gameShown)> onHide) override;
  void ActivateApp() override;
  void LogIn(const std::vector<std::string>& readPermissions,
             std::function<void(const services::SocialLoginResult&)> done) override;
  bool IsLoggedIn() const override;
  std::optional<services::SocialAccessToken> CurrentAccessToken() const override;
  void LogOut() override;
  void GraphRead(const std::string& path, services::SocialCallback done) override;
  void AppRequest(const std::string& message, const std::vector<std::string>& recipients,
                  services::SocialCallback done) override;
  void ShareLink(const std::string& url, const std::string& title, const std::string& description,
                 const std::string& pictureUrl, services::SocialCallback done) override;
  void CancelAll() override;

  // The loopback address the LogIn under way listens on (empty when none), for diagnostics.
  std::string redirectUri() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::net
