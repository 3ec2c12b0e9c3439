// RoomServer: builds the loops and the core, listens, spreads accepted connections over the
// loops, and stops in order (drain, cut, join, tear down).
#include "server/relay/room_server.h"

#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>
#include <mutex>
#include <optional>

#include "server/backend/token_signer.h"
#include "server/relay/chat_host.h"
#include "server/relay/connection.h"
#include "server/relay/core_host.h"
#include "server/relay/server_state.h"

namespace kestrova::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr int kMaxThreads = 64;
// After the drain, cut connections get this long to run their last handlers.
constexpr std::chrono::milliseconds kCutGrace{500};
// How long Metrics() waits for the loops to answer.
constexpr std::chrono::seconds kMetricsWait{2};

// Start() reports all its failures with this one code, a port in use included; the message tells
// them apart.
backend::Error Misconfigured(std::string message) {
  return backend::Error{backend::ErrorCode::Misconfigured, std::move(message)};
}

// Makes text sent by a client fit for one log line: at most 64 bytes, with control and non-ASCII
// bytes replaced. A line break becomes one '?', a two-byte UTF-8 letter becomes two.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) {
    // char may be signed; without the cast bytes from 0x80 up would compare as negative.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u >= 0x7f ? '?' : c);
  }
  return out;
}

// Accepts on loop 0 and hands each connection to the next loop in turn.
class Listener {
 public:
  // The retry timer is on loop 0's context, as the acceptor must be, so handlers run on that
  // thread and the members need no lock.
  Listener(ServerState& server, tcp::acceptor acceptor)
      : server_(server), acceptor_(std::move(acceptor)), retry_(server.loops[0]->context()) {}

  // Keeps one accept outstanding. The new socket is bound to the target's context, while the
  // handler runs on the acceptor's, loop 0. With 3 loops the targets go 0, 1, 2, 0.
  void Accept() {
    Loop& target = *server_.loops[next_++ % server_.loops.size()];
    acceptor_.async_accept(target.context(),
                           [this, &target](const error_code& ec, tcp::socket socket) {
                             OnAccept(ec, std::move(socket), target);
                           });
  }

  void Close() {
    // Set before the cancelling calls: a handler that was already queued with success is not
    // cancelled by them and has to see the flag.
    closed_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }

 private:
  void OnAccept(const error_code& ec, tcp::socket socket, Loop& target) {
    if (closed_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      spdlog::warn("accept failed: {}", ec.message());
      // The return below leaves the restart to the timer, so there is still a single chain of
      // accepts.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([this](const error_code& wait) {
        if (!wait && !closed_) Accept();
      });
      return;
    }
    Loop& home = *server_.loops[0];
    // Counted before admission, so connections that are cut right away are included.
    ++home.stats().accepted;
    error_code endpointError;
    const tcp::endpoint remote = socket.remote_endpoint(endpointError);
    // The peer can be gone already; the socket closes as it goes out of scope and accepting goes
    // on.
    if (endpointError) {
      Accept();
      return;
    }
    std::string address = remote.address().to_string();
    std::optional<AdmissionTicket> ticket = server_.Admit(address);
    if (!ticket) {
      // Booked on loop 0 and not on the target, whose counters belong to another thread.
      home.stats().Refuse(RefusedInput::Overloaded);
      home.stats().Close(CloseCause::Overloaded);
      spdlog::info("connection from {} cut: far over the connection caps", address);
      error_code ignored;
      socket.close(ignored);
      Accept();
      return;
    }
    error_code ignored;
    // Writes are already gathered per pass, so Nagle's algorithm would only add delay. A failure
    // is ignored because the connection works without the option.
    socket.set_option(tcp::no_delay(true), ignored);
    if (server_.options.limits.socketSendBufferBytes > 0)
      socket.set_option(
          asio::socket_base::send_buffer_size(server_.options.limits.socketSendBufferBytes),
          ignored);
    // The connection must be started on the thread that owns it. The lambda is mutable because it
    // moves the socket and the ticket out again.
    asio::post(target.context(),
               [&target, socket = std::move(socket), ticket = std::move(*ticket)]() mutable {
                 StartConnection(target, std::move(socket), std::move(ticket));
               });
    Accept();
  }

  ServerState& server_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::size_t next_ = 0;
  bool closed_ = false;
};

