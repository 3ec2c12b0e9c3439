// The network social client: endpoints from the provider's metadata, the browser sign-in with a
// loopback listener, and graph requests with the bearer token. Main-thread state is touched only
// on the main thread; the IO threads hand their results over with engine.Post.
#include "platform/net/net_social_network.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/engine/engine.h"
#include "platform/http/http_fetch.h"

extern char** environ;

namespace kestrova::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using nlohmann::json;

// Splits at spaces and tabs outside double quotes; the quotes are removed and a backslash has no
// special meaning. `open -a "My App"` gives three words: open, -a and My App. A quote that is not
// closed runs to the end of the text.
std::vector<std::string> SplitCommand(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // `any` records that a word has begun even if it holds no characters yet, so "" yields an empty
  // word while a run of spaces yields none.
  bool quoted = false, any = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word.push_back(c);
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

namespace {

constexpr const char* kCallbackPath = "/kestrova/signed-in";

// Base64 with the URL alphabet and no padding. Bytes enter `buffer` from the right and leave six
// bits at a time from the top. The byte 0xFF gives 63, "_", and leaves two bits, which are padded
// with zeros to 48, "w". Bits already written stay in the buffer, but the mask with 63 hides them.
std::string Base64Url(const unsigned char* bytes, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 63]);
  return out;
}

// 32 bytes from the system's CSPRNG: 43 characters, as RFC 7636 recommends for the verifier.
std::optional<std::string> RandomText(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // RAND_bytes returns 1 on success. On anything else no text is returned, and LogIn refuses to
  // start.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::nullopt;
  return Base64Url(raw.data(), raw.size());
}

// The PKCE challenge: it hashes the verifier's text as sent, not the random bytes behind it. The
// 32 bytes of SHA-256 become 43 characters.
std::string S256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  return Base64Url(digest, size);
}

// An endpoint URL may already carry a query; the fields then continue it with "&" instead of
// starting a second one.
std::string WithQuery(const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& fields) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + http::FormBody(fields);
}

// Undoes form encoding: "a%20b+c" becomes "a b c". An escape that is cut short or has a digit that
// is not hexadecimal makes the whole text invalid, so the caller gets nothing and not a
// half-decoded value.
std::optional<std::string> Decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits before decoding, so that an encoded "&" or "=" stays inside its value. A name without "="
// gets an empty value, a pair that does not decode is left out, and the last of several equal
// names wins.
std::map<std::string, std::string> QueryOf(std::string_view target) {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    auto name = Decode(pair.substr(0, eq));
    auto value = Decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (name && value) out[*name] = *value;
  }
  return out;
}

// Both texts go into the markup as they are, without escaping, so callers must pass fixed text and
// nothing taken from the request.
std::string PageOf(const std::string& title, const std::string& text) {
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title><style>body{font-family:sans-serif;text-align:center;margin-top:20vh}"
         "</style></head><body><h1>" +
         title + "</h1><p>" + text + "</p></body></html>\n";
}

// The error text of a graph or token answer.
std::string ErrorText(const http::Response& r) {
  if (r.status == 0) return r.failure;
  // With exceptions turned off, a body that is not JSON gives a discarded value, which is not an
  // object, so the HTTP status becomes the text.
  const json j = json::parse(r.body, nullptr, false);
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end()) {
      // Two shapes are understood: an object with a message, and a plain code with an optional
      // description. "invalid_grant" with the description "expired" reads "invalid_grant:
      // expired". The contains test must come before the lookup, because [] on a const object
      // requires the key to exist.
      if (e->is_object() && e->contains("message") && (*e)["message"].is_string())
        return (*e)["message"].get<std::string>();
      if (e->is_string()) {
        std::string text = e->get<std::string>();
        if (auto d = j.find("error_description"); d != j.end() && d->is_string())
          text += ": " + d->get<std::string>();
        return text;
      }
    }
  }
  return "HTTP status " + std::to_string(r.status);
}

