// A social network of our own for tests and local runs, in place of a real network's client. The
// network side (users, their names, picture addresses and friends, the sessions each device keeps,
// the access tokens it issued) is one object that several devices share; each device's client
// answers later through its engine's scheduler after a configurable delay, and can be told to
// cancel or fail a login, fail its initialisation or fail graph reads. CancelAll drops what is
// still pending.
//
// Its users' pictures are served like any address (local_downloads.h).
//
// The tokens come from an issuer: bound to the backend's own stand-in (IssuerOf), the backend
// accepts them, so a device signs in socially end to end in one process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/local/later_answers.h"
#include "platform/services/social_network.h"

namespace kestrova::engine {
class Engine;
}
namespace kestrova::backend {
class SocialNetworkStandIn;
}

namespace kestrova::local {

class SocialStandInNetwork {
 public:
  struct User {
    std::string id;
    std::string name;
    std::string pictureUrl;            // empty: the profile answer has no picture address
    std::vector<std::string> friends;  // user ids of friends who are invitable
  };
  // A fresh access token for a user, or nothing when none can be issued.
  using TokenIssuer = std::function<std::optional<std::string>(const std::string& userId)>;

  // Without an issuer the network makes opaque tokens that only it knows.
  explicit SocialStandInNetwork(TokenIssuer issuer = {});
  // Tokens of the backend's stand-in, which must outlive the network.
  static TokenIssuer IssuerOf(backend::SocialNetworkStandIn& backendSide);

  void AddUser(User user);
  const User* FindUser(const std::string& id) const;

  // The session a device keeps between starts (its login survives a restart of the game, as a
  // network's app keeps it), by device name.
  struct Session {
    std::string userId;
    std::string token;
  };
  const Session* SessionOf(const std::string& device) const;
  std::optional<Session> OpenSession(const std::string& device, const std::string& userId);
  void CloseSession(const std::string& device) { sessions_.erase(device); }

 private:
  TokenIssuer issuer_;
  std::uint64_t nextToken_ = 1;
  std::map<std::string, User> users_;
  std::map<std::string, Session> sessions_;
};

class SocialStandIn final : public services::SocialNetwork {
 public:
  enum class LoginOutcome { SignIn, Cancel, Fail };
  struct Options {
    std::string device = "device";  // which remembered session is this device's
    double delay = 0.2;             // seconds from a request to its answer
    LoginOutcome login = LoginOutcome::SignIn;
    std::string loginUser;  // who signs in at the network's login
    bool initFails = false;
    bool graphFails = false;
  };

  SocialStandIn(engine::Engine& engine, std::shared_ptr<SocialStandInNetwork> network,
                Options options);
  ~SocialStandIn() override;
  SocialStandIn(const SocialStandIn&) = delete;
  SocialStandIn& operator=(const SocialStandIn&) = delete;

  // Changed by tests between requests; a request uses the options of the moment it was made.
  Options& options() { return options_; }

  bool IsInitialized() const override { return initialized_; }
  void Init(std::function<void(const std::string& error)> done,
            std::function<void(bool gameShown)> onHide) override;
  void ActivateApp() override { ++activations; }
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

  std::size_t pendingCount() const;

  // What the game asked, for tests.
  int activations = 0;
  std::vector<std::vector<std::string>> loginPermissions;
  std::vector<std::string> graphPaths;

 private:
  void Later(std::function<void()> answer);
  services::SocialAnswer Answer(const std::string& path) const;

  engine::Engine& engine_;
  std::shared_ptr<SocialStandInNetwork> network_;
  Options options_;
  bool initialized_ = false;
  std::function<void(bool)> onHide_;
  std::string timerName_;
  LaterAnswers pending_;
};

}  // namespace kestrova::local
