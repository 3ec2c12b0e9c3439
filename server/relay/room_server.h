// kestrova-server's room service in one object: a WebSocket transport (Boost.Beast) over one
// RoomCore, with HTTP health and metrics on the same port, optional TLS, limits, heartbeats and a
// graceful stop. The program (apps/server) and in-process tests and benchmarks use it the same
// way: Start() binds and serves on background threads, Stop() drains and joins them.
//
// No Boost or OpenSSL header here; the transport lives behind a pimpl.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/backend/result.h"
#include "server/backend/token_signer.h"
#include "server/chat/chat_core.h"
#include "server/rooms/room_core.h"

namespace kestrova::relay {

// Per-connection and per-server limits. Every input beyond one is refused with a clear error and
// counted; the server keeps serving everyone else.
struct ServerLimits {
  std::size_t maxConnections = 10000;         // open connections (WebSocket and HTTP)
  std::size_t maxConnectionsPerAddress = 64;  // from one remote address
  // A client message (Beast's read_message_max is a multiple of this, as a backstop).
  std::size_t maxMessageBytes = 64 * 1024;
  // What may wait for one slow reader before it is disconnected.
  std::size_t maxPendingBytes = 1024 * 1024;
  std::size_t maxPendingFrames = 8192;
  // Token buckets per connection: requests (and pings) and, separately, room events.
  double requestsPerSecond = 30;
  double requestBurst = 60;
  double eventsPerSecond = 500;
  double eventBurst = 1000;
  // RateLimited answers a connection may earn (refilled at a tenth of this per second) before it
  // is closed as abusive.
  double rateStrikes = 50;
  // The socket's send buffer (SO_SNDBUF); 0 leaves the system's choice.
  int socketSendBufferBytes = 0;
  rooms::Limits core;
};

struct ServerTimeouts {
  // Accept to a finished TLS and WebSocket handshake (or an answered HTTP request).
  std::chrono::milliseconds handshake{10000};
  // WebSocket open to the client's Hello.
  std::chrono::milliseconds hello{10000};
  // A connection silent this long is pinged; silent for `idle` it is closed.
  std::chrono::milliseconds pingAfter{15000};
  std::chrono::milliseconds idle{45000};
  // A closing handshake that takes longer is cut.
  std::chrono::milliseconds closeGrace{2000};
  // Stop(): how long clients get to receive their goodbye before the rest is cut.
  std::chrono::milliseconds drain{5000};
};

// One HTTP request for another service on the same port (the backend's API).
struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query
  std::string body;
  std::string authorization;  // the Authorization header, if any
  std::string remoteAddress;
  std::string host;  // the Host header, if any
};
struct HttpResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  int retryAfterSeconds = 0;  // above zero: a Retry-After header
  // More header lines: a page's Content-Security-Policy and the like, fixed names and values
  // of the service, and a redirect's Location (an address checked to hold no control
  // characters, its parameters percent-encoded).
  std::vector<std::pair<std::string, std::string>> headers;
};

// Requests under `prefix` go to `handler`, on the connection's loop; the handler must not block
// (it hands the work to threads of its own) and calls `reply` exactly once, from any thread; the
// answer is written on the connection's loop. Connections may keep alive between such requests.
struct HttpHook {
  std::string prefix = "/v1/";
  // When set, decides which paths are the hook's instead of `prefix`.
  std::function<bool(std::string_view path)> matches;
  bool Takes(std::string_view path) const {
    return matches ? matches(path) : path.starts_with(prefix);
  }
  std::size_t maxBodyBytes = 3 * 1024 * 1024;  // larger bodies are answered 413
  std::function<void(HttpRequest, std::function<void(HttpResponse)> reply)> handler;
  // Appended to GET /metrics (Prometheus text); called on a loop, so it must be quick.
  std::function<std::string()> metrics;
  // GET /healthz answers 503 while this says no.
  std::function<bool()> healthy;
};

// One hook that hands each request to the first of `hooks` whose prefix (or `matches`) takes
// its path: several HTTP services on one port. The largest body limit applies to all; metrics
// are joined; healthy while every part is.
HttpHook CombineHooks(std::vector<HttpHook> hooks);

// The chat service on the same port (WebSocket path /chat), beside the room service.
struct ChatOptions {
  bool enabled = true;
  // When set, only chat clients of this application id are accepted.
  std::string appId;
  // The application id the chat's tokens are issued for; empty: the one the client connects
  // with. The game asks the backend for one token (for the room service's id) and shows it to
  // both services.
  std::string tokenAppId;
  chat::Limits limits;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port (see RoomServer::Port)
  int threads = 1;         // event loops; the room core always runs on the first
  // A loop that runs out of work keeps polling this long before it sleeps, so a message that
  // follows soon after does not pay the core's wake-up from idle. 0 (the default) never spins;
  // worth it only on cores given to the server.
  int busyPollMicroseconds = 0;
  // Tokens are checked with this secret (backend::TokenSigner) unless `verifier` is set, and
  // with the previous ones until their end times.
  std::string tokenSecret;
  std::vector<backend::RetiredSecret> previousTokenSecrets;
  // When set, only clients of this application id are accepted.
  std::string appId;
  rooms::RoomCore::TokenVerifier verifier;
  // Both set: the port speaks TLS only.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  ServerLimits limits;
  ServerTimeouts timeouts;
  HttpHook http;
  // Off: the room path is not served (a server of the other services only).
  bool serveRooms = true;
  ChatOptions chat;
};

