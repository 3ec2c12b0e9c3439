// The raw test client: one shared state per client that the pending handlers keep alive, a read
// always in flight while reading is on, and one write in flight with a queue behind it.
#include "test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sstream>

namespace kestrova::relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Checks `done` before the deadline, so a condition that already holds succeeds even with a zero
// timeout. Each turn runs at most one handler and then asks `done` again, which keeps a wait from
// running on past the moment its condition came true. The clients' callbacks run only inside such
// calls, on the calling thread.
bool TestNet::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A context that ran out of work stays stopped, and running it again would return at once
    // without running a handler. The restart lets handlers queued since the last wait run.
    if (io_.stopped()) io_.restart();
    // Waits for one handler, at most 20 ms or whatever is left of the timeout. With 5 ms left it
    // waits 5 ms, so a quiet connection cannot stretch the wait past the deadline.
    io_.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 20ms));
  }
  return true;
}

// Passes a condition that never holds, so the time-out is the normal way out and the result is
// dropped.
void TestNet::RunFor(std::chrono::milliseconds duration) {
  RunUntil([] { return false; }, duration);
}

namespace {

// The client's stream, plain or TLS.
class Stream {
 public:
  // One interface over two stream types that differ only in the TLS layer, so State needs no
  // template. The operations start and return at once; the caller keeps the stream, the buffer and
  // the bytes alive until `done` is called.
  virtual ~Stream() = default;
  virtual tcp::socket& socket() = 0;
  virtual void Handshake(std::function<void(error_code)> done) = 0;
  virtual void Read(beast::flat_buffer& buffer, std::function<void(error_code)> done) = 0;
  virtual void Write(const std::vector<std::uint8_t>& bytes, bool binary,
                     std::function<void(error_code)> done) = 0;
  virtual void Close(std::function<void(error_code)> done) = 0;
  virtual bool GotBinary() const = 0;
  virtual std::uint16_t CloseCode() const = 0;
};

// `Next` is the layer directly under the WebSocket, either the TCP stream itself or a TLS stream
// around it. All calls but the handshake are the same for both, and `kTls` picks that one at
// compile time.
template <class Next>
class StreamOf final : public Stream {
  static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

 public:
  template <class... Args>
  StreamOf(std::string path, Args&&... args)
      : path_(std::move(path)), ws_(std::forward<Args>(args)...) {}

  // The lowest layer is the TCP stream in either case, so connecting, socket options and an abrupt
  // close go past TLS and the WebSocket.
  tcp::socket& socket() override { return beast::get_lowest_layer(ws_).socket(); }

  void Handshake(std::function<void(error_code)> done) override {
    if constexpr (kTls) {
      // The TLS handshake must finish before the WebSocket upgrade can be sent through it. The
      // handler holds only `this`, so what `done` captures has to keep the stream alive; Open
      // passes a callback that owns the state.
      ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [this, done](error_code ec) {
        if (ec) return done(ec);
        WebSocketHandshake(done);
      });
    } else {
      WebSocketHandshake(std::move(done));
    }
  }

  void Read(beast::flat_buffer& buffer, std::function<void(error_code)> done) override {
    ws_.async_read(buffer, [done](error_code ec, std::size_t) { done(ec); });
  }

  void Write(const std::vector<std::uint8_t>& bytes, bool binary,
             std::function<void(error_code)> done) override {
    // The text or binary choice is a setting of the stream rather than of one write, so it is set
    // before each message.
    ws_.binary(binary);
    // Only a view of `bytes` is passed on. The vector must stay where it is, unchanged, until
    // `done` runs.
    ws_.async_write(asio::buffer(bytes), [done](error_code ec, std::size_t) { done(ec); });
  }

  void Close(std::function<void(error_code)> done) override {
    ws_.async_close(websocket::close_code::normal, std::move(done));
  }

  bool GotBinary() const override { return ws_.got_binary(); }
  std::uint16_t CloseCode() const override { return ws_.reason().code; }

