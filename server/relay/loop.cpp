// The event loop: its connections, the end of each pass (room lists, batches handed to the other
// loops, coalesced writes) and the drain of batches that other loops handed to it.
#include "server/relay/loop.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "server/relay/chat_host.h"
#include "server/relay/core_host.h"
#include "server/relay/server_state.h"

namespace kestrova::relay {

namespace {

// Moves the elements behind those already in `to`, so their order holds. clear() keeps the
// capacity of `from`, which lets a loop's outgoing batch be refilled without a fresh allocation.
template <class T>
void MoveAppend(std::vector<T>& from, std::vector<T>& to) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

}  // namespace

// The hint 1 tells Asio that one thread runs the context; other threads may still post to it.
// outgoing_ has a slot per loop, its own included, so a destination index can be used directly.
Loop::Loop(ServerState& server, int index, int count)
    : server_(server),
      index_(index),
      count_(count),
      context_(std::make_unique<asio::io_context>(1)),
      outgoing_(static_cast<std::size_t>(count)) {}

Loop::~Loop() = default;

void Loop::Add(std::shared_ptr<Connection> connection) {
  const rooms::ClientId id = connection->id();
  connections_.emplace(id, std::move(connection));
}

// Drops the map's reference only: a connection waiting in dirty_ or flushing_ lives on until its
// flush.
void Loop::Remove(rooms::ClientId id) {
  connections_.erase(id);
}

// The raw pointer is good while the entry stays in the map; null means the client is gone.
Connection* Loop::Find(rooms::ClientId id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

void Loop::SubmitToCore(rooms::ClientId client, std::optional<rooms::Request> request) {
  // Braces evaluate left to right, so the kind is chosen before the request is moved out.
  CoreInput input{client, request ? CoreInput::Kind::Request : CoreInput::Kind::Drop,
                  std::move(request), 0};
  if (core_) {
    Handle(input);
  } else {
    outgoing_[0].inputs.push_back(std::move(input));
  }
  // Needed on both paths: on loop 0 the core's end of pass must run, elsewhere the batch must be
  // handed over.
  RequestEndOfPass();
}

// Takes the same path as requests (inline, or the same inputs queue), which keeps a ping behind
// the client's earlier requests.
void Loop::SubmitPing(rooms::ClientId client, std::uint32_t id) {
  CoreInput input{client, CoreInput::Kind::Ping, std::nullopt, id};
  if (core_) {
    Handle(input);
  } else {
    outgoing_[0].inputs.push_back(std::move(input));
  }
  RequestEndOfPass();
}

void Loop::SubmitToChat(rooms::ClientId client, std::optional<chat::Request> request) {
  CoreInput input;
  input.client = client;
  input.kind = request ? CoreInput::Kind::ChatRequest : CoreInput::Kind::ChatDrop;
  input.chatRequest = std::move(request);
  Submit(std::move(input));
}

void Loop::SubmitChatPing(rooms::ClientId client, std::uint32_t id) {
  CoreInput input;
  input.client = client;
  input.kind = CoreInput::Kind::ChatPing;
  input.pingId = id;
  Submit(std::move(input));
}

void Loop::Submit(CoreInput input) {
  // Both cores live on loop 0.
  if (index_ == 0) {
    Handle(input);
  } else {
    outgoing_[0].inputs.push_back(std::move(input));
  }
  RequestEndOfPass();
}

// Consumes the input: requests are moved out. Chat kinds are dropped when no chat host is set,
// while room kinds need core_, so they must run on loop 0.
void Loop::Handle(CoreInput& input) {
  switch (input.kind) {
    case CoreInput::Kind::ChatRequest:
      if (chat_) chat_->Handle(input.client, std::move(input.chatRequest));
      return;
    case CoreInput::Kind::ChatDrop:
      if (chat_) chat_->Handle(input.client, std::nullopt);
      return;
    case CoreInput::Kind::ChatPing:
      if (chat_) chat_->Pong(input.client, input.pingId);
      return;
    case CoreInput::Kind::Request:
      core_->Handle(input.client, std::move(input.request));
      return;
    case CoreInput::Kind::Drop:
      core_->Handle(input.client, std::nullopt);
      return;
    case CoreInput::Kind::Ping:
      core_->Pong(input.client, input.pingId);
      return;
  }
}

void Loop::Deliver(rooms::ClientId client, FrameRef frame, std::optional<CloseCause> closeAfter) {
  // With 4 loops, client 10 belongs to loop 10 % 4 = 2.
  const int destination = LoopOf(client, count_);
  Delivery delivery{client, std::move(frame), closeAfter};
  if (destination == index_) {
    DeliverLocal(delivery);
    return;
  }
  outgoing_[static_cast<std::size_t>(destination)].deliveries.push_back(std::move(delivery));
  RequestEndOfPass();
}

void Loop::DeliverLocal(Delivery& delivery) {
  Connection* connection = Find(delivery.client);
  if (!connection) return;  // closed meanwhile
  // Frame before close, so a last message such as an error is queued ahead of the closing.
  if (delivery.frame) connection->Deliver(delivery.frame);
  if (delivery.closeAfter) connection->CloseFromCore(*delivery.closeAfter);
}

// The shared pointer keeps the connection alive until the flush even if it is removed first.
// Nothing here filters duplicates: a connection marked twice is flushed twice.
void Loop::MarkDirty(std::shared_ptr<Connection> connection) {
  dirty_.push_back(std::move(connection));
  RequestEndOfPass();
}

void Loop::RequestEndOfPass() {
  if (passPosted_) return;
  passPosted_ = true;
  asio::post(*context_, [this] { EndOfPass(); });
}

void Loop::EndOfPass() {
  // Cleared first, so that work which turns up during this pass can ask for another one.
  passPosted_ = false;
  // The cores go before the hand-over and the flush, because their output fills the outgoing
  // batches and marks connections dirty.
  if (core_) core_->EndOfPass();
  if (chat_) chat_->EndOfPass();
  for (std::size_t d = 0; d < outgoing_.size(); ++d) {
    if (static_cast<int>(d) == index_ || outgoing_[d].empty()) continue;
    server_.loops[d]->Receive(outgoing_[d]);
  }
  // Flush() may mark connections dirty again; the swap sends those to the other vector, so the
  // walk stays valid and they wait for the next pass.
  flushing_.swap(dirty_);
  for (auto& connection : flushing_) connection->Flush();
  flushing_.clear();
}

// Runs on the sending loop's thread, so it touches nothing of this loop but the inbox, its flag
// and the context's thread-safe post.
void Loop::Receive(Batch& batch) {
  bool post = false;
  {
    std::lock_guard lock(inboxMutex_);
    MoveAppend(batch.inputs, inbox_.inputs);
    MoveAppend(batch.deliveries, inbox_.deliveries);
    // True for the first batch since the last drain. If three batches arrive before the drain
    // runs, the first posts it and the other two just add to the inbox.
    post = !std::exchange(drainPosted_, true);
  }
  if (post) asio::post(*context_, [this] { Drain(); });
}

void Loop::Drain() {
  {
    std::lock_guard lock(inboxMutex_);
    // draining_ was left empty by the previous drain, so the swap empties the inbox, and the
    // handlers below run without the lock. Resetting the flag under the same lock means a later
    // batch posts a new drain and is not stranded.
    std::swap(inbox_, draining_);
    drainPosted_ = false;
  }
  if (index_ == 0) {
    for (auto& input : draining_.inputs) Handle(input);
  }
  for (auto& delivery : draining_.deliveries) DeliverLocal(delivery);
  draining_.clear();
  // Connections that got frames need their flush, and core output for other loops needs its
  // hand-over.
  RequestEndOfPass();
}

void Loop::StartThread() {
  // Without the guard run() would return as soon as the loop had nothing to do.
  work_.emplace(context_->get_executor());
  const auto spin = std::chrono::microseconds(server_.options.busyPollMicroseconds);
  if (spin.count() <= 0) {
    thread_ = std::thread([this] { context_->run(); });
    return;
  }
  // Polls without sleeping while work keeps coming. With a spin of 50, 50 microseconds without a
  // handler lead to the blocking run_one(), and its wake-up starts a new spin period.
  thread_ = std::thread([this, spin] {
    using Clock = std::chrono::steady_clock;
    auto lastWork = Clock::now();
    while (!context_->stopped()) {
      if (context_->poll() > 0) {
        lastWork = Clock::now();
      } else if (Clock::now() - lastWork > spin) {
        context_->run_one();  // sleeps until something happens
        lastWork = Clock::now();
      }
    }
  });
}

// Handlers still queued are not run; they stay in the context until DestroyContext().
void Loop::Stop() {
  work_.reset();
  context_->stop();
}

void Loop::Join() {
  if (thread_.joinable()) thread_.join();
}

void Loop::ShutdownConnections() {
  // Closing may remove entries; walk a copy.
  std::vector<std::shared_ptr<Connection>> all;
  all.reserve(connections_.size());
  for (auto& [id, connection] : connections_) all.push_back(connection);
  for (auto& connection : all) connection->BeginShutdown();
}

void Loop::ForceCloseConnections() {
  // Copied for the same reason as in ShutdownConnections().
  std::vector<std::shared_ptr<Connection>> all;
  all.reserve(connections_.size());
  for (auto& [id, connection] : connections_) all.push_back(connection);
  for (auto& connection : all) connection->ForceClose();
}

LoopSample Loop::Sample() {
  LoopSample sample;
  sample.connections = connections_.size();
  for (auto& [id, connection] : connections_) {
    const std::uint64_t bytes = connection->PendingBytes();
    sample.pendingBytesSum += bytes;
    sample.pendingBytesMax = std::max(sample.pendingBytesMax, bytes);
    sample.pendingFrames += connection->PendingFrames();
  }
  // Only loop 0 has the hosts, so the other loops report zero rooms and clients.
  if (core_) {
    sample.rooms = core_->Rooms();
    sample.clients = core_->Clients();
  }
  if (chat_) sample.chat = chat_->Sample();
  sample.stats = stats_;
  return sample;
}

// All three containers own connections, so clearing just the map would leave some alive.
void Loop::ForgetConnections() {
  connections_.clear();
  dirty_.clear();
  flushing_.clear();
}

void Loop::DestroyContext() {
  work_.reset();
  // Destroying the context also destroys its unrun handlers with the connections and frames they
  // hold. A batch may hold frames from another loop's pool, so this must be done for all loops
  // before one of them is deleted.
  context_.reset();
  for (auto& batch : outgoing_) batch.clear();
  inbox_.clear();
  draining_.clear();
}

}  // namespace kestrova::relay
