// The in-process chat service: the devices' queues, their delays to the chat core and back, cut
// networks and destroyed clients, around one chat::ChatCore on the simulated clock.
#include "platform/local/chat_hub.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "platform/engine/engine.h"

namespace kestrova::local {
namespace {

using services::ChatDisconnectCause;

// Orders the heap of scheduled items. The standard heap functions keep the greatest element in
// front, so calling the later item "less" puts the earliest one there.
struct Later {
  template <class S>
  bool operator()(const S& a, const S& b) const {
    // Equal times fall back to the order of scheduling: of two items due at 5.0 with seq 7 and 8,
    // number 7 runs first.
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }
};

// Slack for comparing due times with the clock. Ten steps of 0.1 add up to just under 1.0, and
// without it an item due at 1.0 would wait for another Advance.
constexpr double kEpsilon = 1e-9;

}  // namespace

// The core's outbox: every message goes on its receiver's way back, shared by all receivers.
class ChatHub::Link final : public chat::Outbox {
 public:
  explicit Link(ChatHub& hub) : hub_(hub) {}
  void Send(chat::ClientId to, const chat::Message& message) override {
    // The copy is needed because delivery happens later, from the schedule, when the core's
    // reference may no longer be valid.
    hub_.Deliver(to, std::make_shared<const chat::Message>(message));
  }
  void Fanout(std::span<const chat::ClientId> to, const chat::Message& message) override {
    const auto shared = std::make_shared<const chat::Message>(message);
    for (chat::ClientId client : to) hub_.Deliver(client, shared);
  }
  void Close(chat::ClientId client) override { hub_.Closed(client); }

