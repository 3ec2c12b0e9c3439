// A small social network for tests: every request answers after a delay on the device's own
// clock with the answer the test set, and the dialogs of invitations and shares cover the game
// (the hide callback hears false when one opens and true just before it answers). What was
// asked is kept in order.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/services/downloads.h"
#include "platform/services/social_network.h"

namespace kestrova::testing {

class FakeSocialNetwork final : public services::SocialNetwork {
 public:
  struct Request {
    std::string kind;  // "graph", "invite", "share"
    std::string text;  // the path, the message or the link
    std::vector<std::string> recipients;
    std::string title, description, picture;
  };

  explicit FakeSocialNetwork(engine::Engine& engine, double delay = 0.3)
      : engine_(engine), delay_(delay), alive_(std::make_shared<bool>(true)) {}
  ~FakeSocialNetwork() override { *alive_ = false; }

  // Answers by graph path; a path not set answers with an error text.
  std::map<std::string, services::SocialAnswer> graph;
  services::SocialAnswer inviteAnswer;  // sent by default
  services::SocialAnswer shareAnswer;   // shared, no post id, by default
  std::vector<Request> requests;

  bool IsInitialized() const override { return initialized_; }
  void Init(std::function<void(const std::string&)> done,
            std::function<void(bool)> onHide) override {
    initialized_ = true;
    onHide_ = std::move(onHide);
    if (done) done("");
  }
  void ActivateApp() override {}
  void LogIn(const std::vector<std::string>&,
             std::function<void(const services::SocialLoginResult&)> done) override {
    if (done) done({true, false, ""});
  }
  bool IsLoggedIn() const override { return true; }
  std::optional<services::SocialAccessToken> CurrentAccessToken() const override {
    return services::SocialAccessToken{"friend-of-tests", "token"};
  }
  void LogOut() override {}

  void GraphRead(const std::string& path, services::SocialCallback done) override {
    requests.push_back({"graph", path, {}, "", "", ""});
    auto it = graph.find(path);
    Answer(it != graph.end() ? it->second
                             : services::SocialAnswer{"unknown path " + path, "", false, ""},
           std::move(done), /*covers=*/false);
  }
  void AppRequest(const std::string& message, const std::vector<std::string>& recipients,
                  services::SocialCallback done) override {
    requests.push_back({"invite", message, recipients, "", "", ""});
    Answer(inviteAnswer, std::move(done), /*covers=*/true);
  }
  void ShareLink(const std::string& url, const std::string& title, const std::string& description,
                 const std::string& pictureUrl, services::SocialCallback done) override {
    requests.push_back({"share", url, {}, title, description, pictureUrl});
    Answer(shareAnswer, std::move(done), /*covers=*/true);
  }
  void CancelAll() override { ++generation_; }

  std::size_t CountOf(const std::string& kind) const {
    std::size_t n = 0;
    for (const auto& r : requests) n += r.kind == kind ? 1 : 0;
    return n;
  }

 private:
  void Answer(services::SocialAnswer answer, services::SocialCallback done, bool covers) {
    if (covers && onHide_) onHide_(false);
    engine_.realtime().Invoke(engine::kEngineOwner, "fake-social", delay_,
                              [this, alive = alive_, at = generation_, covers,
                               answer = std::move(answer), done = std::move(done)] {
                                if (!*alive || at != generation_) return;
                                if (covers && onHide_) onHide_(true);
                                if (done) done(answer);
                              });
  }

  engine::Engine& engine_;
  double delay_;
  std::shared_ptr<bool> alive_;
  bool initialized_ = false;
  std::function<void(bool)> onHide_;
  std::uint64_t generation_ = 0;
};

// Downloads that answer on the next frame with the bytes set per address; others fail.
class FakeDownloads final : public services::Downloads {
 public:
  explicit FakeDownloads(engine::Engine& engine) : engine_(engine) {}
  std::map<std::string, std::string> files;
  std::vector<std::string> asked;

  void Get(const std::string& url, std::function<void(std::string)> done,
           std::function<void(const std::string&)> failed) override {
    asked.push_back(url);
    auto it = files.find(url);
    if (it == files.end()) {
      engine_.Post([failed, url] {
        if (failed) failed("no such address " + url);
      });
      return;
    }
    engine_.Post([done, bytes = it->second] {
      if (done) done(bytes);
    });
  }
  void CancelAll() override {}

 private:
  engine::Engine& engine_;
};

}  // namespace kestrova::testing