// Rooms and chat check tokens alike; each service may serve its own application id, and the
// chat may take tokens issued for another one (the game shows the room service's token to both).
rooms::RoomCore::TokenVerifier MakeVerifier(const ServerOptions& options,
                                            const std::string& servedAppId,
                                            const std::string& tokenAppId = {}) {
  // A verifier from the options replaces the token check, but the application id check below still
  // wraps it.
  rooms::RoomCore::TokenVerifier inner = options.verifier;
  if (!inner) {
    // Shared because std::function needs a copyable callable; its copies use the same signer.
    auto signer = std::make_shared<backend::TokenSigner>(
        backend::TokenSecrets{options.tokenSecret, options.previousTokenSecrets},
        backend::SystemClock(), 0);
    inner = [signer, tokenAppId](const std::string& playerId, const std::string& token,
                                 const std::string& appId) {
      // With no tokenAppId the token must match the application the client names. With tokenAppId
      // "rooms", a client naming "chat" needs a token issued for "rooms".
      const auto verified = signer->Verify(token, tokenAppId.empty() ? appId : tokenAppId);
      if (!verified.ok()) {
        spdlog::info("connection of '{}' refused: {}", Printable(playerId),
                     verified.error().message);
        return false;
      }
      // A valid token is not enough: it yields the player it was issued to, and that must be the
      // one claimed.
      if (verified.value() != playerId) {
        spdlog::info("connection of '{}' refused: the token was issued to another player",
                     Printable(playerId));
        return false;
      }
      return true;
    };
  }
  // No served id set: any application id goes on to the token check.
  if (servedAppId.empty()) return inner;
  return [inner = std::move(inner), served = servedAppId](
             const std::string& playerId, const std::string& token, const std::string& appId) {
    if (appId != served) {
      spdlog::info("connection of '{}' refused: application id '{}' is not served here",
                   Printable(playerId), Printable(appId));
      return false;
    }
    return inner(playerId, token, appId);
  };
}

// Returns the first problem found, or nothing. Start() calls it before building anything, so a
// refusal needs no teardown.
std::optional<std::string> CheckOptions(const ServerOptions& options) {
  if (options.threads < 1 || options.threads > kMaxThreads)
    return "threads must be from 1 to " + std::to_string(kMaxThreads);
  if (!options.verifier && options.tokenSecret.size() < backend::TokenSigner::kMinSecretBytes)
    return "the token secret must have at least " +
           std::to_string(backend::TokenSigner::kMinSecretBytes) + " bytes";
  // True when exactly one of the two is set; both empty means no TLS.
  if (options.tlsCertFile.empty() != options.tlsKeyFile.empty())
    return "TLS needs both a certificate and a key file";
  const ServerLimits& l = options.limits;
  if (l.maxConnections == 0 || l.maxConnectionsPerAddress == 0 || l.maxMessageBytes == 0 ||
      l.maxPendingBytes == 0 || l.maxPendingFrames == 0)
    return "connection, message and queue limits must be above zero";
  // The negated form also turns away NaN, for which a test like x <= 0 would be false.
  if (!(l.requestsPerSecond > 0) || !(l.requestBurst >= 1) || !(l.eventsPerSecond > 0) ||
      !(l.eventBurst >= 1) || !(l.rateStrikes >= 1))
    return "rates must be above zero and bursts at least one";
  const ServerTimeouts& t = options.timeouts;
  // An idle time-out no longer than the ping interval would close a quiet connection before a ping
  // could show it is alive. A drain of zero is allowed and means no waiting.
  if (t.handshake.count() <= 0 || t.hello.count() <= 0 || t.pingAfter.count() <= 0 ||
      t.idle <= t.pingAfter || t.closeGrace.count() <= 0 || t.drain.count() < 0)
    return "time-outs must be above zero, and the idle time-out longer than the ping interval";
  return std::nullopt;
}

}  // namespace

struct RoomServer::Impl {
  // Runs one way, from Idle to Running to Stopped. A failed Start() leaves Idle, so it may be
  // tried again; a stopped server cannot be restarted.
  enum class State { Idle, Running, Stopped };

