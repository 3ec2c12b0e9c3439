// The social network as the game sees it: its client is initialised once per process, signs the
// player in through the network's own login (which may cover the game meanwhile), holds the
// current access token, and answers graph reads, invitations and link shares. Every request is
// asynchronous: its callback runs later on the main thread, exactly once, unless CancelAll ran
// first.
//
// Graph reads name a path of the signed-in user with the fields the game wants, in this form:
//   "me?fields=name"                                     -> {"name": "..."}
//   "me?fields=picture.width(200).height(200)"           -> {"picture": {"data": {"url": "..."}}}
//   "me/invitable_friends?limit=5000&fields=id,name,picture.width(100).height(100)"
//                                  -> {"data": [{"id", "name", "picture": {"data": {"url"}}}]}
// A provider that cannot answer a path answers with an error text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::services {

struct SocialAccessToken {
  std::string userId;  // the social network's id of the signed-in user
  std::string token;   // shown to the backend, which checks it with the network itself
};

// One answer of the network. `error` is empty on success; `raw` is the result's JSON text.
struct SocialAnswer {
  std::string error;
  std::string raw;
  bool cancelled = false;  // the player closed the network's dialog
  std::string postId;      // share answers only; empty when the network names no post
};
using SocialCallback = std::function<void(const SocialAnswer&)>;

struct SocialLoginResult {
  bool signedIn = false;  // false and !cancelled: `error` says why
  bool cancelled = false;
  std::string error;
};

class SocialNetwork {
 public:
  virtual ~SocialNetwork() = default;

  virtual bool IsInitialized() const = 0;
  // `done` gets an empty text on success, else why it failed. `onHide` runs with false while the
  // network's own screens cover the game and with true when it is shown again.
  virtual void Init(std::function<void(const std::string& error)> done,
                    std::function<void(bool gameShown)> onHide) = 0;
  // The app came to the front (the network counts activations).
  virtual void ActivateApp() = 0;

  virtual void LogIn(const std::vector<std::string>& readPermissions,
                     std::function<void(const SocialLoginResult&)> done) = 0;
  virtual bool IsLoggedIn() const = 0;
  virtual std::optional<SocialAccessToken> CurrentAccessToken() const = 0;
  virtual void LogOut() = 0;

  virtual void GraphRead(const std::string& path, SocialCallback done) = 0;
  // An invitation to the game sent to `recipients` (social user ids).
  virtual void AppRequest(const std::string& message, const std::vector<std::string>& recipients,
                          SocialCallback done) = 0;
  virtual void ShareLink(const std::string& url, const std::string& title,
                         const std::string& description, const std::string& pictureUrl,
                         SocialCallback done) = 0;

  // Drops every pending request: none of their callbacks runs.
  virtual void CancelAll() = 0;
};

// A device with no social network configured: initialisation fails, so nothing signs in. It
// answers at once, since there is nothing to wait for.
class NoSocialNetwork final : public SocialNetwork {
 public:
  bool IsInitialized() const override { return false; }
  void Init(std::function<void(const std::string&)> done, std::function<void(bool)>) override {
    if (done) done("no social network is configured");
  }
  void ActivateApp() override {}
  void LogIn(const std::vector<std::string>&,
             std::function<void(const SocialLoginResult&)> done) override {
    if (done) done({false, false, "no social network is configured"});
  }
  bool IsLoggedIn() const override { return false; }
  std::optional<SocialAccessToken> CurrentAccessToken() const override { return std::nullopt; }
  void LogOut() override {}
  void GraphRead(const std::string&, SocialCallback done) override { Refuse(done); }
  void AppRequest(const std::string&, const std::vector<std::string>&,
                  SocialCallback done) override {
    Refuse(done);
  }
  void ShareLink(const std::string&, const std::string&, const std::string&, const std::string&,
                 SocialCallback done) override {
    Refuse(done);
  }
  void CancelAll() override {}

 private:
  static void Refuse(const SocialCallback& done) {
    if (done) done({"no social network is configured", "", false, ""});
  }
};

}  // namespace kestrova::services
