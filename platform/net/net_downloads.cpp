// The network downloads: one fetch per address, answers handed to the main thread.
#include "platform/net/net_downloads.h"

#include <spdlog/spdlog.h>

#include <map>

#include "platform/engine/engine.h"
#include "platform/http/http_fetch.h"

namespace kestrova::net {

struct NetDownloads::Impl {
  Impl(engine::Engine& e, NetDownloadsOptions o)
      : engine(e), options(std::move(o)), fetcher(http::FetcherOptions{options.extraTrustFile}) {}

  struct Waiting {
    std::function<void(std::string)> done;
    std::function<void(const std::string&)> failed;
  };

  engine::Engine& engine;
  NetDownloadsOptions options;
  // The single strong reference. Fetch callbacks hold weak copies, so resetting it tells answers
  // already posted to the engine that this object is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::map<std::uint64_t, Waiting> pending;  // main thread only
  std::uint64_t next = 1;
  http::Fetcher fetcher;  // last: stopped first, before what its callbacks reach
};

NetDownloads::NetDownloads(engine::Engine& engine, NetDownloadsOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

// The token goes first, then the members are destroyed with the fetcher leading. Answers posted
// before that still sit in the engine's queue and find the token expired.
NetDownloads::~NetDownloads() {
  impl_->alive.reset();
}

void NetDownloads::Get(const std::string& url, std::function<void(std::string bytes)> done,
                       std::function<void(const std::string& error)> failed) {
  Impl& m = *impl_;
  // Each call gets a fresh id, so two downloads of the same URL stay separate and a late answer
  // cannot match a newer entry.
  const std::uint64_t id = m.next++;
  m.pending.emplace(id, Impl::Waiting{std::move(done), std::move(failed)});
  http::Request request;
  request.url = url;
  http::Limits limits;
  limits.timeout = m.options.timeout;
  limits.maxBodyBytes = m.options.maxBytes;
  limits.maxRedirects = m.options.maxRedirects;
  std::weak_ptr<bool> weak = m.alive;
  Impl* self = impl_.get();
  // The callback only hops to the main thread, because `pending` has no lock.
  m.fetcher.Fetch(std::move(request), limits, [self, weak, id](http::Response r) {
    self->engine.Post([self, weak, id, r = std::move(r)]() mutable {
      if (!weak.lock()) return;
      auto it = self->pending.find(id);
      if (it == self->pending.end()) return;
      // The entry is taken out before its callback runs, so the callback may call Get or CancelAll
      // without disturbing the iterator.
      Impl::Waiting w = std::move(it->second);
      self->pending.erase(it);
      // Only 200 counts as success. Status 0 means that no HTTP answer came, and `failure` says
      // why; a 404 reads "the server answered HTTP status 404".
      if (r.status == 200) {
        if (w.done) w.done(std::move(r.body));
        return;
      }
      const std::string why =
          r.status == 0 ? r.failure : "the server answered HTTP status " + std::to_string(r.status);
      spdlog::debug("download failed: {}", why);
      if (w.failed) w.failed(why);
    });
  });
}

// Neither callback of a dropped entry runs. The fetches themselves go on, and their answers find
// no entry.
void NetDownloads::CancelAll() {
  impl_->pending.clear();
}

}  // namespace kestrova::net
