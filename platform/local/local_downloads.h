// Downloads on one machine, for tests and the offline game: addresses are served from a
// `LocalWeb` that several devices may share (one device's social picture, another device's
// download). Answers come later on the device's clock, unknown addresses and refused ones fail,
// and CancelAll drops what is pending, as a network client behaves.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/local/later_answers.h"
#include "platform/services/downloads.h"

namespace kestrova::local {

// What each address answers: a body, or a failure with its reason.
class LocalWeb {
 public:
  struct Answer {
    std::string body;
    std::string error;  // empty: the body is the answer
  };
  void Serve(const std::string& url, std::string body) { answers_[url] = {std::move(body), {}}; }
  void Fail(const std::string& url, std::string error) { answers_[url] = {{}, std::move(error)}; }
  void Forget(const std::string& url) { answers_.erase(url); }
  std::optional<Answer> Find(const std::string& url) const;

 private:
  std::map<std::string, Answer> answers_;
};

class LocalDownloads final : public services::Downloads {
 public:
  // Bodies larger than this are refused, as a client with a size cap would.
  static constexpr std::size_t kDefaultMaxBytes = 8u * 1024 * 1024;

  LocalDownloads(engine::Engine& engine, std::shared_ptr<const LocalWeb> web,
                 double latencySeconds = 0.2, std::size_t maxBytes = kDefaultMaxBytes);
  ~LocalDownloads() override;

  void Get(const std::string& url, std::function<void(std::string bytes)> done,
           std::function<void(const std::string& error)> failed) override;
  void CancelAll() override;

  void SetLatency(double seconds) { latency_ = seconds; }
  // Every address asked for, in order.
  const std::vector<std::string>& requested() const { return requested_; }
  std::size_t pendingCount() const;

 private:
  engine::Engine& engine_;
  std::shared_ptr<const LocalWeb> web_;
  double latency_;
  std::size_t maxBytes_;
  std::string timerName_;
  std::vector<std::string> requested_;
  LaterAnswers pending_;
};

}  // namespace kestrova::local
