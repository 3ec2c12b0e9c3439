// The social network's HTTP face through SocialService::Handle: the login page, the token
// endpoint's JSON answers, the graph's fields with and without a live token, and the pictures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/http/http_fetch.h"
#include "server/social/picture.h"
#include "server/social/social_service.h"
#include "tests/social/social_fixture.h"

namespace kestrova::social {
namespace {

using nlohmann::json;
using relay::HttpRequest;
using relay::HttpResponse;
using testing::kLoopback;
using testing::kVerifier;
using testing::ProviderFixture;

// Returns the first header whose name matches exactly, letter case included. A missing header
// gives an empty string, so a search in the result finds nothing and the expectation fails instead
// of crashing.
std::string HeaderOf(const HttpResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

// The base class builds the provider before the service member is initialised, so the constructor
// can hand it over. Service and fixture hold the same provider, which lets a test check through
// provider what happened over HTTP.
struct ServiceFixture : ProviderFixture {
  ServiceFixture() : service(provider, Options()) {}
  // Static because it is called while the members are still being initialised. The tests expect
  // this public URL as the prefix of picture links and metadata endpoints.
  static SocialServiceOptions Options() {
    SocialServiceOptions o;
    o.publicUrl = "http://games.example.org:7460";
    return o;
  }

  // An empty token leaves the authorization field empty rather than sending a bare "Bearer ", so
  // the default argument stands for a caller who isn't signed in.
  HttpResponse Get(const std::string& target, const std::string& token = "") {
    HttpRequest r{"GET", target, "", token.empty() ? "" : "Bearer " + token, "10.0.0.9", "h"};
    return service.Handle(r);
  }
  HttpResponse Post(const std::string& target, const std::string& body,
                    const std::string& token = "") {
    HttpRequest r{"POST", target, body, token.empty() ? "" : "Bearer " + token, "10.0.0.9", "h"};
    return service.Handle(r);
  }
  // The challenge is derived from kVerifier, and SignIn later presents kVerifier itself. Change
  // one without the other and the token exchange no longer matches.
  std::string AuthorizeQuery() const {
    return "/oauth/authorize?" + http::FormBody({{"response_type", "code"},
                                                 {"client_id", "kestrova"},
                                                 {"redirect_uri", kLoopback},
                                                 {"state", "s1"},
                                                 {"code_challenge", PkceChallenge(kVerifier)},
                                                 {"code_challenge_method", "S256"}});
  }
  // The whole flow over HTTP; the access token.
  std::string SignIn(const std::string& login, const std::string& password) {
    const HttpResponse page = Get(AuthorizeQuery());
    // The login page carries the pending request's id in a form field. The id runs from the end of
    // this marker to the next quote and has to go back with the credentials.
    const std::string marker = "name=\"request\" value=\"";
    const auto at = page.body.find(marker) + marker.size();
    const std::string id = page.body.substr(at, page.body.find('"', at) - at);
    const HttpResponse done =
        Post("/oauth/authorize",
             http::FormBody(
                 {{"request", id}, {"login", login}, {"password", password}, {"action", "login"}}));
    const std::string location = HeaderOf(done, "Location");
    // Skips the five characters of "code=" and reads up to the next ampersand. In
    // "x?code=abc&state=s1" the match is at 2, c is 7 and the ampersand is at 10, so three
    // characters are taken. With no ampersand the count is huge and substr stops at the end of the
    // string.
    const auto c = location.find("code=") + 5;
    const std::string code = location.substr(c, location.find('&', c) - c);
    // Client id and redirect URI repeat those of AuthorizeQuery, because the code was issued for
    // that pair.
    const HttpResponse token =
        Post("/oauth/token", http::FormBody({{"grant_type", "authorization_code"},
                                             {"code", code},
                                             {"redirect_uri", kLoopback},
                                             {"client_id", "kestrova"},
                                             {"code_verifier", kVerifier}}));
    // A JSON error object has no access_token and gives an empty string, which callers can test
    // for; a body that isn't JSON throws and ends the test.
    return json::parse(token.body).value("access_token", "");
  }

  SocialService service;
};

TEST(SocialService, TheLoginPageCarriesTheRequestAndRedirectsAfterTheForm) {
  ServiceFixture f;
  const HttpResponse page = f.Get(f.AuthorizeQuery());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<form method=\"post\" action=\"/oauth/authorize\">"),
            std::string::npos);
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_NE(HeaderOf(page, "Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);

  // The credentials are alice's real ones, so the made-up request id is what causes the 400.
  const HttpResponse wrong =
      f.Post("/oauth/authorize", "request=nope&login=alice&password=alice-pw");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("expired"), std::string::npos);

  const std::string token = f.SignIn("alice", "alice-pw");
  EXPECT_FALSE(token.empty());
  // Asks the provider directly, which shows that the token handed out over HTTP is one it
  // recognises itself.
  EXPECT_TRUE(f.provider->Verify(token).ok());
}

TEST(SocialService, OutsideTextOnPagesIsEscaped) {
  // The markup has to be a registered client id, or the request would not reach the login page
  // that prints it. Inside the raw string the backslash belongs to the JSON, so the parsed id
  // holds a plain quote and equals the C++ literal used in the query below.
  auto d = SocialDirectory::FromJson(
      testing::UsersJson(R"([{"client_id":"<script>x</script>\"'&"}])"), ".");
  ASSERT_TRUE(d.ok()) << d.error().message;
  auto provider = std::make_shared<OAuthProvider>(std::move(d).value(), [] {
    ProviderOptions o;
    o.hasher = testing::FastHasher();
    return o;
  }());
  SocialService service(provider);
  const std::string target =
      "/oauth/authorize?" + http::FormBody({{"response_type", "code"},
                                            {"client_id", "<script>x</script>\"'&"},
                                            {"redirect_uri", kLoopback},
                                            {"code_challenge", PkceChallenge(kVerifier)},
                                            {"code_challenge_method", "S256"}});
  const HttpResponse page = service.Handle({"GET", target, "", "", "a", "h"});
  // Stops here on any other status, since a page that never shows the client id would also contain
  // no script tag.
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  // Looks for the escaped id as well, because the absence of the raw tag alone would also hold if
  // the id were left out.
  EXPECT_NE(page.body.find("&lt;script&gt;x&lt;/script&gt;&quot;&#39;&amp;"), std::string::npos);
  EXPECT_EQ(HtmlEscape("a<b>\"c'&"), "a&lt;b&gt;&quot;c&#39;&amp;");
}

TEST(SocialService, TokenErrorsAreJsonWithTheirStatus) {
  ServiceFixture f;
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error;
  };
  // Each row is built to fail for one reason. The unknown code comes with otherwise well-formed
  // fields, the repeated parameter has the same value twice and is still refused, and "%zz" isn't
  // a hexadecimal escape.
  const Case cases[] = {
      {"no grant", "", 400, "invalid_request"},
      {"refresh grant", "grant_type=refresh_token&refresh_token=x", 400, "unsupported_grant_type"},
      {"unknown code",
       http::FormBody({{"grant_type", "authorization_code"},
                       {"code", "abc"},
                       {"redirect_uri", kLoopback},
                       {"client_id", "kestrova"},
                       {"code_verifier", kVerifier}}),
       400, "invalid_grant"},
      {"a parameter twice", "grant_type=authorization_code&grant_type=authorization_code", 400,
       "invalid_request"},
      {"bad escape", "grant_type=%zz", 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = f.Post("/oauth/token", c.body);
    EXPECT_EQ(r.status, c.status);
    // With exceptions off, a body that isn't JSON parses to a discarded value. The is_object check
    // then fails and prints the body, where a throw would hide it.
    const json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j.value("error", ""), c.error) << r.body;
  }
}

