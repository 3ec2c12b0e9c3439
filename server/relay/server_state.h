// What every loop of one server shares: the options, the TLS context, the loops themselves, the
// draining flag, the clock, the connection caps (one mutex, taken once per connection opened or
// closed) and the metrics collection over all loops.
//
// Internal to server/relay: includes Asio.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/relay/loop.h"
#include "server/relay/room_server.h"

namespace kestrova::relay {

struct ServerState;

// A connection's place under the caps, held for the connection's life.
class AdmissionTicket {
 public:
  AdmissionTicket() = default;
  AdmissionTicket(ServerState* server, std::string address, bool overCap)
      : server_(server), address_(std::move(address)), overCap_(overCap) {}
  AdmissionTicket(AdmissionTicket&& other) noexcept
      : server_(std::exchange(other.server_, nullptr)),
        address_(std::move(other.address_)),
        overCap_(other.overCap_) {}
  AdmissionTicket& operator=(AdmissionTicket&&) = delete;
  ~AdmissionTicket();

  // Over the caps: the connection is only told so (Overloaded) and closed.
  bool overCap() const { return overCap_; }
  const std::string& address() const { return address_; }

 private:
  ServerState* server_ = nullptr;
  std::string address_;
  bool overCap_ = false;
};

// Lets other threads post to the loops only while the loops' contexts exist.
struct PostGate {
  std::mutex mutex;
  bool open = true;
};

struct ServerState {
  explicit ServerState(const ServerOptions& opts) : options(opts) {}

  std::shared_ptr<PostGate> gate = std::make_shared<PostGate>();
  const ServerOptions options;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::unique_ptr<boost::asio::ssl::context> tls;  // set: every connection speaks TLS
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<bool> draining{false};

  // Seconds since the server was made; the room core's clock.
  double Now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::chrono::steady_clock::time_point At(double seconds) const {
    return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds));
  }

  // A newly accepted connection from `address`: admitted, admitted over the caps (to be told
  // Overloaded; a few at a time), or nothing (closed at once).
  std::optional<AdmissionTicket> Admit(const std::string& address);
  // Connections holding a ticket.
  std::size_t OpenConnections();
  // Waits until no connection holds a ticket, or until `deadline`.
  bool WaitAllClosed(std::chrono::steady_clock::time_point deadline);

  // Collects a snapshot from every loop; `done` runs on the last loop to answer.
  void Collect(std::function<void(MetricsSnapshot)> done);

 private:
  friend class AdmissionTicket;
  void Release(const std::string& address, bool overCap);

  std::mutex admissionMutex_;
  std::condition_variable allClosed_;
  std::unordered_map<std::string, std::size_t> perAddress_;
  std::size_t admitted_ = 0;
  std::size_t overCap_ = 0;
};

// Adds one loop's part to a snapshot.
void AddSample(MetricsSnapshot& snapshot, const LoopSample& sample);

}  // namespace kestrova::relay
