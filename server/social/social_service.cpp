// Routes of the social network's HTTP face: forms and queries in, JSON or HTML out.
#include "server/social/social_service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/http/http_fetch.h"
#include "server/api/reset_page.h"
#include "server/api/worker_pool.h"
#include "server/social/oauth_provider.h"
#include "server/social/picture.h"

namespace kestrova::social {

using nlohmann::json;
using relay::HttpRequest;
using relay::HttpResponse;

// Serves the social network's sign-in pages, token endpoints, graph calls and pictures over HTTP.
// A request enters through the hook, waits in a worker pool and reaches Handle, which limits its
// body and turns exceptions into error answers. Serve then parses the query and picks the route;
// the OAuth decisions are left to the shared provider, and graph paths go on to Graph once the
// bearer token has been matched to a user. Helpers deep in the parsing throw BadRequest instead of
// passing errors up, so they must run beneath Handle. After Stop, new requests are answered with
// 503.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Empty pairs are skipped and a name without '=' gets an empty value: "a=1&&b" yields a = "1"
    // and b = "".
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = FormDecode(pair.substr(0, eq));
    auto value =
        FormDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
    // The 65th pair refuses the whole text, which bounds the work and memory one request can ask
    // for.
    if (out.size() > 64) return std::nullopt;
  }
  return out;
}

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// Thrown for input the client got wrong; Handle catches it and answers 400 with this message, so
// the text must be fit for the client to read.
struct BadRequest {
  std::string message;
};

// A missing parameter and an empty one both come back as "", so callers cannot tell them apart.
// The scan goes through the whole form even after a match, because it has to count repeats.
std::string Field(const Form& form, std::string_view name) {
  std::string value;
  int seen = 0;
  for (const auto& [k, v] : form)
    if (k == name) {
      value = v;
      ++seen;
    }
  // RFC 6749 3.1: a parameter sent twice is an error.
  if (seen > 1) throw BadRequest{"the parameter '" + std::string(name) + "' appears twice"};
  return value;
}

HttpResponse Json(int status, const json& body) {
  HttpResponse r;
  r.status = status;
  // The replace handler swaps invalid UTF-8 for U+FFFD. With the default handler dump would throw,
  // and text echoed from a request could turn a 400 into a 500.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  r.headers.emplace_back("Pragma", "no-cache");
  return r;
}

// `code` goes into a quoted header value without escaping, so pass plain tokens such as
// "invalid_token"; `message` appears in the JSON body only.
HttpResponse GraphError(int status, std::string_view code, std::string_view message) {
  HttpResponse r = Json(status, json{{"error", {{"code", code}, {"message", message}}}});
  if (status == 401)
    r.headers.emplace_back("WWW-Authenticate",
                           "Bearer realm=\"kestrova\", error=\"" + std::string(code) + "\"");
  return r;
}

