// Asking an outside provider whose token it is.
#include "server/social/external_verifier.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "platform/http/http_fetch.h"

namespace kestrova::social {

using backend::Error;
using backend::ErrorCode;

// Returns a check that shows a token to the provider and gives back the user id it names. The
// token's form is tested first, so a malformed one costs no request; then the call waits for the
// answer within the time limit. A provider that cannot be reached or answers oddly gives Busy,
// while a refused token or an answer without a usable id gives SocialTokenRejected. Copies of the
// check share one fetcher, which lives as long as the last of them.
backend::SocialTokenVerifier UserInfoVerifier(std::string userinfoUrl,
                                              ExternalVerifierOptions options) {
  auto fetcher = std::make_shared<http::Fetcher>(http::FetcherOptions{options.extraTrustFile});
  return [fetcher, url = std::move(userinfoUrl),
          timeout = options.timeout](std::string_view token) -> backend::Result<std::string> {
    if (token.empty() || token.size() > 2048)
      return Error{ErrorCode::SocialTokenRejected, "malformed access token"};
    // A space, line break or other control byte would break the Authorization header the token is
    // put into.
    for (char c : token)
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
        return Error{ErrorCode::SocialTokenRejected, "malformed access token"};
    http::Request request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + std::string(token)},
                       {"Accept", "application/json"}};
    http::Limits limits;
    limits.timeout = timeout;
    limits.maxBodyBytes = 64 * 1024;
    const http::Response r = fetcher->FetchAndWait(std::move(request), limits);
    if (r.status == 0) {
      spdlog::warn("social: the provider's userinfo endpoint cannot be reached: {}", r.failure);
      return Error{ErrorCode::Busy, "the social network cannot be reached"};
    }
    if (r.status == 401 || r.status == 403)
      return Error{ErrorCode::SocialTokenRejected, "the social network refused the token"};
    if (r.status != 200) {
      spdlog::warn("social: the provider's userinfo endpoint answered {}", r.status);
      return Error{ErrorCode::Busy, "the social network did not answer as expected"};
    }
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_object()) {
      // "sub" wins when it is usable; an empty one or one over 64 bytes falls through to "id". An
      // unsigned number is accepted as its decimal text: {"id": 12345} gives "12345".
      for (const char* name : {"sub", "id"}) {
        auto it = j.find(name);
        if (it == j.end()) continue;
        std::string id;
        if (it->is_string()) id = it->get<std::string>();
        if (it->is_number_unsigned()) id = std::to_string(it->get<std::uint64_t>());
        if (!id.empty() && id.size() <= 64) return id;
      }
    }
    return Error{ErrorCode::SocialTokenRejected, "the social network named no user for the token"};
  };
}

}  // namespace kestrova::social