 private:
  void WebSocketHandshake(std::function<void(error_code)> done) {
    // A larger message makes the read fail, which OnRead then treats as the end of the connection.
    ws_.read_message_max(wire::kMaxServerMessageBytes);
    ws_.auto_fragment(false);  // a message is one WebSocket frame, as its size claims at once
    ws_.async_handshake("127.0.0.1", path_, std::move(done));
  }

  std::string path_;
  websocket::stream<Next> ws_;
};

}  // namespace

// Everything the handlers touch lives here and not in TestClient, because a handler may run after
// the client object is gone. Each read and write captures a shared pointer to the state, so it is
// freed only after the last of them has completed or been destroyed.
struct TestClient::State : std::enable_shared_from_this<State> {
  asio::io_context& io;
  std::uint16_t port;
  ClientOptions options;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<Stream> stream;

  bool open = false;
  bool closed = false;
  bool reading = true;
  // True from StartRead until OnRead. It keeps SetReading(true) from starting a second read on the
  // same stream and buffer while one is pending.
  bool readInFlight = false;
  bool answerPings = true;
  std::string error;
  beast::flat_buffer buffer;
  std::deque<wire::ServerFrame> inbox;
  std::size_t pings = 0;
  std::uint16_t closeCode = 0;
  std::size_t faults = 0;
  // Messages with their binary flag, oldest first. The front one stays in the queue while it is
  // being written.
  std::deque<std::pair<std::vector<std::uint8_t>, bool>> writes;
  bool writing = false;

  State(asio::io_context& context, std::uint16_t p, ClientOptions o)
      : io(context), port(p), options(std::move(o)) {
    if (options.tls) {
      tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      // Set before the stream is built, as a TLS stream takes over the context's settings when it
      // is created.
      tls->set_verify_mode(asio::ssl::verify_none);  // the tests' own self-signed certificate
      stream =
          std::make_unique<StreamOf<beast::ssl_stream<beast::tcp_stream>>>(options.path, io, *tls);
    } else {
      stream = std::make_unique<StreamOf<beast::tcp_stream>>(options.path, io);
    }
  }

  void StartRead() {
    // Safe to call at any time in the sense that it does nothing unless a read may start: after
    // Open, before the end, with reading on and none pending. Open, OnRead and SetReading all call
    // it without checking first.
    if (!open || closed || !reading || readInFlight) return;
    readInFlight = true;
    stream->Read(buffer, [self = shared_from_this()](error_code ec) { self->OnRead(ec); });
  }

  // Handles one whole WebSocket message, which may hold several frames. Pings are counted and
  // answered here, other frames go to the inbox in order, and then the next read starts. Any read
  // error ends the connection for good.
  void OnRead(error_code ec) {
    readInFlight = false;
    if (ec) {
      closed = true;
      // Only a WebSocket close from the peer carries a code. After a broken or cut connection
      // `closeCode` stays 0.
      if (ec == websocket::error::closed) closeCode = stream->CloseCode();
      return;
    }
    const auto data = buffer.data();
    const std::span<const std::uint8_t> message(static_cast<const std::uint8_t*>(data.data()),
                                                data.size());
    wire::FrameReader reader(message, wire::kMaxServerFrameBytes);
    wire::Fault fault;
    while (auto body = reader.Next(fault)) {
      auto frame = wire::DecodeServerFrame(*body, fault);
      if (!frame) {
        ++faults;
        // One frame that does not decode gives up the rest of the message, while frames before it
        // stay in the inbox. The connection goes on with the next message.
        break;
      }
      if (const auto* ping = std::get_if<wire::PingFrame>(&*frame)) {
        ++pings;
        if (answerPings) Queue(Encode({wire::PongFrame{ping->id}}), true);
        continue;
      }
      inbox.push_back(std::move(*frame));
    }
    // Adds one fault for a message whose framing broke off or that came as text. The frames read
    // from it are still in the inbox.
    if (reader.failed() || !stream->GotBinary()) ++faults;
    // Emptied only now, since `message` and the reader look straight into the buffer. It must be
    // empty before the next read, which appends to what is there.
    buffer.consume(buffer.size());
    StartRead();
  }

