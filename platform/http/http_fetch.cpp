// The fetcher's exchanges: one connection each on the IO thread, redirects followed by starting
// a new exchange for the next address.
#include "platform/http/http_fetch.h"

#include <spdlog/spdlog.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <future>
#include <optional>
#include <thread>

namespace kestrova::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// Every parsed host passes through here, so no blank, line break or slash reaches the Host header
// or the resolver. The colon is allowed for IPv6 hosts, which are stored without their brackets.
bool HostCharactersOk(std::string_view host) {
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return !host.empty();
}

// "host:port" as a Host header and an address write it: brackets around an IPv6 host, the port
// left out when it is the scheme's default.
std::string Authority(const Url& url) {
  std::string out = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != (url.tls ? 443 : 80)) out += ":" + std::to_string(url.port);
  return out;
}

// The target goes into the request line as it is, where a blank or line break would end it early.
// Such characters and non-ASCII bytes must arrive percent-encoded.
bool TargetCharactersOk(std::string_view target) {
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<Url> ParseUrl(std::string_view text, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<Url> {
    if (error) *error = why;
    return std::nullopt;
  };
  Url out;
  if (text.starts_with("http://")) {
    text.remove_prefix(7);
    out.port = 80;
  } else if (text.starts_with("https://")) {
    text.remove_prefix(8);
    out.tls = true;
    out.port = 443;
  } else {
    return fail("only http:// and https:// addresses are fetched");
  }
  // The fragment goes first, so that a / or ? behind the # is not taken for the start of the
  // target.
  if (text.find('#') != std::string_view::npos) text = text.substr(0, text.find('#'));
  const std::size_t slash = text.find_first_of("/?");
  std::string_view authority = text.substr(0, slash);
  std::string target(slash == std::string_view::npos ? "/" : text.substr(slash));
  if (target.front() == '?') target.insert(target.begin(), '/');
  if (authority.find('@') != std::string_view::npos) return fail("user info in an address");
  std::string_view portText;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address lacks its closing ]");
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("text after the IPv6 address that is not a port");
      portText = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    if (out.host.find(':') != std::string::npos) return fail("a malformed host");
  }
  if (!HostCharactersOk(out.host)) return fail("no usable host");
  // A colon with no digits after it leaves portText empty; the ends_with test sends it on to be
  // refused instead of letting it take the default port.
  if (!portText.empty() || authority.ends_with(':')) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // from_chars stops at the first non-digit, so for 80x end falls short; a number too large for
    // unsigned sets ec. 0 and 65536 parse but are out of range.
    if (ec != std::errc{} || end != portText.data() + portText.size() || value == 0 ||
        value > 65535)
      return fail("a port must be a number from 1 to 65535");
    out.port = static_cast<std::uint16_t>(value);
  }
  if (!TargetCharactersOk(target)) return fail("blanks or control characters in the path");
  out.target = std::move(target);
  return out;
}

std::string Origin(const Url& url) {
  return (url.tls ? "https://" : "http://") + Authority(url);
}

// Only full addresses and paths from the root are followed; next.html and //host/path give
// nothing. Going back through ParseUrl puts what a server sent through the same checks as a
// caller's address.
std::optional<Url> Resolve(const Url& base, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://"))
    return ParseUrl(location);
  if (!location.starts_with('/') || location.starts_with("//")) return std::nullopt;
  return ParseUrl(Origin(base) + std::string(location));
}

// Works byte by byte, so a UTF-8 character outside ASCII takes one escape per byte, and a blank
// becomes %20, not +. The slash, 0x2F, gives kHex[2] and kHex[15], that is %2F.
std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += FormEncode(name) + "=" + FormEncode(value);
  }
  return out;
}

namespace {

using Deliver = std::function<void(Response)>;

// One request on one connection. Each step holds the exchange alive.
template <class Stream>
class Exchange : public std::enable_shared_from_this<Exchange<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  template <class... Args>
  Exchange(asio::io_context& ioc, Url url, std::chrono::milliseconds timeout, std::size_t maxBody,
           std::shared_ptr<bhttp::request<bhttp::string_body>> request, Deliver deliver,
           Args&&... streamArgs)
      : resolver_(ioc),
        timer_(ioc),
        stream_(std::forward<Args>(streamArgs)...),
        url_(std::move(url)),
        timeout_(timeout),
        maxBody_(maxBody),
        request_(std::move(request)),
        deliver_(std::move(deliver)) {}