// The title is escaped here but `content` is inserted as it stands, so callers must pass anything
// variable in it through HtmlEscape first.
HttpResponse Page(int status, const std::string& title, const std::string& content) {
  HttpResponse r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      HtmlEscape(title) +
      "</title><style>"
      "body{font-family:sans-serif;background:#eef1f5;margin:0;display:flex;"
      "justify-content:center;align-items:center;min-height:100vh}"
      "main{background:#fff;padding:2em;border-radius:8px;box-shadow:0 2px 8px #0002;"
      "width:20em}h1{font-size:1.3em;margin-top:0}label{display:block;margin:.8em 0 .2em}"
      "input{width:100%;box-sizing:border-box;padding:.5em;font-size:1em}"
      ".buttons{margin-top:1.2em;display:flex;gap:.5em}"
      "button{flex:1;padding:.6em;font-size:1em}.notice{color:#b00020}"
      "</style></head><body><main>" +
      content + "</main></body></html>\n";
  // No scripts, no framing by another site, nothing sent on to other sites.
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

HttpResponse LoginPage(const AuthorizeOutcome& o) {
  std::string content = "<h1>Sign in to Kestrova Social</h1><p>The app <b>" +
                        HtmlEscape(o.clientId) +
                        "</b> asks to see your name, picture and friends.</p>";
  if (!o.message.empty()) content += "<p class=\"notice\">" + HtmlEscape(o.message) + "</p>";
  // The hidden field carries the request id back, which ties the posted form to the authorization
  // request the provider kept. The pressed button's value arrives as `action`, and formnovalidate
  // lets Cancel submit although the required inputs are empty.
  content +=
      "<form method=\"post\" action=\"/oauth/authorize\">"
      "<input type=\"hidden\" name=\"request\" value=\"" +
      HtmlEscape(o.requestId) +
      "\">"
      "<label for=\"login\">Login</label>"
      "<input id=\"login\" name=\"login\" autocomplete=\"username\" required>"
      "<label for=\"password\">Password</label>"
      "<input id=\"password\" name=\"password\" type=\"password\" "
      "autocomplete=\"current-password\" required>"
      "<div class=\"buttons\"><button id=\"signin\" type=\"submit\" name=\"action\" "
      "value=\"login\">Sign in</button>"
      "<button id=\"cancel\" type=\"submit\" name=\"action\" value=\"cancel\" formnovalidate>"
      "Cancel</button></div></form>";
  // A first view has no message and is 200; a message means the last attempt failed and gives 401.
  // Limited is tested first because it may carry a message too and must stay 429.
  int status = 200;
  if (o.kind == AuthorizeOutcome::Kind::Limited)
    status = 429;
  else if (!o.message.empty())
    status = 401;
  HttpResponse r = Page(status, "Sign in", content);
  if (o.kind == AuthorizeOutcome::Kind::Limited) r.retryAfterSeconds = o.retryAfter;
  return r;
}

HttpResponse Answer(const AuthorizeOutcome& o) {
  switch (o.kind) {
    case AuthorizeOutcome::Kind::LoginPage:
    case AuthorizeOutcome::Kind::Limited:
      return LoginPage(o);
    case AuthorizeOutcome::Kind::Redirect: {
      HttpResponse r;
      // 303 makes the browser fetch the location with GET even after the login form's POST, so the
      // posted password is not repeated to the client's address.
      r.status = 303;
      r.contentType = "text/plain; charset=utf-8";
      r.body = "redirecting\n";
      r.headers.emplace_back("Location", o.location);
      r.headers.emplace_back("Referrer-Policy", "no-referrer");
      return r;
    }
    case AuthorizeOutcome::Kind::ErrorPage:
      break;
  }
  // An error page with a waiting time means too many pages were opened and is 429; without one the
  // request itself was bad and is 400.
  HttpResponse r =
      Page(o.retryAfter > 0 ? 429 : 400, "Sign-in problem",
           "<h1>Sign-in problem</h1><p class=\"notice\">" + HtmlEscape(o.message) + "</p>");
  r.retryAfterSeconds = o.retryAfter;
  return r;
}

// "picture.width(200).height(100)" -> name "picture" and its modifiers.
struct FieldSpec {
  std::string name;
  // The size in pixels when no modifier is given; names other than "picture" carry it too, but it
  // is ignored for them.
  int width = 50, height = 50;
};

// Splits at commas, then reads the modifiers after each name. In "id,picture.width(200)" the
// second item has the name "picture" and the modifiers ".width(200)", giving key "width" and value
// 200 while the height stays 50. Names are not checked here: UserFields refuses the unknown ones.
std::vector<FieldSpec> ParseFields(std::string_view text) {
  std::vector<FieldSpec> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    // Checked before an entry is added, so 16 fields pass and the 17th is refused.
    if (out.size() >= 16) throw BadRequest{"too many fields"};
    FieldSpec f;
    const auto dot = item.find('.');
    f.name = std::string(item.substr(0, dot));
    std::string_view mods = dot == std::string_view::npos ? std::string_view{} : item.substr(dot);
    while (!mods.empty()) {
      // .width(N) or .height(N)
      const auto open = mods.find('('), close = mods.find(')');
      // The leading '.' puts `open` at 1 or later, and `close` lies after it, so the lengths
      // computed for `key` and `arg` cannot wrap below zero.
      if (mods.front() != '.' || open == std::string_view::npos ||
          close == std::string_view::npos || close < open)
        throw BadRequest{"a malformed field modifier"};
      const std::string_view key = mods.substr(1, open - 1),
                             arg = mods.substr(open + 1, close - open - 1);
      int value = 0;
      const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
      // The number must fill the whole argument, so "" and "20x" are refused as well as 0 and
      // 1025.
      if (ec != std::errc{} || end != arg.data() + arg.size() || value < 1 ||
          value > kMaxPictureSide)
        throw BadRequest{"a picture side must be 1 to " + std::to_string(kMaxPictureSide)};
      if (key == "width") {
        f.width = value;
      } else if (key == "height") {
        f.height = value;
      } else {
        throw BadRequest{"unknown field modifier '" + std::string(key) + "'"};
      }
      // What follows the ')' has to start with '.' on the next round. A modifier given twice
      // overwrites the earlier value.
      mods = mods.substr(close + 1);
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

struct SocialService::Impl {
  Impl(std::shared_ptr<OAuthProvider> p, SocialServiceOptions o)
      : provider(std::move(p)),
        options(std::move(o)),
        pool(options.workers, options.queueCapacity) {}

  // Lets BadRequest and other exceptions escape, so call it through SocialService::Handle.
  HttpResponse Serve(const HttpRequest& request);
  HttpResponse Graph(const HttpRequest& request, std::string_view path, const Form& query);
  std::string Base(const HttpRequest& request) const;
  // The user the request's bearer token stands for; null, with the 401 to answer in `refused`,
  // when there is none.
  const SocialUser* Caller(const HttpRequest& request, HttpResponse& refused) const;
  json UserFields(const SocialUser& user, const std::vector<FieldSpec>& fields,
                  const std::string& base) const;

  std::shared_ptr<OAuthProvider> provider;
  SocialServiceOptions options;
  // Members are initialised in declaration order, so `options` must stay above the pool that takes
  // its size from it. Destruction runs in reverse, and the pool goes while the provider reference
  // is still held.
  api::WorkerPool pool;
  // Atomic because Stop may set it while the hook's functions read it on other threads.
  std::atomic<bool> stopped{false};
};

// A configured public URL is used as it is and wins over the Host header. The result has no
// trailing slash unless the configured one does; callers append paths that begin with '/'.
std::string SocialService::Impl::Base(const HttpRequest& request) const {
  if (!options.publicUrl.empty()) return options.publicUrl;
  // The Host the browser or game used; only host and port characters, so it cannot inject.
  std::string host = request.host;
  // An empty host, one longer than 255 bytes or one with another character, such as '/' or a
  // quote, is replaced by the loopback address, because the result ends up in links and metadata.
  const bool plain =
      !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
               c == '[' || c == ']';
      });
  if (!plain) host = "127.0.0.1";
  return (options.tls ? "https://" : "http://") + host;
}

const SocialUser* SocialService::Impl::Caller(const HttpRequest& request,
                                              HttpResponse& refused) const {
  constexpr std::string_view bearer = "Bearer ";
  const std::string_view authorization = request.authorization;
  if (!authorization.starts_with(bearer)) {
    refused = GraphError(401, "invalid_token", "a bearer access token is required");
    return nullptr;
  }
  auto user = provider->Verify(authorization.substr(bearer.size()));
  if (!user) {
    refused = GraphError(401, "invalid_token", user.error().message);
    return nullptr;
  }
  // A token can still verify when its user is not found in the directory, so this lookup needs its
  // own 401.
  const SocialUser* me = provider->directory().ById(user.value());
  if (!me) refused = GraphError(401, "invalid_token", "the token's user is no longer known");
  return me;
}

// The id is included whether asked for or not, and an unknown field name fails the whole request
// instead of being left out.
json SocialService::Impl::UserFields(const SocialUser& user, const std::vector<FieldSpec>& fields,
                                     const std::string& base) const {
  json out = json::object();
  out["id"] = user.id;
  for (const FieldSpec& f : fields) {
    if (f.name == "id") continue;
    if (f.name == "name") {
      out["name"] = user.name;
    } else if (f.name == "picture") {
      // The URL leads to the pictures route in Serve, which reads `w` and `h` back. Width and
      // height here are the asked values; a user's own picture is served unresized, so its real
      // size may differ.
      out["picture"] = {{"data",
                         {{"url", base + "/social/pictures/" + user.id + "?w=" +
                                      std::to_string(f.width) + "&h=" + std::to_string(f.height)},
                          {"width", f.width},
                          {"height", f.height},
                          {"is_silhouette", user.picture.empty()}}}};
    } else {
      // The name is cut to 32 bytes because it comes from the request and is echoed in the answer.
      throw BadRequest{"unknown field '" + f.name.substr(0, 32) + "'"};
    }
  }
  return out;
}

// The token is checked before the path, so a call without a valid one gets 401 even for a path
// that does not exist. The fields are parsed before the path is chosen too, so malformed ones also
// fail the POST calls.
HttpResponse SocialService::Impl::Graph(const HttpRequest& request, std::string_view path,
                                        const Form& query) {
  HttpResponse refused;
  const SocialUser* me = Caller(request, refused);
  if (!me) return refused;
  const std::string base = Base(request);
  const auto fields = ParseFields(Field(query, "fields"));
  if (path == "/graph/me" && request.method == "GET")
    return Json(200, UserFields(*me, fields, base));
  if (path == "/graph/me/invitable_friends" && request.method == "GET") {
    int limit = 25;
    if (const std::string l = Field(query, "limit"); !l.empty()) {
      const auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), limit);
      // The whole text must be a number; "10x" is an error and not a limit of 10.
      if (ec != std::errc{} || end != l.data() + l.size() || limit < 1 || limit > 5000)
        throw BadRequest{"limit must be 1 to 5000"};
    }
    json data = json::array();
    for (const std::string& id : me->friends) {
      // Counts the entries written, not the ids visited, so friends missing from the directory do
      // not use up the limit.
      if (static_cast<int>(data.size()) >= limit) break;
      if (const SocialUser* f = provider->directory().ById(id))
        data.push_back(UserFields(*f, fields, base));
    }
    return Json(200, json{{"data", std::move(data)}});
  }
  // Known write paths are told apart first, so that a wrong method on one of them gets 405 while
  // an unknown path gets 404.
  const bool writable =
      path == "/graph/me/apprequests" || path == "/graph/me/feed" || path == "/graph/me/share";
  if (!writable) return GraphError(404, "invalid_request", "no such graph path");
  if (request.method != "POST")
    return GraphError(405, "invalid_request", "method not allowed here");
  auto form = ParseForm(request.body);
  if (!form) throw BadRequest{"the form is malformed"};
  if (path == "/graph/me/apprequests") {
    std::vector<std::string> to;
    const std::string recipients = Field(*form, "to");
    std::string_view list = recipients;
    while (!list.empty()) {
      const auto comma = list.find(',');
      // Skips empty items, so "a,,b" gives two recipients.
      if (comma != 0) to.emplace_back(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      // Stops at 51 entries, one above the maximum: the provider still receives a list that is
      // visibly too long, not one quietly cut to the allowed size, and the rest is not copied.
      if (to.size() > OAuthProvider::kMaxRecipients) break;
    }
    auto sent = provider->SendAppRequest(me->id, Field(*form, "message"), to);
    if (!sent) return GraphError(400, "invalid_request", sent.error().message);
    return Json(200, json{{"request", sent.value().id}, {"to", sent.value().to}});
  }
  if (path == "/graph/me/feed" || path == "/graph/me/share") {
    std::string title = Field(*form, "title");
    // Either parameter may carry the title; `name` counts only when `title` is missing or empty.
    if (title.empty()) title = Field(*form, "name");
    auto post = provider->Share(me->id, Field(*form, "link"), title);
    if (!post) return GraphError(400, "invalid_request", post.error().message);
    // A post on the user's feed has an id; a share through the dialog names none.
    return Json(200, path == "/graph/me/feed" ? json{{"id", post.value()}} : json::object());
  }
  return GraphError(404, "invalid_request", "no such graph path");
}