// One sign-in's loopback listener, on the listener's IO thread.
struct LoginAttempt : std::enable_shared_from_this<LoginAttempt> {
  LoginAttempt(asio::io_context& ioc) : acceptor(ioc), timer(ioc) {}

  tcp::acceptor acceptor;
  asio::steady_timer timer;
  std::string state;
  std::uint64_t id = 0;
  bool finished = false;
  // Runs once, on the IO thread: the code, or an error, or cancelled.
  std::function<void(std::optional<std::string> code, std::string error, bool cancelled)> finish;

  // Several paths lead here: the browser's answer, the time-out and Abandon. The first one wins,
  // and `finished` turns the others away. Closing the acceptor and cancelling the timer complete
  // their waiting handlers with an error, which releases the references that those handlers hold
  // on the attempt.
  void Finish(std::optional<std::string> code, std::string error, bool cancelled) {
    if (finished) return;
    finished = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    timer.cancel();
    if (finish) finish(std::move(code), std::move(error), cancelled);
  }

  // From the main thread: the attempt ends as cancelled without telling anyone.
  void Abandon() {
    // The acceptor and timer belong to the IO thread, so the work is posted there and keeps the
    // attempt alive until it runs. `finish` is cleared before Finish, which would otherwise call
    // it. If Finish ran earlier, its result may already be on the way to the main thread; LogIn's
    // comparison with `login` discards it there.
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      self->finish = nullptr;
      self->Finish(std::nullopt, {}, true);
    });
  }

  // Takes connections until the acceptor closes, since a browser may ask for other things, such as
  // an icon, before or besides the callback address. Each connection is served on its own while
  // the next is awaited.
  void Accept() {
    acceptor.async_accept(
        [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
          if (ec || self->finished) return;
          self->Serve(std::make_shared<beast::tcp_stream>(std::move(socket)));
          self->Accept();
        });
  }

  void Serve(std::shared_ptr<beast::tcp_stream> stream) {
    // The stream, buffer and parser must live until the read completes, so its handler holds all
    // three. The buffer and header limits bound what a connection can make the listener store, and
    // the ten seconds end one that stays silent.
    auto buffer = std::make_shared<beast::flat_buffer>(8192);
    auto parser = std::make_shared<bhttp::request_parser<bhttp::empty_body>>();
    parser->header_limit(8192);
    stream->expires_after(std::chrono::seconds(10));
    bhttp::async_read(*stream, *buffer, *parser,
                      [self = shared_from_this(), stream, buffer, parser](
                          const boost::system::error_code& ec, std::size_t) {
                        if (ec) return;
                        self->Answer(stream, parser->get());
                      });
  }

  void Reply(const std::shared_ptr<beast::tcp_stream>& stream, bhttp::status status,
             std::string body) {
    // The handler of the write holds the response, because async_write only refers to it. 11 is
    // Beast's number for HTTP/1.1.
    auto response = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
    response->set(bhttp::field::content_type, "text/html; charset=utf-8");
    // The address of this page carries the sign-in code: the page is kept out of caches, and its
    // address out of referrers.
    response->set(bhttp::field::cache_control, "no-store");
    response->set("Referrer-Policy", "no-referrer");
    response->keep_alive(false);
    response->body() = std::move(body);
    // Comes after the body is set, since it derives the content length from it.
    response->prepare_payload();
    bhttp::async_write(*stream, *response,
                       [stream, response](const boost::system::error_code&, std::size_t) {
                         boost::system::error_code ignored;
                         stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
                       });
  }

  // The checks go from general to specific: path and method, whether the sign-in is over, the
  // state, then the provider's error or code. A refusal leaves the listener waiting. Only an error
  // or a code that comes with the right state ends the attempt.
  void Answer(const std::shared_ptr<beast::tcp_stream>& stream,
              const bhttp::request<bhttp::empty_body>& request) {
    const std::string_view target = request.target();
    if (target.substr(0, target.find('?')) != kCallbackPath || request.method() != bhttp::verb::get)
      return Reply(stream, bhttp::status::not_found, PageOf("Not found", "Nothing is here."));
    // A connection accepted before the attempt ended can still deliver its request afterwards.
    if (finished)
      return Reply(stream, bhttp::status::gone,
                   PageOf("Already done", "This sign-in has ended. You can close this window."));
    // Not const, since [] inserts missing names; an absent field thus reads as empty text.
    auto query = QueryOf(target);
    // An answer without this sign-in's state was not asked for here: it is refused and the
    // listener goes on waiting for the right one.
    if (query["state"] != state) {
      spdlog::warn("social: the browser came back with a wrong state; ignored");
      return Reply(stream, bhttp::status::bad_request,
                   PageOf("Wrong sign-in",
                          "This answer does not belong to the sign-in under way in the game."));
    }
    if (!query["error"].empty()) {
      // "access_denied" is OAuth's code for a refusal by the user, so it is reported as cancelled
      // and not as a failure.
      const bool denied = query["error"] == "access_denied";
      Reply(stream, bhttp::status::ok,
            PageOf(denied ? "Sign-in cancelled" : "Sign-in failed",
                   "You can close this window and return to the game."));
      return Finish(std::nullopt, query["error"], denied);
    }
    if (query["code"].empty())
      return Reply(stream, bhttp::status::bad_request,
                   PageOf("Sign-in failed", "The answer carries no code."));
    // Finish closes the acceptor but not this stream, so the page still reaches the browser.
    Reply(stream, bhttp::status::ok,
          PageOf("Signed in", "You can close this window and return to the game."));
    Finish(query["code"], {}, false);
  }
};

}  // namespace

