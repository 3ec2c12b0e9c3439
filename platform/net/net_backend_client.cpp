// The network backend client: the main thread builds each request (method, path, JSON body, the
// ticket) and posts it to the IO thread, where an Exchange makes one connection, writes the
// request and reads the answer; the answer is posted back to the engine and turned into the
// continuation's values there.
#include "platform/net/net_backend_client.h"

#include <spdlog/spdlog.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/engine/engine.h"
#include "platform/net/net_room_client.h"

namespace kestrova::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

// One answer as the IO thread saw it.
struct Answer {
  int status = 0;  // 0: no answer (the connection failed)
  std::string body;
  std::string failure;
};

std::optional<ServerUrl> ParseBackendUrl(std::string text, std::string* error) {
  if (text.starts_with("http://"))
    text = "ws://" + text.substr(7);
  else if (text.starts_with("https://"))
    text = "wss://" + text.substr(8);
  if (!text.starts_with("ws://") && !text.starts_with("wss://")) {
    if (error) *error = "the URL must start with http://, https://, ws:// or wss://";
    return std::nullopt;
  }
  return ParseServerUrl(text, error);
}

// Player ids go into paths: anything but letters and digits is escaped, so no id can name
// another route.
std::string PathPart(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

services::ServiceError ErrorOf(const Answer& a) {
  if (a.status == 0) return {"ConnectionFailed", a.failure};
  json j = json::parse(a.body, nullptr, false);
  if (j.is_object() && j.contains("code") && j["code"].is_string()) {
    std::string message =
        j.contains("message") && j["message"].is_string() ? j["message"].get<std::string>() : "";
    return {j["code"].get<std::string>(), std::move(message)};
  }
  return {"HttpError", "HTTP status " + std::to_string(a.status)};
}

// One request on a connection of its own, on the IO thread: resolve, connect, TLS (when the
// stream has it), write, read, then `deliver` once. Each step holds the exchange alive.
template <class Stream>
class Exchange : public std::enable_shared_from_this<Exchange<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  template <class... Args>
  Exchange(asio::io_context& ioc, const ServerUrl& url, std::chrono::milliseconds timeout,
           std::shared_ptr<http::request<http::string_body>> request,
           std::function<void(Answer)> deliver, Args&&... streamArgs)
      : resolver_(ioc),
        stream_(std::forward<Args>(streamArgs)...),
        url_(url),
        timeout_(timeout),
        request_(std::move(request)),
        deliver_(std::move(deliver)) {}

  void Start() {
    if constexpr (kTls) {
      if (!SSL_set_tlsext_host_name(stream_.native_handle(), url_.host.c_str()))
        return Fail("cannot set the TLS server name");
      stream_.set_verify_callback(ssl::host_name_verification(url_.host));
    }
    beast::get_lowest_layer(stream_).expires_after(timeout_);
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

  void Write() {
    http::async_write(
        stream_, *request_,
        [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec) return self->Fail("cannot send: " + ec.message());
          self->Read();
        });
  }

  void Read() {
    parser_.body_limit(kMaxAnswerBytes);
    http::async_read(
        stream_, buffer_, parser_,
        [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec) return self->Fail("no answer: " + ec.message());
          Answer a;
          a.status = static_cast<int>(self->parser_.get().result_int());
          a.body = std::move(self->parser_.get().body());
          boost::system::error_code ignored;
          beast::get_lowest_layer(self->stream_)
              .socket()
              .shutdown(tcp::socket::shutdown_both, ignored);
          self->deliver_(std::move(a));
        });
  }

  void Fail(std::string why) { deliver_(Answer{0, {}, "backend request failed: " + why}); }

  tcp::resolver resolver_;
  Stream stream_;
  ServerUrl url_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<http::request<http::string_body>> request_;
  std::function<void(Answer)> deliver_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
};

}  // namespace