// Inputs refused, by reason.
enum class RefusedInput : std::uint8_t {
  Malformed,         // a frame or message that does not parse (text messages included)
  UnknownKind,       // a frame kind this version does not know
  TooLarge,          // a frame or message over the limits
  VersionMismatch,   // a Hello of another protocol version
  NotAuthenticated,  // a request before Hello, or before the connection was accepted
  RateLimited,       // over a connection's request or event budget
  Overloaded,        // over the connection caps
  CoreInvalidState,  // refusals of the room core, one per rooms::Refusal
  CoreTooLarge,
  CoreTooManyRooms,
  CoreReservedCode,
  CoreStaleRoom,
  CoreAuthRefused,
  HttpBadRequest,  // an HTTP request that does not parse or is not a GET
  HttpNotFound,    // a path other than the room path, /healthz and /metrics
  HttpTooLarge,    // a request body over the hook's limit
  Count
};
std::string_view RefusedInputName(RefusedInput reason);

// Connections closed, by cause.
enum class CloseCause : std::uint8_t {
  PeerClosed,         // the client closed or the connection broke
  ClientRequest,      // the client asked to disconnect
  AuthRefused,        // the token was refused
  ProtocolError,      // malformed input, a wrong version, a request before Hello
  RateLimited,        // persistent abuse of the budgets
  SlowReader,         // the pending queue overflowed
  IdleTimeout,        // silent past the idle time-out
  HandshakeTimeout,   // no finished TLS/WebSocket handshake in time
  HelloTimeout,       // no Hello in time
  Overloaded,         // over the connection caps
  BackgroundTimeout,  // the app stayed in the background too long
  ServerClosed,       // the room core dropped the client for another reason
  Shutdown,           // the server stopped
  HttpDone,           // an HTTP request was answered
  Count
};
std::string_view CloseCauseName(CloseCause cause);

// The chat service's part of the metrics.
struct ChatMetrics {
  bool enabled = false;
  std::uint64_t clients = 0;   // connected now
  std::uint64_t channels = 0;  // with a subscriber
  std::uint64_t follows = 0;   // follow relations
  std::uint64_t connectsAccepted = 0;
  std::uint64_t connectsRefused = 0;
  std::uint64_t channelMessages = 0;
  std::uint64_t privateDelivered = 0;
  std::uint64_t privateOffline = 0;  // not delivered: the addressee was not connected
  std::uint64_t statusPushes = 0;
  std::uint64_t refused = 0;  // requests refused, any reason
  std::uint64_t rateLimited = 0;
};

struct MetricsSnapshot {
  std::uint64_t connections = 0;  // open now
  std::uint64_t connectionsAccepted = 0;
  std::uint64_t rooms = 0;
  std::uint64_t clients = 0;  // clients the room core knows
  std::uint64_t eventsRelayed = 0;
  std::uint64_t deliveries = 0;  // messages handed to a client's queue
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t pendingBytesSum = 0;  // waiting to be written, over all connections
  std::uint64_t pendingBytesMax = 0;  // of the fullest connection
  std::uint64_t pendingFrames = 0;
  bool draining = false;
  std::array<std::uint64_t, static_cast<std::size_t>(RefusedInput::Count)> refused{};
  std::array<std::uint64_t, static_cast<std::size_t>(CloseCause::Count)> closed{};
  ChatMetrics chat;

  std::uint64_t Refused(RefusedInput r) const { return refused[static_cast<std::size_t>(r)]; }
  std::uint64_t Closed(CloseCause c) const { return closed[static_cast<std::size_t>(c)]; }
  // The Prometheus text format, as GET /metrics answers.
  std::string ToPrometheus() const;
};

class RoomServer {
 public:
  explicit RoomServer(ServerOptions options);
  // Stops (as Stop()) if still running.
  ~RoomServer();
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  // Binds, then serves on `threads` background threads. Returns the bound port, or why not
  // (an unusable address, TLS files that do not load, options out of range).
  backend::Result<std::uint16_t> Start();
  // Stops accepting, sends every client a goodbye, waits up to the drain time-out for the
  // writes, closes what is left and joins the threads. Safe to call more than once.
  void Stop();

  std::uint16_t Port() const;
  bool Running() const;
  // The counters at this moment (collected from every loop; bounded wait).
  MetricsSnapshot Metrics() const;
  // Disconnects the player's connections (told AuthenticationRefused), e.g. because its session
  // ended when the account signed in elsewhere. Thread-safe; returns at once.
  void DisconnectPlayer(const std::string& playerId);
  // The backend ended the player's session: its chat connection is told and closed. Returns at
  // once (the chat core runs on its own loop).
  void DisconnectChatPlayer(const std::string& playerId);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::relay