struct NetSocialNetwork::Impl {
  Impl(engine::Engine& e, NetSocialOptions o)
      : engine(e),
        options(std::move(o)),
        fetcher(http::FetcherOptions{options.extraTrustFile}),
        work(asio::make_work_guard(ioc)) {
    // Started in the body, once every member exists. The work guard keeps run() from returning
    // while no sign-in has anything to wait for.
    thread = std::thread([this] { ioc.run(); });
  }

  // The token goes first, so answers already posted to the engine do nothing. stop() makes run()
  // return even with handlers still waiting, and the join must finish before the members that the
  // thread uses are destroyed.
  ~Impl() {
    alive.reset();
    work.reset();
    ioc.stop();
    thread.join();
    Reap();
  }

  // Main thread: a fetch whose answer `onAnswer` gets on the main thread, unless cancelled.
  void Fetch(http::Request request, std::function<void(const http::Response&)> onAnswer) {
    // The answer finds its callback again through this id. CancelAll only empties `pending`; a
    // fetch that completes later finds no entry and is dropped. Ids count upwards, so an old
    // answer cannot meet a newer call.
    const std::uint64_t id = nextCall++;
    pending.emplace(id, std::move(onAnswer));
    std::weak_ptr<bool> weak = alive;
    http::Limits limits;
    limits.timeout = options.requestTimeout;
    limits.maxBodyBytes = 4 * 1024 * 1024;
    fetcher.Fetch(std::move(request), limits, [this, weak, id](http::Response r) {
      engine.Post([this, weak, id, r = std::move(r)] {
        if (!weak.lock()) return;
        auto it = pending.find(id);
        if (it == pending.end()) return;
        // Taken out of the map before it runs, since the callback may start another fetch, as
        // Exchange does, or call CancelAll.
        auto fn = std::move(it->second);
        pending.erase(it);
        fn(r);
      });
    });
  }

