// Signing and checking the room and chat tokens.
#include "server/backend/token_signer.h"

#include <sodium.h>

#include <array>
#include <charconv>
#include <vector>

#include "server/backend/validation.h"

namespace kestrova::backend {
namespace {

constexpr std::string_view kFormat = "1";  // first field of every payload
constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

std::string ToBase64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, kVariant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

bool FromBase64(std::string_view text, std::vector<unsigned char>& out) {
  out.assign(text.size(), 0);
  std::size_t size = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr,
                        kVariant) != 0)
    return false;
  out.resize(size);
  return true;
}

Error Invalid(std::string message) {
  return Error{ErrorCode::TokenInvalid, std::move(message)};
}

}  // namespace

bool IsValidAppId(std::string_view appId) {
  if (appId.empty() || appId.size() > 64) return false;
  for (char c : appId) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

TokenSigner::TokenSigner(TokenSecrets secrets, UnixClock clock, std::int64_t lifetimeSeconds)
    : secrets_(std::move(secrets)),
      clock_(clock ? std::move(clock) : SystemClock()),
      lifetime_(lifetimeSeconds) {
  [[maybe_unused]] const int rc = sodium_init();
}

std::string TokenSigner::Sign(std::string_view secret, std::string_view payload) {
  crypto_auth_hmacsha256_state state;
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()),
                              secret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(payload.data()),
                                payload.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(&state, sizeof state);
  return ToBase64(mac.data(), mac.size());
}

bool TokenSigner::SignedByAcceptedSecret(std::string_view body, std::string_view mac) const {
  auto matches = [&](std::string_view secret) {
    const std::string expected = Sign(secret, body);
    return mac.size() == expected.size() &&
           sodium_memcmp(mac.data(), expected.data(), expected.size()) == 0;
  };
  if (matches(secrets_.current)) return true;
  const std::int64_t now = clock_();
  for (const RetiredSecret& old : secrets_.previous)
    if (now < old.acceptedUntil && old.secret.size() >= kMinSecretBytes && matches(old.secret))
      return true;
  return false;
}

Result<std::string> TokenSigner::Issue(std::string_view playerId, std::string_view appId,
                                       std::string_view sessionId) const {
  if (secrets_.current.size() < kMinSecretBytes)
    return Error{ErrorCode::Misconfigured, "the token secret is not set (or too short)"};
  if (!IsPlayerId(playerId)) return Error{ErrorCode::InvalidInput, "malformed player id"};
  if (!IsValidAppId(appId)) return Error{ErrorCode::InvalidInput, "malformed application id"};
  if (!sessionId.empty() && !IsValidAppId(sessionId))
    return Error{ErrorCode::InvalidInput, "malformed session id"};
  const std::int64_t expires = clock_() + lifetime_;
  std::string payload = std::string(kFormat) + "\n" + std::string(playerId) + "\n" +
                        std::string(appId) + "\n" + std::to_string(expires);
  // A fifth field only when there is a session, so tokens without one keep their old form.
  if (!sessionId.empty()) payload += "\n" + std::string(sessionId);
  const std::string body =
      ToBase64(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  return body + "." + Sign(secrets_.current, body);
}

Result<std::string> TokenSigner::Verify(std::string_view token,
                                        std::string_view expectedAppId) const {
  Result<TokenClaims> claims = VerifyClaims(token, expectedAppId);
  if (!claims) return claims.error();
  return std::move(claims).value().playerId;
}

Result<TokenClaims> TokenSigner::VerifyClaims(std::string_view token,
                                              std::string_view expectedAppId) const {
  if (secrets_.current.size() < kMinSecretBytes)
    return Error{ErrorCode::Misconfigured, "the token secret is not set (or too short)"};
  if (token.empty() || token.size() > kMaxTokenBytes) return Invalid("malformed token");
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos)
    return Invalid("malformed token");
  const std::string_view body = token.substr(0, dot);
  const std::string_view mac = token.substr(dot + 1);

  // The signature is checked before anything in the payload is believed.
  if (!SignedByAcceptedSecret(body, mac)) return Invalid("bad token signature");

  std::vector<unsigned char> raw;
  if (!FromBase64(body, raw)) return Invalid("malformed token");
  const std::string payload(raw.begin(), raw.end());
  std::vector<std::string_view> fields;
  std::string_view rest = payload;
  for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
    fields.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  fields.push_back(rest);
  if (fields.size() < 4 || fields.size() > 5 || fields[0] != kFormat || !IsPlayerId(fields[1]) ||
      (fields.size() == 5 && !IsValidAppId(fields[4])))
    return Invalid("malformed token");
  std::int64_t expires = 0;
  const auto [end, ec] =
      std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), expires);
  if (ec != std::errc{} || end != fields[3].data() + fields[3].size())
    return Invalid("malformed token");

  if (clock_() >= expires) return Error{ErrorCode::TokenExpired, "the token has expired"};
  if (fields[2] != expectedAppId)
    return Error{ErrorCode::TokenWrongApp, "the token was issued for another application"};
  return TokenClaims{std::string(fields[1]),
                     fields.size() == 5 ? std::string(fields[4]) : std::string()};
}

}  // namespace kestrova::backend