 private:
  ChatHub& hub_;
};

// link_ is declared before core_, so it exists when the core's constructor takes it and is
// destroyed after the core.
ChatHub::ChatHub(TokenVerifier verifier, chat::Limits limits)
    : link_(std::make_unique<Link>(*this)),
      core_(std::make_unique<chat::ChatCore>(*link_, std::move(verifier), limits)) {}

// Clearing hub_ keeps clients that outlive the hub from calling into it. The posted work captures
// the client and its alive mark but not the hub, which is gone by the time it runs.
ChatHub::~ChatHub() {
  for (Device& device : devices_) {
    ChatHubClient* client = device.client;
    if (!client) continue;
    client->hub_ = nullptr;
    if (!device.open) continue;
    std::weak_ptr<char> alive = client->alive_;
    client->engine_.Post([alive, client] {
      if (!alive.expired()) client->LoseService(ChatDisconnectCause::ConnectionLost);
    });
  }
}

std::unique_ptr<ChatHubClient> ChatHub::CreateClient(engine::Engine& engine) {
  // The id is the index into devices_. Entries are never removed, so ids stay valid and are not
  // reused after a client is destroyed.
  const auto id = static_cast<DeviceId>(devices_.size());
  std::unique_ptr<ChatHubClient> client(new ChatHubClient(*this, id, engine));
  devices_.push_back(Device{});
  devices_.back().client = client.get();
  return client;
}

// The clock moves first, so queued requests start their journey at the new time. With no delay
// they reach the core within this same call, and so do its answers to the devices' engines. A
// negative dt counts as 0.
void ChatHub::Advance(double dt) {
  now_ += std::max(0.0, dt);
  for (DeviceId id = 0; id < devices_.size(); ++id) Flush(id);
  RunDue();
}

// A waiting queue needs an Advance to be handed over, hence 0. Otherwise the front of the heap is
// the earliest item.
std::optional<double> ChatHub::TimeToNextEvent() const {
  for (const Device& device : devices_)
    if (device.client && !device.client->queue_.empty()) return 0.0;
  if (scheduled_.empty()) return std::nullopt;
  return std::max(0.0, scheduled_.front().due - now_);
}

void ChatHub::SetClientDelay(const ChatHubClient& client, double toService, double fromService) {
  Device& device = devices_[client.deviceId()];
  device.toService = std::max(0.0, toService);
  device.fromService = std::max(0.0, fromService);
}

// Marks the open connection as broken and schedules its end. A second call while it is broken
// returns early, so the detection delay is not restarted.
void ChatHub::CutOff(const ChatHubClient& client) {
  const DeviceId id = client.deviceId();
  Device& device = devices_[id];
  device.cut = true;
  if (!device.open || device.broken) return;
  device.broken = true;
  const chat::ClientId connection = ConnectionOf(id, device.generation);
  Schedule(now_ + detectionDelay_, [this, id, connection] {
    Device& d = devices_[id];
    // The connection may have been closed or replaced during the delay; the captured id keeps a
    // newer one from being dropped.
    if (!d.open || ConnectionOf(id, d.generation) != connection) return;
    spdlog::info("chat service: device {} went silent; dropping its connection", id);
    core_->Drop(connection);
    d.open = false;
    // Told directly, not through Deliver, so the device's return delay is not added.
    Lose(id, ChatDisconnectCause::ConnectionLost);
  });
}

// Clears only cut. A connection already marked broken stays unusable until it is dropped or
// closed, even if the network returns sooner.
void ChatHub::Restore(const ChatHubClient& client) {
  devices_[client.deviceId()].cut = false;
}

void ChatHub::Lose(DeviceId id, ChatDisconnectCause cause) {
  ChatHubClient* client = devices_[id].client;
  if (!client) return;
  std::weak_ptr<char> alive = client->alive_;
  client->engine_.Post([alive, client, cause] {
    if (!alive.expired()) client->LoseService(cause);
  });
}

void ChatHub::Flush(DeviceId id) {
  ChatHubClient* client = devices_[id].client;
  if (!client || client->queue_.empty()) return;
  std::vector<chat::Request> requests;
  requests.swap(client->queue_);
  std::vector<std::pair<chat::ClientId, chat::Request>> batch;
  for (auto& request : requests) {
    Device& device = devices_[id];
    if (std::holds_alternative<chat::ConnectRequest>(request)) {
      if (device.cut) {
        // The attempt goes nowhere; the device gives up after the detection delay.
        Schedule(now_ + detectionDelay_,
                 [this, id] { Lose(id, ChatDisconnectCause::ConnectFailed); });
        continue;
      }
      // Only a connect request without an open connection starts a new generation; on an open one
      // it travels along like other requests.
      if (!device.open) {
        ++device.generation;
        device.open = true;
        device.broken = false;
      }
    } else if (device.cut || device.broken) {
      spdlog::debug("chat service: device {} is cut off; its request is lost", id);
      continue;
    }
    // The generation fills the upper 32 bits: device 3 in generation 2 becomes 2 * 2^32 + 3.
    batch.emplace_back(ConnectionOf(id, device.generation), std::move(request));
  }
  if (batch.empty()) return;
  Device& device = devices_[id];
  // Keeps the direction FIFO. A batch sent at 1.0 with delay 2 is due at 3.0; one sent at 1.2 with
  // delay 0.5 would be due at 1.7 but is held to 3.0.
  const double due = std::max(now_ + device.toService, device.lastToDue);
  device.lastToDue = due;
  Schedule(due, [this, batch = std::move(batch)]() mutable {
    for (auto& [connection, request] : batch) core_->Handle(connection, std::move(request));
  });
}

void ChatHub::Detach(DeviceId id) {
  Device& device = devices_[id];
  device.client = nullptr;
  // A cut-off device cannot say goodbye; the item scheduled by CutOff still drops its connection.
  if (!device.open || device.cut || device.broken) return;
  const chat::ClientId connection = ConnectionOf(id, device.generation);
  const double due = std::max(now_ + device.toService, device.lastToDue);
  device.lastToDue = due;
  Schedule(due, [this, connection] { core_->Drop(connection); });
}

void ChatHub::Deliver(chat::ClientId to, std::shared_ptr<const chat::Message> message) {
  const DeviceId id = DeviceOf(to);
  Device& device = devices_[id];
  const double due = std::max(now_ + device.fromService, device.lastFromDue);
  device.lastFromDue = due;
  const std::uint32_t generation = static_cast<std::uint32_t>(to >> 32);
  Schedule(due, [this, id, generation, message = std::move(message)] {
    // The device's state is read on arrival, not on sending, so a cut also stops messages already
    // under way.
    const Device& d = devices_[id];
    ChatHubClient* client = d.client;
    // Nothing reaches a cut-off device but the news that it has lost the service, and nothing
    // reaches a connection that a newer one has replaced.
    if (!client || d.generation != generation) return;
    if ((d.cut || d.broken) && !std::holds_alternative<chat::DisconnectedMessage>(*message)) return;
    std::weak_ptr<char> alive = client->alive_;
    client->engine_.Post([alive, client, message] {
      if (!alive.expired()) client->Receive(*message);
    });
  });
}

void ChatHub::Closed(chat::ClientId client) {
  Device& device = devices_[DeviceOf(client)];
  // A late close of a replaced connection must not mark the newer one closed.
  if (ConnectionOf(DeviceOf(client), device.generation) != client) return;
  device.open = false;
  device.broken = false;
}

void ChatHub::Schedule(double due, std::function<void()> fn) {
  scheduled_.push_back({due, nextSeq_++, std::move(fn)});
  std::push_heap(scheduled_.begin(), scheduled_.end(), Later{});
}

void ChatHub::RunDue() {
  while (!scheduled_.empty() && scheduled_.front().due <= now_ + kEpsilon) {
    std::pop_heap(scheduled_.begin(), scheduled_.end(), Later{});
    // Taken off the heap before it runs, because fn may schedule more and so reallocate the
    // vector. The loop then looks at the front again.
    Scheduled item = std::move(scheduled_.back());
    scheduled_.pop_back();
    // Brings the core's clock to the item's time before the item acts on it.
    core_->Advance(item.due);
    item.fn();
  }
  core_->Advance(now_);
}

// ---------------------------------------------------------------------------------------------
// ChatHubClient

ChatHubClient::ChatHubClient(ChatHub& hub, ChatHub::DeviceId id, engine::Engine& engine)
    : hub_(&hub), id_(id), engine_(engine) {}

ChatHubClient::~ChatHubClient() {
  if (hub_) hub_->Detach(id_);
}

bool ChatHubClient::Submit(chat::Request request) {
  if (!hub_) {
    spdlog::warn("chat service unavailable; request dropped");
    return false;
  }
  queue_.push_back(std::move(request));
  return true;
}

void ChatHubClient::Defer(std::function<void()> work) {
  std::weak_ptr<char> alive = alive_;
  engine_.Post([alive, work = std::move(work)] {
    if (!alive.expired()) work();
  });
}

// Hands over without moving the clock; the requests still reach the core only in an Advance.
void ChatHubClient::SendOutgoingCommands() {
  if (hub_) hub_->Flush(id_);
}

}  // namespace kestrova::local
