// The network clients' shared connection machinery, for a wire protocol P (the room service's
// or the chat service's): one Session per connection attempt on the IO thread (resolve, TCP,
// TLS, WebSocket, Hello, reads, coalesced writes, keep-alive pings), and the link that owns the
// IO thread and the main-thread half (requests encoded into one buffer per frame, the service's
// messages applied in posted batches). The halves share nothing but posted work: asio::post
// towards the IO thread, Engine::Post towards the main thread.
//
// Internal to platform/net: includes Boost. P gives the Message, Cause, Connect and Request
// types, the endpoint's path and name, the size limits, the causes of a failed and of a lost
// connection, Decode (a server frame body), AppendHello, AppendRequest, IsConnected and
// IsDisconnected. The wire's own frames (ping, pong, error, goodbye) are the same for both.
#pragma once

#include <spdlog/spdlog.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/net/net_room_client.h"
#include "server/rooms/wire.h"

namespace kestrova::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
namespace wire = rooms::wire;  // the wire's own frames and framing

// Keep-alive pings carry ids with the top bit set, so they never answer a Sync waiter.
inline constexpr std::uint32_t kKeepAliveIdBit = 0x8000'0000u;

using Waiter = std::shared_ptr<std::promise<bool>>;

inline bool IsAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// What a session tells the main thread; implemented by the link.
template <class P>
class SessionSink {
 public:
  virtual ~SessionSink() = default;
  // The service's messages, in order, for the connection `generation`.
  virtual void Deliver(std::uint64_t generation, std::vector<typename P::Message> batch) = 0;
  // The connection ended; `cause` is what to report, nothing when the service already said why.
  virtual void Ended(std::uint64_t generation, std::optional<typename P::Cause> cause) = 0;
};

// One connection attempt and, once up, the connection. Lives on the IO thread only.
class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  virtual void Start() = 0;
  // Frames to send after everything queued before; `waiter` (with its ping id, already among
  // the bytes) is answered when that ping's pong arrives, or with false when the session ends.
  virtual void Queue(const Bytes& bytes, Waiter waiter, std::uint32_t pingId) = 0;
  // A newer connection replaces this one, or the client goes away: end without a report.
  virtual void Abandon() = 0;
  std::uint64_t generation() const { return generation_; }

 protected:
  explicit Session(std::uint64_t generation) : generation_(generation) {}
  const std::uint64_t generation_;
};

template <class NextLayer, class P>
class StreamSession final : public Session {
 public:
  template <class... StreamArgs>
  StreamSession(asio::io_context& ioc, SessionSink<P>& sink, const NetOptions& options,
                const ServerUrl& url, std::uint64_t generation, Bytes hello,
                StreamArgs&&... streamArgs)
      : Session(generation),
        sink_(sink),
        options_(options),
        url_(url),
        resolver_(ioc),
        ws_(std::forward<StreamArgs>(streamArgs)...),
        connectTimer_(ioc),
        aliveTimer_(ioc),
        pending_(std::move(hello)) {}

  void Start() override {
    connectTimer_.expires_after(options_.connectTimeout);
    connectTimer_.async_wait([self = Self()](boost::system::error_code ec) {
      if (!ec && self->phase_ == Phase::Connecting) self->End("the connection was not up in time");
    });
    if (IsAddress(url_.host)) {
      // A literal address needs no resolver (whose lookups cannot be cancelled).
      std::vector<tcp::endpoint> endpoints{
          tcp::endpoint(asio::ip::make_address(url_.host), url_.port)};
      asio::post(resolver_.get_executor(),
                 [self = Self(), endpoints = std::move(endpoints)] { self->Connect(endpoints); });
      return;
    }
    resolver_.async_resolve(
        url_.host, std::to_string(url_.port),
        [self = Self()](boost::system::error_code ec, tcp::resolver::results_type results) {
          if (self->phase_ != Phase::Connecting) return;
          if (ec) return self->End("cannot resolve " + self->url_.host + ": " + ec.message());
          std::vector<tcp::endpoint> endpoints;
          for (const auto& entry : results) endpoints.push_back(entry.endpoint());
          self->Connect(endpoints);
        });
  }

  void Queue(const Bytes& bytes, Waiter waiter, std::uint32_t pingId) override {
    if (phase_ == Phase::Ended) {
      if (waiter) waiter->set_value(false);
      return;
    }
    if (waiter) waiters_[pingId] = std::move(waiter);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    Write();
  }

  void Abandon() override {
    if (phase_ == Phase::Ended) return;
    Shut();
  }

 private:
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;
  enum class Phase { Connecting, Open, Ended };

  std::shared_ptr<StreamSession> Self() {
    return std::static_pointer_cast<StreamSession>(shared_from_this());
  }
  auto& Socket() { return beast::get_lowest_layer(ws_); }