  explicit Impl(ServerOptions o) : options(std::move(o)) {}

  // Threads joined (or never started): tears everything down in the order that keeps every
  // frame reference and I/O object inside the lifetime of what it points to.
  void Teardown() {
    // Its acceptor and timer belong to loop 0's context, so they must go before that is destroyed.
    listener.reset();
    if (server) {
      for (auto& loop : server->loops) loop->ForgetConnections();
    }
    chat.reset();
    // The core host owns a timer on loop 0's context, so it also has to go before the contexts.
    core.reset();
    if (server) {
      {
        // Taking the mutex waits for whoever holds the gate, so it is closed before the first
        // context disappears.
        std::lock_guard gate(server->gate->mutex);
        server->gate->open = false;
      }
      for (auto& loop : server->loops) loop->DestroyContext();
    }
    // Frames can sit in another loop's queue, so the loops and their pools go last, once all
    // contexts and batches are emptied.
    server.reset();
  }

  // Reads the loops straight from the calling thread, which is allowed only because their threads
  // have ended.
  MetricsSnapshot SampleJoined() {
    MetricsSnapshot snapshot;
    snapshot.draining = server->draining.load();
    for (auto& loop : server->loops) AddSample(snapshot, loop->Sample());
    return snapshot;
  }

  ServerOptions options;
  // Stop() holds it from start to end, so the other calls that take it wait until the server is
  // down.
  std::mutex mutex;  // guards the state and the teardown
  State state = State::Idle;
  std::unique_ptr<ServerState> server;
  std::unique_ptr<CoreHost> core;
  std::unique_ptr<ChatHost> chat;
  std::unique_ptr<Listener> listener;
  std::uint16_t port = 0;
  // The final counts, taken by Stop(); Metrics() returns them once the server no longer runs.
  MetricsSnapshot last;
};

RoomServer::RoomServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Does nothing after an explicit Stop(), but otherwise blocks for the drain and the joins.
RoomServer::~RoomServer() {
  Stop();
}

backend::Result<std::uint16_t> RoomServer::Start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state != Impl::State::Idle) return Misconfigured("the server was started before");
  const ServerOptions& options = impl_->options;
  if (auto problem = CheckOptions(options)) return Misconfigured(*problem);

  auto server = std::make_unique<ServerState>(options);
  if (!options.tlsCertFile.empty()) {
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    error_code ec;
    // Leaves TLS 1.2 and newer.
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                     ec);
    if (!ec) tls->use_certificate_chain_file(options.tlsCertFile, ec);
    if (ec)
      return Misconfigured("cannot use TLS certificate " + options.tlsCertFile + ": " +
                           ec.message());
    tls->use_private_key_file(options.tlsKeyFile, asio::ssl::context::pem, ec);
    // Returning directly is enough up to here: nothing is stored in impl_ yet, and the local
    // server cleans up after itself.
    if (ec) return Misconfigured("cannot use TLS key " + options.tlsKeyFile + ": " + ec.message());
    server->tls = std::move(tls);
  }
  for (int i = 0; i < options.threads; ++i)
    server->loops.push_back(std::make_unique<Loop>(*server, i, options.threads));
  Loop& home = *server->loops[0];
  impl_->core = std::make_unique<CoreHost>(*server, home, MakeVerifier(options, options.appId),
                                           options.limits.core);
  // Set before the threads start, so the loop can read the pointer without a lock.
  home.SetCore(impl_->core.get());
  if (options.chat.enabled) {
    impl_->chat = std::make_unique<ChatHost>(
        *server, home, MakeVerifier(options, options.chat.appId, options.chat.tokenAppId),
        options.chat.limits);
    home.SetChat(impl_->chat.get());
  }
  // The loops and hosts keep references to the ServerState; moving the unique_ptr leaves its
  // address unchanged. From here on a failure has to go through fail(), which tears down what
  // impl_ holds.
  impl_->server = std::move(server);

  auto fail = [this](std::string message) -> backend::Result<std::uint16_t> {
    impl_->Teardown();
    return Misconfigured(std::move(message));
  };
  const std::string where = options.host + ":" + std::to_string(options.port);
  // The resolver and the acceptor belong to the loop's context, so on failure they must be gone
  // before the teardown destroys it.
  std::string failure;
  std::optional<tcp::acceptor> acceptor;
  {
    error_code ec;
    tcp::resolver resolver(home.context());
    const auto endpoints =
        resolver.resolve(options.host, std::to_string(options.port),
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty()) {
      failure = "cannot resolve " + where + ": " + ec.message();
    } else {
      // Only the first address is used: a host name that resolves to both IPv4 and IPv6 listens on
      // one of them.
      const tcp::endpoint endpoint = *endpoints.begin();
      acceptor.emplace(home.context());
      acceptor->open(endpoint.protocol(), ec);
      // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
      // Each step runs only if the one before succeeded, so ec keeps the first error.
      if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor->bind(endpoint, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      // Asked from the socket, so with port 0 in the options this is the port the system picked.
      if (!ec) impl_->port = acceptor->local_endpoint(ec).port();
      if (ec) {
        failure = "cannot listen on " + where + ": " + ec.message();
        acceptor.reset();
      }
    }
  }
  if (!failure.empty()) return fail(std::move(failure));

  impl_->listener = std::make_unique<Listener>(*impl_->server, std::move(*acceptor));
  // Posted so that the first accept runs on loop 0's thread like the later ones. It waits in the
  // queue until the threads start below.
  asio::post(home.context(), [listener = impl_->listener.get()] { listener->Accept(); });
  for (auto& loop : impl_->server->loops) loop->StartThread();
  impl_->state = Impl::State::Running;
  return impl_->port;
}