TEST(SocialService, TheGraphNeedsALiveBearerToken) {
  ServiceFixture f;
  const std::string token = f.SignIn("alice", "alice-pw");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(f.Get("/graph/me?fields=name").status, 401);
  EXPECT_EQ(f.Get("/graph/me?fields=name", "forged").status, 401);
  EXPECT_NE(
      HeaderOf(f.Get("/graph/me?fields=name", "forged"), "WWW-Authenticate").find("invalid_token"),
      std::string::npos);
  // The token must work once before it is revoked; otherwise the 401 afterwards would not prove
  // that revoking had any effect.
  EXPECT_EQ(f.Get("/graph/me?fields=name", token).status, 200);
  // Revoking sends the token in the form body and needs no bearer header.
  EXPECT_EQ(f.Post("/oauth/revoke", "token=" + token).status, 200);
  EXPECT_EQ(f.Get("/graph/me?fields=name", token).status, 401);
  // Bob is alice's friend, so the invitation would be acceptable with a live token and the 401
  // comes from the token alone.
  EXPECT_EQ(f.Post("/graph/me/apprequests", "message=hi&to=1002", token).status, 401);
}

TEST(SocialService, GraphFieldsAnswerInTheGamesShapes) {
  ServiceFixture f;
  const std::string token = f.SignIn("alice", "alice-pw");
  struct Case {
    const char* target;
    int status;
    // Left empty by the nullptr rows, where only the status and the error object matter. An ASSERT
    // inside one of these lambdas leaves the lambda, not the whole test.
    std::function<void(const json&)> check;
  };
  // The name is expected unescaped, as JSON needs no HTML escaping. Alice has one friend, so even
  // a limit of 5000 gives a single entry, while a limit of 0 is refused. Widths of 100 and 200
  // pass and 5000 does not.
  const Case cases[] = {
      {"/graph/me?fields=name", 200,
       [](const json& j) {
         EXPECT_EQ(j.at("name"), "Alice <Ann> & Co");
         EXPECT_EQ(j.at("id"), "1001");
         EXPECT_FALSE(j.contains("picture"));
       }},
      {"/graph/me?fields=picture.width(200).height(200)", 200,
       [](const json& j) {
         EXPECT_EQ(j.at("picture").at("data").at("url"),
                   "http://games.example.org:7460/social/pictures/1001?w=200&h=200");
       }},
      {"/graph/me/invitable_friends?limit=5000&fields=id,name,picture.width(100).height(100)", 200,
       [](const json& j) {
         ASSERT_EQ(j.at("data").size(), 1u);
         EXPECT_EQ(j["data"][0].at("id"), "1002");
         EXPECT_EQ(j["data"][0].at("name"), "Bob");
         EXPECT_EQ(j["data"][0].at("picture").at("data").at("url"),
                   "http://games.example.org:7460/social/pictures/1002?w=100&h=100");
       }},
      {"/graph/me/invitable_friends?limit=0&fields=id", 400, nullptr},
      {"/graph/me?fields=email", 400, nullptr},
      {"/graph/me?fields=picture.width(5000)", 400, nullptr},
      {"/graph/me?fields=picture.depth(3)", 400, nullptr},
      {"/graph/me?fields=picture.width(", 400, nullptr},
      {"/graph/you?fields=name", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = f.Get(c.target, token);
    EXPECT_EQ(r.status, c.status) << r.body;
    const json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    if (c.check) c.check(j);
    // Refusals must still be JSON objects with a message under "error", whatever the status.
    if (c.status >= 400) {
      EXPECT_TRUE(j.at("error").contains("message"));
    }
  }
}

TEST(SocialService, InvitationsAndSharesAnswerWithTheirIds) {
  ServiceFixture f;
  const std::string token = f.SignIn("alice", "alice-pw");
  const HttpResponse invite =
      f.Post("/graph/me/apprequests",
             http::FormBody({{"message", "Come play this great game!"}, {"to", "1002"}}), token);
  ASSERT_EQ(invite.status, 200) << invite.body;
  const json j = json::parse(invite.body);
  EXPECT_FALSE(j.at("request").get<std::string>().empty());
  EXPECT_EQ(j.at("to"), json::array({"1002"}));
  // Carol exists but isn't alice's friend, so a valid user id is not enough to be invited.
  EXPECT_EQ(f.Post("/graph/me/apprequests", "message=hi&to=1003", token).status, 400);

  // The same form goes to both endpoints to show how their answers differ: feed returns an id,
  // share does not.
  const std::string share = http::FormBody({{"link", "https://example.org/store"}, {"title", "T"}});
  const json feed = json::parse(f.Post("/graph/me/feed", share, token).body);
  EXPECT_FALSE(feed.at("id").get<std::string>().empty());
  const HttpResponse dialog = f.Post("/graph/me/share", share, token);
  EXPECT_EQ(dialog.status, 200);
  EXPECT_FALSE(json::parse(dialog.body).contains("id"));
  // A link with a scheme other than a web address is refused, even from a signed-in user.
  EXPECT_EQ(f.Post("/graph/me/share", "link=javascript:alert(1)", token).status, 400);
}

TEST(SocialService, EveryUserHasAPictureOfTheAskedSize) {
  ServiceFixture f;
  // No token is passed: pictures are served without signing in.
  const HttpResponse r = f.Get("/social/pictures/1002?w=100&h=60");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "image/png");
  // A PNG starts with an 8-byte signature, then the header chunk's length and type, 4 bytes each.
  // Width therefore sits at 16 and height at 20, and the reads below need at least 24 bytes.
  ASSERT_GT(r.body.size(), 24u);
  EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Reads a big-endian number, so bytes 0, 0, 0, 100 give 100. The casts matter where char is
  // signed: a byte of 200 would otherwise become -56 and spoil the upper bits.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(r.body[at]) << 24) |
           (static_cast<unsigned char>(r.body[at + 1]) << 16) |
           (static_cast<unsigned char>(r.body[at + 2]) << 8) |
           static_cast<unsigned char>(r.body[at + 3]);
  };
  EXPECT_EQ(be32(16), 100u);
  EXPECT_EQ(be32(20), 60u);
  EXPECT_EQ(f.Get("/social/pictures/9999").status, 404);
  // Decoded, the name is "../etc". An encoded slash must not lead to a path outside the pictures.
  EXPECT_EQ(f.Get("/social/pictures/..%2Fetc").status, 404);
}

