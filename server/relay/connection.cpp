// One connection: TLS (when configured), one HTTP request, and for the room path the WebSocket
// session in the shape of Beast's chat examples: handlers hold the connection alive, check the
// error, do one thing and schedule the next; one read and one write in flight, the frames that
// arrive during a write queued behind it and written together as one message.
//
// The protocol logic (limits, Hello, rate budgets, heartbeats, closing) is in ConnectionBase; the
// stream part (plain or TLS) is the template below it.
#include "server/relay/connection.h"

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <span>
#include <string_view>

#include "server/chat/wire.h"
#include "server/relay/token_bucket.h"
#include "server/rooms/wire.h"

namespace kestrova::relay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
namespace wire = rooms::wire;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxHttpHeaderBytes = 8 * 1024;
// Beast refuses a message this many times over the limit by itself (close code 1009) before a
// byte of it is read; below that the connection reads up to the limit and answers TooLarge.
constexpr std::size_t kBeastBackstopFactor = 4;
// A read takes at most this much of a message at a time, and a buffer grown past kKeptReadBytes
// by a long message is given back once it is handled.
constexpr std::size_t kReadStepBytes = 256;
constexpr std::size_t kKeptReadBytes = 4 * 1024;

enum class Phase : std::uint8_t {
  Handshake,  // TLS, the HTTP request, the WebSocket upgrade or an HTTP answer
  AwaitHello,
  Open,
  Closing,  // the last frames, then the closing handshake
  Done,
};

RefusedInput RefusalOf(wire::ErrorCode code) {
  switch (code) {
    case wire::ErrorCode::UnknownKind:
      return RefusedInput::UnknownKind;
    case wire::ErrorCode::TooLarge:
      return RefusedInput::TooLarge;
    case wire::ErrorCode::VersionMismatch:  // the decoder reads a hello's version first
      return RefusedInput::VersionMismatch;
    default:
      return RefusedInput::Malformed;
  }
}

websocket::close_code CloseCodeOf(CloseCause cause) {
  switch (cause) {
    case CloseCause::ProtocolError:
    case CloseCause::RateLimited:
    case CloseCause::SlowReader:
    case CloseCause::IdleTimeout:
    case CloseCause::HelloTimeout:
    case CloseCause::AuthRefused:
      return websocket::close_code::policy_error;
    case CloseCause::Overloaded:
      return websocket::close_code::try_again_later;
    case CloseCause::Shutdown:
      return websocket::close_code::going_away;
    default:
      return websocket::close_code::normal;
  }
}

std::string_view PathOf(std::string_view target) {
  const auto query = target.find('?');
  return query == std::string_view::npos ? target : target.substr(0, query);
}

// A short, printable form of an untrusted text for the log.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u >= 0x7f ? '?' : c);
  }
  return out;
}

long long Millis(std::chrono::milliseconds d) {
  return static_cast<long long>(d.count());
}

class ConnectionBase : public Connection {
 public:
  ConnectionBase(Loop& loop, rooms::ClientId id, AdmissionTicket ticket)
      : loop_(loop),
        server_(loop.server()),
        limits_(server_.options.limits),
        timeouts_(server_.options.timeouts),
        id_(id),
        ticket_(std::move(ticket)),
        requests_(limits_.requestsPerSecond, limits_.requestBurst, server_.Now()),
        events_(limits_.eventsPerSecond, limits_.eventBurst, server_.Now()),
        strikes_(limits_.rateStrikes / 10.0, limits_.rateStrikes, server_.Now()),
        timer_(loop.context()) {
    // Each connection pings at its own offset, so connections opened together are not all
    // pinged in one pass.
    const std::uint64_t spread = (id * 0x9E3779B97F4A7C15ull) >> 54;  // 0..1023
    phaseOffset_ = std::chrono::duration_cast<Clock::duration>(timeouts_.pingAfter / 4) *
                   static_cast<long>(spread) / 1024;
  }

  rooms::ClientId id() const override { return id_; }

  void Start() {
    acceptedAt_ = Clock::now();
    ArmTimer();
    StartHandshake();
  }

  void Deliver(const FrameRef& frame) override {
    if (phase_ != Phase::AwaitHello && phase_ != Phase::Open) return;
    ++loop_.stats().deliveries;
    if (pendingBytes_ + inflightBytes_ + frame.size() > limits_.maxPendingBytes ||
        pending_.size() + inflight_.size() >= limits_.maxPendingFrames) {
      SlowReader();
      return;
    }
    Enqueue(frame);
  }

  void CloseFromCore(CloseCause cause) override {
    coreKnows_ = false;  // the core has forgotten the client already
    if (phase_ == Phase::AwaitHello || phase_ == Phase::Open) BeginClose(cause);
  }