// Must not be called from a loop's thread: it waits for the loops to work and then joins them, so
// it would wait for itself.
void RoomServer::Stop() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state != Impl::State::Running) return;
  ServerState& server = *impl_->server;
  const auto started = std::chrono::steady_clock::now();
  server.draining = true;

  // Goodbye to every client; new room connections are answered 503 meanwhile.
  for (auto& loop : server.loops)
    asio::post(loop->context(), [l = loop.get()] { l->ShutdownConnections(); });
  const bool drained = server.WaitAllClosed(started + server.options.timeouts.drain);

  // The listener stays open through the drain so that newcomers still get their answer. Closing it
  // is posted because its state and the core's timer belong to loop 0's thread.
  asio::post(server.loops[0]->context(), [this] {
    impl_->listener->Close();
    impl_->core->Shutdown();
  });
  if (!drained) {
    spdlog::warn("{} connections did not close within {} ms; cutting them",
                 server.OpenConnections(), server.options.timeouts.drain.count());
    for (auto& loop : server.loops)
      asio::post(loop->context(), [l = loop.get()] { l->ForceCloseConnections(); });
    // The result is not needed: whatever is still open goes down with the teardown.
    server.WaitAllClosed(std::chrono::steady_clock::now() + kCutGrace);
  }
  // Let the loops run what is queued (the listener's close included), then end them.
  struct Settle {
    std::promise<void> done;
    std::atomic<std::size_t> remaining;
  };
  // Shared with the posted handlers, because the wait below can time out and Stop() move on while
  // some of them are still queued.
  auto settle = std::make_shared<Settle>();
  settle->remaining = server.loops.size();
  auto settled = settle->done.get_future();
  for (auto& loop : server.loops)
    asio::post(loop->context(), [settle] {
      // With 4 loops the count goes from 4 to 0, and just the handler that reaches 0 sets the
      // promise, which may be set once only.
      if (--settle->remaining == 0) settle->done.set_value();
    });
  settled.wait_for(kCutGrace);
  // All are told to stop before the first join, so they wind down side by side.
  for (auto& loop : server.loops) loop->Stop();
  for (auto& loop : server.loops) loop->Join();

  // After the joins, so the counts are final, and before the teardown, which destroys the loops
  // that hold them.
  impl_->last = impl_->SampleJoined();
  impl_->Teardown();
  impl_->state = Impl::State::Stopped;
}

