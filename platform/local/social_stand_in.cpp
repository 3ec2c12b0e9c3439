/*
 * Plays a social network in two parts: a store of users and of one session per device name, and a
 * client for each device that answers through the engine's timed calls. A successful login opens
 * the session in the store, and the login check, the token and the graph reads look it up there by
 * device name, so it outlasts the client that opened it. Graph reads, requests and link shares
 * work out their answers during the call and only deliver them later, whereas a login opens its
 * session when the delay has passed. Init must have answered before LogIn is called, or the login
 * is refused.
 */
#include "platform/local/social_stand_in.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "platform/engine/engine.h"
#include "server/backend/social_network.h"

namespace kestrova::local {
namespace {

// Number of the next client. It becomes part of the timer name, so cancelling one client's answers
// leaves those of another client on the same engine alone.
std::uint64_t gNextClient = 1;

bool StartsWith(const std::string& text, const std::string& prefix) {
  // compare cuts the count to the text's length, so a text shorter than the prefix is unequal and
  // does not throw: "me" does not start with "me/invitable_friends".
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// --- the network ---------------------------------------------------------------------------

SocialStandInNetwork::SocialStandInNetwork(TokenIssuer issuer) : issuer_(std::move(issuer)) {}

SocialStandInNetwork::TokenIssuer SocialStandInNetwork::IssuerOf(
    backend::SocialNetworkStandIn& backendSide) {
  return [&backendSide](const std::string& userId) -> std::optional<std::string> {
    auto token = backendSide.IssueAccessToken(userId);
    // The backend's reason is dropped here; OpenSession sees only that there is no token and
    // refuses the session.
    if (!token) return std::nullopt;
    return std::move(token).value();
  };
}

void SocialStandInNetwork::AddUser(User user) {
  std::string id = user.id;
  // Adding an id again replaces the whole user. Sessions and friend lists hold ids, so they see
  // the new data at their next lookup.
  users_[std::move(id)] = std::move(user);
}

const SocialStandInNetwork::User* SocialStandInNetwork::FindUser(const std::string& id) const {
  auto it = users_.find(id);
  // Map entries do not move, so the pointer stays good while other users are added.
  return it == users_.end() ? nullptr : &it->second;
}

const SocialStandInNetwork::Session* SocialStandInNetwork::SessionOf(
    const std::string& device) const {
  auto it = sessions_.find(device);
  // The pointer leads into the map: CloseSession for this device makes it dangle, and a new login
  // on the device changes what it shows.
  return it == sessions_.end() ? nullptr : &it->second;
}

std::optional<SocialStandInNetwork::Session> SocialStandInNetwork::OpenSession(
    const std::string& device, const std::string& userId) {
  if (!FindUser(userId)) return std::nullopt;
  std::optional<std::string> token;
  if (issuer_)
    token = issuer_(userId);
  else
    token = "stand-in-token-" + std::to_string(nextToken_++);
  // Leaves before sessions_ is touched, so a refused login keeps the session the device had.
  if (!token) return std::nullopt;
  Session session{userId, *token};
  sessions_[device] = session;
  return session;
}

// --- one device's client -------------------------------------------------------------------

SocialStandIn::SocialStandIn(engine::Engine& engine, std::shared_ptr<SocialStandInNetwork> network,
                             Options options)
    : engine_(engine),
      network_(std::move(network)),
      options_(std::move(options)),
      timerName_("SocialStandIn#" + std::to_string(gNextClient++)) {}

SocialStandIn::~SocialStandIn() {
  CancelAll();
}

void SocialStandIn::Later(std::function<void()> answer) {
  // The delay is read now, so changing options_.delay affects later requests and not those already
  // waiting.
  engine_.realtime().Invoke(engine::kEngineOwner, timerName_, options_.delay,
                            pending_.Keep(std::move(answer)));
}

void SocialStandIn::CancelAll() {
  pending_.Clear();
  engine_.realtime().CancelInvoke(engine::kEngineOwner, timerName_);
}

std::size_t SocialStandIn::pendingCount() const {
  return pending_.size();
}

void SocialStandIn::Init(std::function<void(const std::string&)> done,
                         std::function<void(bool)> onHide) {
  const bool fails = options_.initFails;
  Later([this, fails, done = std::move(done), onHide = std::move(onHide)]() mutable {
    if (!fails) {
      // Set before done runs, so the callback can already call LogIn. A failed Init leaves both
      // this and onHide_ as they were.
      initialized_ = true;
      onHide_ = std::move(onHide);
    }
    if (done) done(fails ? "the social network could not be initialised" : "");
  });
}

void SocialStandIn::LogIn(const std::vector<std::string>& readPermissions,
                          std::function<void(const services::SocialLoginResult&)> done) {
  loginPermissions.push_back(readPermissions);
  const LoginOutcome outcome = options_.login;
  const std::string user = options_.loginUser;
  // Like a real client, a login asked for before the initialisation answered is refused.
  const bool ready = initialized_;
  // The network's login covers the game while it is open.
  if (onHide_) onHide_(false);
  Later([this, ready, outcome, user, done = std::move(done)] {
    if (onHide_) onHide_(true);
    services::SocialLoginResult result;
    // The cases stand in order of precedence, and only the last asks the network for a session, so
    // a cancelled or failed login leaves an earlier session in place.
    if (!ready) {
      result.error = "the social network is not initialised";
    } else if (outcome == LoginOutcome::Cancel) {
      result.cancelled = true;
    } else if (outcome == LoginOutcome::Fail) {
      result.error = "the social network refused the login";
    } else if (!network_->OpenSession(options_.device, user)) {
      // An issuer that gives no token ends here too, since OpenSession returns nothing in both
      // cases.
      result.error = "no such user at the social network: " + user;
    } else {
      result.signedIn = true;
    }
    if (done) done(result);
  });
}

bool SocialStandIn::IsLoggedIn() const {
  return network_->SessionOf(options_.device) != nullptr;
}

std::optional<services::SocialAccessToken> SocialStandIn::CurrentAccessToken() const {
  const auto* session = network_->SessionOf(options_.device);
  if (!session) return std::nullopt;
  return services::SocialAccessToken{session->userId, session->token};
}

void SocialStandIn::LogOut() {
  network_->CloseSession(options_.device);
}

services::SocialAnswer SocialStandIn::Answer(const std::string& path) const {
  services::SocialAnswer answer;
  const auto* session = network_->SessionOf(options_.device);
  const auto* me = session ? network_->FindUser(session->userId) : nullptr;
  // Tested before the sign-in, so with graphFails set the caller gets this error even when nobody
  // is signed in.
  if (options_.graphFails) {
    answer.error = "the social network could not answer";
    return answer;
  }
  if (!me) {
    answer.error = "not signed in at the social network";
    return answer;
  }
  const auto pictureOf = [](const SocialStandInNetwork::User& user) {
    return nlohmann::json{{"data", {{"url", user.pictureUrl}}}};
  };
  nlohmann::json result = nlohmann::json::object();
  if (StartsWith(path, "me/invitable_friends")) {
    // Made an array up front, so a user without friends gets {"data":[]} and not an object without
    // the key. Friend ids that no user has are skipped.
    result["data"] = nlohmann::json::array();
    for (const auto& id : me->friends)
      if (const auto* user = network_->FindUser(id))
        result["data"].push_back(
            {{"id", user->id}, {"name", user->name}, {"picture", pictureOf(*user)}});
  } else if (path == "me?fields=name") {
    result["name"] = me->name;
  } else if (StartsWith(path, "me?fields=picture")) {
    // With no picture address the read still succeeds, and its raw answer is "{}".
    if (!me->pictureUrl.empty()) result["picture"] = pictureOf(*me);
  } else {
    answer.error = "unknown path " + path;
    return answer;
  }
  answer.raw = result.dump();
  return answer;
}

void SocialStandIn::GraphRead(const std::string& path, services::SocialCallback done) {
  graphPaths.push_back(path);
  // Worked out now, so a logout during the delay does not change the answer.
  services::SocialAnswer answer = Answer(path);
  Later([answer = std::move(answer), done = std::move(done)] {
    if (done) done(answer);
  });
}

void SocialStandIn::AppRequest(const std::string&, const std::vector<std::string>& recipients,
                               services::SocialCallback done) {
  services::SocialAnswer answer;
  if (!IsLoggedIn()) answer.error = "not signed in at the social network";
  // Replaces the sign-in error: with nobody signed in and no recipients, the caller hears "no
  // recipients".
  if (recipients.empty()) answer.error = "no recipients";
  Later([answer = std::move(answer), done = std::move(done)] {
    if (done) done(answer);
  });
}

void SocialStandIn::ShareLink(const std::string&, const std::string&, const std::string&,
                              const std::string&, services::SocialCallback done) {
  services::SocialAnswer answer;
  if (!IsLoggedIn()) answer.error = "not signed in at the social network";
  Later([answer = std::move(answer), done = std::move(done)] {
    if (done) done(answer);
  });
}

}  // namespace kestrova::local