  // Main thread: runs `fn` in a later frame, unless cancelled first.
  void Later(std::function<void()> fn) {
    // Shares `pending` with the fetches, so that CancelAll covers both. The stored callback
    // ignores its response, and an empty one is passed to it.
    const std::uint64_t id = nextCall++;
    pending.emplace(id, [fn = std::move(fn)](const http::Response&) { fn(); });
    std::weak_ptr<bool> weak = alive;
    engine.Post([this, weak, id] {
      if (!weak.lock()) return;
      auto it = pending.find(id);
      if (it == pending.end()) return;
      auto f = std::move(it->second);
      pending.erase(it);
      f({});
    });
  }

  // Any 2xx status is a success. On failure `error` is made non-empty even when no reason is
  // known, so a callback can tell the two apart by testing `error` alone.
  void Answer(const services::SocialCallback& done, const http::Response& r,
              bool wantsPostId = false) {
    services::SocialAnswer a;
    if (r.status >= 200 && r.status < 300) {
      a.raw = r.body;
      if (wantsPostId) {
        const json j = json::parse(r.body, nullptr, false);
        if (j.is_object() && j.contains("id") && j["id"].is_string())
          a.postId = j["id"].get<std::string>();
      }
    } else {
      a.error = ErrorText(r);
      if (a.error.empty()) a.error = "the social network did not answer";
    }
    if (done) done(a);
  }

  // Answers in a later frame, so that the callback does not run inside the call that was refused.
  void Refuse(const services::SocialCallback& done, std::string why) {
    Later([done, why = std::move(why)] {
      if (done) done({why, "", false, ""});
    });
  }

  // Main thread: whether a graph request can be made; when not, `done` hears why a frame later.
  bool GraphReady(const services::SocialCallback& done) {
    // After false the caller must simply return: the refusal is already scheduled, and answering
    // again would call `done` twice.
    if (!token) {
      Refuse(done, "not signed in to the social network");
      return false;
    }
    if (graphUrl.empty()) {
      Refuse(done, "the provider has no graph");
      return false;
    }
    return true;
  }

  // Main thread: a form posted to the graph with the bearer token.
  void GraphPost(const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& form,
                 services::SocialCallback done, bool wantsPostId = false) {
    // `done` is passed by reference here and moved only further down, so the refusal still has it.
    if (!GraphReady(done)) return;
    http::Request r = Authorized("POST", graphUrl + path);
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = http::FormBody(form);
    Fetch(std::move(r), [this, done = std::move(done), wantsPostId](const http::Response& a) {
      Answer(done, a, wantsPostId);
    });
  }

  // Dereferences the token without a test, so GraphReady must have returned true first.
  http::Request Authorized(std::string method, std::string url) const {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = {{"Authorization", "Bearer " + token->token}, {"Accept", "application/json"}};
    return r;
  }

  // The endpoints must be set before this runs, because ProviderKey is the token URL and a session
  // saved under another provider is ignored. Empty or damaged text parses to something that is not
  // an object, which leaves the client signed out.
  void RestoreSession() {
    if (!options.loadSession) return;
    const json j = json::parse(options.loadSession(), nullptr, false);
    if (!j.is_object() || !j.contains("token") || !j.contains("userId") ||
        !j.contains("provider") || !j["token"].is_string() || !j["userId"].is_string() ||
        j["provider"] != ProviderKey())
      return;
    token =
        services::SocialAccessToken{j["userId"].get<std::string>(), j["token"].get<std::string>()};
    spdlog::info("social: signed in as {} from the last start", token->userId);
  }

  // Being signed out is saved as empty text, which RestoreSession takes for no session.
  void SaveSession() {
    if (!options.saveSession) return;
    options.saveSession(
        token
            ? json{{"token", token->token}, {"userId", token->userId}, {"provider", ProviderKey()}}
                  .dump()
            : std::string());
  }

  std::string ProviderKey() const { return tokenUrl; }