  static std::vector<std::uint8_t> Encode(const std::vector<wire::ClientFrame>& frames) {
    std::vector<std::uint8_t> bytes;
    for (const auto& frame : frames) wire::Append(frame, bytes);
    return bytes;
  }

  // Messages queued before Open wait for it, and those queued after the end are dropped without a
  // word.
  void Queue(std::vector<std::uint8_t> bytes, bool binary) {
    if (closed) return;
    writes.emplace_back(std::move(bytes), binary);
    StartWrite();
  }

  void StartWrite() {
    // One write at a time, as the stream does not allow a second to overlap it. The completion
    // handler calls this again, so a queue of three messages goes out as three writes, one after
    // another.
    if (writing || writes.empty() || !open || closed) return;
    writing = true;
    // The write refers to the front element's bytes. Appending to a deque leaves references to its
    // elements valid, so Queue may add messages meanwhile, but the front must not be popped before
    // the handler runs.
    stream->Write(writes.front().first, writes.front().second,
                  [self = shared_from_this()](error_code ec) {
                    self->writing = false;
                    self->writes.pop_front();
                    if (ec) {
                      // Nothing more can be sent after a failed write. Clearing the queue also
                      // lets Flushed return instead of waiting for its time-out.
                      self->writes.clear();
                      return;
                    }
                    self->StartWrite();
                  });
  }
};

TestClient::TestClient(TestNet& net, std::uint16_t port, ClientOptions options)
    : net_(net), state_(std::make_shared<State>(net.io(), port, std::move(options))) {}

// Closing the socket makes the pending read complete with an error, and its handler then releases
// the state. Otherwise the connection would stay open in the shared io_context after its client is
// gone.
TestClient::~TestClient() {
  Cut();
}

// Starts the connect and handshake chain and runs the shared context until it reports an outcome.
// A failure of any step leaves its text in `error`, and after a failed or timed-out connect or
// handshake the client counts as closed.
bool TestClient::Open(std::chrono::milliseconds timeout) {
  State& s = *state_;
  struct Outcome {
    bool done = false;
    error_code error;
  };
  // Shared with the handlers and not a local of this call, because after a time-out they may still
  // run once Open has returned.
  auto outcome = std::make_shared<Outcome>();
  error_code ec;
  tcp::socket& socket = s.stream->socket();
  // Opened by hand because async_connect would open the socket only when connecting, too late for
  // a receive buffer size that has to be set first.
  socket.open(tcp::v4(), ec);
  if (!ec && s.options.receiveBufferBytes > 0)
    socket.set_option(asio::socket_base::receive_buffer_size(s.options.receiveBufferBytes), ec);
  if (ec) {
    s.error = ec.message();
    return false;
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), s.port);
  socket.async_connect(endpoint, [state = state_, outcome](error_code connectError) {
    if (connectError) {
      outcome->error = connectError;
      outcome->done = true;
      return;
    }
    state->stream->Handshake([state, outcome](error_code handshakeError) {
      outcome->error = handshakeError;
      outcome->done = true;
    });
  });
  if (!net_.RunUntil([&] { return outcome->done; }, timeout)) {
    // Aborts whatever step is pending, so the chain cannot complete a connection that the caller
    // was told had failed.
    Cut();
    s.error = "timed out";
    return false;
  }
  if (outcome->error) {
    s.error = outcome->error.message();
    s.closed = true;
    return false;
  }
  // Set before the two starts, as both do nothing while it is false. StartWrite then sends what
  // was queued before opening.
  s.open = true;
  s.StartRead();
  s.StartWrite();
  return true;
}

const std::string& TestClient::error() const {
  return state_->error;
}

void TestClient::Send(const wire::ClientFrame& frame) {
  Send(std::vector{frame});
}

void TestClient::Send(const std::vector<wire::ClientFrame>& frames) {
  state_->Queue(State::Encode(frames), true);
}

