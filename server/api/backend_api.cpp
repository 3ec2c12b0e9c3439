// Routes, JSON in and out, tickets, limits and the worker pool of the backend API.
#include "server/api/backend_api.h"

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "server/api/reset_page.h"
#include "server/api/worker_pool.h"
#include "server/backend/backend_store.h"

namespace kestrova::api {

using backend::Error;
using backend::ErrorCode;
using nlohmann::json;
using relay::HttpRequest;
using relay::HttpResponse;

namespace {

// The operations, in the order of the game's list, for routing and metrics.
enum class Op : std::uint8_t {
  LoginWithDeviceKey,
  LoginWithEmail,
  LoginWithSocialToken,
  RegisterWithEmail,
  LinkSocialAccount,
  SetDisplayName,
  GetRecord,
  UpdateRecord,
  GetFriends,
  AddFriend,
  RemoveFriend,
  SendRecoveryEmail,
  GetRoomServiceToken,
  ResetPage,      // the recovery mail's link: the form
  ResetPassword,  // the form sent
  Unrouted,       // no such path or method
  Count
};

// Indexed by Op's value, so a new operation needs its name at the same position. The size comes
// from Op::Count: a name left out shows up as an empty last label, one too many fails to compile.
constexpr std::array<std::string_view, static_cast<std::size_t>(Op::Count)> kOpNames = {
    "login_device", "login_email",  "login_social",   "register",
    "link_social",  "display_name", "get_record",     "update_record",
    "get_friends",  "add_friend",   "remove_friend",  "recovery",
    "token",        "reset_page",   "reset_password", "unrouted"};

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new code; at run time such a code is answered with 500.
int StatusOf(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidInput:
    case ErrorCode::TooManyKeys:
    case ErrorCode::CannotFriendSelf:
      return 400;
    case ErrorCode::InvalidCredentials:
    case ErrorCode::NotSignedIn:
    case ErrorCode::SessionEnded:
    case ErrorCode::SocialTokenRejected:
      return 401;
    case ErrorCode::TitleMismatch:
    case ErrorCode::TokenInvalid:
    case ErrorCode::TokenExpired:
    case ErrorCode::TokenWrongApp:
    case ErrorCode::TokenRevoked:
      return 403;
    case ErrorCode::AccountNotFound:
    case ErrorCode::PlayerNotFound:
      return 404;
    case ErrorCode::ResetLinkInvalid:
      return 410;
    case ErrorCode::EmailTaken:
    case ErrorCode::SocialAccountLinked:
    case ErrorCode::RecordFull:
    case ErrorCode::TooManyFriends:
      return 409;
    case ErrorCode::RateLimited:
      return 429;
    case ErrorCode::Busy:
      return 503;
    case ErrorCode::Misconfigured:
    case ErrorCode::IncompatibleStore:
    case ErrorCode::StorageError:
      return 500;
  }
  return 500;
}

std::string Dump(const json& j) {
  // Values were checked as UTF-8 when they came in over this API; anything else (written by an
  // older client in-process) is replaced rather than failing the whole answer.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

HttpResponse ErrorAnswer(int status, std::string_view code, std::string_view message,
                         int retryAfter = 0) {
  HttpResponse r;
  r.status = status;
  r.body = Dump(json{{"code", code}, {"message", message}});
  r.retryAfterSeconds = retryAfter;
  return r;
}

HttpResponse ErrorAnswer(const Error& error) {
  return ErrorAnswer(StatusOf(error.code), backend::ErrorCodeName(error.code), error.message);
}

HttpResponse Ok(const json& body) {
  HttpResponse r;
  r.body = Dump(body);
  return r;
}

// The wait is rounded up and is at least one second, so a client that comes back on time is not
// early: 0.2 becomes 1 and 3.1 becomes 4. The message and the retry field carry the same number.
HttpResponse Limited(double wait) {
  const int seconds = std::max(1, static_cast<int>(std::ceil(wait)));
  return ErrorAnswer(429, "RateLimited",
                     "too many attempts; try again in " + std::to_string(seconds) + " s", seconds);
}

// A refused input that never reached the backend.
struct BadInput {
  std::string message;
};

// The JSON body of a request. Whatever is wrong with it is thrown as BadInput, which Handle turns
// into a 400, so the operations can read their fields without checking each one.
class Body {
 public:
  // An empty text counts as an empty object, so an operation with no required field can be called
  // without a body. Valid JSON of another type, such as [] or null, is refused.
  explicit Body(const std::string& text) {
    if (text.empty()) {
      j_ = json::object();
      return;
    }
    j_ = json::parse(text, nullptr, false);
    // With exceptions off, a syntax error yields a discarded value. It is tested first because it
    // is not an object either and would otherwise get the wrong message.
    if (j_.is_discarded()) throw BadInput{"the request body is not valid JSON"};
    if (!j_.is_object()) throw BadInput{"the request body must be a JSON object"};
  }
  // A missing field and one of another type are refused alike. An empty text passes and is left to
  // the backend to judge.
  std::string Text(const char* name) const {
    auto it = j_.find(name);
    if (it == j_.end() || !it->is_string())
      throw BadInput{std::string("the field '") + name + "' must be a text"};
    return it->get<std::string>();
  }
  // The fallback is for a missing field only: null, 0 or "true" in its place is refused, not read
  // as the fallback.
  bool Flag(const char* name, bool fallback) const {
    auto it = j_.find(name);
    if (it == j_.end()) return fallback;
    if (!it->is_boolean())
      throw BadInput{std::string("the field '") + name + "' must be true or false"};
    return it->get<bool>();
  }
  const json& raw() const { return j_; }

 private:
  json j_;
};

struct Route {
  Op op = Op::Unrouted;
  std::string param;       // the player id of a path
  bool knownPath = false;  // the path exists, perhaps for another method
  std::string query;
};

// Looks for the path first and the method second, so that Serve can tell a wrong method (405) from
// an unknown path (404). GET /v1/accounts gives knownPath with Unrouted, /v1/other gives neither.
// Fixed paths must match exactly, so a trailing slash makes them unknown.
Route Match(std::string_view method, std::string_view target) {
  Route r;
  std::string_view path = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    r.query = std::string(target.substr(q + 1));
  }
  // May be called more than once for a path that takes several methods; a method that does not
  // match leaves `op` as it was.
  auto is = [&](std::string_view m, Op op) {
    r.knownPath = true;
    if (method == m) r.op = op;
  };
  constexpr std::string_view players = "/v1/players/", friends = "/v1/me/friends/";
  if (path == "/v1/sessions/device") {
    is("POST", Op::LoginWithDeviceKey);
  } else if (path == "/v1/sessions/email") {
    is("POST", Op::LoginWithEmail);
  } else if (path == "/v1/sessions/social") {
    is("POST", Op::LoginWithSocialToken);
  } else if (path == "/v1/accounts") {
    is("POST", Op::RegisterWithEmail);
  } else if (path == "/v1/me/social-link") {
    is("PUT", Op::LinkSocialAccount);
  } else if (path == "/v1/me/display-name") {
    is("PUT", Op::SetDisplayName);
  } else if (path == "/v1/me/record") {
    is("PATCH", Op::UpdateRecord);
  } else if (path == "/v1/me/friends") {
    is("GET", Op::GetFriends);
  } else if (path == "/v1/recovery-emails") {
    is("POST", Op::SendRecoveryEmail);
  } else if (path == "/v1/me/tokens") {
    is("POST", Op::GetRoomServiceToken);
  } else if (path == backend::BackendStore::kResetPath) {
    is("GET", Op::ResetPage);
    is("POST", Op::ResetPassword);
  } else if (path.starts_with(players) && path.ends_with("/record") &&
             path.size() > players.size() + 7) {
    // 7 is the length of "/record". For /v1/players/AB12/record, 23 characters, the id starts at
    // 12 and has 23 - 12 - 7 = 4. The size test above keeps out /v1/players/record, where both
    // ends match by sharing a slash and the subtraction would wrap below zero.
    r.param = std::string(path.substr(players.size(), path.size() - players.size() - 7));
    // An id with a slash in it leaves knownPath false, so such a path is answered with 404 for
    // whatever method.
    if (r.param.find('/') == std::string::npos) is("GET", Op::GetRecord);
  } else if (path.starts_with(friends) && path.size() > friends.size() &&
             path.find('/', friends.size()) == std::string_view::npos) {
    // The id is the rest of the path as sent; percent escapes are not decoded.
    r.param = std::string(path.substr(friends.size()));
    r.knownPath = true;
    if (method == "PUT") r.op = Op::AddFriend;
    if (method == "DELETE") r.op = Op::RemoveFriend;
  }
  return r;
}

// The value of `name` in a query of name=value pairs joined by '&' (no escapes needed here).
std::optional<std::string> QueryValue(const std::string& query, std::string_view name) {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    // The first pair of that name wins. A name without '=' is found with an empty value, which
    // differs from nullopt for an absent one: in "a=1&b", "b" gives "".
    if (pair.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
  }
  return std::nullopt;
}

json SignInBody(const backend::LoginOutcome& o) {
  return json{{"playerId", o.playerId}, {"newlyCreated", o.newlyCreated}, {"ticket", o.ticket}};
}

// Limit keys of accounts named by outside text: bounded, so a long text cannot grow the table.
std::string AccountKey(std::string_view kind, std::string_view name) {
  // The kind in front keeps a device key and an email address with the same text from sharing a
  // limit.
  std::string key(kind);
  key += ':';
  key += name.substr(0, 256);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

}  // namespace

// The state shared by the threads that serve requests. The counters and their mutex are declared
// after the pool and so are destroyed before it, which is why the workers have to be stopped
// before an Impl goes away.
struct BackendApi::Impl {
  Impl(std::shared_ptr<backend::BackendStore> s, ApiOptions o)
      : store(std::move(s)),
        options(std::move(o)),
        limiter(options.limits, options.clock),
        pool(options.workers, options.queueCapacity) {}