  void Connect(const std::vector<tcp::endpoint>& endpoints) {
    if (phase_ != Phase::Connecting) return;
    Socket().async_connect(endpoints,
                           [self = Self()](boost::system::error_code ec, const tcp::endpoint&) {
                             if (self->phase_ != Phase::Connecting) return;
                             if (ec) return self->End("cannot connect: " + ec.message());
                             self->Connected();
                           });
  }

  void Connected() {
    boost::system::error_code ignored;
    // Requests are small and latency matters more than packet count.
    Socket().socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      if (!IsAddress(url_.host)) SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str());
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(url_.host));
      tls.async_handshake(ssl::stream_base::client, [self = Self()](boost::system::error_code ec) {
        if (self->phase_ != Phase::Connecting) return;
        if (ec) return self->End("TLS handshake failed: " + ec.message());
        self->Upgrade();
      });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.connectTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();  // the wire's own pings watch this
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.binary(true);
    ws_.read_message_max(P::kMaxServerMessageBytes);
    const bool v6 = url_.host.find(':') != std::string::npos;
    const std::string host =
        (v6 ? "[" + url_.host + "]" : url_.host) + ":" + std::to_string(url_.port);
    ws_.async_handshake(host, std::string(P::kPath), [self = Self()](boost::system::error_code ec) {
      if (self->phase_ != Phase::Connecting) return;
      if (ec) return self->End("WebSocket handshake failed: " + ec.message());
      self->Opened();
    });
  }

  void Opened() {
    phase_ = Phase::Open;
    connectTimer_.cancel();
    lastHeard_ = Clock::now();
    spdlog::debug("{}: connected to {}:{}", P::kName, url_.host, url_.port);
    ArmAliveTimer();
    Read();
    Write();
  }

  void Read() {
    ws_.async_read(readBuffer_, [self = Self()](boost::system::error_code ec, std::size_t) {
      if (self->phase_ == Phase::Ended) return;
      if (ec == websocket::error::closed) return self->End("the service closed the connection");
      if (ec) return self->End("connection lost: " + ec.message());
      self->OnMessage();
    });
  }

  void OnMessage() {
    lastHeard_ = Clock::now();
    if (keepAliveOut_) {
      // Answered (or overtaken by other traffic): the next ping is a whole silence away.
      keepAliveOut_ = false;
      ArmAliveTimer();
    }
    if (!ws_.got_binary()) return End("the service sent a text message");
    const auto data = readBuffer_.cdata();
    const std::span<const std::uint8_t> message(static_cast<const std::uint8_t*>(data.data()),
                                                data.size());
    wire::FrameReader reader(message, P::kMaxServerFrameBytes);
    std::vector<typename P::Message> batch;
    auto deliver = [&] {
      if (!batch.empty()) sink_.Deliver(generation_, std::exchange(batch, {}));
    };
    wire::Fault fault;
    while (auto body = reader.Next(fault)) {
      auto frame = P::Decode(*body, fault);
      if (!frame) {
        deliver();
        return End("undecodable frame from the service (" +
                   std::string(wire::ErrorCodeName(fault.code)) + ": " + fault.detail + ")");
      }
      if (auto* m = std::get_if<typename P::Message>(&*frame)) {
        const bool ending = P::IsDisconnected(*m);
        if (P::IsConnected(*m)) up_ = true;
        batch.push_back(std::move(*m));
        if (ending) {
          // The service said why it ends; the close that follows is not a loss.
          serviceEnded_ = true;
          deliver();
          Shut();
          return sink_.Ended(generation_, std::nullopt);
        }
      } else if (auto* ping = std::get_if<wire::PingFrame>(&*frame)) {
        wire::Append(wire::ClientFrame{wire::PongFrame{ping->id}}, pending_);
      } else if (auto* pong = std::get_if<wire::PongFrame>(&*frame)) {
        auto found = waiters_.find(pong->id);
        if (found != waiters_.end()) {
          // Everything before the pong is on its way to the engine before the waiter wakes.
          deliver();
          found->second->set_value(true);
          waiters_.erase(found);
        }
      } else if (auto* error = std::get_if<wire::ErrorFrame>(&*frame)) {
        deliver();
        const auto name = wire::ErrorCodeName(error->code);
        if (error->code == wire::ErrorCode::RateLimited ||
            error->code == wire::ErrorCode::Refused) {
          // The request was dropped; the connection stays.
          spdlog::warn("{}: {}: {}", P::kName, name, error->text);
          continue;
        }
        return End("the service reported " + std::string(name) + ": " + error->text);
      } else if (auto* goodbye = std::get_if<wire::GoodbyeFrame>(&*frame)) {
        deliver();
        return End("the service is shutting down: " + goodbye->reason);
      }
    }
    deliver();
    if (reader.failed())
      return End("bad framing from the service (" + std::string(wire::ErrorCodeName(fault.code)) +
                 ": " + fault.detail + ")");
    readBuffer_.consume(readBuffer_.size());
    Write();
    Read();
  }

  // One write in flight; what is queued meanwhile goes out together in the next message.
  void Write() {
    if (phase_ != Phase::Open || writing_ || pending_.empty()) return;
    writing_ = true;
    std::swap(inFlight_, pending_);
    ws_.async_write(asio::buffer(inFlight_),
                    [self = Self()](boost::system::error_code ec, std::size_t) {
                      self->writing_ = false;
                      self->inFlight_.clear();
                      if (self->phase_ == Phase::Ended) return;
                      if (ec) return self->End("cannot send: " + ec.message());
                      self->Write();
                    });
  }

  // Wakes when the service has been silent for the ping time, then for the give-up time; what is
  // heard in between only moves lastHeard_, so a busy connection never re-arms the timer.
  void ArmAliveTimer() {
    const auto wait = keepAliveOut_ ? options_.silenceTimeout : options_.pingAfterSilence;
    aliveTimer_.expires_at(lastHeard_ + wait);
    aliveTimer_.async_wait([self = Self()](boost::system::error_code ec) {
      if (ec || self->phase_ != Phase::Open) return;
      const auto silent = Clock::now() - self->lastHeard_;
      if (silent >= self->options_.silenceTimeout) return self->End("the service went silent");
      if (silent >= self->options_.pingAfterSilence && !self->keepAliveOut_) {
        self->keepAliveOut_ = true;
        wire::Append(wire::ClientFrame{wire::PingFrame{kKeepAliveIdBit | self->nextKeepAlive_++}},
                     self->pending_);
        self->Write();
      }
      self->ArmAliveTimer();
    });
  }

  // The connection is over: it never came up (ConnectFailed) or was lost (ConnectionLost).
  void End(const std::string& why) {
    if (phase_ == Phase::Ended) return;
    spdlog::warn("{} {}:{}: {}", P::kName, url_.host, url_.port, why);
    const auto cause = up_ ? P::kConnectionLost : P::kConnectFailed;
    Shut();
    sink_.Ended(generation_, cause);
  }

  void Shut() {
    phase_ = Phase::Ended;
    connectTimer_.cancel();
    aliveTimer_.cancel();
    resolver_.cancel();
    boost::system::error_code ignored;
    Socket().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close();
    for (auto& [id, waiter] : waiters_) waiter->set_value(false);
    waiters_.clear();
  }

  SessionSink<P>& sink_;
  const NetOptions& options_;
  const ServerUrl url_;
  tcp::resolver resolver_;
  websocket::stream<NextLayer> ws_;
  asio::steady_timer connectTimer_;
  asio::steady_timer aliveTimer_;
  beast::flat_buffer readBuffer_;
  Bytes pending_;   // frames waiting for the next write
  Bytes inFlight_;  // the write in flight; swapped with pending_, so both keep their capacity
  std::map<std::uint32_t, Waiter> waiters_;
  Phase phase_ = Phase::Connecting;
  bool writing_ = false;
  bool up_ = false;            // the service accepted the connection (ConnectedMessage)
  bool serviceEnded_ = false;  // the service sent DisconnectedMessage
  bool keepAliveOut_ = false;
  std::uint32_t nextKeepAlive_ = 0;
  Clock::time_point lastHeard_{};
};