void TestClient::SendRaw(std::vector<std::uint8_t> message, bool binary) {
  state_->Queue(std::move(message), binary);
}

void TestClient::Hello(const std::string& player, const std::string& token,
                       const std::string& appId, std::uint16_t version) {
  wire::HelloFrame hello;
  hello.protocolVersion = version;
  hello.connect.appId = appId;
  hello.connect.region = "eu";
  hello.connect.gameVersion = "1.0";
  hello.connect.auth.userId = player;
  hello.connect.auth.AddParameter(services::kAuthUsernameParameter, player);
  // An empty token leaves the parameter out altogether, which differs from sending it with an
  // empty value.
  if (!token.empty()) hello.connect.auth.AddParameter(services::kAuthTokenParameter, token);
  Send(wire::ClientFrame{std::move(hello)});
}

// A message leaves the queue only when its write completes, so an empty queue means that all was
// handed to the connection, not that the server has read it. A closed connection also ends the
// wait with true.
bool TestClient::Flushed(std::chrono::milliseconds timeout) {
  return net_.RunUntil([&] { return state_->writes.empty() || state_->closed; }, timeout);
}

void TestClient::SetReading(bool reading) {
  // Turning reading off does not cancel a read in flight: that message still arrives, and OnRead
  // then starts no other. Turning it on resumes at once.
  state_->reading = reading;
  state_->StartRead();
}

void TestClient::SetAnswerPings(bool answer) {
  state_->answerPings = answer;
}

// Frames already received are returned even after the connection closed. With an empty inbox it
// waits the whole timeout, closed or not.
std::optional<wire::ServerFrame> TestClient::Next(std::chrono::milliseconds timeout) {
  if (!net_.RunUntil([&] { return !state_->inbox.empty(); }, timeout)) return std::nullopt;
  wire::ServerFrame frame = std::move(state_->inbox.front());
  state_->inbox.pop_front();
  return frame;
}

std::deque<wire::ServerFrame>& TestClient::inbox() {
  return state_->inbox;
}

bool TestClient::AwaitClosed(std::chrono::milliseconds timeout) {
  return net_.RunUntil([&] { return state_->closed; }, timeout);
}

bool TestClient::closed() const {
  return state_->closed;
}
std::size_t TestClient::pingsReceived() const {
  return state_->pings;
}
std::size_t TestClient::decodeFaults() const {
  return state_->faults;
}
std::uint16_t TestClient::closeCode() const {
  return state_->closeCode;
}

void TestClient::Close() {
  if (!state_->open || state_->closed) return;
  // The handler does nothing but hold the state, and with it the stream, until the closing
  // handshake is over. `closed` is set by the pending read when that ends.
  state_->stream->Close([state = state_](error_code) {});
}

// Closes the TCP socket without a close frame or a TLS shutdown. Pending operations complete with
// an error at the next run of the context; errors here are ignored, so it may be called again or
// on a socket that was never opened.
void TestClient::Cut() {
  error_code ignored;
  state_->stream->socket().close(ignored);
  state_->closed = true;
}