// The id is copied because the handler runs later. The raw core pointer holds: the core is
// destroyed after the threads are joined, and handlers left over by then are never run.
void RoomServer::DisconnectPlayer(const std::string& playerId) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state != Impl::State::Running) return;
  asio::post(impl_->server->loops[0]->context(),
             [core = impl_->core.get(), playerId] { core->DisconnectPlayer(playerId); });
}

void RoomServer::DisconnectChatPlayer(const std::string& playerId) {
  std::lock_guard lock(impl_->mutex);
  // Without the chat service there is nobody to disconnect.
  if (impl_->state != Impl::State::Running || !impl_->chat) return;
  asio::post(impl_->server->loops[0]->context(),
             [chat = impl_->chat.get(), playerId] { chat->DisconnectPlayer(playerId); });
}

std::uint16_t RoomServer::Port() const {
  return impl_->port;
}

bool RoomServer::Running() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state == Impl::State::Running;
}

// Asks the loops and waits up to kMetricsWait without holding the mutex, so Stop() is not held up.
// Call it from outside the loops, since a loop blocked here could not answer.
MetricsSnapshot RoomServer::Metrics() const {
  auto result = std::make_shared<std::promise<MetricsSnapshot>>();
  auto future = result->get_future();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != Impl::State::Running) return impl_->last;
    impl_->server->Collect([result](MetricsSnapshot snapshot) { result->set_value(snapshot); });
  }
  if (future.wait_for(kMetricsWait) == std::future_status::ready) {
    // If the loops drop their handlers unanswered, the promise dies with them; that makes the
    // future ready too, and get() throws.
    try {
      return future.get();
    } catch (const std::future_error&) {
      // The server stopped before every loop answered.
    }
  }
  // Waits here for a Stop() in progress, so its final snapshot is returned. After a mere time-out
  // on a running server this is still the default snapshot.
  std::lock_guard lock(impl_->mutex);
  return impl_->last;
}

// Joins several hooks into one. The lambdas share a single list that is not changed afterwards, so
// the result can be copied cheaply.
HttpHook CombineHooks(std::vector<HttpHook> hooks) {
  auto parts = std::make_shared<std::vector<HttpHook>>(std::move(hooks));
  HttpHook out;
  out.maxBodyBytes = 0;
  // The largest limit, so no part's body is refused early; the handler applies each part's own.
  // With limits of 1 KB and 1 MB the result is 1 MB, yet 5 KB for the first part gets a 413.
  for (const HttpHook& h : *parts) out.maxBodyBytes = std::max(out.maxBodyBytes, h.maxBodyBytes);
  out.matches = [parts](std::string_view path) {
    for (const HttpHook& h : *parts)
      if (h.handler && h.Takes(path)) return true;
    return false;
  };
  out.handler = [parts](HttpRequest request, std::function<void(HttpResponse)> reply) {
    std::string_view path = request.target;
    // Drops the query: "/a?b=1" becomes "/a". Without a '?' find() gives npos and the whole target
    // stays.
    path = path.substr(0, path.find('?'));
    for (const HttpHook& h : *parts) {
      // The same test as in matches, so both agree; the first part in the list that takes the path
      // wins.
      if (!h.handler || !h.Takes(path)) continue;
      if (request.body.size() > h.maxBodyBytes) {
        HttpResponse r;
        r.status = 413;
        r.body = R"({"code":"InvalidInput","message":"the request body is too large"})";
        return reply(std::move(r));
      }
      // path points into request.target, so it must not be used once the request is moved.
      return h.handler(std::move(request), std::move(reply));
    }
    HttpResponse r;
    r.status = 404;
    r.body = R"({"code":"NotFound","message":"no such path"})";
    reply(std::move(r));
  };
  // Texts are joined without a separator, so each part's must end with a line break.
  out.metrics = [parts] {
    std::string text;
    for (const HttpHook& h : *parts)
      if (h.metrics) text += h.metrics();
    return text;
  };
  // A part without a check counts as healthy, and so does an empty list; the first failing check
  // ends the walk.
  out.healthy = [parts] {
    for (const HttpHook& h : *parts)
      if (h.healthy && !h.healthy()) return false;
    return true;
  };
  return out;
}

}  // namespace kestrova::relay
