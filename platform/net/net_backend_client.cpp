// The network backend client: the main thread builds each request (method, path, JSON body, the
// ticket) and hands it to the shared HTTP fetcher, one at a time in call order; the answer is
// posted back to the engine and turned into the continuation's values there.
#include "platform/net/net_backend_client.h"

#include <spdlog/spdlog.h>

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/engine/engine.h"
#include "platform/http/http_fetch.h"
#include "platform/net/net_room_client.h"

namespace kestrova::net {

using nlohmann::json;

namespace {

// The cap is 8 * 1024 * 1024 = 8388608 bytes. StartNext passes it to the fetcher with each
// request.
constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

// One answer as the IO thread saw it.
struct Answer {
  int status = 0;  // 0: no answer (the connection failed)
  std::string body;
  // Filled in only together with status 0; ErrorOf then hands it on as the message of
  // "ConnectionFailed".
  std::string failure;
};

std::optional<ServerUrl> ParseBackendUrl(std::string text, std::string* error) {
  if (text.starts_with("http://"))
    text = "ws://" + text.substr(7);
  else if (text.starts_with("https://"))
    text = "wss://" + text.substr(8);
  if (!text.starts_with("ws://") && !text.starts_with("wss://")) {
    if (error) *error = "the URL must start with http://, https://, ws:// or wss://";
    return std::nullopt;
  }
  return ParseServerUrl(text, error);
}

// Player ids go into paths: anything but letters and digits is escaped, so no id can name
// another route.
std::string PathPart(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // char may be signed. Without the cast a byte such as 0xC3 would be negative, and its shift
    // would index kHex out of range.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High four bits first, then the low four: '/' is 0x2F, so 2 and 15 give "%2F". A letter of
      // several UTF-8 bytes is escaped byte by byte.
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

services::ServiceError ErrorOf(const Answer& a) {
  if (a.status == 0) return {"ConnectionFailed", a.failure};
  // Parsing with exceptions off gives a discarded value for a body that is not JSON. That is no
  // object, so such a body falls through to the plain status error below.
  json j = json::parse(a.body, nullptr, false);
  if (j.is_object() && j.contains("code") && j["code"].is_string()) {
    // A missing message, or one that is not a string, becomes empty; the backend's code is still
    // passed on.
    std::string message =
        j.contains("message") && j["message"].is_string() ? j["message"].get<std::string>() : "";
    return {j["code"].get<std::string>(), std::move(message)};
  }
  return {"HttpError", "HTTP status " + std::to_string(a.status)};
}

}  // namespace

// Two threads meet here. The main thread alone uses the ticket, the player id and the pending
// callbacks, while the queue is shared with the fetcher's thread under queueMutex. An answer
// crosses back only through engine.Post, carrying a call id and not the callback itself.
struct NetBackendClient::Impl {
  Impl(engine::Engine& e, std::string urlText, NetBackendOptions o)
      : engine(e), options(std::move(o)), fetcher(http::FetcherOptions{options.extraTrustFile}) {
    // An unusable URL does not stop construction: origin stays empty, and each Call then fails
    // through its callback.
    std::string error;
    if (auto url = ParseBackendUrl(urlText, &error))
      origin = http::Origin(http::Url{url->tls, url->host, url->port});
    else
      spdlog::error("backend URL '{}' is not usable: {}", urlText, error);
  }

  ~Impl() { alive.reset(); }  // the fetcher's destructor abandons what is under way

