// The in-process room service: the devices' queues, their delays to the room core and back, cut
// networks and destroyed clients, around one rooms::RoomCore on the simulated clock.
#include "platform/local/room_hub.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "platform/engine/engine.h"

namespace kestrova::local {
namespace {

using services::DisconnectCause;

// Later-or-equal ordering for the std heap functions (which build max-heaps).
struct Later {
  template <class S>
  bool operator()(const S& a, const S& b) const {
    // Equal moments fall back to seq, so items due together run in the order they were scheduled.
    // With seq 4 and seq 5 both due at 2.0, 5 compares as later and 4 comes out first.
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }
};

// Slack for rounding in sums of doubles: an arrival computed as 0.1 + 0.2 lies just above 0.3, yet
// still counts as due when now_ is 0.3.
constexpr double kEpsilon = 1e-9;

}  // namespace

// The core's outbox: every message goes on its receiver's way back, shared by all receivers.
class RoomHub::Link final : public rooms::Outbox {
 public:
  explicit Link(RoomHub& hub) : hub_(hub) {}
  void Send(rooms::ClientId to, const rooms::Message& message) override {
    hub_.Deliver(to, std::make_shared<const rooms::Message>(message));
  }
  void Fanout(std::span<const rooms::ClientId> to, const rooms::Message& message) override {
    // Delivery happens after this call returns, so the message is copied, once for all receivers;
    // being const, it cannot be changed by one receiver under another.
    const auto shared = std::make_shared<const rooms::Message>(message);
    for (rooms::ClientId client : to) hub_.Deliver(client, shared);
  }
  void Close(rooms::ClientId client) override { hub_.Closed(client); }