TEST(SocialService, AUsersOwnPictureFileIsServedAsItIs) {
  const auto folder = std::filesystem::temp_directory_path() / "kestrova-social-pictures";
  std::filesystem::create_directories(folder);
  // At 3 by 2 the file differs from the 200 by 200 asked for later, so equal bytes prove that it
  // was not scaled or redrawn.
  const std::string png = GeneratedPicture("someone", 3, 2);
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // directory looks at it. Binary mode keeps newline bytes inside the PNG unchanged.
  std::ofstream(folder / "dana.png", std::ios::binary) << png;
  std::ofstream(folder / "notes.txt") << "not a picture";
  const std::string hash = testing::FastHasher().hash("pw");
  auto users = [&](const std::string& picture) {
    return R"({"users":[{"id":"dana","password_hash":")" + hash + R"(","picture":")" + picture +
           R"("}]})";
  };
  // A file of the wrong kind is refused while the directory loads, not when the picture is first
  // requested.
  EXPECT_NE(SocialDirectory::FromJson(users("notes.txt"), folder)
                .error()
                .message.find("neither PNG nor JPEG"),
            std::string::npos);
  auto d = SocialDirectory::FromJson(users("dana.png"), folder);
  ASSERT_TRUE(d.ok()) << d.error().message;
  auto provider = std::make_shared<OAuthProvider>(std::move(d).value(), [] {
    ProviderOptions o;
    o.hasher = testing::FastHasher();
    return o;
  }());
  SocialService service(provider);
  const HttpResponse r =
      service.Handle({"GET", "/social/pictures/dana?w=200&h=200", "", "", "a", "h"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "image/png");
  EXPECT_EQ(r.body, png);
  // A failed ASSERT above skips this and leaves the folder behind. The next run copes, since
  // create_directories accepts an existing folder and the streams overwrite the files.
  std::filesystem::remove_all(folder);
}

TEST(SocialService, TheMetadataNamesTheEndpoints) {
  ServiceFixture f;
  // Fetched without a token, as a client reads this to learn where to sign in.
  const json j = json::parse(f.Get("/.well-known/oauth-authorization-server").body);
  EXPECT_EQ(j.at("authorization_endpoint"), "http://games.example.org:7460/oauth/authorize");
  EXPECT_EQ(j.at("token_endpoint"), "http://games.example.org:7460/oauth/token");
  EXPECT_EQ(j.at("graph_endpoint"), "http://games.example.org:7460/graph");
  EXPECT_EQ(j.at("code_challenge_methods_supported"), json::array({"S256"}));
}

}  // namespace
}  // namespace kestrova::social
