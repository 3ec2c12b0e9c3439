// Downloads over the network: a services::Downloads that fetches http:// and https:// addresses
// with a size limit, a time-out and a bounded number of redirects (which may lead only to other
// http and https addresses). The fetches run on an IO thread of their own; the answers are
// posted to the engine. Destroying it cancels what is under way; the engine must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/services/downloads.h"

namespace kestrova::engine {
class Engine;
}

namespace kestrova::net {

struct NetDownloadsOptions {
  std::size_t maxBytes = 8 * 1024 * 1024;
  std::chrono::milliseconds timeout{15'000};  // per hop
  int maxRedirects = 5;
  std::string extraTrustFile;  // PEM certificates trusted besides the system's
};

class NetDownloads final : public services::Downloads {
 public:
  explicit NetDownloads(engine::Engine& engine, NetDownloadsOptions options = {});
  ~NetDownloads() override;
  NetDownloads(const NetDownloads&) = delete;
  NetDownloads& operator=(const NetDownloads&) = delete;

  void Get(const std::string& url, std::function<void(std::string bytes)> done,
           std::function<void(const std::string& error)> failed) override;
  void CancelAll() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::net