  HttpResponse Serve(const HttpRequest& request, Op& op);
  HttpResponse ServeResetPage(const HttpRequest& request, const Route& route);
  backend::Result<std::string> Caller(const HttpRequest& request) const;
  // Called from the workers and, for refused requests, from the submitting thread, hence the lock.
  // A new pair of operation and status starts at zero.
  void Count(Op op, int status) {
    std::lock_guard lock(countsMutex);
    ++counts[{op, status}];
  }

  std::shared_ptr<backend::BackendStore> store;
  // Must stay declared before the limiter and the pool: both are built from this member, as the
  // constructor's argument has been moved from by then.
  ApiOptions options;
  RateLimiter limiter;
  WorkerPool pool;
  std::atomic<std::uint64_t> busy{0};
  std::atomic<bool> stopped{false};
  mutable std::mutex countsMutex;
  std::map<std::pair<Op, int>, std::uint64_t> counts;
};

// Gives the player id behind the request's ticket. The store's own error is passed on, so the
// client learns why a ticket was refused, with the status StatusOf has for it.
backend::Result<std::string> BackendApi::Impl::Caller(const HttpRequest& request) const {
  constexpr std::string_view bearer = "Bearer ";
  std::string_view auth = request.authorization;
  if (!auth.starts_with(bearer))
    return Error{ErrorCode::NotSignedIn, "not signed in (no bearer ticket)"};
  auto session = store->Authenticate(auth.substr(bearer.size()));
  if (!session) return session.error();
  return std::move(session).value().playerId;
}

// Serves the operations that need no ticket first, each behind its rate limit, then those that act
// for a signed-in player. Backend errors come back as answers, while bad input leaves by throwing
// BadInput, so this is to be called through Handle.
HttpResponse BackendApi::Impl::Serve(const HttpRequest& request, Op& op) {
  const Route route = Match(request.method, request.target);
  // Set before anything below can throw, so that Handle counts a refused or failed request under
  // its own operation.
  op = route.op;
  if (route.op == Op::Unrouted) {
    if (route.knownPath) return ErrorAnswer(405, "MethodNotAllowed", "method not allowed here");
    return ErrorAnswer(404, "NotFound", "no such operation");
  }
  // These branch off before the body is parsed, because the reset form is not JSON and its answers
  // are pages.
  if (route.op == Op::ResetPage || route.op == Op::ResetPassword)
    return ServeResetPage(request, route);
  // Parsed ahead of the ticket check, so malformed JSON is answered with 400 even when the caller
  // is not signed in.
  const Body body(request.body);
  const std::string& address = request.remoteAddress;
  auto status = [](const backend::Status& s) {
    return s ? Ok(json::object()) : ErrorAnswer(s.error());
  };
  auto signIn = [](const backend::Result<backend::LoginOutcome>& r) {
    return r ? Ok(SignInBody(r.value())) : ErrorAnswer(r.error());
  };
  switch (route.op) {
    case Op::LoginWithDeviceKey: {
      const std::string title = body.Text("titleId"), key = body.Text("deviceKey");
      const bool create = body.Flag("createIfMissing", false);
      const std::string account = AccountKey("device", key);
      // The fields are read before the attempt is taken, here and in the cases below, so a request
      // with a missing field costs the address nothing.
      if (double wait = limiter.Take(Attempt::SignIn, address, account); wait > 0)
        return Limited(wait);
      // A new account only while the address may create one; an existing one signs in anyway.
      const double guestWait = create ? limiter.Peek(Attempt::Guest, address, {}) : 0;
      // If the guest limit asks for 30 s, the store is told not to create: a known key still signs
      // in, and an unknown one comes back as AccountNotFound, answered below as a 429 with those
      // 30 s. Without createIfMissing the client gets the AccountNotFound itself.
      auto r = store->LoginWithDeviceKey(title, key, create && guestWait == 0);
      if (!r && r.error().code == ErrorCode::AccountNotFound && create) return Limited(guestWait);
      // Peek used nothing up, so the guest attempt is taken here, and only for an account really
      // created. The result is ignored because the account exists by now.
      if (r && r.value().newlyCreated) (void)limiter.Take(Attempt::Guest, address, {});
      return signIn(r);
    }
    case Op::LoginWithEmail: {
      const std::string title = body.Text("titleId"), email = body.Text("email");
      const std::string password = body.Text("password");
      const std::string account = AccountKey("email", email);
      if (double wait = limiter.Take(Attempt::SignIn, address, account); wait > 0)
        return Limited(wait);
      auto r = store->LoginWithEmail(title, email, password);
      if (r) {
        // The limiter hears of a success or of wrong credentials. Other errors, such as a busy
        // store, say nothing about the password and are not reported as failures.
        limiter.Succeeded(account);
      } else if (r.error().code == ErrorCode::InvalidCredentials) {
        limiter.Failed(address, account);
      }
      return signIn(r);
    }
    case Op::LoginWithSocialToken: {
      const std::string title = body.Text("titleId"), token = body.Text("accessToken");
      const bool create = body.Flag("createIfMissing", false);
      // Limited by address alone: which account the token belongs to is not known until the store
      // has looked at it.
      if (double wait = limiter.Take(Attempt::SignIn, address, {}); wait > 0) return Limited(wait);
      auto r = store->LoginWithSocialToken(title, token, create);
      if (!r && r.error().code == ErrorCode::SocialTokenRejected) limiter.Failed(address, {});
      return signIn(r);
    }
    case Op::RegisterWithEmail: {
      const std::string title = body.Text("titleId"), email = body.Text("email");
      const std::string password = body.Text("password");
      if (double wait = limiter.Take(Attempt::Register, address, {}); wait > 0)
        return Limited(wait);
      // The attempt was taken beforehand and is not given back, so a registration refused for a
      // taken email address uses one up as well.
      return signIn(store->RegisterWithEmail(title, email, password));
    }
    case Op::SendRecoveryEmail: {
      const std::string email = body.Text("email"), title = body.Text("titleId");
      if (double wait = limiter.Take(Attempt::Recovery, address, AccountKey("email", email));
          wait > 0)
        return Limited(wait);
      return status(store->SendRecoveryEmail(email, title));
    }
    // The remaining operations need a ticket and are handled by the second switch. A new operation
    // without a ticket needs its case up here, or it will ask for one.
    default:
      break;
  }

  // Everything else acts for the ticket's player.
  auto caller = Caller(request);
  if (!caller) return ErrorAnswer(caller.error());
  // Refers into `caller`, which has to stay alive and unmoved until the answer is built.
  const std::string& me = caller.value();
  switch (route.op) {
    case Op::LinkSocialAccount:
      return status(
          store->LinkSocialAccount(me, body.Text("accessToken"), body.Flag("force", false)));
    case Op::SetDisplayName:
      return status(store->SetDisplayName(me, body.Text("displayName")));
    case Op::GetRecord: {
      // The store is given both the caller and the player asked for, and nothing is filtered here:
      // each entry it returns is sent, along with its isPublic flag.
      auto r = store->GetRecord(me, route.param);
      if (!r) return ErrorAnswer(r.error());
      json record = json::object();
      for (const auto& [key, v] : r.value())
        record[key] = {
            {"value", v.value}, {"lastUpdated", v.lastUpdated}, {"isPublic", v.isPublic}};
      return Ok(json{{"record", std::move(record)}});
    }
    case Op::UpdateRecord: {
      auto it = body.raw().find("changes");
      if (it == body.raw().end() || !it->is_array())
        throw BadInput{"the field 'changes' must be a list of {key, value}"};
      backend::RecordChanges changes;
      // More than the backend accepts is refused there; this only bounds the work of reading.
      if (it->size() > 1000) throw BadInput{"too many changes"};
      for (const json& c : *it) {
        // The order of the tests matters: `c` is const, and in nlohmann::json reading a missing
        // key of a const object with [] is undefined, so contains must come before the type
        // checks.
        if (!c.is_object() || !c.contains("key") || !c.contains("value") || !c["key"].is_string() ||
            !c["value"].is_string())
          throw BadInput{"each change must be {\"key\": text, \"value\": text}"};
        // Keys named twice stay in the list in the order sent; they are not merged here.
        changes.emplace_back(c["key"].get<std::string>(), c["value"].get<std::string>());
      }
      // The store is called once the whole list has been read, so one malformed change refuses all
      // of them. A single isPublic, true if left out, goes with the whole list.
      return status(store->UpdateRecord(me, changes, body.Flag("isPublic", true)));
    }
    case Op::GetFriends: {
      const auto flag = QueryValue(route.query, "includeSocialFriends");
      // An absent parameter means false, but "includeSocialFriends" without a value reads as an
      // empty text and is refused.
      if (flag && *flag != "true" && *flag != "false")
        throw BadInput{"includeSocialFriends must be true or false"};
      auto r = store->GetFriends(me, flag.value_or("false") == "true");
      if (!r) return ErrorAnswer(r.error());
      json friends = json::array();
      for (const auto& f : r.value())
        friends.push_back({{"playerId", f.playerId}, {"displayName", f.displayName}});
      return Ok(json{{"friends", std::move(friends)}});
    }
    case Op::AddFriend:
      return status(store->AddFriend(me, route.param));
    case Op::RemoveFriend:
      return status(store->RemoveFriend(me, route.param));
    case Op::GetRoomServiceToken: {
      auto r = store->IssueToken(me, body.Text("appId"));
      if (!r) return ErrorAnswer(r.error());
      return Ok(json{{"token", r.value()}});
    }
    // Reached only by an operation that Match routes but neither switch has a case for.
    default:
      return ErrorAnswer(404, "NotFound", "no such operation");
  }
}

// The page a recovery mail links to. It answers in HTML, never JSON: a person reads it.
HttpResponse BackendApi::Impl::ServeResetPage(const HttpRequest& request, const Route& route) {
  using backend::ErrorCode;
  // Opening the page and sending its form each take a Reset attempt, counted by address alone. The
  // answer is built here because Limited would answer in JSON.
  if (double wait = limiter.Take(Attempt::Reset, request.remoteAddress, {}); wait > 0) {
    const int seconds = std::max(1, static_cast<int>(std::ceil(wait)));
    HttpResponse r = ResetPageAnswer(
        429, ResetView::Problem, {},
        "Too many attempts from your address. Try again in " + std::to_string(seconds) + " s.");
    r.retryAfterSeconds = seconds;
    return r;
  }
  const bool post = route.op == Op::ResetPassword;
  // The token comes from the link's query when the page is opened and from the form's body when it
  // is sent.
  const auto form = ParseForm(post ? std::string_view(request.body) : route.query);
  if (!form)
    return ResetPageAnswer(400, ResetView::Invalid, {},
                           "The request was malformed. Open the link from the mail again.");
  // A missing field reads as an empty text, so a request without a token goes on to the store and
  // gets its verdict like one with a wrong token.
  auto field = [&](const char* name) {
    auto it = form->find(name);
    return it == form->end() ? std::string() : it->second;
  };
  const std::string token = field("token");
  // Turns a store error into a page. Only InvalidInput shows the form again with its token, so the
  // person can choose another password; the other pages leave the token out.
  auto failure = [&](const backend::Error& e) {
    switch (e.code) {
      case ErrorCode::ResetLinkInvalid:
        return ResetPageAnswer(410, ResetView::Invalid, {}, e.message);
      case ErrorCode::InvalidInput:
        return ResetPageAnswer(400, ResetView::Form, token, e.message);
      case ErrorCode::Busy:
        return ResetPageAnswer(503, ResetView::Problem, {},
                               "The server is busy. Go back and try again in a moment.");
      default:
        return ResetPageAnswer(500, ResetView::Problem, {},
                               "The password could not be changed now. Try again later.");
    }
  };
  if (!post) {
    // Opening the link only has the token checked; the password is changed by the POST that
    // follows.
    backend::Status valid = store->CheckPasswordReset(token);
    return valid ? ResetPageAnswer(200, ResetView::Form, token, {}) : failure(valid.error());
  }
  const std::string password = field("password");
  // Compared before ResetPassword is called, so a typing mistake never reaches it. Two missing
  // fields are equal as empty texts and pass on to the store.
  if (password != field("repeat")) {
    // Only a link that still works gets its form back.
    backend::Status valid = store->CheckPasswordReset(token);
    if (!valid) return failure(valid.error());
    return ResetPageAnswer(400, ResetView::Form, token, "The two passwords differ.");
  }
  backend::Status reset = store->ResetPassword(token, password);
  return reset ? ResetPageAnswer(200, ResetView::Done, {}, {}) : failure(reset.error());
}

BackendApi::BackendApi(std::shared_ptr<backend::BackendStore> store, ApiOptions options)
    : impl_(std::make_unique<Impl>(std::move(store), std::move(options))) {}

// Stops the workers while impl_ is still whole, since a running task uses its counters, limiter
// and store through `this`.
BackendApi::~BackendApi() {
  Stop();
}

// Wraps Serve so that a bad request or a standard exception still ends in an answer, counted once
// with its status. It runs on the calling thread; Submit is the way through the pool.
HttpResponse BackendApi::Handle(const HttpRequest& request) {
  Op op = Op::Unrouted;
  HttpResponse answer;
  try {
    // BadInput does not derive from std::exception, so it needs this handler of its own.
    answer = impl_->Serve(request, op);
  } catch (const BadInput& bad) {
    answer = ErrorAnswer(400, "InvalidInput", bad.message);
  } catch (const std::exception& e) {
    spdlog::error("api: {} {} failed: {}", request.method, request.target.substr(0, 64), e.what());
    // The exception's text stays in the log; the client gets a fixed message.
    answer = ErrorAnswer(500, "StorageError", "the request could not be served");
  }
  impl_->Count(op, answer.status);
  return answer;
}

// Queues the request and returns at once; the reply is then called on a worker's thread. If the
// request cannot be queued, the reply is called on the caller's thread before Submit returns, so a
// caller must not hold a lock that its reply takes.
void BackendApi::Submit(HttpRequest request, std::function<void(HttpResponse)> reply) {
  // Shared between the task and the refusal below: had the reply been moved into the task, it
  // would be lost when the pool turns the task down.
  auto shared = std::make_shared<std::pair<HttpRequest, std::function<void(HttpResponse)>>>(
      std::move(request), std::move(reply));
  const bool queued = !impl_->stopped.load() &&
                      impl_->pool.Submit([this, shared] { shared->second(Handle(shared->first)); });
  if (!queued) {
    ++impl_->busy;
    // The path has not been matched at this point, so refusals are counted as unrouted with status
    // 503.
    impl_->Count(Op::Unrouted, 503);
    shared->second(ErrorAnswer(503, "Busy", "the server is busy; try again shortly", 1));
  }
}

// The three functions keep a plain `this`, so the hook must not be used once the BackendApi is
// gone. After Stop, `healthy` reports false and new requests are answered with 503.
relay::HttpHook BackendApi::Hook() {
  relay::HttpHook hook;
  hook.prefix = "/v1/";
  hook.maxBodyBytes = impl_->options.maxBodyBytes;
  hook.handler = [this](HttpRequest request, std::function<void(HttpResponse)> reply) {
    Submit(std::move(request), std::move(reply));
  };
  hook.metrics = [this] { return MetricsText(); };
  hook.healthy = [this] { return !impl_->stopped.load(); };
  return hook;
}

std::string BackendApi::MetricsText() const {
  std::string out;
  out += "# HELP kestrova_backend_requests_total Backend API requests by operation and status.\n";
  out += "# TYPE kestrova_backend_requests_total counter\n";
  {
    // Held for the loop alone, as Count waits on the same mutex. The map is sorted by operation
    // and then status, so the lines keep a stable order between calls, such as
    // {operation="get_friends",status="200"} before the same operation with "401".
    std::lock_guard lock(impl_->countsMutex);
    for (const auto& [key, n] : impl_->counts)
      out += "kestrova_backend_requests_total{operation=\"" +
             std::string(kOpNames[static_cast<std::size_t>(key.first)]) + "\",status=\"" +
             std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
  }
  out += "# HELP kestrova_backend_queue_depth Backend requests waiting for a worker.\n";
  out += "# TYPE kestrova_backend_queue_depth gauge\n";
  out += "kestrova_backend_queue_depth " + std::to_string(impl_->pool.QueueDepth()) + "\n";
  out += "# HELP kestrova_backend_running Backend requests being served now.\n";
  out += "# TYPE kestrova_backend_running gauge\n";
  out += "kestrova_backend_running " + std::to_string(impl_->pool.Running()) + "\n";
  out += "# HELP kestrova_backend_busy_total Requests answered Busy because the queue was full.\n";
  out += "# TYPE kestrova_backend_busy_total counter\n";
  // Counts each request that Submit refused, those that came after Stop included.
  out += "kestrova_backend_busy_total " + std::to_string(impl_->busy.load()) + "\n";
  out += "# HELP kestrova_backend_rate_keys Addresses and accounts the rate limits track.\n";
  out += "# TYPE kestrova_backend_rate_keys gauge\n";
  out += "kestrova_backend_rate_keys " + std::to_string(impl_->limiter.TrackedKeys()) + "\n";
  return out;
}

std::size_t BackendApi::QueueDepth() const {
  return impl_->pool.QueueDepth();
}

RateLimiter& BackendApi::limiter() {
  return impl_->limiter;
}

// The returned function holds its own share of the store, so it keeps working after the BackendApi
// has been destroyed.
rooms::RoomCore::TokenVerifier SessionTokenVerifier(std::shared_ptr<backend::BackendStore> store) {
  return [store = std::move(store)](const std::string& playerId, const std::string& token,
                                    const std::string& appId) {
    auto verified = store->VerifyToken(token, appId);
    if (!verified) return false;
    // A valid token is not enough: it must belong to the player who shows it. The log names the
    // token's owner, never the token itself.
    if (verified.value() != playerId) {
      spdlog::info("api: a token of {} was shown for another player", verified.value());
      return false;
    }
    return true;
  };
}

// The flag is set first, so Submit turns new requests away before the pool begins to stop. The
// destructor calls this again after an explicit Stop, so the pool has to accept being stopped
// twice.
void BackendApi::Stop() {
  impl_->stopped = true;
  impl_->pool.Stop();
}

}  // namespace kestrova::api
