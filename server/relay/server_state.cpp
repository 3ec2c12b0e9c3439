// The connection caps and the collection of metrics over every loop.
#include "server/relay/server_state.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace kestrova::relay {

namespace {

// Connections over the caps that are still told so (Overloaded) rather than cut at once.
constexpr std::size_t kOverCapAnswered = 64;

}  // namespace

// The destructor gives the place back exactly once: a move sets the source's server_ to null, so
// the temporary that Admit returns releases nothing when it dies. A default-made ticket holds no
// place either.
AdmissionTicket::~AdmissionTicket() {
  if (server_) server_->Release(address_, overCap_);
}

// Looks up and counts under one lock, so two connections arriving together cannot both take the
// last place. With maxConnectionsPerAddress at 2, the third from one address gets an over-cap
// ticket, which leaves admitted_ and perAddress_ alone.
std::optional<AdmissionTicket> ServerState::Admit(const std::string& address) {
  std::lock_guard lock(admissionMutex_);
  auto it = perAddress_.find(address);
  const std::size_t fromAddress = it == perAddress_.end() ? 0 : it->second;
  if (admitted_ >= options.limits.maxConnections ||
      fromAddress >= options.limits.maxConnectionsPerAddress) {
    if (overCap_ >= kOverCapAnswered) return std::nullopt;
    ++overCap_;
    return AdmissionTicket(this, address, true);
  }
  ++admitted_;
  ++perAddress_[address];
  return AdmissionTicket(this, address, false);
}

// Undoes just the counters Admit raised for this kind of ticket, which is why the ticket remembers
// overCap.
void ServerState::Release(const std::string& address, bool overCap) {
  std::lock_guard lock(admissionMutex_);
  if (overCap) {
    --overCap_;
  } else {
    --admitted_;
    auto it = perAddress_.find(address);
    // An address leaves the map with its last connection, so the map holds no entries at zero.
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
  }
  if (admitted_ + overCap_ == 0) allClosed_.notify_all();
}

std::size_t ServerState::OpenConnections() {
  std::lock_guard lock(admissionMutex_);
  return admitted_ + overCap_;
}

// The wait gives up the mutex, so Release can go on counting down. The result is the condition
// itself: true at once when nothing is open, false if tickets remain at the deadline.
bool ServerState::WaitAllClosed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(admissionMutex_);
  return allClosed_.wait_until(lock, deadline, [this] { return admitted_ + overCap_ == 0; });
}

void AddSample(MetricsSnapshot& snapshot, const LoopSample& sample) {
  snapshot.connections += sample.connections;
  snapshot.rooms += sample.rooms;
  snapshot.clients += sample.clients;
  snapshot.pendingBytesSum += sample.pendingBytesSum;
  // Adds up everywhere but here: the largest backlog of a single loop is kept.
  snapshot.pendingBytesMax = std::max(snapshot.pendingBytesMax, sample.pendingBytesMax);
  snapshot.pendingFrames += sample.pendingFrames;
  if (sample.chat) snapshot.chat = *sample.chat;
  const LoopStats& stats = sample.stats;
  snapshot.connectionsAccepted += stats.accepted;
  snapshot.eventsRelayed += stats.eventsRelayed;
  snapshot.deliveries += stats.deliveries;
  snapshot.bytesIn += stats.bytesIn;
  snapshot.bytesOut += stats.bytesOut;
  for (std::size_t i = 0; i < snapshot.refused.size(); ++i) snapshot.refused[i] += stats.refused[i];
  for (std::size_t i = 0; i < snapshot.closed.size(); ++i) snapshot.closed[i] += stats.closed[i];
}

void ServerState::Collect(std::function<void(MetricsSnapshot)> done) {
  struct Collection {
    std::mutex mutex;
    MetricsSnapshot snapshot;
    std::size_t remaining = 0;
    std::function<void(MetricsSnapshot)> done;
  };
  auto collection = std::make_shared<Collection>();
  collection->snapshot.draining = draining.load();
  // Set before the first post, since a loop may answer while others are still being posted to.
  collection->remaining = loops.size();
  collection->done = std::move(done);
  for (auto& loop : loops) {
    // Each loop is sampled on its own context. The handler holds a plain pointer, so the loop must
    // outlive it.
    boost::asio::post(loop->context(), [collection, loop = loop.get()] {
      const LoopSample sample = loop->Sample();
      bool last = false;
      {
        std::lock_guard lock(collection->mutex);
        AddSample(collection->snapshot, sample);
        last = --collection->remaining == 0;
      }
      // Called outside the lock; every other loop has added its part by now.
      if (last) collection->done(collection->snapshot);
    });
  }
}

}  // namespace kestrova::relay