// Most routes test path and method together, so a known path with the wrong method falls through
// to the 404 at the end. The query is parsed first, and a malformed one is a 400 whatever the
// path.
HttpResponse SocialService::Impl::Serve(const HttpRequest& request) {
  std::string_view target = request.target;
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  auto query = ParseForm(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
  if (!query) throw BadRequest{"the query is malformed"};
  const bool get = request.method == "GET", post = request.method == "POST";

  if (path == "/.well-known/oauth-authorization-server" && get) {
    const std::string base = Base(request);
    return Json(200, json{{"issuer", base},
                          {"authorization_endpoint", base + "/oauth/authorize"},
                          {"token_endpoint", base + "/oauth/token"},
                          {"revocation_endpoint", base + "/oauth/revoke"},
                          {"userinfo_endpoint", base + "/oauth/userinfo"},
                          {"graph_endpoint", base + "/graph"},
                          {"response_types_supported", {"code"}},
                          {"grant_types_supported", {"authorization_code"}},
                          {"code_challenge_methods_supported", {"S256"}},
                          {"token_endpoint_auth_methods_supported", {"none"}}});
  }
  if (path == "/oauth/authorize" && get) {
    // Filled by position: the order must match the members of AuthorizeRequest. They are all
    // strings, so a swapped pair would still compile.
    AuthorizeRequest r{Field(*query, "response_type"),
                       Field(*query, "client_id"),
                       Field(*query, "redirect_uri"),
                       Field(*query, "state"),
                       Field(*query, "scope"),
                       Field(*query, "code_challenge"),
                       Field(*query, "code_challenge_method")};
    return Answer(provider->Authorize(r, request.remoteAddress));
  }
  if (path == "/oauth/authorize" && post) {
    auto form = ParseForm(request.body);
    if (!form) throw BadRequest{"the form is malformed"};
    const std::string id = Field(*form, "request");
    // Cancel is handled before the login and password are read, so it needs neither. Any other
    // `action`, or none, counts as a login attempt.
    if (Field(*form, "action") == "cancel") return Answer(provider->Deny(id));
    return Answer(provider->SubmitLogin(id, Field(*form, "login"), Field(*form, "password"),
                                        request.remoteAddress));
  }
  if (path == "/oauth/token" && post) {
    auto form = ParseForm(request.body);
    // The token endpoint reports errors as a flat `error` and `error_description` as RFC 6749 5.2
    // defines, not as the nested object GraphError builds.
    if (!form)
      return Json(400, json{{"error", "invalid_request"}, {"error_description", "malformed form"}});
    TokenRequest r{Field(*form, "grant_type"), Field(*form, "code"), Field(*form, "redirect_uri"),
                   Field(*form, "client_id"), Field(*form, "code_verifier")};
    const TokenOutcome o = provider->ExchangeCode(r);
    if (!o.error.empty())
      return Json(o.status, json{{"error", o.error}, {"error_description", o.description}});
    return Json(200, json{{"access_token", o.accessToken},
                          {"token_type", "Bearer"},
                          {"expires_in", o.expiresIn},
                          {"scope", o.scope},
                          {"user_id", o.userId}});
  }
  if (path == "/oauth/revoke" && post) {
    auto form = ParseForm(request.body);
    if (!form) return Json(400, json{{"error", "invalid_request"}});
    // Revoke returns nothing, so an unknown or missing token also gets 200, as RFC 7009 expects
    // for invalid tokens.
    provider->Revoke(Field(*form, "token"));
    return Json(200, json::object());
  }
  if (path == "/oauth/userinfo" && get) {
    HttpResponse refused;
    const SocialUser* me = Caller(request, refused);
    if (!me) return refused;
    return Json(200, json{{"sub", me->id}, {"name", me->name}});
  }
  if (path.starts_with("/graph/")) return Graph(request, path, *query);
  constexpr std::string_view pictures = "/social/pictures/";
  // No bearer token is asked for here, so an image element can load the URL that UserFields hands
  // out.
  if (path.starts_with(pictures) && get) {
    const SocialUser* user = provider->directory().ById(path.substr(pictures.size()));
    if (!user) return GraphError(404, "not_found", "no such picture");
    HttpResponse r;
    // An uploaded picture goes out with its stored type and ignores `w` and `h`; only a generated
    // one follows them.
    if (!user->picture.empty()) {
      r.body = user->picture;
      r.contentType = user->pictureType;
    } else {
      // More lenient than ParseFields: a missing or malformed side becomes 50 and a number out of
      // range is clamped, so "20x" gives 50, "0" gives 1 and "5000" gives 1024. A side sent twice
      // still throws in Field.
      auto side = [&](std::string_view name) {
        int v = 50;
        const std::string t = Field(*query, name);
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || ec != std::errc{} || end != t.data() + t.size()) v = 50;
        return std::clamp(v, 1, kMaxPictureSide);
      };
      r.body = GeneratedPicture(user->id, side("w"), side("h"));
      r.contentType = "image/png";
    }
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
  }
  return GraphError(404, "not_found", "no such path or method");
}