struct NetBackendClient::Impl {
  Impl(engine::Engine& e, std::string urlText, NetBackendOptions o)
      : engine(e), options(std::move(o)), work(asio::make_work_guard(ioc)) {
    std::string error;
    url = ParseBackendUrl(urlText, &error);
    if (!url) spdlog::error("backend URL '{}' is not usable: {}", urlText, error);
    if (url && url->tls) {
      tls.emplace(ssl::context::tls_client);
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      boost::system::error_code ec;
      tls->set_default_verify_paths(ec);
      if (ec) spdlog::warn("backend: no system certificates: {}", ec.message());
      if (!options.extraTrustFile.empty()) {
        tls->load_verify_file(options.extraTrustFile, ec);
        if (ec)
          spdlog::error("backend: cannot read trusted certificates from {}: {}",
                        options.extraTrustFile, ec.message());
      }
      tls->set_verify_mode(ssl::verify_peer);
    }
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    alive.reset();
    work.reset();
    ioc.stop();  // whatever is under way is abandoned; its answers are never posted
    thread.join();
  }

  // Main thread: one request; `onAnswer` runs on the main thread with the answer.
  void Call(http::verb method, std::string target, std::optional<json> body, bool signedIn,
            std::function<void(const Answer&)> onAnswer) {
    auto request = std::make_shared<http::request<http::string_body>>(method, target, 11);
    if (url) {
      const bool defaultPort = url->port == (url->tls ? 443 : 80);
      const bool v6 = url->host.find(':') != std::string::npos;
      std::string host = v6 ? "[" + url->host + "]" : url->host;
      if (!defaultPort) host += ":" + std::to_string(url->port);
      request->set(http::field::host, host);
    }
    request->set(http::field::user_agent, "kestrova");
    request->set(http::field::accept, "application/json");
    if (signedIn && !ticket.empty()) request->set(http::field::authorization, "Bearer " + ticket);
    if (body) {
      request->set(http::field::content_type, "application/json");
      request->body() = body->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    request->keep_alive(false);
    request->prepare_payload();
    const std::uint64_t id = nextCall++;
    pending.emplace(id, std::move(onAnswer));
    std::weak_ptr<bool> weak = alive;
    auto deliver = [this, weak, id](Answer answer) {
      // IO thread: the engine outlives the client, so posting is always safe; the posted work
      // does nothing once the client is gone.
      engine.Post([this, weak, id, answer = std::move(answer)] {
        if (!weak.lock()) return;
        auto it = pending.find(id);
        if (it == pending.end()) return;
        auto fn = std::move(it->second);
        pending.erase(it);
        fn(answer);
      });
    };
    if (!url) {
      deliver(Answer{0, {}, "the backend URL is not usable"});
      return;
    }
    // Queued on the IO thread, which owns every socket. One request is under way at a time, in
    // call order: the game relies on a write being served before the read it issues after it.
    asio::post(ioc, [this, request, deliver] {
      waiting.push_back([this, request, deliver] {
        auto next = [this, deliver](Answer answer) {
          deliver(std::move(answer));
          inFlight = false;
          Pump();
        };
        if (tls) {
          std::make_shared<Exchange<beast::ssl_stream<beast::tcp_stream>>>(
              ioc, *url, options.timeout, request, next, ioc, *tls)
              ->Start();
        } else {
          std::make_shared<Exchange<beast::tcp_stream>>(ioc, *url, options.timeout, request, next,
                                                        ioc)
              ->Start();
        }
      });
      Pump();
    });
  }

  // IO thread: starts the next request when none is under way.
  void Pump() {
    if (inFlight || waiting.empty()) return;
    inFlight = true;
    auto start = std::move(waiting.front());
    waiting.pop_front();
    start();
  }

  // Main thread: an answer that carries values on success.
  template <class T>
  std::function<void(const Answer&)> Expect(std::function<T(const json&)> read,
                                            std::function<void(T)> done,
                                            services::ErrorCallback failed) {
    return [read = std::move(read), done = std::move(done),
            failed = std::move(failed)](const Answer& a) {
      if (a.status >= 200 && a.status < 300) {
        json j = json::parse(a.body, nullptr, false);
        std::optional<T> value;
        if (j.is_object()) {
          try {
            value = read(j);
          } catch (const json::exception&) {
          }
        }
        if (value) {
          if (done) done(std::move(*value));
        } else if (failed) {
          failed({"HttpError", "the backend's answer does not have the expected form"});
        }
        return;
      }
      const services::ServiceError error = ErrorOf(a);
      spdlog::debug("backend: {}: {}", error.code, error.message);
      if (failed) failed(error);
    };
  }

  std::function<void(const Answer&)> ExpectDone(services::DoneCallback done,
                                                services::ErrorCallback failed) {
    return Expect<bool>([](const json&) { return true; },
                        [done = std::move(done)](bool) {
                          if (done) done();
                        },
                        std::move(failed));
  }

  std::function<void(const Answer&)> ExpectSignIn(std::function<void(services::LoginResult)> done,
                                                  services::ErrorCallback failed) {
    return Expect<services::LoginResult>(
        [this](const json& j) {
          services::LoginResult r;
          r.playerId = j.at("playerId").get<std::string>();
          r.newlyCreated = j.at("newlyCreated").get<bool>();
          // Read inside the answer, on the main thread: the client is now this player.
          ticket = j.at("ticket").get<std::string>();
          playerId = r.playerId;
          return r;
        },
        std::move(done), std::move(failed));
  }

  engine::Engine& engine;
  NetBackendOptions options;
  std::optional<ServerUrl> url;
  std::optional<ssl::context> tls;
  // Main thread.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::string ticket;
  std::string playerId;
  std::uint64_t nextCall = 1;
  std::map<std::uint64_t, std::function<void(const Answer&)>> pending;
  // IO thread.
  std::deque<std::function<void()>> waiting;
  bool inFlight = false;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

NetBackendClient::NetBackendClient(engine::Engine& engine, std::string serverUrl,
                                   NetBackendOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(serverUrl), std::move(options))) {}

NetBackendClient::~NetBackendClient() = default;

const std::string& NetBackendClient::playerId() const {
  return impl_->playerId;
}

std::size_t NetBackendClient::pendingCount() const {
  return impl_->pending.size();
}

void NetBackendClient::LoginWithDeviceKey(const std::string& titleId, const std::string& deviceKey,
                                          bool createIfMissing,
                                          std::function<void(services::LoginResult)> done,
                                          services::ErrorCallback failed) {
  impl_->Call(
      http::verb::post, "/v1/sessions/device",
      json{{"titleId", titleId}, {"deviceKey", deviceKey}, {"createIfMissing", createIfMissing}},
      false, impl_->ExpectSignIn(std::move(done), std::move(failed)));
}

void NetBackendClient::LoginWithEmail(const std::string& titleId, const std::string& email,
                                      const std::string& password,
                                      std::function<void(services::LoginResult)> done,
                                      services::ErrorCallback failed) {
  impl_->Call(http::verb::post, "/v1/sessions/email",
              json{{"titleId", titleId}, {"email", email}, {"password", password}}, false,
              impl_->ExpectSignIn(std::move(done), std::move(failed)));
}

void NetBackendClient::LoginWithSocialToken(const std::string& titleId,
                                            const std::string& accessToken, bool createIfMissing,
                                            std::function<void(services::LoginResult)> done,
                                            services::ErrorCallback failed) {
  impl_->Call(
      http::verb::post, "/v1/sessions/social",
      json{
          {"titleId", titleId}, {"accessToken", accessToken}, {"createIfMissing", createIfMissing}},
      false, impl_->ExpectSignIn(std::move(done), std::move(failed)));
}

void NetBackendClient::RegisterWithEmail(const std::string& titleId, const std::string& email,
                                         const std::string& password,
                                         std::function<void(services::LoginResult)> done,
                                         services::ErrorCallback failed) {
  impl_->Call(http::verb::post, "/v1/accounts",
              json{{"titleId", titleId}, {"email", email}, {"password", password}}, false,
              impl_->ExpectSignIn(std::move(done), std::move(failed)));
}

void NetBackendClient::LinkSocialAccount(const std::string& accessToken, bool force,
                                         services::DoneCallback done,
                                         services::ErrorCallback failed) {
  impl_->Call(http::verb::put, "/v1/me/social-link",
              json{{"accessToken", accessToken}, {"force", force}}, true,
              impl_->ExpectDone(std::move(done), std::move(failed)));
}

void NetBackendClient::SetDisplayName(const std::string& name, services::DoneCallback done,
                                      services::ErrorCallback failed) {
  impl_->Call(http::verb::put, "/v1/me/display-name", json{{"displayName", name}}, true,
              impl_->ExpectDone(std::move(done), std::move(failed)));
}

void NetBackendClient::GetRecord(const std::string& id, std::function<void(services::Record)> done,
                                 services::ErrorCallback failed) {
  impl_->Call(http::verb::get, "/v1/players/" + PathPart(id) + "/record", std::nullopt, true,
              impl_->Expect<services::Record>(
                  [](const json& j) {
                    services::Record record;
                    for (const auto& [key, e] : j.at("record").items())
                      record[key] = services::RecordEntry{e.at("value").get<std::string>(),
                                                          e.at("lastUpdated").get<std::int64_t>(),
                                                          e.at("isPublic").get<bool>()};
                    return record;
                  },
                  std::move(done), std::move(failed)));
}

void NetBackendClient::UpdateRecord(const services::RecordChanges& changes, bool isPublic,
                                    services::DoneCallback done, services::ErrorCallback failed) {
  json list = json::array();
  for (const auto& [key, value] : changes) list.push_back({{"key", key}, {"value", value}});
  impl_->Call(http::verb::patch, "/v1/me/record",
              json{{"changes", std::move(list)}, {"isPublic", isPublic}}, true,
              impl_->ExpectDone(std::move(done), std::move(failed)));
}

void NetBackendClient::GetFriends(bool includeSocialFriends,
                                  std::function<void(std::vector<services::FriendInfo>)> done,
                                  services::ErrorCallback failed) {
  impl_->Call(http::verb::get,
              std::string("/v1/me/friends?includeSocialFriends=") +
                  (includeSocialFriends ? "true" : "false"),
              std::nullopt, true,
              impl_->Expect<std::vector<services::FriendInfo>>(
                  [](const json& j) {
                    std::vector<services::FriendInfo> out;
                    for (const json& f : j.at("friends"))
                      out.push_back({f.at("playerId").get<std::string>(),
                                     f.at("displayName").get<std::string>()});
                    return out;
                  },
                  std::move(done), std::move(failed)));
}

void NetBackendClient::AddFriend(const std::string& id, services::DoneCallback done,
                                 services::ErrorCallback failed) {
  impl_->Call(http::verb::put, "/v1/me/friends/" + PathPart(id), std::nullopt, true,
              impl_->ExpectDone(std::move(done), std::move(failed)));
}

void NetBackendClient::RemoveFriend(const std::string& id, services::DoneCallback done,
                                    services::ErrorCallback failed) {
  impl_->Call(http::verb::delete_, "/v1/me/friends/" + PathPart(id), std::nullopt, true,
              impl_->ExpectDone(std::move(done), std::move(failed)));
}

void NetBackendClient::SendRecoveryEmail(const std::string& email, const std::string& titleId,
                                         services::DoneCallback done,
                                         services::ErrorCallback failed) {
  impl_->Call(http::verb::post, "/v1/recovery-emails", json{{"email", email}, {"titleId", titleId}},
              false, impl_->ExpectDone(std::move(done), std::move(failed)));
}

void NetBackendClient::GetRoomServiceToken(const std::string& appId,
                                           std::function<void(std::string)> done,
                                           services::ErrorCallback failed) {
  impl_->Call(
      http::verb::post, "/v1/me/tokens", json{{"appId", appId}}, true,
      impl_->Expect<std::string>([](const json& j) { return j.at("token").get<std::string>(); },
                                 std::move(done), std::move(failed)));
}

}  // namespace kestrova::net