 private:
  RoomHub& hub_;
};

// ---------------------------------------------------------------------------------------------
// RoomHub

RoomHub::RoomHub(TokenVerifier verifier, rooms::Limits limits)
    : link_(std::make_unique<Link>(*this)),
      core_(std::make_unique<rooms::RoomCore>(*link_, std::move(verifier), limits)) {}

// Clearing hub_ keeps surviving clients from calling into a destroyed hub, from Submit or their
// own destructor. The loss is posted rather than reported here, so it runs on the client's engine,
// and the weak alive_ covers a client destroyed before that frame.
RoomHub::~RoomHub() {
  for (Device& device : devices_) {
    RoomHubClient* client = device.client;
    if (!client) continue;
    client->hub_ = nullptr;
    if (!device.open) continue;
    std::weak_ptr<char> alive = client->alive_;
    client->engine_.Post([alive, client] {
      if (!alive.expired()) client->LoseService(DisconnectCause::ConnectionLost);
    });
  }
}

std::unique_ptr<RoomHubClient> RoomHub::CreateClient(engine::Engine& engine) {
  // The id is the index in devices_. Entries are never erased, so ids stay valid and are not
  // reused, even after a client is gone.
  const auto id = static_cast<DeviceId>(devices_.size());
  std::unique_ptr<RoomHubClient> client(new RoomHubClient(*this, id, engine));
  devices_.push_back(Device{});
  devices_.back().client = client.get();
  return client;
}

void RoomHub::Advance(double dt) {
  // The clock moves before the queues are flushed, so delays count from the end of the step.
  // Flushing before RunDue lets requests without delay reach the core in this same step.
  now_ += std::max(0.0, dt);
  for (DeviceId id = 0; id < devices_.size(); ++id) {
    const RoomHubClient* client = devices_[id].client;
    if (client && !client->InBackground()) Flush(id);
  }
  RunDue();
  core_->PublishRoomLists();
  RunDue();  // lists on ways without delay arrive in this step too
}

std::optional<double> RoomHub::TimeToNextEvent() const {
  // A waiting queue is work for the very next Advance. Background devices are skipped because
  // Advance does not flush them; counting them would report 0 for as long as they stay there.
  for (const Device& device : devices_)
    if (device.client && !device.client->InBackground() && !device.client->queue_.empty())
      return 0.0;
  std::optional<double> next = core_->NextDue();
  if (!scheduled_.empty() && (!next || scheduled_.front().due < *next))
    next = scheduled_.front().due;
  if (!next) return std::nullopt;
  return std::max(0.0, *next - now_);
}

void RoomHub::SetClientDelay(const RoomHubClient& client, double toService, double fromService) {
  Device& device = devices_[client.deviceId()];
  // Applies to what is sent from now on; items already scheduled keep their moments.
  device.toService = std::max(0.0, toService);
  device.fromService = std::max(0.0, fromService);
}

void RoomHub::CutOff(const RoomHubClient& client) {
  const DeviceId id = client.deviceId();
  Device& device = devices_[id];
  device.cut = true;
  // Without a live connection there is nothing to drop, and a connection already broken has its
  // drop scheduled, so a second cut does not add another.
  if (!device.open || device.broken) return;
  device.broken = true;
  const rooms::ClientId connection = ConnectionOf(id, device.generation);
  Schedule(now_ + detectionDelay_, [this, id, connection] {
    const Device& d = devices_[id];
    // Restore does not call this off, but the connection may have closed by now and a newer one
    // opened. Comparing the full id, generation included, keeps the drop from hitting the newer
    // one.
    if (d.open && ConnectionOf(id, d.generation) == connection) {
      spdlog::info("room service: device {} went silent; dropping its connection", id);
      core_->Drop(connection, DisconnectCause::ConnectionLost);
    }
  });
}

void RoomHub::Restore(const RoomHubClient& client) {
  devices_[client.deviceId()].cut = false;
}

bool RoomHub::IsCutOff(const RoomHubClient& client) const {
  return devices_[client.deviceId()].cut;
}

void RoomHub::Flush(DeviceId id) {
  RoomHubClient* client = devices_[id].client;
  if (!client || client->queue_.empty()) return;
  std::vector<rooms::Request> requests;
  // The queue is emptied up front, so each request is handled once, whether it is sent or lost.
  requests.swap(client->queue_);
  std::vector<std::pair<rooms::ClientId, rooms::Request>> batch;
  for (auto& request : requests) {
    Device& device = devices_[id];
    if (std::holds_alternative<rooms::ConnectRequest>(request)) {
      if (device.cut) {
        // The attempt goes nowhere; the device gives up after the detection delay.
        Schedule(now_ + detectionDelay_, [this, id] {
          RoomHubClient* c = devices_[id].client;
          if (!c) return;
          std::weak_ptr<char> alive = c->alive_;
          c->engine_.Post([alive, c] {
            if (!alive.expired()) c->LoseService(DisconnectCause::ConnectFailed);
          });
        });
        continue;
      }
      // A connect on an open connection is the core's to refuse; otherwise a new connection.
      if (!device.open) {
        ++device.generation;
        device.open = true;
        device.broken = false;
      }
    } else if (device.cut || device.broken) {
      spdlog::debug("room service: device {} is cut off; its request is lost", id);
      continue;
    }
    // Each request carries the connection it was made on, so one batch can span two connections.
    // Device 3 in generation 2 gets the id (2 << 32) | 3 = 8589934595, from which DeviceOf
    // recovers 3.
    batch.emplace_back(ConnectionOf(id, device.generation), std::move(request));
  }
  if (!batch.empty()) SendToService(id, std::move(batch));
}

void RoomHub::SendToService(DeviceId id,
                            std::vector<std::pair<rooms::ClientId, rooms::Request>> batch) {
  Device& device = devices_[id];
  // Never earlier than the previous arrival, which keeps this direction FIFO when the delay
  // shrinks. Sent at 1.0 with delay 0.5, a batch is due at 1.5; the next, sent at 1.2 with delay
  // 0.1, would be due at 1.3 but is raised to 1.5, and its higher seq puts it second.
  const double due = std::max(now_ + device.toService, device.lastToDue);
  device.lastToDue = due;
  Schedule(due, [this, batch = std::move(batch)]() mutable {
    for (auto& [connection, request] : batch) core_->Handle(connection, std::move(request));
  });
}

void RoomHub::SendBackgroundNotice(DeviceId id, rooms::Request request) {
  // The notice goes out at once, past the queue that the background holds back.
  const Device& device = devices_[id];
  if (device.cut || device.broken || !device.open) return;
  std::vector<std::pair<rooms::ClientId, rooms::Request>> batch;
  batch.emplace_back(ConnectionOf(id, device.generation), std::move(request));
  SendToService(id, std::move(batch));
}

void RoomHub::Detach(DeviceId id) {
  Device& device = devices_[id];
  // The entry itself stays: messages still on their way look the client up here on arrival and
  // stop at the null.
  device.client = nullptr;
  // The closed connection reaches the service behind what the device sent before; a cut-off
  // device is noticed by its silence instead.
  if (!device.open || device.cut || device.broken) return;
  const rooms::ClientId connection = ConnectionOf(id, device.generation);
  const double due = std::max(now_ + device.toService, device.lastToDue);
  device.lastToDue = due;
  Schedule(due, [this, connection] { core_->Drop(connection, DisconnectCause::ClientRequest); });
}

void RoomHub::Deliver(rooms::ClientId to, std::shared_ptr<const rooms::Message> message) {
  const DeviceId id = DeviceOf(to);
  Device& device = devices_[id];
  // The same FIFO rule as in SendToService, kept separately for the way back.
  const double due = std::max(now_ + device.fromService, device.lastFromDue);
  device.lastFromDue = due;
  Schedule(due, [this, id, message = std::move(message)] {
    // The state is read on arrival, not on sending, so a message already under way when the
    // network is cut is lost as well.
    const Device& d = devices_[id];
    RoomHubClient* client = d.client;
    if (!client) return;
    // Nothing reaches a cut-off device, but it notices when it has lost the service.
    if ((d.cut || d.broken) && !std::holds_alternative<rooms::DisconnectedMessage>(*message))
      return;
    // A second check is needed because the client can be destroyed between this arrival and the
    // engine running the posted call.
    std::weak_ptr<char> alive = client->alive_;
    client->engine_.Post([alive, client, message] {
      if (!alive.expired()) client->Receive(*message);
    });
  });
}

void RoomHub::Closed(rooms::ClientId client) {
  Device& device = devices_[DeviceOf(client)];
  // A close for an earlier generation must not mark the device's newer connection as closed.
  if (ConnectionOf(DeviceOf(client), device.generation) != client) return;
  device.open = false;
  device.broken = false;
}

void RoomHub::Schedule(double due, std::function<void()> fn) {
  scheduled_.push_back({due, nextSeq_++, std::move(fn)});
  std::push_heap(scheduled_.begin(), scheduled_.end(), Later{});
}

void RoomHub::RunDue() {
  // The core's time-outs and the arrivals run in the order of their moments.
  for (;;) {
    const bool arrival = !scheduled_.empty() && scheduled_.front().due <= now_ + kEpsilon;
    const std::optional<double> timeout = core_->NextDue();
    const bool timer = timeout && *timeout <= now_ + kEpsilon;
    if (!arrival && !timer) break;
    // On a tie the core's time-out goes first: with both at 5.0, the core advances to 5.0 and the
    // loop looks again before taking the arrival.
    if (timer && (!arrival || *timeout <= scheduled_.front().due)) {
      core_->Advance(*timeout);
      continue;
    }
    std::pop_heap(scheduled_.begin(), scheduled_.end(), Later{});
    // Moved off the heap before it runs, because fn can make the core send messages, and those
    // push onto scheduled_.
    Scheduled item = std::move(scheduled_.back());
    scheduled_.pop_back();
    // The core's clock is brought to the arrival's own moment, so a request due at 1.2 in a step
    // ending at 1.5 is handled at 1.2.
    core_->Advance(item.due);
    item.fn();
  }
  core_->Advance(now_);
}

// ---------------------------------------------------------------------------------------------
// RoomHubClient

RoomHubClient::RoomHubClient(RoomHub& hub, RoomHub::DeviceId id, engine::Engine& engine)
    : hub_(&hub), id_(id), engine_(engine) {}

RoomHubClient::~RoomHubClient() {
  if (hub_) hub_->Detach(id_);
}

// True means the request was taken, not that it will arrive: a cut-off device's requests are still
// lost later. Background notices skip the queue, since Advance stops flushing it once the client
// is in the background.
bool RoomHubClient::Submit(rooms::Request request) {
  if (!hub_) {
    spdlog::warn("room service unavailable; request dropped");
    return false;
  }
  if (std::holds_alternative<rooms::BackgroundRequest>(request))
    hub_->SendBackgroundNotice(id_, std::move(request));
  else
    queue_.push_back(std::move(request));
  return true;
}

void RoomHubClient::SendOutgoingCommands() {
  if (hub_) hub_->Flush(id_);
}

// ---------------------------------------------------------------------------------------------
// RoomHubDriver

void RoomHubDriver::Add(engine::Engine& engine) {
  // Only an engine that is behind is moved: with the hub at 5.0 and the engine at 3.0 it runs for
  // 2.0 seconds. One that is ahead keeps its clock.
  if (const double behind = hub_.Now() - engine.Now(); behind > 0.0) engine.RunFor(behind);
  engines_.push_back(&engine);
}

void RoomHubDriver::Step(double dt) {
  // Engines first: what they queue goes out at the end of their frame, and what the hub posts
  // runs at the start of the next frame, whose clock is the moment of delivery.
  for (engine::Engine* engine : engines_) engine->Tick(dt);
  hub_.Advance(dt);
}

std::optional<double> RoomHubDriver::TimeToNextEvent() const {
  std::optional<double> next = hub_.TimeToNextEvent();
  for (const engine::Engine* engine : engines_)
    if (auto t = engine->TimeToNextEvent(); t && (!next || *t < *next)) next = t;
  return next;
}

double RoomHubDriver::StepToNextEvent(double maxWait) {
  double step = std::max(0.0, maxWait);
  // The floor keeps the clock moving when something is due at once: with maxWait 0.5, a next event
  // in 0.2 gives a step of 0.2, and one in 0 gives 1e-6 rather than a step of nothing.
  if (auto next = TimeToNextEvent(); next && *next < step) step = std::max(*next, 1e-6);
  Step(step);
  return step;
}

void RoomHubDriver::RunFor(double seconds, double maxStep) {
  // The end is fixed once and the remainder recomputed from the clock each time, so step errors do
  // not add up; the small tolerance in the loop ends it when only rounding residue is left.
  const double target = Now() + seconds;
  while (Now() + 1e-12 < target) StepToNextEvent(std::min(maxStep, target - Now()));
}

}  // namespace kestrova::local
