// Runtime permissions of the device (reading the user's pictures, say). A request is answered on
// a later frame, never inside the call, as a phone's permission dialog is. The desktop grants
// everything; tests set answers to see what a refusal does.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::engine {

class Permissions {
 public:
  // Queues work for the start of the next frame (the engine's Post).
  using Poster = std::function<void(std::function<void()>)>;

  // Reading the pictures of the user's picture folder.
  static constexpr const char* kReadPictures = "read_pictures";

  explicit Permissions(Poster post) : post_(std::move(post)) {}

  // What the device answers from now on for `permission`; unset ones are granted.
  void SetAnswer(const std::string& permission, bool granted) { answers_[permission] = granted; }

  void Request(const std::string& permission, std::function<void(bool granted)> done) {
    asked_.push_back(permission);
    const auto it = answers_.find(permission);
    const bool granted = it == answers_.end() || it->second;
    post_([done = std::move(done), granted] {
      if (done) done(granted);
    });
  }

  // Every permission asked for, in order.
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  Poster post_;
  std::map<std::string, bool> answers_;
  std::vector<std::string> asked_;
};

}  // namespace kestrova::engine
