// What every backend operation returns: a value or an error with a code and a message. Nothing
// throws across the backend's interface, so a server can turn any answer into a reply.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrova::backend {

enum class ErrorCode {
  InvalidInput,         // malformed or over-long input; nothing was changed
  InvalidCredentials,   // unknown e-mail or wrong password (one answer for both)
  AccountNotFound,      // no account for that device key or social user, and none created
  PlayerNotFound,       // no player with that id
  EmailTaken,           // registration with an address that already has an account
  NotSignedIn,          // the caller is not a signed-in player
  TooManyKeys,          // more keys in one update than allowed
  RecordFull,           // the update would give the record more keys than allowed
  TitleMismatch,        // the request names another game
  SocialTokenRejected,  // the social network did not accept the access token
  SocialAccountLinked,  // the social account belongs to another player and force was not set
  CannotFriendSelf,     // a player cannot be on its own friends list
  TokenInvalid,         // malformed token or bad signature
  TokenExpired,
  TokenWrongApp,      // a valid token issued for another application
  Misconfigured,      // the backend's settings do not allow this operation
  IncompatibleStore,  // the database was written by a newer schema
  StorageError,       // the database failed; the operation changed nothing
  SessionEnded,       // the account signed in elsewhere since; this session may not act
  TokenRevoked,       // a token of a session that has ended
  RateLimited,        // too many attempts; try again after the delay the answer names
  Busy,               // too many requests at once (or the server's queue is full); nothing
                      // was done, try again
  TooManyFriends,     // the friends list is full
  ResetLinkInvalid,   // a password-reset token that is unknown, used, superseded or expired
};

// The code as a short word, e.g. "EmailTaken", for logs and for clients.
std::string_view ErrorCodeName(ErrorCode code);

struct Error {
  ErrorCode code;
  std::string message;  // readable; the registration flow shows it to the player
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& {
    assert(ok() && "value() of a failed result");
    return std::get<0>(v_);
  }
  T& value() & {
    assert(ok() && "value() of a failed result");
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok() && "value() of a failed result");
    return std::get<0>(std::move(v_));
  }
  const Error& error() const {
    assert(!ok() && "error() of a successful result");
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok() && "error() of a successful result");
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace kestrova::backend