  // Main thread: one request; `onAnswer` runs on the main thread with the answer.
  void Call(const char* method, std::string target, std::optional<json> body, bool signedIn,
            std::function<void(const Answer&)> onAnswer) {
    http::Request request;
    request.method = method;
    request.headers.emplace_back("Accept", "application/json");
    // The ticket is read when the call is made, not when it is sent, so a request queued behind a
    // login still carries the ticket from before it. Without a ticket the request goes out with no
    // Authorization header.
    if (signedIn && !ticket.empty())
      request.headers.emplace_back("Authorization", "Bearer " + ticket);
    if (body) {
      request.headers.emplace_back("Content-Type", "application/json");
      // Text that is not valid UTF-8 gets replacement characters; with the default handler dump
      // would throw here.
      request.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    const std::uint64_t id = nextCall++;
    // Registered before the request can be sent, so the answer finds its callback however soon it
    // comes.
    pending.emplace(id, std::move(onAnswer));
    std::weak_ptr<bool> weak = alive;
    auto deliver = [this, weak, id](Answer answer) {
      // Fetcher thread: the engine outlives the client, so posting is always safe; the posted
      // work does nothing once the client is gone.
      engine.Post([this, weak, id, answer = std::move(answer)] {
        // The client lives and dies on the main thread, where this also runs, so it cannot vanish
        // between the check and the lookup.
        if (!weak.lock()) return;
        auto it = pending.find(id);
        if (it == pending.end()) return;
        // Taken out of the map before it runs, so the callback may make new calls and
        // pendingCount() no longer counts this one. No member is used after it returns.
        auto fn = std::move(it->second);
        pending.erase(it);
        fn(answer);
      });
    };
    if (!origin) {
      // The failure takes the same posted route as a real answer and does not enter the queue, so
      // it cannot hold up other calls.
      deliver(Answer{0, {}, "the backend URL is not usable"});
      return;
    }
    request.url = *origin + target;
    // One request is under way at a time, in call order: the game relies on a write being
    // served before the read it issues after it.
    std::lock_guard lock(queueMutex);
    waiting.push_back({std::move(request), std::move(deliver)});
    // With a request under way nothing more is needed: its completion starts the next one from the
    // fetcher's thread.
    if (!inFlight) StartNext();
  }

  // Under queueMutex: hands the first waiting request to the fetcher.
  void StartNext() {
    if (waiting.empty()) {
      // Lets the next Call start the queue again; if this stayed true, later requests would wait
      // with nothing to start them.
      inFlight = false;
      return;
    }
    inFlight = true;
    Queued next = std::move(waiting.front());
    waiting.pop_front();
    http::Limits limits;
    limits.timeout = options.timeout;
    limits.maxBodyBytes = kMaxAnswerBytes;
    // Fetch is called with queueMutex held, and the completion takes that mutex again. std::mutex
    // is not recursive, so the completion must not run inside Fetch.
    fetcher.Fetch(std::move(next.request), limits,
                  [this, deliver = std::move(next.deliver)](http::Response r) {
                    Answer a{r.status, std::move(r.body), {}};
                    if (r.status == 0) a.failure = "backend request failed: " + r.failure;
                    // Posted before the next request starts, so answers reach the engine in call
                    // order. The lock is taken only afterwards, as delivering uses nothing that it
                    // guards.
                    deliver(std::move(a));
                    std::lock_guard lock(queueMutex);
                    StartNext();
                  });
  }

  // Main thread: an answer that carries values on success.
  template <class T>
  std::function<void(const Answer&)> Expect(std::function<T(const json&)> read,
                                            std::function<void(T)> done,
                                            services::ErrorCallback failed) {
    // Calls one of done and failed for an answer, or neither if the one it needs is empty. A
    // status from 200 to 299 is not enough for done: the body must also be an object that read
    // accepts.
    return [read = std::move(read), done = std::move(done),
            failed = std::move(failed)](const Answer& a) {
      if (a.status >= 200 && a.status < 300) {
        json j = json::parse(a.body, nullptr, false);
        std::optional<T> value;
        if (j.is_object()) {
          try {
            // at() throws for a missing key and get() for a wrong type. Either leaves value empty,
            // so the caller gets an error and not a half-filled result.
            value = read(j);
          } catch (const json::exception&) {
          }
        }
        if (value) {
          if (done) done(std::move(*value));
        } else if (failed) {
          failed({"HttpError", "the backend's answer does not have the expected form"});
        }
        return;
      }
      const services::ServiceError error = ErrorOf(a);
      spdlog::debug("backend: {}: {}", error.code, error.message);
      if (failed) failed(error);
    };
  }

  std::function<void(const Answer&)> ExpectDone(services::DoneCallback done,
                                                services::ErrorCallback failed) {
    // The values are ignored but the body's form still counts: a 204 with an empty body is no JSON
    // object, so it ends in failed.
    return Expect<bool>([](const json&) { return true; },
                        [done = std::move(done)](bool) {
                          if (done) done();
                        },
                        std::move(failed));
  }

  std::function<void(const Answer&)> ExpectSignIn(std::function<void(services::LoginResult)> done,
                                                  services::ErrorCallback failed) {
    return Expect<services::LoginResult>(
        [this](const json& j) {
          services::LoginResult r;
          // The members are written only after all three fields have been read, so a malformed
          // answer keeps the earlier player's ticket and id. They are in place before done runs,
          // so done can make signed-in calls straight away.
          r.playerId = j.at("playerId").get<std::string>();
          r.newlyCreated = j.at("newlyCreated").get<bool>();
          // Read inside the answer, on the main thread: the client is now this player.
          ticket = j.at("ticket").get<std::string>();
          playerId = r.playerId;
          return r;
        },
        std::move(done), std::move(failed));
  }

  // Held by reference, and used from the fetcher's thread to post answers.
  engine::Engine& engine;
  NetBackendOptions options;
  std::optional<std::string> origin;  // "http(s)://host:port"; nothing when the URL is unusable
  // Main thread.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // Empty until a sign-in succeeds, and replaced by the next one that does; a failed sign-in
  // leaves it alone.
  std::string ticket;
  std::string playerId;
  std::uint64_t nextCall = 1;
  // Callbacks still owed, by call id. An entry stays from Call until its answer is handled on the
  // main thread, so pendingCount() covers requests that are queued, under way, or answered but not
  // yet handled.
  std::map<std::uint64_t, std::function<void(const Answer&)>> pending;
  // The main thread queues, the fetcher's thread starts the next one.
  struct Queued {
    http::Request request;
    // Runs on the fetcher's thread for a sent request, and on the main thread when the URL is
    // unusable.
    std::function<void(Answer)> deliver;
  };
  // Guards waiting and inFlight, and is held around each StartNext.
  std::mutex queueMutex;
  std::deque<Queued> waiting;
  // True from the first request handed to the fetcher until a completion finds the queue empty,
  // not just during one request.
  bool inFlight = false;
  // Last: destroyed first, so no answer arrives in a half-destroyed client.
  http::Fetcher fetcher;
};

NetBackendClient::NetBackendClient(engine::Engine& engine, std::string serverUrl,
                                   NetBackendOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(serverUrl), std::move(options))) {}

NetBackendClient::~NetBackendClient() = default;

const std::string& NetBackendClient::playerId() const {
  // Empty until the first sign-in has been answered.
  return impl_->playerId;
}

std::size_t NetBackendClient::pendingCount() const {
  return impl_->pending.size();
}

void NetBackendClient::LoginWithDeviceKey(const std::string& titleId, const std::string& deviceKey,
                                          bool createIfMissing,
                                          std::function<void(services::LoginResult)> done,
                                          services::ErrorCallback failed) {
  // As in the other sign-in calls, signedIn is false: a ticket left from an earlier player is not
  // sent along.
  impl_->Call(
      "POST", "/v1/sessions/device",
      json{{"titleId", titleId}, {"deviceKey", deviceKey}, {"createIfMissing", createIfMissing}},
      false, impl_->ExpectSignIn(std::move(done), std::move(failed)));
}

void NetBackendClient::LoginWithEmail(const std::string& titleId, const std::string& email,
                                      const std::string& password,
                                      std::function<void(services::LoginResult)> done,
                                      services::ErrorCallback failed) {
  impl_->Call("POST", "/v1/sessions/email",
              json{{"titleId", titleId}, {"email", email}, {"password", password}}, false,
              impl_->ExpectSignIn(std::move(done), std::move(failed)));
}

void NetBackendClient::LoginWithSocialToken(const std::string& titleId,
                                            const std::string& accessToken, bool createIfMissing,
                                            std::function<void(services::LoginResult)> done,
                                            services::ErrorCallback failed) {
  impl_->Call(
      "POST", "/v1/sessions/social",
      json{
          {"titleId", titleId}, {"accessToken", accessToken}, {"createIfMissing", createIfMissing}},
      false, impl_->ExpectSignIn(std::move(done), std::move(failed)));
}

void NetBackendClient::RegisterWithEmail(const std::string& titleId, const std::string& email,
                                         const std::string& password,
                                         std::function<void(services::LoginResult)> done,
                                         services::ErrorCallback failed) {
  // The answer is read as a sign-in, so a new account is signed in at once and needs no separate
  // login.
  impl_->Call("POST", "/v1/accounts",
              json{{"titleId", titleId}, {"email", email}, {"password", password}}, false,
              impl_->ExpectSignIn(std::move(done), std::move(failed)));
}

void NetBackendClient::LinkSocialAccount(const std::string& accessToken, bool force,
                                         services::DoneCallback done,
                                         services::ErrorCallback failed) {
  impl_->Call("PUT", "/v1/me/social-link", json{{"accessToken", accessToken}, {"force", force}},
              true, impl_->ExpectDone(std::move(done), std::move(failed)));
}

void NetBackendClient::SetDisplayName(const std::string& name, services::DoneCallback done,
                                      services::ErrorCallback failed) {
  impl_->Call("PUT", "/v1/me/display-name", json{{"displayName", name}}, true,
              impl_->ExpectDone(std::move(done), std::move(failed)));
}

void NetBackendClient::GetRecord(const std::string& id, std::function<void(services::Record)> done,
                                 services::ErrorCallback failed) {
  // The id is escaped, so "a/b" asks for "/v1/players/a%2Fb/record" and stays one path segment.
  impl_->Call("GET", "/v1/players/" + PathPart(id) + "/record", std::nullopt, true,
              impl_->Expect<services::Record>(
                  [](const json& j) {
                    // One entry with a missing or wrongly typed field fails the whole read; the
                    // caller does not get a partial record.
                    services::Record record;
                    for (const auto& [key, e] : j.at("record").items())
                      record[key] = services::RecordEntry{e.at("value").get<std::string>(),
                                                          e.at("lastUpdated").get<std::int64_t>(),
                                                          e.at("isPublic").get<bool>()};
                    return record;
                  },
                  std::move(done), std::move(failed)));
}

void NetBackendClient::UpdateRecord(const services::RecordChanges& changes, bool isPublic,
                                    services::DoneCallback done, services::ErrorCallback failed) {
  // Starts as an array, so that no changes are sent as [] and not as null. Each change becomes an
  // object such as {"key":"coins","value":"5"}, and all of them travel in one request.
  json list = json::array();
  for (const auto& [key, value] : changes) list.push_back({{"key", key}, {"value", value}});
  impl_->Call("PATCH", "/v1/me/record", json{{"changes", std::move(list)}, {"isPublic", isPublic}},
              true, impl_->ExpectDone(std::move(done), std::move(failed)));
}

void NetBackendClient::GetFriends(bool includeSocialFriends,
                                  std::function<void(std::vector<services::FriendInfo>)> done,
                                  services::ErrorCallback failed) {
  impl_->Call("GET",
              std::string("/v1/me/friends?includeSocialFriends=") +
                  (includeSocialFriends ? "true" : "false"),
              std::nullopt, true,
              impl_->Expect<std::vector<services::FriendInfo>>(
                  [](const json& j) {
                    std::vector<services::FriendInfo> out;
                    // An empty list is a success with no friends, while an answer without
                    // "friends" goes to failed.
                    for (const json& f : j.at("friends"))
                      out.push_back({f.at("playerId").get<std::string>(),
                                     f.at("displayName").get<std::string>()});
                    return out;
                  },
                  std::move(done), std::move(failed)));
}

void NetBackendClient::AddFriend(const std::string& id, services::DoneCallback done,
                                 services::ErrorCallback failed) {
  // The id in the path says it all, so there is no body and therefore no Content-Type header.
  impl_->Call("PUT", "/v1/me/friends/" + PathPart(id), std::nullopt, true,
              impl_->ExpectDone(std::move(done), std::move(failed)));
}

void NetBackendClient::RemoveFriend(const std::string& id, services::DoneCallback done,
                                    services::ErrorCallback failed) {
  impl_->Call("DELETE", "/v1/me/friends/" + PathPart(id), std::nullopt, true,
              impl_->ExpectDone(std::move(done), std::move(failed)));
}

void NetBackendClient::SendRecoveryEmail(const std::string& email, const std::string& titleId,
                                         services::DoneCallback done,
                                         services::ErrorCallback failed) {
  // Sent without the ticket, so it needs no earlier sign-in.
  impl_->Call("POST", "/v1/recovery-emails", json{{"email", email}, {"titleId", titleId}}, false,
              impl_->ExpectDone(std::move(done), std::move(failed)));
}

void NetBackendClient::GetRoomServiceToken(const std::string& appId,
                                           std::function<void(std::string)> done,
                                           services::ErrorCallback failed) {
  // The token goes only to the caller. It is not kept here and does not replace the ticket used
  // for backend calls.
  impl_->Call(
      "POST", "/v1/me/tokens", json{{"appId", appId}}, true,
      impl_->Expect<std::string>([](const json& j) { return j.at("token").get<std::string>(); },
                                 std::move(done), std::move(failed)));
}

}  // namespace kestrova::net