  // Main thread: spawns the browser on `url`; why not, or empty.
  std::string OpenBrowser(const std::string& url) {
    if (options.browserCommand.empty()) return "no browser command is configured";
    std::vector<std::string> words = options.browserCommand;
    // The URL is an argument of its own at the end. No shell is involved, so its "&" characters
    // need no quoting.
    words.push_back(url);
    // The pointers refer into `words`, so they are collected after its last change; a later
    // push_back could move the strings. The null entry ends the list, as exec requires.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself instead of setting errno.
    const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return "cannot start the browser '" + words.front() + "': " + std::strerror(rc);
    children.push_back(pid);
    Reap();
    return {};
  }

  // Collects browser processes that have ended (the system browser's opener exits at once;
  // one that stays is left alone).
  void Reap() {
    // waitpid with WNOHANG returns 0 for a child that is still running, and that one is kept. The
    // pid of an ended child, or -1 when there is nothing to wait for, removes the entry. Without
    // this, ended browser processes would remain as zombies.
    std::erase_if(children, [](pid_t pid) {
      int status = 0;
      return waitpid(pid, &status, WNOHANG) != 0;
    });
  }

  // Every sign-in that reached the browser and was not cancelled ends here. All of its state is
  // cleared before `done` runs, so the callback may call LogIn again at once. `loginDone` is reset
  // explicitly, because a moved-from std::function has no specified content.
  void EndLogin(const services::SocialLoginResult& result) {
    Reap();
    login.reset();
    redirect.clear();
    if (onHide) onHide(true);
    auto done = std::move(loginDone);
    loginDone = nullptr;
    if (done) done(result);
  }

  // Trades the code for an access token. `login` stays set meanwhile, so a second LogIn is refused
  // until EndLogin. The redirect address must equal the one sent to the browser, and the verifier
  // must hash to the challenge sent there.
  void Exchange(const std::string& code, const std::string& verifier) {
    http::Request r;
    r.method = "POST";
    r.url = tokenUrl;
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
    r.body = http::FormBody({{"grant_type", "authorization_code"},
                             {"code", code},
                             {"redirect_uri", redirect},
                             {"client_id", options.clientId},
                             {"code_verifier", verifier}});
    Fetch(std::move(r), [this](const http::Response& a) {
      const json j = json::parse(a.body, nullptr, false);
      // A 200 without a usable token fails too; if the body names no error, the text ends in "HTTP
      // status 200".
      if (a.status != 200 || !j.is_object() || !j.contains("access_token") ||
          !j["access_token"].is_string()) {
        return EndLogin({false, false, "the token exchange failed: " + ErrorText(a)});
      }
      const std::string access = j["access_token"].get<std::string>();
      std::string user;
      if (j.contains("user_id") && j["user_id"].is_string()) user = j["user_id"].get<std::string>();
      if (!user.empty()) return SignedIn(access, user);
      // The token answer does not name the user: the graph's "me" does.
      if (graphUrl.empty()) return EndLogin({false, false, "the provider names no user"});
      http::Request me;
      me.url = graphUrl + "/me?fields=id";
      me.headers = {{"Authorization", "Bearer " + access}, {"Accept", "application/json"}};
      // The access token travels in the closure and is not stored yet: until the user is known,
      // the client does not count as signed in.
      Fetch(std::move(me), [this, access](const http::Response& m) {
        const json k = json::parse(m.body, nullptr, false);
        std::string id;
        if (m.status == 200 && k.is_object()) {
          // "id" is preferred; "sub" is read only when "id" gave nothing.
          for (const char* name : {"id", "sub"})
            if (id.empty() && k.contains(name) && k[name].is_string())
              id = k[name].get<std::string>();
        }
        if (id.empty())
          return EndLogin({false, false, "the provider names no user: " + ErrorText(m)});
        SignedIn(access, id);
      });
    });
  }

  // The token is set and saved before EndLogin, so that the callback already finds the client
  // signed in.
  void SignedIn(const std::string& access, const std::string& user) {
    token = services::SocialAccessToken{user, access};
    SaveSession();
    spdlog::info("social: signed in as {}", user);
    EndLogin({true, false, {}});
  }

