// One event loop of the server: an io_context run by one thread, the connections it owns, its
// frame pool and counters, and the batches it hands to other loops. Everything in a loop is
// touched by its own thread only, except the inbox, which other loops fill under its mutex once
// per pass (never once per event).
//
// Internal to server/relay: includes Asio.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/chat/messages.h"
#include "server/relay/frame_pool.h"
#include "server/relay/room_server.h"
#include "server/rooms/messages.h"
#include "server/rooms/room_core.h"

namespace kestrova::relay {

namespace asio = boost::asio;

class ChatHost;
class CoreHost;
struct ServerState;

// A loop's counters: written by its thread, read by it when metrics are collected.
struct LoopStats {
  std::uint64_t accepted = 0;
  std::uint64_t eventsRelayed = 0;
  std::uint64_t deliveries = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(RefusedInput::Count)> refused{};
  std::array<std::uint64_t, static_cast<std::size_t>(CloseCause::Count)> closed{};

  void Refuse(RefusedInput r) { ++refused[static_cast<std::size_t>(r)]; }
  void Close(CloseCause c) { ++closed[static_cast<std::size_t>(c)]; }
};

// What a loop's connections ask of the room core (or, for chat connections, of the chat core):
// a request, that the transport lost the client, or a ping, whose pong must follow everything
// the client's earlier requests caused.
struct CoreInput {
  enum class Kind : std::uint8_t { Request, Drop, Ping, ChatRequest, ChatDrop, ChatPing };
  rooms::ClientId client = 0;
  Kind kind = Kind::Request;
  std::optional<rooms::Request> request;
  std::uint32_t pingId = 0;
  std::optional<chat::Request> chatRequest;
};

// What the core sends one client: a frame, and/or that the connection is to close after it.
struct Delivery {
  rooms::ClientId client = 0;
  FrameRef frame;
  std::optional<CloseCause> closeAfter;
};

struct Batch {
  std::vector<CoreInput> inputs;
  std::vector<Delivery> deliveries;
  bool empty() const { return inputs.empty() && deliveries.empty(); }
  void clear() {
    inputs.clear();
    deliveries.clear();
  }
};

// What a loop sees of a connection.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  virtual rooms::ClientId id() const = 0;
  // A frame from the room core, queued for the end of the pass.
  virtual void Deliver(const FrameRef& frame) = 0;
  // The core dropped the client: close after what is queued.
  virtual void CloseFromCore(CloseCause cause) = 0;
  // End of the pass: write what is queued (one WebSocket message).
  virtual void Flush() = 0;
  // The server stops: a goodbye, then close.
  virtual void BeginShutdown() = 0;
  // Cut the socket now.
  virtual void ForceClose() = 0;
  virtual std::size_t PendingBytes() const = 0;
  virtual std::size_t PendingFrames() const = 0;
};

// The part of a metrics snapshot one loop contributes.
struct LoopSample {
  std::uint64_t connections = 0;
  std::uint64_t pendingBytesSum = 0;
  std::uint64_t pendingBytesMax = 0;
  std::uint64_t pendingFrames = 0;
  std::uint64_t rooms = 0;
  std::uint64_t clients = 0;
  std::optional<ChatMetrics> chat;  // loop 0, when the chat service runs
  LoopStats stats;
};

class Loop {
 public:
  Loop(ServerState& server, int index, int count);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& context() { return *context_; }
  int index() const { return index_; }
  ServerState& server() { return server_; }
  FramePool& pool() { return pool_; }
  LoopStats& stats() { return stats_; }
  // The room core, on loop 0 only.
  void SetCore(CoreHost* core) { core_ = core; }
  CoreHost* core() { return core_; }
  // The chat core, on loop 0 only, when the chat service runs.
  void SetChat(ChatHost* chat) { chat_ = chat; }

  // Client ids carry their loop: id % count == index, never reused.
  rooms::ClientId NextClientId() { return (nextSerial_++) * count_ + index_; }
  static int LoopOf(rooms::ClientId id, int count) { return static_cast<int>(id % count); }

  void Add(std::shared_ptr<Connection> connection);
  void Remove(rooms::ClientId id);
  Connection* Find(rooms::ClientId id);

  // A connection's input for the core: handled at once on loop 0, batched to it elsewhere.
  void SubmitToCore(rooms::ClientId client, std::optional<rooms::Request> request);
  // A client's ping. Its pong travels the core's path back, so it arrives behind everything
  // the client's earlier requests caused for it, whichever loop the client is on.
  void SubmitPing(rooms::ClientId client, std::uint32_t id);
  // The same for a chat connection, towards the chat core.
  void SubmitToChat(rooms::ClientId client, std::optional<chat::Request> request);
  void SubmitChatPing(rooms::ClientId client, std::uint32_t id);
  // The core's output for a client (loop 0's thread): queued locally or batched to its loop.
  void Deliver(rooms::ClientId client, FrameRef frame, std::optional<CloseCause> closeAfter);
  // This connection has frames to write at the end of the pass.
  void MarkDirty(std::shared_ptr<Connection> connection);
  // Runs EndOfPass after the handlers already queued (once, however often asked).
  void RequestEndOfPass();

  // From another loop's thread: takes the batch's contents (leaving it empty, its capacity
  // kept) and schedules one drain if none is pending.
  void Receive(Batch& batch);

  // Runs the thread until Stop().
  void StartThread();
  void Stop();
  void Join();

  // Loop thread only.
  void ShutdownConnections();
  void ForceCloseConnections();
  LoopSample Sample();
  // After the threads are joined, in this order over all loops: forget the connections, then
  // (once the core host is gone) destroy the context with its handlers and drop the batches, so
  // no frame reference outlives the pools and no I/O object outlives its context.
  void ForgetConnections();
  void DestroyContext();

 private:
  void EndOfPass();
  void Drain();
  void Handle(CoreInput& input);
  void Submit(CoreInput input);
  void DeliverLocal(Delivery& delivery);

  ServerState& server_;
  int index_;
  int count_;
  std::uint64_t nextSerial_ = 1;
  FramePool pool_;
  std::unique_ptr<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  LoopStats stats_;
  CoreHost* core_ = nullptr;
  ChatHost* chat_ = nullptr;

  std::unordered_map<rooms::ClientId, std::shared_ptr<Connection>> connections_;
  std::vector<std::shared_ptr<Connection>> dirty_;
  std::vector<std::shared_ptr<Connection>> flushing_;
  bool passPosted_ = false;
  std::vector<Batch> outgoing_;  // per destination loop

  std::mutex inboxMutex_;
  Batch inbox_;
  bool drainPosted_ = false;
  Batch draining_;
};

}  // namespace kestrova::relay