  // Starts the chain of resolve, Connect, Write and Read, each begun in the completion handler of
  // the one before. The object must already be owned by a shared_ptr, because the handlers take
  // shared_from_this.
  void Start() {
    if constexpr (kTls) {
      // The name sent here lets a server with several hosts pick its certificate; the callback
      // then checks that the certificate is for url_.host. Both must be in place before the
      // handshake.
      if (!SSL_set_tlsext_host_name(stream_.native_handle(), url_.host.c_str()))
        return Fail("cannot set the TLS server name");
      stream_.set_verify_callback(ssl::host_name_verification(url_.host));
    }
    // Set once and not renewed by later steps, so connecting, handshake, writing and reading share
    // one deadline.
    beast::get_lowest_layer(stream_).expires_after(timeout_);
    // The stream's time-out covers its own steps; this one also covers the name's resolution.
    timer_.expires_after(timeout_);
    // The weak pointer keeps a waiting timer from holding a finished exchange alive. Cancelling
    // makes the pending step's handler run with an error, and that handler reports the failure
    // through Fail.
    timer_.async_wait([weak = this->weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->resolver_.cancel();
        beast::get_lowest_layer(self->stream_).cancel();
      }
    });
    resolver_.async_resolve(url_.host, std::to_string(url_.port),
                            [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                              tcp::resolver::results_type r) {
                              if (ec) return self->Fail("cannot resolve: " + ec.message());
                              self->Connect(r);
                            });
  }

 private:
  void Connect(const tcp::resolver::results_type& endpoints) {
    beast::get_lowest_layer(stream_).async_connect(
        endpoints, [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                     const tcp::endpoint&) {
          if (ec) return self->Fail("cannot connect: " + ec.message());
          if constexpr (kTls) {
            self->stream_.async_handshake(
                ssl::stream_base::client, [self](const boost::system::error_code& e) {
                  if (e) return self->Fail("TLS handshake failed: " + e.message());
                  self->Write();
                });
          } else {
            self->Write();
          }
        });
  }

  // The write refers to *request_ without copying it, so the message has to live in the exchange
  // until the handler has run.
  void Write() {
    bhttp::async_write(
        stream_, *request_,
        [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec) return self->Fail("cannot send: " + ec.message());
          self->Read();
        });
  }

  void Read() {
    // Must be set before reading starts. A larger answer ends the read with body_limit, which the
    // handler tests ahead of other errors to give it its own message.
    parser_.body_limit(maxBody_);
    bhttp::async_read(
        stream_, buffer_, parser_,
        [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec == bhttp::error::body_limit) return self->Fail("the answer is too large");
          if (ec) return self->Fail("no answer: " + ec.message());
          auto& message = self->parser_.get();
          Response r;
          r.status = static_cast<int>(message.result_int());
          r.body = std::move(message.body());
          if (auto it = message.find(bhttp::field::content_type); it != message.end())
            r.contentType = std::string(it->value());
          if (auto it = message.find(bhttp::field::location); it != message.end())
            r.location = std::string(it->value());
          boost::system::error_code ignored;
          beast::get_lowest_layer(self->stream_)
              .socket()
              .shutdown(tcp::socket::shutdown_both, ignored);
          self->timer_.cancel();
          self->deliver_(std::move(r));
        });
  }

  // Leaves status at 0, which keeps Hop from taking the response for a redirect. Callers return
  // right after it and start no further step, so deliver_ is not called twice.
  void Fail(std::string why) {
    timer_.cancel();
    Response r;
    r.failure = std::move(why);
    deliver_(std::move(r));
  }

  tcp::resolver resolver_;
  asio::steady_timer timer_;
  Stream stream_;
  Url url_;
  std::chrono::milliseconds timeout_;
  std::size_t maxBody_;
  std::shared_ptr<bhttp::request<bhttp::string_body>> request_;
  Deliver deliver_;
  beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::string_body> parser_;
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Owns the IO thread and what runs on it: Hop, the exchanges and the callers' callbacks share that
// one thread and so need no locks among themselves. The work guard keeps run() from returning
// while no request is pending.
struct Fetcher::Impl {
  explicit Impl(FetcherOptions o)
      : options(std::move(o)), work(asio::make_work_guard(ioc)), tls(ssl::context::tls_client) {
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tls.set_default_verify_paths(ec);
    if (ec) spdlog::warn("http: no system certificates: {}", ec.message());
    if (!options.extraTrustFile.empty()) {
      tls.load_verify_file(options.extraTrustFile, ec);
      if (ec)
        spdlog::error("http: cannot read trusted certificates from {}: {}", options.extraTrustFile,
                      ec.message());
    }
    tls.set_verify_mode(ssl::verify_peer);
    // Started last, when the TLS context is fully set up, since handlers may use it from then on.
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    work.reset();
    ioc.stop();  // what is under way is abandoned; its callbacks never run
    // Waits for a callback that is still running. The Fetcher must therefore not be destroyed from
    // inside one, as a thread cannot join itself.
    thread.join();
  }

