// Fetching a file by its address (a social picture, an opponent's picture). Asynchronous: one of
// the two callbacks runs later on the main thread, exactly once, unless CancelAll ran first.
#pragma once

#include <functional>
#include <string>

namespace kestrova::services {

class Downloads {
 public:
  virtual ~Downloads() = default;
  // `done` gets the body's bytes; `failed` why there are none (no such address, refused, too
  // large, cut off).
  virtual void Get(const std::string& url, std::function<void(std::string bytes)> done,
                   std::function<void(const std::string& error)> failed) = 0;
  virtual void CancelAll() = 0;
};

// A device that fetches nothing: every download fails, at once.
class NoDownloads final : public Downloads {
 public:
  void Get(const std::string& url, std::function<void(std::string)>,
           std::function<void(const std::string&)> failed) override {
    if (failed) failed("downloads are not available: " + url);
  }
  void CancelAll() override {}
};

}  // namespace kestrova::services