  void Flush() override {
    dirty_ = false;
    if (phase_ == Phase::Done || writing_) return;
    if (!pending_.empty()) {
      StartWrite();
    } else {
      AfterWrites();
    }
  }

  void BeginShutdown() override {
    switch (phase_) {
      case Phase::Handshake:
        if (!httpAnswering_) Finish(CloseCause::Shutdown);
        return;
      case Phase::AwaitHello:
      case Phase::Open:
        SendOwn(wire::GoodbyeFrame{"the server is shutting down"});
        BeginClose(CloseCause::Shutdown);
        return;
      case Phase::Closing:
      case Phase::Done:
        return;
    }
  }

  void ForceClose() override { Finish(closeCause_.value_or(CloseCause::Shutdown)); }

  std::size_t PendingBytes() const override { return pendingBytes_ + inflightBytes_; }
  std::size_t PendingFrames() const override { return pending_.size() + inflight_.size(); }

 protected:
  // --- the stream part -----------------------------------------------------------------------
  // TLS handshake (if any), then one HTTP request: OnRequest, or Finish on failure.
  virtual void StartHandshake() = 0;
  // The WebSocket upgrade of the request read: OnWebSocketOpen.
  virtual void AcceptWebSocket() = 0;
  // Writes response_, then Finish(HttpDone).
  virtual void WriteHttp() = 0;
  // Reads more of the current message into readBuffer_: OnRead.
  virtual void ReadSome(std::size_t limit) = 0;
  // Writes gather_ as one binary message: OnWrite.
  virtual void WriteGather() = 0;
  // The closing handshake: OnClosed.
  virtual void CloseWebSocket(websocket::close_code code) = 0;
  virtual void CloseSocket() = 0;
  virtual bool GotBinary() const = 0;
  virtual bool MessageDone() const = 0;

  std::shared_ptr<ConnectionBase> Self() {
    return std::static_pointer_cast<ConnectionBase>(shared_from_this());
  }

  // --- what the stream part reports ----------------------------------------------------------
  void OnHandshakeFailed(const error_code& ec) {
    if (phase_ == Phase::Done) return;
    spdlog::debug("connection {} from {}: handshake failed: {}", id_, ticket_.address(),
                  ec.message());
    Finish(CloseCause::PeerClosed);
  }

  // The header of a request has been read; `complete` when it has no body.
  void OnHeader(const http::request<http::empty_body>& request, bool complete,
                std::optional<std::uint64_t> contentLength) {
    if (phase_ != Phase::Handshake) return;
    const HttpHook& hook = server_.options.http;
    const std::string_view path = PathOf(request.target());
    if (hook.handler && !websocket::is_upgrade(request) && hook.Takes(path)) {
      // A declared length over the limit is refused before a byte of the body is read; a chunked
      // body is cut by the parser's limit as it arrives.
      if (contentLength && *contentLength > hook.maxBodyBytes) {
        OnApiBodyFailed(http::error::body_limit);
        return;
      }
      ReadApiBody(hook.maxBodyBytes);
      return;
    }
    if (!complete) {
      RefuseHttp(RefusedInput::HttpBadRequest, http::status::bad_request,
                 "no body expected here\n");
      return;
    }
    OnRequest(request);
  }

  // A whole request for the hook: handed over, answered on this loop.
  void OnApiRequest(http::request<http::string_body>& request) {
    if (phase_ != Phase::Handshake) return;
    httpAnswering_ = true;
    keepAlive_ = request.keep_alive();
    HttpRequest out;
    out.method = std::string(request.method_string());
    out.target = std::string(request.target());
    out.body = std::move(request.body());
    if (auto it = request.find(http::field::authorization); it != request.end())
      out.authorization = std::string(it->value());
    if (auto it = request.find(http::field::host); it != request.end())
      out.host = std::string(it->value());
    out.remoteAddress = ticket_.address();
    std::weak_ptr<PostGate> gate = server_.gate;
    server_.options.http.handler(
        std::move(out),
        [self = Self(), gate, generation = requestGeneration_](HttpResponse answer) {
          auto open = gate.lock();
          if (!open) return;
          std::lock_guard lock(open->mutex);
          if (!open->open) return;
          boost::asio::post(
              self->loop_.context(), [self, generation, answer = std::move(answer)]() mutable {
                if (self->phase_ != Phase::Handshake || generation != self->requestGeneration_)
                  return;
                self->RespondApi(std::move(answer));
              });
        });
  }