  // IO thread: one hop of a request, then the next hop of a redirect or the answer.
  void Hop(std::shared_ptr<Request> request, Limits limits, int redirectsLeft, Url url,
           Deliver done) {
    auto message = std::make_shared<bhttp::request<bhttp::string_body>>();
    const auto verb = bhttp::string_to_verb(request->method);
    if (verb == bhttp::verb::unknown) {
      Response r;
      r.failure = "unknown method " + request->method;
      return done(std::move(r));
    }
    message->method(verb);
    message->target(url.target);
    message->version(11);
    message->set(bhttp::field::host, Authority(url));
    message->set(bhttp::field::user_agent, options.userAgent);
    // set replaces a field of the same name, so a caller's header wins over the Host and
    // User-Agent above, and of two with one name the last stays.
    for (const auto& [name, value] : request->headers) message->set(name, value);
    if (!request->body.empty() || verb == bhttp::verb::post) message->body() = request->body;
    message->keep_alive(false);
    message->prepare_payload();
    // Takes the outcome of this hop. With maxRedirects at 2, two redirects are followed and a
    // third gives the failure; with 0, the redirect itself is delivered.
    auto next = [this, request, limits, redirectsLeft, url,
                 done = std::move(done)](Response r) mutable {
      if (r.status != 0 && IsRedirect(r.status) && limits.maxRedirects > 0) {
        if (redirectsLeft == 0) {
          Response f;
          f.failure = "too many redirects";
          return done(std::move(f));
        }
        auto target = Resolve(url, r.location);
        if (!target) {
          Response f;
          f.failure = "a redirect to an address that is not http or https";
          return done(std::move(f));
        }
        // A 303, or a 301 or 302 after a POST, is followed by a GET without a body; 307 and 308,
        // like a 302 after a PUT, keep method and body. The hops share the request, so the change
        // also holds for later ones.
        if (r.status == 303 ||
            ((r.status == 301 || r.status == 302) && request->method == "POST")) {
          request->method = "GET";
          request->body.clear();
        }
        return Hop(request, limits, redirectsLeft - 1, std::move(*target), std::move(done));
      }
      r.finalUrl = Origin(url) + url.target;
      done(std::move(r));
    };
    if (url.tls) {
      std::make_shared<Exchange<beast::ssl_stream<beast::tcp_stream>>>(
          ioc, url, limits.timeout, limits.maxBodyBytes, message, std::move(next), ioc, tls)
          ->Start();
    } else {
      std::make_shared<Exchange<beast::tcp_stream>>(ioc, url, limits.timeout, limits.maxBodyBytes,
                                                    message, std::move(next), ioc)
          ->Start();
    }
  }

  FetcherOptions options;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  ssl::context tls;
  std::thread thread;
};

Fetcher::Fetcher(FetcherOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Fetcher::~Fetcher() = default;

// Even a bad address is reported by posting to the IO thread, so done does not run inside this
// call.
void Fetcher::Fetch(Request request, Limits limits, std::function<void(Response)> done) {
  std::string error;
  auto url = ParseUrl(request.url, &error);
  if (!url) {
    Response r;
    r.failure = "'" + request.url.substr(0, 200) + "' cannot be fetched: " + error;
    asio::post(impl_->ioc, [done = std::move(done), r = std::move(r)]() mutable { done(r); });
    return;
  }
  auto shared = std::make_shared<Request>(std::move(request));
  asio::post(impl_->ioc,
             [this, shared, limits, url = std::move(*url), done = std::move(done)]() mutable {
               impl_->Hop(shared, limits, limits.maxRedirects, std::move(url), std::move(done));
             });
}

Response Fetcher::FetchAndWait(Request request, Limits limits) {
  // Shared with the callback because the wait below can give up first; a late answer then still
  // finds a live promise.
  auto promise = std::make_shared<std::promise<Response>>();
  auto future = promise->get_future();
  Fetch(std::move(request), limits, [promise](Response r) { promise->set_value(std::move(r)); });
  // Every exchange ends by its own time-out; this bound only guards against a stuck loop.
  if (future.wait_for(limits.timeout * (limits.maxRedirects + 1) + std::chrono::seconds(5)) !=
      std::future_status::ready) {
    // With a time-out of 15 s and two redirects this is reached after 3 x 15 + 5 = 50 s. The
    // request itself is not cancelled.
    Response r;
    r.failure = "no answer in time";
    return r;
  }
  return future.get();
}

}  // namespace kestrova::http
