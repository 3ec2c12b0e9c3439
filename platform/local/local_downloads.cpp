/*
 * Serves downloads from a shared address table. Get looks the address up at once, settles on a
 * body or a failure, and keeps that answer in pending_; the call Keep returns goes to the engine,
 * through Post when there is no latency and through a named timer otherwise. After CancelAll or
 * destruction, a call that was already posted finds its answer gone and does nothing.
 */
#include "platform/local/local_downloads.h"

#include <atomic>

namespace kestrova::local {
namespace {
// Makes each client's timer name unique: all clients schedule under kEngineOwner, so with a shared
// name one client's CancelInvoke would also stop another's answers.
std::atomic<std::uint64_t> gNextClient{1};
}  // namespace

std::optional<LocalWeb::Answer> LocalWeb::Find(const std::string& url) const {
  auto it = answers_.find(url);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

LocalDownloads::LocalDownloads(engine::Engine& engine, std::shared_ptr<const LocalWeb> web,
                               double latencySeconds, std::size_t maxBytes)
    : engine_(engine),
      web_(std::move(web)),
      latency_(latencySeconds),
      maxBytes_(maxBytes),
      timerName_("LocalDownloads#" + std::to_string(gNextClient++)) {}

LocalDownloads::~LocalDownloads() {
  engine_.scheduler().CancelInvoke(engine::kEngineOwner, timerName_);
}

void LocalDownloads::Get(const std::string& url, std::function<void(std::string)> done,
                         std::function<void(const std::string&)> failed) {
  requested_.push_back(url);
  // The answer is decided now (what the address serves at the moment of asking) and told later.
  std::function<void()> answer;
  const auto found = web_ ? web_->Find(url) : std::nullopt;
  // A null web_ ends here too, so every address is then unknown.
  if (!found) {
    answer = [failed, url] {
      if (failed) failed("no such address: " + url);
    };
  } else if (!found->error.empty()) {
    answer = [failed, error = found->error] {
      if (failed) failed(error);
    };
  } else if (found->body.size() > maxBytes_) {
    // The limit is inclusive: with maxBytes_ at 10, a body of 10 bytes is delivered and one of 11
    // fails.
    answer = [failed, size = found->body.size(), max = maxBytes_] {
      if (failed)
        failed("the answer has " + std::to_string(size) + " bytes; at most " + std::to_string(max) +
               " are taken");
    };
  } else {
    answer = [done, body = found->body] {
      if (done) done(body);
    };
  }
  auto run = pending_.Keep(std::move(answer));
  if (latency_ <= 0.0)
    engine_.Post(std::move(run));
  else
    engine_.scheduler().Invoke(engine::kEngineOwner, timerName_, latency_, std::move(run));
}

void LocalDownloads::CancelAll() {
  pending_.Clear();
  engine_.scheduler().CancelInvoke(engine::kEngineOwner, timerName_);
}

std::size_t LocalDownloads::pendingCount() const {
  return pending_.size();
}

}  // namespace kestrova::local