std::optional<HttpAnswer> HttpGet(TestNet& net, std::uint16_t port, const std::string& target,
                                  bool tls) {
  namespace http = beast::http;
  struct Exchange {
    // Both streams are built, though one request uses only one of them. `context` is declared
    // before `ssl` because members are built in order and the TLS stream needs it.
    explicit Exchange(asio::io_context& io) : plain(io), ssl(io, context) {}
    asio::ssl::context context{asio::ssl::context::tls_client};
    beast::tcp_stream plain;
    beast::ssl_stream<beast::tcp_stream> ssl;
    http::request<http::empty_body> request;
    http::response<http::string_body> response;
    beast::flat_buffer buffer;
    bool done = false;
    bool ok = false;
  };
  auto x = std::make_shared<Exchange>(net.io());
  x->request = {http::verb::get, target, 11};
  x->request.set(http::field::host, "127.0.0.1");
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  // Every handler holds a copy of this or of `x`, so the exchange outlives HttpGet when the wait
  // times out with steps still pending.
  auto finish = [x](error_code ec) {
    x->ok = !ec;
    x->done = true;
  };
  // Generic over the stream type, so one write-then-read sequence serves plain and TLS. The
  // reference to the stream stays valid because it is a member of `*x`, which the handler also
  // holds.
  auto exchange = [x, finish](auto& stream) {
    http::async_write(stream, x->request, [x, finish, &stream](error_code ec, std::size_t) {
      if (ec) return finish(ec);
      http::async_read(stream, x->buffer, x->response,
                       [finish](error_code readError, std::size_t) { finish(readError); });
    });
  };
  if (tls) {
    x->context.set_verify_mode(asio::ssl::verify_none);
    beast::get_lowest_layer(x->ssl).async_connect(endpoint, [x, finish, exchange](error_code ec) {
      if (ec) return finish(ec);
      x->ssl.async_handshake(asio::ssl::stream_base::client, [x, finish, exchange](error_code h) {
        if (h) return finish(h);
        exchange(x->ssl);
      });
    });
  } else {
    x->plain.async_connect(endpoint, [x, finish, exchange](error_code ec) {
      if (ec) return finish(ec);
      exchange(x->plain);
    });
  }
  const bool answered = net.RunUntil([&] { return x->done; });
  error_code ignored;
  // Closing both sockets aborts what a time-out left pending; the one that was not used has
  // nothing to close.
  beast::get_lowest_layer(x->ssl).socket().close(ignored);
  x->plain.socket().close(ignored);
  // Any complete response counts as an answer, whatever its status: a 404 is returned, not turned
  // into nothing.
  if (!answered || !x->ok) return std::nullopt;
  return HttpAnswer{static_cast<int>(x->response.result_int()), x->response.body()};
}

struct RawConnection::State {
  explicit State(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::array<char, 512> scratch{};
  bool closed = false;
  std::string out;

  // Reads and discards bytes until an error or the end of the stream, as only a pending read
  // notices that the server closed. `self` keeps the state alive in the handler.
  void Read(std::shared_ptr<State> self) {
    socket.async_read_some(asio::buffer(scratch), [self](error_code ec, std::size_t) {
      if (ec) {
        self->closed = true;
        return;
      }
      self->Read(self);
    });
  }
};

RawConnection::RawConnection(TestNet& net, std::uint16_t port)
    : net_(net), state_(std::make_shared<State>(net.io())) {
  port_ = port;
}

RawConnection::~RawConnection() {
  error_code ignored;
  state_->socket.close(ignored);
}

// The connect blocks and needs no running context, but the read started after it does: AwaitClosed
// learns of the close only by running the context.
bool RawConnection::Open() {
  error_code ec;
  state_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  if (ec) return false;
  state_->Read(state_);
  return true;
}

void RawConnection::Send(std::string bytes) {
  state_->out = std::move(bytes);
  error_code ec;
  // Blocks until all bytes are handed to the socket or the write fails. A failure is ignored, as a
  // server that has already closed shows up through the read.
  asio::write(state_->socket, asio::buffer(state_->out), ec);
}

bool RawConnection::AwaitClosed(std::chrono::milliseconds timeout) {
  return net_.RunUntil([&] { return state_->closed; }, timeout);
}

std::string Describe(const wire::ServerFrame& frame) {
  std::ostringstream out;
  std::visit(
      [&out](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, rooms::Message>) {
          out << "message #" << f.index();
        } else if constexpr (std::is_same_v<F, wire::ErrorFrame>) {
          out << "error " << wire::ErrorCodeName(f.code) << ": " << f.text;
        } else if constexpr (std::is_same_v<F, wire::GoodbyeFrame>) {
          out << "goodbye: " << f.reason;
        } else {
          // Takes every remaining kind of frame. A new kind without an `id` would fail to compile
          // here.
          out << "ping/pong " << f.id;
        }
      },
      frame);
  return out.str();
}

}  // namespace kestrova::relay::testing