// The client's connection: the main-thread half and the IO thread. The client derives from it
// and applies what it hands over (Apply, Lose), on the main thread.
template <class P>
struct WsLink : SessionSink<P> {
  WsLink(engine::Engine& engine_, std::string urlText_, NetOptions options_)
      : engine(engine_),
        urlText(std::move(urlText_)),
        options(std::move(options_)),
        work(asio::make_work_guard(ioc)) {
    std::string error;
    url = ParseServerUrl(urlText, &error);
    if (!url) spdlog::error("{} URL '{}' is not usable: {}", P::kName, urlText, error);
    if (url && url->tls) {
      tls.emplace(ssl::context::tls_client);
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      boost::system::error_code ec;
      tls->set_default_verify_paths(ec);
      if (ec) spdlog::warn("{}: no system certificates: {}", P::kName, ec.message());
      if (!options.extraTrustFile.empty()) {
        tls->load_verify_file(options.extraTrustFile, ec);
        if (ec)
          spdlog::error("{}: cannot read trusted certificates from {}: {}", P::kName,
                        options.extraTrustFile, ec.message());
      }
      tls->set_verify_mode(ssl::verify_peer);
    }
    thread = std::thread([this] { ioc.run(); });
  }

  ~WsLink() override {
    alive.reset();
    asio::post(ioc, [this] {
      if (session) session->Abandon();
      session.reset();
      ioc.stop();
    });
    work.reset();
    thread.join();
  }