  void OnApiBodyFailed(const error_code& ec) {
    if (phase_ != Phase::Handshake) return;
    if (ec == http::error::body_limit) {
      loop_.stats().Refuse(RefusedInput::HttpTooLarge);
      keepAlive_ = false;
      RespondApi(HttpResponse{
          413, R"({"code":"InvalidInput","message":"the request body is too large"})"});
      return;
    }
    OnBadHttp(ec);
  }

  void RespondApi(HttpResponse answer) {
    if (server_.draining.load()) keepAlive_ = false;
    httpAnswering_ = true;
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(answer.status));
    response_.set(http::field::server, "kestrova-server");
    response_.set(http::field::content_type, answer.contentType);
    response_.set(http::field::cache_control, "no-store");
    if (answer.retryAfterSeconds > 0)
      response_.set(http::field::retry_after, std::to_string(answer.retryAfterSeconds));
    for (const auto& [name, value] : answer.headers) response_.set(name, value);
    response_.keep_alive(keepAlive_);
    response_.body() = std::move(answer.body);
    response_.prepare_payload();
    WriteHttp();
  }

  bool KeepsAlive() const { return keepAlive_; }

  // After an answer is written: the next request of a kept-alive connection, or the end.
  void AfterHttpAnswer() {
    if (phase_ != Phase::Handshake) return;
    if (keepAlive_ && !server_.draining.load()) {
      keepAlive_ = false;
      httpAnswering_ = false;
      ++requestGeneration_;
      acceptedAt_ = Clock::now();  // the handshake time-out is also the keep-alive idle time
      ArmTimer();
      ReadHttp();
      return;
    }
    Finish(CloseCause::HttpDone);
  }

  void OnRequest(const http::request<http::empty_body>& request) {
    if (phase_ != Phase::Handshake) return;
    const std::string_view path = PathOf(request.target());
    if (websocket::is_upgrade(request)) {
      if (path == chat::wire::kChatPath && server_.options.chat.enabled) {
        chat_ = true;
        AcceptWebSocket();
      } else if (path != wire::kRoomPath || !server_.options.serveRooms) {
        RefuseHttp(RefusedInput::HttpNotFound, http::status::not_found, "no such path\n");
      } else {
        AcceptWebSocket();
      }
      return;
    }
    if (request.method() != http::verb::get) {
      RefuseHttp(RefusedInput::HttpBadRequest, http::status::method_not_allowed,
                 "only GET is served\n");
    } else if (path == "/healthz") {
      const HttpHook& hook = server_.options.http;
      if (server_.draining.load()) {
        Respond(http::status::service_unavailable, "draining\n");
      } else if (hook.healthy && !hook.healthy()) {
        Respond(http::status::service_unavailable, "backend unavailable\n");
      } else {
        Respond(http::status::ok, "ok\n");
      }
    } else if (path == "/metrics") {
      httpAnswering_ = true;
      server_.Collect([self = Self()](MetricsSnapshot snapshot) {
        std::string text = snapshot.ToPrometheus();
        if (self->server_.options.http.metrics) text += self->server_.options.http.metrics();
        boost::asio::post(self->loop_.context(), [self, text = std::move(text)] {
          if (self->phase_ == Phase::Handshake)
            self->Respond(http::status::ok, text, "text/plain; version=0.0.4; charset=utf-8");
        });
      });
    } else if (path == wire::kRoomPath && server_.options.serveRooms) {
      RefuseHttp(RefusedInput::HttpBadRequest, http::status::upgrade_required,
                 "the room service speaks WebSocket only\n");
    } else {
      RefuseHttp(RefusedInput::HttpNotFound, http::status::not_found, "no such path\n");
    }
  }

  void OnBadHttp(const error_code& ec) {
    if (phase_ != Phase::Handshake) return;
    if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::asio::error::connection_reset || ec == boost::asio::error::operation_aborted) {
      Finish(CloseCause::PeerClosed);
      return;
    }
    spdlog::debug("connection {} from {}: bad HTTP request: {}", id_, ticket_.address(),
                  ec.message());
    RefuseHttp(RefusedInput::HttpBadRequest, http::status::bad_request, "bad request\n");
  }

  void OnWebSocketOpen(const error_code& ec) {
    if (phase_ != Phase::Handshake) return;
    if (ec) {
      spdlog::debug("connection {}: WebSocket upgrade failed: {}", id_, ec.message());
      Finish(CloseCause::PeerClosed);
      return;
    }
    phase_ = Phase::AwaitHello;
    openedAt_ = lastHeard_ = Clock::now();
    ArmTimer();
    StartRead();
    if (ticket_.overCap()) {
      loop_.stats().Refuse(RefusedInput::Overloaded);
      spdlog::info("connection {} from {} refused: over the connection caps", id_,
                   ticket_.address());
      ErrorAndClose(wire::ErrorCode::Overloaded, "the server holds as many connections as it may",
                    CloseCause::Overloaded);
    } else if (server_.draining.load()) {
      ErrorAndClose(wire::ErrorCode::ShuttingDown, "the server is shutting down",
                    CloseCause::Shutdown);
    }
  }

  void OnRead(const error_code& ec, std::size_t bytes) {
    reading_ = false;
    if (phase_ == Phase::Done) return;
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        loop_.stats().Refuse(RefusedInput::TooLarge);
        spdlog::info("connection {}: a message far over {} bytes; closed", id_,
                     limits_.maxMessageBytes);
        Finish(closeCause_.value_or(CloseCause::ProtocolError));
        return;
      }
      Finish(closeCause_.value_or(CloseCause::PeerClosed));
      return;
    }
    loop_.stats().bytesIn += bytes;
    Heard();
    if (phase_ == Phase::Closing) {
      readBuffer_.consume(readBuffer_.size());  // nothing more is taken after an error
    } else if (readBuffer_.size() > limits_.maxMessageBytes) {
      readBuffer_.consume(readBuffer_.size());
      Refuse(RefusedInput::TooLarge, wire::ErrorCode::TooLarge,
             "a message over " + std::to_string(limits_.maxMessageBytes) + " bytes");
    } else if (MessageDone()) {
      if (GotBinary()) {
        ProcessMessage();
      } else {
        Refuse(RefusedInput::Malformed, wire::ErrorCode::Malformed,
               "text messages are not part of the protocol; frames travel in binary messages");
      }
      readBuffer_.consume(readBuffer_.size());
      if (readBuffer_.capacity() > kKeptReadBytes) readBuffer_.shrink_to_fit();
    }
    StartRead();
  }

  void OnWrite(const error_code& ec, std::size_t bytes) {
    writing_ = false;
    inflight_.clear();
    inflightBytes_ = 0;
    if (phase_ == Phase::Done) return;
    if (ec) {
      Finish(closeCause_.value_or(CloseCause::PeerClosed));
      return;
    }
    loop_.stats().bytesOut += bytes;
    if (!pending_.empty()) {
      StartWrite();  // what queued up during this write, as the next message
    } else {
      AfterWrites();
    }
  }

  void OnClosed(const error_code&) { Finish(closeCause_.value_or(CloseCause::PeerClosed)); }

  void Heard() {
    lastHeard_ = Clock::now();
    pingOutstanding_ = false;
  }

  void Respond(http::status status, std::string body,
               std::string_view contentType = "text/plain; charset=utf-8") {
    httpAnswering_ = true;
    response_ = {};
    response_.version(11);
    response_.result(status);
    response_.set(http::field::server, "kestrova-server");
    response_.set(http::field::content_type, contentType);
    response_.keep_alive(false);
    response_.body() = std::move(body);
    response_.prepare_payload();
    WriteHttp();
  }

  void RefuseHttp(RefusedInput reason, http::status status, std::string body) {
    loop_.stats().Refuse(reason);
    Respond(status, std::move(body));
  }

  // Ends the connection now: counted once, the core told, the socket closed.
  void Finish(CloseCause cause) {
    if (phase_ == Phase::Done) return;
    auto self = Self();  // the loop's map may hold the last reference
    const bool wasRoomConnection = phase_ != Phase::Handshake;
    phase_ = Phase::Done;
    if (!closeCause_) closeCause_ = cause;
    loop_.stats().Close(*closeCause_);
    if (wasRoomConnection || *closeCause_ != CloseCause::HttpDone)
      spdlog::debug("connection {} from {} closed: {}", id_, ticket_.address(),
                    CloseCauseName(*closeCause_));
    NotifyCoreDrop();
    timer_.cancel();
    CloseSocket();
    pending_.clear();
    pendingBytes_ = 0;
    loop_.Remove(id_);
  }

  Loop& loop_;
  ServerState& server_;
  const ServerLimits& limits_;
  const ServerTimeouts& timeouts_;
  beast::flat_buffer readBuffer_;
  std::vector<boost::asio::const_buffer> gather_;
  http::response<http::string_body> response_;

 private:
  void StartRead() {
    if (reading_ || phase_ == Phase::Done) return;
    reading_ = true;
    // Small steps keep an idle connection's buffer small; a longer message takes a few more
    // steps out of what the WebSocket layer has already read.
    const std::size_t room =
        limits_.maxMessageBytes + 1 - std::min(readBuffer_.size(), limits_.maxMessageBytes);
    ReadSome(std::min(room, kReadStepBytes));
  }

  void ProcessMessage() {
    const auto data = readBuffer_.data();
    const std::span<const std::uint8_t> message(static_cast<const std::uint8_t*>(data.data()),
                                                data.size());
    wire::FrameReader reader(message, wire::kMaxClientFrameBytes);
    wire::Fault fault;
    now_ = server_.Now();
    while (phase_ == Phase::AwaitHello || phase_ == Phase::Open) {
      const auto body = reader.Next(fault);
      if (!body) {
        if (reader.failed()) Refuse(RefusalOf(fault.code), fault.code, fault.detail);
        return;
      }
      if (chat_) {
        HandleChatFrame(*body);
        continue;
      }
      auto frame = wire::DecodeClientFrame(*body, fault);
      if (!frame) {
        Refuse(RefusalOf(fault.code), fault.code, fault.detail);
        return;
      }
      HandleFrame(std::move(*frame));
    }
  }

  void HandleFrame(wire::ClientFrame frame) {
    if (auto* hello = std::get_if<wire::HelloFrame>(&frame)) {
      HandleHello(*hello);
    } else if (auto* request = std::get_if<rooms::Request>(&frame)) {
      HandleRequest(std::move(*request));
    } else if (const auto* ping = std::get_if<wire::PingFrame>(&frame)) {
      if (!requests_.Take(now_)) {
        RateLimited();
        return;
      }
      loop_.SubmitPing(id_, ping->id);
    }
    // A pong only shows the client is alive, which every read already noted.
  }

  void HandleHello(wire::HelloFrame& hello) {
    if (phase_ != Phase::AwaitHello) {
      Refuse(RefusedInput::Malformed, wire::ErrorCode::Malformed, "a second Hello");
      return;
    }
    phase_ = Phase::Open;
    coreKnows_ = true;
    ArmTimer();  // from the Hello deadline to the heartbeat's
    spdlog::debug("connection {} from {}: Hello from '{}'", id_, ticket_.address(),
                  Printable(hello.connect.auth.userId));
    loop_.SubmitToCore(id_, rooms::Request{std::move(hello.connect)});
  }

  void HandleRequest(rooms::Request request) {
    if (phase_ != Phase::Open) {
      Refuse(RefusedInput::NotAuthenticated, wire::ErrorCode::NotAuthenticated,
             "a request before Hello; the first frame must be Hello");
      return;
    }
    if (std::holds_alternative<rooms::ConnectRequest>(request)) {
      Refuse(RefusedInput::Malformed, wire::ErrorCode::Malformed,
             "a connect request travels only inside Hello");
      return;
    }
    TokenBucket& budget =
        std::holds_alternative<rooms::RaiseEventRequest>(request) ? events_ : requests_;
    if (!budget.Take(now_)) {
      RateLimited();
      return;
    }
    loop_.SubmitToCore(id_, std::move(request));
  }

  void RateLimited() {
    loop_.stats().Refuse(RefusedInput::RateLimited);
    if (!strikes_.Take(now_)) {
      spdlog::info("connection {} from {}: closed for flooding", id_, ticket_.address());
      ErrorAndClose(wire::ErrorCode::RateLimited, "too many requests for too long; closing",
                    CloseCause::RateLimited);
      return;
    }
    SendOwn(
        wire::ErrorFrame{wire::ErrorCode::RateLimited, "too many requests; this one was dropped"});
  }

  // Bad input: counted, answered with an error frame, and the connection closed.
  void Refuse(RefusedInput reason, wire::ErrorCode code, std::string text) {
    loop_.stats().Refuse(reason);
    spdlog::debug("connection {} from {}: {} ({}); closing", id_, ticket_.address(),
                  wire::ErrorCodeName(code), text);
    ErrorAndClose(code, std::move(text), CloseCause::ProtocolError);
  }

  void ErrorAndClose(wire::ErrorCode code, std::string text, CloseCause cause) {
    if (phase_ != Phase::AwaitHello && phase_ != Phase::Open) return;
    SendOwn(wire::ErrorFrame{code, std::move(text)});
    BeginClose(cause);
  }

  void SlowReader() {
    // What waits is dropped; the error frame is the last thing the client may still get.
    pending_.clear();
    pendingBytes_ = 0;
    spdlog::info("connection {} from {}: does not read (over {} bytes or {} frames pending)", id_,
                 ticket_.address(), limits_.maxPendingBytes, limits_.maxPendingFrames);
    ErrorAndClose(wire::ErrorCode::SlowReader, "the client does not read what the server sends",
                  CloseCause::SlowReader);
  }

  void SendOwn(const wire::ServerFrame& frame) {
    FrameRef encoded = loop_.pool().Acquire();
    wire::Append(frame, encoded.writable());
    Enqueue(encoded);
  }

  void Enqueue(const FrameRef& frame) {
    pendingBytes_ += frame.size();
    pending_.push_back(frame);
    if (!dirty_ && !writing_) {
      dirty_ = true;
      loop_.MarkDirty(shared_from_this());
    }
  }

  void BeginClose(CloseCause cause) {
    if (phase_ != Phase::AwaitHello && phase_ != Phase::Open) return;
    NotifyCoreDrop();  // the room goes on at once (a new master, the others told)
    closeCause_ = cause;
    phase_ = Phase::Closing;
    closingSince_ = Clock::now();
    ArmTimer();
    if (!dirty_) Flush();
  }

  void StartWrite() {
    // At most one server message's worth; the rest follows in the next write.
    std::size_t take = 0, bytes = 0;
    while (take < pending_.size() &&
           (take == 0 || bytes + pending_[take].size() <= wire::kMaxServerMessageBytes)) {
      bytes += pending_[take].size();
      ++take;
    }
    if (take == pending_.size()) {
      inflight_.swap(pending_);
    } else {
      inflight_.assign(std::make_move_iterator(pending_.begin()),
                       std::make_move_iterator(pending_.begin() + static_cast<long>(take)));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(take));
    }
    pendingBytes_ -= bytes;
    inflightBytes_ = bytes;
    gather_.clear();
    for (const FrameRef& frame : inflight_)
      gather_.push_back(boost::asio::const_buffer(frame.bytes().data(), frame.size()));
    writing_ = true;
    writeStartedAt_ = Clock::now();
    WriteGather();
  }

  void AfterWrites() {
    if (phase_ == Phase::Closing && !writing_ && pending_.empty() && !closeStarted_) {
      closeStarted_ = true;
      CloseWebSocket(CloseCodeOf(closeCause_.value_or(CloseCause::ServerClosed)));
    }
  }

  void NotifyCoreDrop() {
    if (!coreKnows_) return;
    coreKnows_ = false;
    if (chat_)
      loop_.SubmitToChat(id_, std::nullopt);
    else
      loop_.SubmitToCore(id_, std::nullopt);
  }

  // --- the chat service's connections ------------------------------------------------------
  // The same framing, wire frames, limits, heartbeats and closing as the room service's; only
  // the frames' contents and the core they go to differ. The chat core keeps the budgets of
  // its requests itself; the connection's request budget covers pings, as for rooms.
  void HandleChatFrame(std::span<const std::uint8_t> body) {
    wire::Fault fault;
    auto frame = chat::wire::DecodeClientFrame(body, fault);
    if (!frame) {
      Refuse(RefusalOf(fault.code), fault.code, fault.detail);
      return;
    }
    if (auto* hello = std::get_if<chat::wire::HelloFrame>(&*frame)) {
      if (phase_ != Phase::AwaitHello) {
        Refuse(RefusedInput::Malformed, wire::ErrorCode::Malformed, "a second Hello");
        return;
      }
      phase_ = Phase::Open;
      coreKnows_ = true;
      ArmTimer();
      spdlog::debug("connection {} from {}: chat Hello from '{}'", id_, ticket_.address(),
                    Printable(hello->connect.auth.userId));
      loop_.SubmitToChat(id_, chat::Request{std::move(hello->connect)});
    } else if (auto* request = std::get_if<chat::Request>(&*frame)) {
      if (phase_ != Phase::Open) {
        Refuse(RefusedInput::NotAuthenticated, wire::ErrorCode::NotAuthenticated,
               "a request before Hello; the first frame must be Hello");
        return;
      }
      loop_.SubmitToChat(id_, std::move(*request));
    } else if (const auto* ping = std::get_if<wire::PingFrame>(&*frame)) {
      if (!requests_.Take(now_)) {
        RateLimited();
        return;
      }
      loop_.SubmitChatPing(id_, ping->id);
    }
  }

  // --- time-outs -------------------------------------------------------------------------------
  Clock::time_point NextCheck() const {
    switch (phase_) {
      case Phase::Handshake:
        return acceptedAt_ + timeouts_.handshake;
      case Phase::AwaitHello:
        return openedAt_ + timeouts_.hello;
      case Phase::Open: {
        Clock::time_point next = lastHeard_ + timeouts_.idle;
        if (!pingOutstanding_)
          next = std::min(next, lastHeard_ + timeouts_.pingAfter + phaseOffset_);
        if (writing_) next = std::min(next, writeStartedAt_ + timeouts_.idle);
        return next;
      }
      case Phase::Closing:
        return closingSince_ + timeouts_.closeGrace;
      case Phase::Done:
        break;
    }
    return Clock::time_point::max();
  }

  void ArmTimer() {
    if (phase_ == Phase::Done) return;
    const std::uint64_t generation = ++timerGeneration_;
    timer_.expires_at(NextCheck());
    timer_.async_wait([self = Self(), generation](const error_code& ec) {
      if (ec || generation != self->timerGeneration_) return;
      self->OnTimer();
    });
  }

  void OnTimer() {
    const Clock::time_point now = Clock::now();
    switch (phase_) {
      case Phase::Handshake:
        if (now >= acceptedAt_ + timeouts_.handshake) {
          spdlog::info("connection {} from {}: no finished handshake within {} ms; closed", id_,
                       ticket_.address(), Millis(timeouts_.handshake));
          Finish(CloseCause::HandshakeTimeout);
          return;
        }
        break;
      case Phase::AwaitHello:
        if (now >= openedAt_ + timeouts_.hello) {
          spdlog::info("connection {} from {}: no Hello within {} ms; closed", id_,
                       ticket_.address(), Millis(timeouts_.hello));
          ErrorAndClose(wire::ErrorCode::IdleTimeout,
                        "no Hello within " + std::to_string(Millis(timeouts_.hello)) + " ms",
                        CloseCause::HelloTimeout);
          return;
        }
        break;
      case Phase::Open:
        if (writing_ && now >= writeStartedAt_ + timeouts_.idle) {
          SlowReader();
          return;
        }
        if (now >= lastHeard_ + timeouts_.idle) {
          spdlog::info("connection {} from {}: silent for {} ms; closed", id_, ticket_.address(),
                       Millis(timeouts_.idle));
          ErrorAndClose(wire::ErrorCode::IdleTimeout,
                        "nothing heard for " + std::to_string(Millis(timeouts_.idle)) + " ms",
                        CloseCause::IdleTimeout);
          return;
        }
        if (!pingOutstanding_ && now >= lastHeard_ + timeouts_.pingAfter + phaseOffset_) {
          pingOutstanding_ = true;
          SendOwn(wire::PingFrame{++pingId_});
        }
        break;
      case Phase::Closing:
        if (now >= closingSince_ + timeouts_.closeGrace) {
          Finish(*closeCause_);
          return;
        }
        break;
      case Phase::Done:
        return;
    }
    ArmTimer();
  }

  const rooms::ClientId id_;
  AdmissionTicket ticket_;
  Phase phase_ = Phase::Handshake;
  std::optional<CloseCause> closeCause_;
  bool coreKnows_ = false;      // Hello went to the core and the core has not dropped the client
  bool chat_ = false;           // a chat connection: its frames go to the chat core
  bool httpAnswering_ = false;  // an HTTP answer is being made or written
  bool keepAlive_ = false;      // the API request being answered asked to keep the connection
  std::uint64_t requestGeneration_ = 0;  // API requests answered on this connection
  // Reads the body of the request whose header is in the parser: OnApiRequest.
  virtual void ReadApiBody(std::size_t limit) = 0;
  virtual void ReadHttp() = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool dirty_ = false;  // on the loop's list for the end of the pass
  bool closeStarted_ = false;

  // Frames waiting, and the ones being written (kept alive until the write is done).
  std::vector<FrameRef> pending_;
  std::vector<FrameRef> inflight_;
  std::size_t pendingBytes_ = 0;
  std::size_t inflightBytes_ = 0;

  TokenBucket requests_;
  TokenBucket events_;
  TokenBucket strikes_;
  double now_ = 0;  // server time of the message being processed

  boost::asio::steady_timer timer_;
  std::uint64_t timerGeneration_ = 0;
  Clock::duration phaseOffset_{};
  Clock::time_point acceptedAt_{};
  Clock::time_point openedAt_{};
  Clock::time_point lastHeard_{};
  Clock::time_point writeStartedAt_{};
  Clock::time_point closingSince_{};
  bool pingOutstanding_ = false;
  std::uint32_t pingId_ = 0;
};