  // The order of these members matters: the fetcher is built from `options`, and the work guard
  // from `ioc`.
  engine::Engine& engine;
  NetSocialOptions options;
  http::Fetcher fetcher;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  // Other code takes only weak copies; they expire when the destructor resets this one.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // Main thread only.
  bool initialized = false;
  bool initializing = false;
  // Filled by Init. The graph and revocation addresses may stay empty: graph requests are then
  // refused, and LogOut tells the provider nothing.
  std::string authorizationUrl, tokenUrl, graphUrl, revocationUrl;
  std::function<void(bool)> onHide;
  std::optional<services::SocialAccessToken> token;
  std::map<std::uint64_t, std::function<void(const http::Response&)>> pending;
  std::uint64_t nextCall = 1;
  std::shared_ptr<LoginAttempt> login;  // the sign-in under way
  std::function<void(const services::SocialLoginResult&)> loginDone;
  // Set for the length of a sign-in and empty otherwise.
  std::string redirect;
  std::vector<pid_t> children;
};

NetSocialNetwork::NetSocialNetwork(engine::Engine& engine, NetSocialOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

NetSocialNetwork::~NetSocialNetwork() {
  // A sign-in still waiting ends without its callback or onHide being called.
  if (impl_->login) impl_->login->Abandon();
}

bool NetSocialNetwork::IsInitialized() const {
  return impl_->initialized;
}

void NetSocialNetwork::Init(std::function<void(const std::string& error)> done,
                            std::function<void(bool gameShown)> onHide) {
  Impl& m = *impl_;
  m.onHide = std::move(onHide);
  const NetSocialOptions& o = m.options;
  // With both endpoints configured no metadata is fetched. Completion still comes a frame later,
  // as it would from the network. The revocation address is not set on this path.
  if (!o.authorizationUrl.empty() && !o.tokenUrl.empty()) {
    m.authorizationUrl = o.authorizationUrl;
    m.tokenUrl = o.tokenUrl;
    m.graphUrl = o.graphUrl;
    m.Later([this, done = std::move(done)] {
      impl_->initialized = true;
      impl_->RestoreSession();
      if (done) done({});
    });
    return;
  }
  if (o.providerUrl.empty()) {
    m.Later([done = std::move(done)] {
      if (done) done("no social network is configured");
    });
    return;
  }
  // Trailing slashes are removed so that the appended path does not begin with two.
  std::string base = o.providerUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request r;
  r.url = base + "/.well-known/oauth-authorization-server";
  r.headers = {{"Accept", "application/json"}};
  m.Fetch(std::move(r), [this, done = std::move(done)](const http::Response& a) {
    Impl& n = *impl_;
    const json j = json::parse(a.body, nullptr, false);
    // A missing field or one that is not a string becomes empty text, and so does every field when
    // the answer is not an object.
    auto text = [&j](const char* name) {
      return j.is_object() && j.contains(name) && j[name].is_string() ? j[name].get<std::string>()
                                                                      : std::string();
    };
    n.authorizationUrl = text("authorization_endpoint");
    n.tokenUrl = text("token_endpoint");
    // A configured graph address takes precedence over the provider's.
    n.graphUrl = n.options.graphUrl.empty() ? text("graph_endpoint") : n.options.graphUrl;
    n.revocationUrl = text("revocation_endpoint");
    // Unusable endpoints are caught here and not at the first sign-in. `initialized` stays false,
    // so LogIn refuses until an Init succeeds.
    if (a.status != 200 || n.authorizationUrl.empty() || n.tokenUrl.empty() ||
        !http::ParseUrl(n.authorizationUrl) || !http::ParseUrl(n.tokenUrl)) {
      const std::string why =
          "the provider " + n.options.providerUrl + " offers no social network: " +
          (a.status == 0 ? a.failure : "HTTP status " + std::to_string(a.status));
      spdlog::warn("social: {}", why);
      if (done) done(why);
      return;
    }
    // Set before the session is restored and `done` runs, so the callback may sign in at once.
    n.initialized = true;
    n.RestoreSession();
    if (done) done({});
  });
}

void NetSocialNetwork::ActivateApp() {
  spdlog::debug("social: app activated");
}

void NetSocialNetwork::LogIn(const std::vector<std::string>& readPermissions,
                             std::function<void(const services::SocialLoginResult&)> done) {
  Impl& m = *impl_;
  // Moves `done` away, so each use must be followed by a return, and it may not be used once
  // `loginDone` has taken the callback.
  auto fail = [&m, &done](std::string why) {
    spdlog::warn("social: cannot sign in: {}", why);
    m.Later([done = std::move(done), why = std::move(why)] {
      if (done) done({false, false, why});
    });
  };
  if (!m.initialized) return fail("the social network is not initialised");
  if (m.login) return fail("a sign-in is already under way");
  // The verifier stays in this process until Exchange sends it, while the state goes through the
  // browser and back.
  const auto verifier = RandomText(32), state = RandomText(16);
  if (!verifier || !state) return fail("no random numbers for the sign-in");

  auto attempt = std::make_shared<LoginAttempt>(m.ioc);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, and the loopback address accepts connections from
  // this machine only. Listening starts before the browser does: the port is needed for the
  // redirect address, and an early connection waits in the backlog until Accept runs.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  attempt->acceptor.open(loopback.protocol(), ec);
  if (!ec) attempt->acceptor.bind(loopback, ec);
  if (!ec) attempt->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen for the browser's answer: " + ec.message());
  const std::uint16_t port = attempt->acceptor.local_endpoint().port();
  m.redirect = "http://127.0.0.1:" + std::to_string(port) + kCallbackPath;
  attempt->state = *state;

  // A configured scope replaces the requested permissions. Otherwise they are joined with spaces:
  // "email" and "friends" give "email friends".
  std::string scope = m.options.scope;
  if (scope.empty())
    for (const auto& p : readPermissions) scope += (scope.empty() ? "" : " ") + p;
  const std::string url = WithQuery(m.authorizationUrl, {{"response_type", "code"},
                                                         {"client_id", m.options.clientId},
                                                         {"redirect_uri", m.redirect},
                                                         {"scope", scope},
                                                         {"state", *state},
                                                         {"code_challenge", S256(*verifier)},
                                                         {"code_challenge_method", "S256"}});
  // Nothing has been stored in `login` yet, so a failed start needs only the listener closed and
  // the redirect address cleared.
  if (const std::string why = m.OpenBrowser(url); !why.empty()) {
    boost::system::error_code ignored;
    attempt->acceptor.close(ignored);
    m.redirect.clear();
    return fail(why);
  }
  m.login = attempt;
  m.loginDone = std::move(done);
  if (m.onHide) m.onHide(false);  // the browser covers the game now

  std::weak_ptr<bool> weak = m.alive;
  // Holds the attempt as a plain pointer, because a shared one stored inside the attempt itself
  // would keep it alive for good. The pointer is only compared, not followed.
  attempt->finish = [this, weak, attempt = attempt.get(), verifier = *verifier](
                        std::optional<std::string> code, std::string error, bool cancelled) {
    impl_->engine.Post([this, weak, attempt, verifier, code = std::move(code),
                        error = std::move(error), cancelled] {
      if (!weak.lock()) return;
      Impl& n = *impl_;
      // CancelAll has cleared `login`, or a newer sign-in has replaced it; this result belongs to
      // neither.
      if (n.login.get() != attempt) return;  // cancelled meanwhile
      if (code) return n.Exchange(*code, verifier);
      n.EndLogin({false, cancelled, cancelled ? std::string() : "the provider refused: " + error});
    });
  };
  const auto wait = m.options.loginWait;
  // From this post on the attempt belongs to the IO thread. Its state and `finish` are written
  // before it, so they need no lock.
  asio::post(m.ioc, [attempt, wait] {
    attempt->timer.expires_after(wait);
    // Finish cancels the timer, which brings this handler an error; only a timer that really ran
    // out reports the time-out.
    attempt->timer.async_wait([attempt](const boost::system::error_code& e) {
      if (!e) attempt->Finish(std::nullopt, "the browser did not come back in time", false);
    });
    attempt->Accept();
  });
  spdlog::info("social: signing in through the browser (answer expected at {})", m.redirect);
}

bool NetSocialNetwork::IsLoggedIn() const {
  return impl_->token.has_value();
}

std::optional<services::SocialAccessToken> NetSocialNetwork::CurrentAccessToken() const {
  return impl_->token;
}

// The revocation request is built while the token still exists. Its answer is ignored: the token
// is forgotten here and in the saved session whether or not the provider replies.
void NetSocialNetwork::LogOut() {
  Impl& m = *impl_;
  if (!m.token) return;
  if (!m.revocationUrl.empty()) {
    http::Request r;
    r.method = "POST";
    r.url = m.revocationUrl;
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = http::FormBody({{"token", m.token->token}, {"client_id", m.options.clientId}});
    m.Fetch(std::move(r), [](const http::Response&) {});
  }
  m.token.reset();
  m.SaveSession();
}

void NetSocialNetwork::GraphRead(const std::string& path, services::SocialCallback done) {
  Impl& m = *impl_;
  if (!m.GraphReady(done)) return;
  // The path comes without a leading slash: "me/friends" passes, "/me" does not. Whitespace would
  // break the request line, and "#" would begin a fragment, which is not sent.
  if (!path.starts_with("me") || path.size() > 1024 ||
      path.find_first_of(" \t\r\n#") != std::string::npos)
    return m.Refuse(done, "not a graph path of the signed-in user");
  m.Fetch(m.Authorized("GET", m.graphUrl + "/" + path),
          [this, done = std::move(done)](const http::Response& r) { impl_->Answer(done, r); });
}

void NetSocialNetwork::AppRequest(const std::string& message,
                                  const std::vector<std::string>& recipients,
                                  services::SocialCallback done) {
  // The recipients become one field separated by commas: "7" and "9" give "7,9". An empty list
  // gives an empty field.
  std::string to;
  for (const auto& id : recipients) to += (to.empty() ? "" : ",") + id;
  impl_->GraphPost("/me/apprequests", {{"message", message}, {"to", to}}, std::move(done));
}

void NetSocialNetwork::ShareLink(const std::string& url, const std::string& title,
                                 const std::string& description, const std::string& pictureUrl,
                                 services::SocialCallback done) {
  // The last argument asks for the new post's id, which Answer takes from the "id" field of the
  // reply.
  impl_->GraphPost(
      "/me/share",
      {{"link", url}, {"title", title}, {"description", description}, {"picture", pictureUrl}},
      std::move(done), true);
}

// Covers all phases of a sign-in, including the token exchange, where the listener has ended but
// `login` is still set. No callback of a dropped call runs. An Init still waiting is dropped too
// and leaves the client uninitialised.
void NetSocialNetwork::CancelAll() {
  Impl& m = *impl_;
  m.pending.clear();
  if (m.login) {
    // The local copy keeps the attempt alive after `login` is reset, until Abandon has posted its
    // own reference.
    auto attempt = m.login;
    m.login.reset();
    m.loginDone = nullptr;
    m.redirect.clear();
    attempt->Abandon();
    if (m.onHide) m.onHide(true);
  }
}

std::string NetSocialNetwork::redirectUri() const {
  return impl_->redirect;
}

}  // namespace kestrova::net