  // --- IO thread -> main thread ----------------------------------------------------------------
  void Deliver(std::uint64_t gen, std::vector<typename P::Message> batch) override {
    engine.Post([weak = aliveWeak, link = this, gen, batch = std::move(batch)]() mutable {
      for (auto& message : batch) {
        // A report may destroy the client or start a new connection: check before each.
        if (weak.expired() || link->generation != gen) return;
        link->Apply(std::move(message));
      }
    });
  }

  void Ended(std::uint64_t gen, std::optional<typename P::Cause> cause) override {
    engine.Post([weak = aliveWeak, link = this, gen, cause] {
      if (weak.expired() || link->generation != gen) return;
      link->live = false;
      link->outgoing.clear();
      if (cause) link->Lose(*cause);
    });
  }

  // Main thread: a message of the service, and the connection's end without one.
  virtual void Apply(typename P::Message message) = 0;
  virtual void Lose(typename P::Cause cause) = 0;

  // --- main thread ----------------------------------------------------------------------------
  bool Open(typename P::Connect connect) {
    const std::uint64_t gen = ++generation;
    live = true;
    outgoing.clear();
    if (!url) {
      Ended(gen, P::kConnectFailed);
      return true;
    }
    Bytes hello;
    P::AppendHello(std::move(connect), hello);
    asio::post(ioc, [this, gen, hello = std::move(hello)]() mutable {
      if (session) session->Abandon();
      if (url->tls)
        session = std::make_shared<StreamSession<beast::ssl_stream<beast::tcp_stream>, P>>(
            ioc, *this, options, *url, gen, std::move(hello), ioc, *tls);
      else
        session = std::make_shared<StreamSession<beast::tcp_stream, P>>(ioc, *this, options, *url,
                                                                        gen, std::move(hello), ioc);
      session->Start();
    });
    return true;
  }

  // The client has reported the connection's end: nothing more goes to it, and a socket still
  // open (the service said goodbye in a message) is closed.
  void Close() {
    if (!live) return;
    live = false;
    outgoing.clear();
    asio::post(ioc, [this, gen = generation] {
      if (session && session->generation() == gen) session->Abandon();
    });
  }

  void Enqueue(const typename P::Request& request) {
    P::AppendRequest(request, outgoing);
    if (flushPosted) return;
    // Everything asked until the next frame starts goes out as one message.
    flushPosted = true;
    engine.Post([weak = aliveWeak, link = this] {
      if (weak.expired()) return;
      link->flushPosted = false;
      link->Flush();
    });
  }

  void Flush(Waiter waiter = nullptr, std::uint32_t pingId = 0) {
    if (outgoing.empty() && !waiter) return;
    asio::post(ioc, [this, gen = generation, bytes = std::exchange(outgoing, {}),
                     waiter = std::move(waiter), pingId]() mutable {
      if (session && session->generation() == gen)
        session->Queue(bytes, std::move(waiter), pingId);
      else if (waiter)
        waiter->set_value(false);
    });
  }

  bool Sync(std::chrono::milliseconds timeout) {
    if (!live) return false;
    const std::uint32_t id = nextSyncId;
    nextSyncId = nextSyncId + 1 >= kKeepAliveIdBit ? 1 : nextSyncId + 1;
    wire::Append(wire::ClientFrame{wire::PingFrame{id}}, outgoing);
    auto waiter = std::make_shared<std::promise<bool>>();
    auto answered = waiter->get_future();
    Flush(std::move(waiter), id);
    if (answered.wait_for(timeout) != std::future_status::ready) return false;
    return answered.get();
  }

  engine::Engine& engine;
  const std::string urlText;
  const NetOptions options;
  std::optional<ServerUrl> url;
  // Posted work holds the weak half and does nothing once the client is gone.
  std::shared_ptr<char> alive = std::make_shared<char>();
  const std::weak_ptr<char> aliveWeak = alive;

  // Main thread.
  std::uint64_t generation = 0;  // of the latest connection attempt
  bool live = false;             // that attempt has not ended
  Bytes outgoing;                // frames asked since the last flush
  bool flushPosted = false;
  std::uint32_t nextSyncId = 1;

  // Shared set-up, then the IO thread's own state. The session is declared after the
  // io_context so that it goes first.
  std::optional<ssl::context> tls;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::shared_ptr<Session> session;  // IO thread
  std::thread thread;
};

}  // namespace kestrova::net::detail