// The stream part: plain TCP or TLS over TCP, both under Beast's WebSocket stream.
template <class NextLayer>
class StreamConnection final : public ConnectionBase {
  static constexpr bool kTls = !std::is_same_v<NextLayer, tcp::socket>;

 public:
  template <class... Args>
  StreamConnection(Loop& loop, rooms::ClientId id, AdmissionTicket ticket, Args&&... streamArgs)
      : ConnectionBase(loop, id, std::move(ticket)), ws_(std::forward<Args>(streamArgs)...) {}

 private:
  void StartHandshake() override {
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(ssl::stream_base::server,
                                       [self = Typed()](const error_code& ec) {
                                         if (ec) {
                                           self->OnHandshakeFailed(ec);
                                         } else {
                                           self->ReadHttp();
                                         }
                                       });
    } else {
      ReadHttp();
    }
  }

  void ReadHttp() override {
    parser_ = std::make_unique<http::request_parser<http::empty_body>>();
    parser_->header_limit(kMaxHttpHeaderBytes);
    // The body's limit is the hook's, applied once the path is known (ReadApiBody).
    parser_->body_limit(boost::none);
    http::async_read_header(ws_.next_layer(), httpBuffer_, *parser_,
                            [self = Typed()](const error_code& ec, std::size_t) {
                              if (ec) {
                                self->OnBadHttp(ec);
                              } else {
                                const auto length = self->parser_->content_length();
                                self->OnHeader(
                                    self->parser_->get(), self->parser_->is_done(),
                                    length ? std::optional<std::uint64_t>(*length) : std::nullopt);
                              }
                            });
  }

  void ReadApiBody(std::size_t limit) override {
    bodyParser_ = std::make_unique<http::request_parser<http::string_body>>(std::move(*parser_));
    parser_.reset();
    bodyParser_->body_limit(limit);
    http::async_read(ws_.next_layer(), httpBuffer_, *bodyParser_,
                     [self = Typed()](const error_code& ec, std::size_t) {
                       if (ec) {
                         self->OnApiBodyFailed(ec);
                       } else {
                         auto request = self->bodyParser_->release();
                         self->bodyParser_.reset();
                         self->OnApiRequest(request);
                       }
                     });
  }

  void AcceptWebSocket() override {
    ws_.read_message_max(limits_.maxMessageBytes * kBeastBackstopFactor);
    ws_.auto_fragment(false);
    ws_.binary(true);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "kestrova-server"); }));
    // Control frames (a browser's keep-alive pings) show the client is alive too.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { Heard(); });
    ws_.async_accept(parser_->get(), [self = Typed()](const error_code& ec) {
      // The handshake's state is not needed again; thousands of idle connections should
      // not keep it.
      self->parser_.reset();
      self->httpBuffer_.clear();
      self->httpBuffer_.shrink_to_fit();
      self->OnWebSocketOpen(ec);
    });
  }

  void WriteHttp() override {
    http::async_write(ws_.next_layer(), response_,
                      [self = Typed()](const error_code& ec, std::size_t) {
                        if (!ec && self->KeepsAlive()) {
                          self->AfterHttpAnswer();
                          return;
                        }
                        if constexpr (kTls) {
                          self->ws_.next_layer().async_shutdown(
                              [self](const error_code&) { self->Finish(CloseCause::HttpDone); });
                        } else {
                          self->Finish(CloseCause::HttpDone);
                        }
                      });
  }

  void ReadSome(std::size_t limit) override {
    ws_.async_read_some(
        readBuffer_, limit,
        [self = Typed()](const error_code& ec, std::size_t bytes) { self->OnRead(ec, bytes); });
  }

  void WriteGather() override {
    ws_.async_write(
        std::span<const boost::asio::const_buffer>(gather_),
        [self = Typed()](const error_code& ec, std::size_t bytes) { self->OnWrite(ec, bytes); });
  }

  void CloseWebSocket(websocket::close_code code) override {
    ws_.async_close(code, [self = Typed()](const error_code& ec) { self->OnClosed(ec); });
  }

  void CloseSocket() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  bool GotBinary() const override { return ws_.got_binary(); }
  bool MessageDone() const override { return ws_.is_message_done(); }

  std::shared_ptr<StreamConnection> Typed() {
    return std::static_pointer_cast<StreamConnection>(shared_from_this());
  }

  websocket::stream<NextLayer> ws_;
  beast::flat_buffer httpBuffer_{kMaxHttpHeaderBytes};
  std::unique_ptr<http::request_parser<http::empty_body>> parser_;
  std::unique_ptr<http::request_parser<http::string_body>> bodyParser_;
};

}  // namespace

void StartConnection(Loop& loop, boost::asio::ip::tcp::socket socket, AdmissionTicket ticket) {
  const rooms::ClientId id = loop.NextClientId();
  std::shared_ptr<ConnectionBase> connection;
  if (ServerState& server = loop.server(); server.tls) {
    connection = std::make_shared<StreamConnection<beast::ssl_stream<tcp::socket>>>(
        loop, id, std::move(ticket), std::move(socket), *server.tls);
  } else {
    connection = std::make_shared<StreamConnection<tcp::socket>>(loop, id, std::move(ticket),
                                                                 std::move(socket));
  }
  loop.Add(connection);
  connection->Start();
}

}  // namespace kestrova::relay
