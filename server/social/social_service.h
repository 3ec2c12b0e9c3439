// The social network over HTTP on kestrova-server's port: the OAuth 2.0 endpoints and the login
// page under /oauth/, the provider's metadata (RFC 8414) at
// /.well-known/oauth-authorization-server, the graph of the signed-in user under /graph/ and
// the users' pictures under /social/pictures/ (docs/social-provider.md). Requests run on a small
// worker pool of their own, since checking a password blocks.
//
// No JSON or Boost header here.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/api/reset_page.h"
#include "server/relay/room_server.h"

namespace kestrova::social {

class OAuthProvider;

struct SocialServiceOptions {
  // The address the provider names itself by in its metadata and picture addresses, e.g.
  // "https://games.example.org". Empty: http:// (or https:// with `tls`) and the request's Host.
  std::string publicUrl;
  bool tls = false;
  int workers = 2;
  std::size_t queueCapacity = 256;
  std::size_t maxBodyBytes = 64 * 1024;
};

class SocialService {
 public:
  SocialService(std::shared_ptr<OAuthProvider> provider, SocialServiceOptions options = {});
  ~SocialService();
  SocialService(const SocialService&) = delete;
  SocialService& operator=(const SocialService&) = delete;

  // One request, answered on the calling thread.
  relay::HttpResponse Handle(const relay::HttpRequest& request);
  // kestrova-server's hook for the paths above.
  relay::HttpHook Hook();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decoding and escaping as the backend's own pages do them.
using api::FormDecode;
using api::HtmlEscape;
// The name=value pairs of a query or form in their order (at most 64); nothing when one is
// malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view text);

}  // namespace kestrova::social