SocialService::SocialService(std::shared_ptr<OAuthProvider> provider, SocialServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(provider), std::move(options))) {}

// Stops the pool before `impl_` is destroyed, because queued jobs call Handle on this object.
SocialService::~SocialService() {
  Stop();
}

HttpResponse SocialService::Handle(const HttpRequest& request) {
  // A body of exactly maxBodyBytes still passes.
  if (request.body.size() > impl_->options.maxBodyBytes)
    return GraphError(413, "invalid_request", "the request body is too large");
  try {
    return impl_->Serve(request);
  } catch (const BadRequest& bad) {
    // Keeps errors thrown during parsing in the shape token clients read, the same as Serve's own
    // token errors.
    if (std::string_view(request.target).starts_with("/oauth/token"))
      return Json(400, json{{"error", "invalid_request"}, {"error_description", bad.message}});
    return GraphError(400, "invalid_request", bad.message);
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the client gets a general message. The logged
    // target is cut to 64 bytes.
    spdlog::error("social: {} {} failed: {}", request.method, request.target.substr(0, 64),
                  e.what());
    return GraphError(500, "server_error", "the request could not be served");
  }
}

// The hook's functions capture `this`, so the service must outlive the hook and every call made
// through it.
relay::HttpHook SocialService::Hook() {
  relay::HttpHook hook;
  hook.prefix = "/oauth/";
  // Serve's routes lie under these prefixes; a new route elsewhere has to be added here as well.
  hook.matches = [](std::string_view path) {
    return path.starts_with("/oauth/") || path.starts_with("/graph/") ||
           path.starts_with("/social/") || path == "/.well-known/oauth-authorization-server";
  };
  hook.maxBodyBytes = impl_->options.maxBodyBytes;
  hook.handler = [this](HttpRequest request, std::function<void(HttpResponse)> reply) {
    // Request and reply are shared between the job and this function, so the reply is still at
    // hand for the 503 when the pool refuses the job.
    auto shared = std::make_shared<std::pair<HttpRequest, std::function<void(HttpResponse)>>>(
        std::move(request), std::move(reply));
    // The stop flag is read first, so once it is seen set nothing more is submitted.
    const bool queued = !impl_->stopped.load() && impl_->pool.Submit([this, shared] {
      shared->second(Handle(shared->first));
    });
    if (!queued) {
      HttpResponse busy = GraphError(503, "temporarily_unavailable", "the server is busy");
      busy.retryAfterSeconds = 1;
      shared->second(std::move(busy));
    }
  };
  hook.healthy = [this] { return !impl_->stopped.load(); };
  return hook;
}

void SocialService::Stop() {
  // Set before the pool is stopped, so requests arriving meanwhile get the 503 and `healthy`
  // already reports false. The destructor calls Stop again after an explicit call, so both steps
  // must bear repeating.
  impl_->stopped = true;
  impl_->pool.Stop();
}

}  // namespace kestrova::social
