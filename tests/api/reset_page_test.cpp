// The password-reset page through BackendApi::Handle: the form, its answers and their headers,
// escaping, form decoding and the limit per address.
#include "server/api/reset_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "server/api/backend_api.h"
#include "server/backend/backend_store.h"

namespace kestrova::api {
namespace {

using relay::HttpRequest;
using relay::HttpResponse;

// Names are compared exactly, including case, and the first match wins. A missing header gives an
// empty string, which fails a comparison with the expected value.
std::string Header(const HttpResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return {};
}

class ResetPageTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }
  void Make(ApiOptions options) {
    backend::BackendConfig config;
    config.titleId = "4E5A1";
    config.tokenSecret = "api-test-secret-of-enough-length";
    config.passwordCost = backend::PasswordHashCost::Minimum();
    config.random = backend::SeededRandom(3);
    config.publicUrl = "http://127.0.0.1:7460";
    api.reset();
    store = std::move(backend::BackendStore::Open(config)).value();
    options.clock = [t = now] { return *t; };
    api = std::make_unique<BackendApi>(store, std::move(options));
    ASSERT_TRUE(store->RegisterWithEmail("4E5A1", "ana@example.org", "old-secret").ok());
  }
  // The body is sent as plain text because the callers need two formats: JSON for the recovery
  // mail and form fields for the page.
  HttpResponse Call(std::string method, std::string target, std::string body = {},
                    std::string address = "192.0.2.1") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    r.remoteAddress = std::move(address);
    return api->Handle(r);
  }
  // Asks for the mail over the API; the link's token.
  std::string Token() {
    const auto r = Call("POST", "/v1/recovery-emails",
                        nlohmann::json{{"email", "ana@example.org"}, {"titleId", "4E5A1"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // The newest mail is the one just asked for. The text is copied into a named string because
    // the match results point into it and are read after the search.
    const std::string body = store->Outbox().back().body;
    std::smatch found;
    static const std::regex link("http://127\\.0\\.0\\.1:7460/v1/password-reset\\?token=(\\S{43})");
    EXPECT_TRUE(std::regex_search(body, found, link)) << body;
    return found.size() > 1 ? found[1].str() : "";
  }
  // Asks the store directly, so a check of the password does not depend on the sign-in route.
  std::string SignIn(const std::string& password) {
    auto r = store->LoginWithEmail("4E5A1", "ana@example.org", password);
    return r ? "ok" : std::string(backend::ErrorCodeName(r.error().code));
  }

  std::shared_ptr<double> now = std::make_shared<double>(0);
  std::shared_ptr<backend::BackendStore> store;
  std::unique_ptr<BackendApi> api;
};

TEST_F(ResetPageTest, TheLinkShowsAFormThatSetsTheNewPasswordOnce) {
  const std::string token = Token();
  const HttpResponse form = Call("GET", "/v1/password-reset?token=" + token);
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.contentType, "text/html; charset=utf-8");
  // The action is relative: from /v1/password-reset it leads back to the same path, without the
  // token in the query. The token travels in a form field instead, as the next check shows.
  EXPECT_NE(form.body.find("<form method=\"post\" action=\"password-reset\">"), std::string::npos);
  EXPECT_NE(form.body.find("name=\"token\" value=\"" + token + "\""), std::string::npos);
  EXPECT_NE(form.body.find("minlength=\"6\""), std::string::npos);

  const std::string fields = "token=" + token;
  struct Step {
    const char* name;
    std::string body;
    int status;
    const char* shows;
  };
  // The order matters, since all steps use the same token. The first two are refused and must
  // leave it usable, the third spends it, and the fourth finds it spent. "short" has 5 characters,
  // one below the minimum of 6.
  const Step steps[] = {
      {"different passwords", fields + "&password=new-secret&repeat=new-secreT", 400,
       "The two passwords differ."},
      {"too short", fields + "&password=short&repeat=short", 400,
       "Password must have at least 6 characters"},
      {"accepted", fields + "&password=new+secret%21&repeat=new+secret%21", 200,
       "Your password has been changed"},
      {"used up", fields + "&password=third-one&repeat=third-one", 410,
       "This link is not valid any more"},
  };
  for (const Step& s : steps) {
    const HttpResponse r = Call("POST", "/v1/password-reset", s.body);
    EXPECT_EQ(r.status, s.status) << s.name << "\n" << r.body;
    EXPECT_NE(r.body.find(s.shows), std::string::npos) << s.name << "\n" << r.body;
  }
  // The form sent new+secret%21, where the plus stands for a space and %21 for an exclamation
  // mark, so the stored password must be the decoded text.
  EXPECT_EQ(SignIn("new secret!"), "ok");
  EXPECT_EQ(SignIn("old-secret"), "InvalidCredentials");
  EXPECT_EQ(Call("GET", "/v1/password-reset?token=" + token).status, 410);
}

TEST_F(ResetPageTest, EveryAnswerForbidsScriptsCachingFramingAndReferrers) {
  const std::string token = Token();
  // One answer of each sort: the form, an unknown token, a malformed escape in the query, and a
  // refused post with a valid token.
  const HttpResponse answers[] = {
      Call("GET", "/v1/password-reset?token=" + token),
      Call("GET", "/v1/password-reset?token=unknown"),
      Call("GET", "/v1/password-reset?token=%zz"),
      Call("POST", "/v1/password-reset", "token=" + token + "&password=a&repeat=a"),
  };
  for (const HttpResponse& r : answers) {
    // With default-src 'none' and no script-src, scripts are blocked too. The whole value is
    // compared, so any change to the policy has to be made here as well.
    EXPECT_EQ(Header(r, "Content-Security-Policy"),
              "default-src 'none'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Header(r, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.body.find("<script"), std::string::npos);
    // Searching for the bare word also rules out ordinary links, so the page text cannot show a
    // full address either.
    EXPECT_EQ(r.body.find("http"), std::string::npos) << "no outside resource";
  }
  EXPECT_EQ(answers[1].status, 410);
  EXPECT_EQ(answers[2].status, 400);
}

TEST_F(ResetPageTest, OutsideTextIsEscaped) {
  // The leading quote and bracket would close an attribute value, and the rest would then start a
  // script. The text is passed in both places where the page takes text from outside.
  const std::string evil = "\"><script>alert('x')</script>&";
  const HttpResponse page = ResetPageAnswer(400, ResetView::Form, evil, "<b>" + evil);
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>"), std::string::npos);
  EXPECT_NE(page.body.find("&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;"),
            std::string::npos)
      << page.body;
  // Ampersands must not be escaped after the other characters, or the &lt; made from < would turn
  // into &amp;lt;.
  EXPECT_EQ(HtmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
}

TEST(ResetForm, FieldsAreDecodedAndMalformedEscapesRefused) {
  using Fields = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    std::optional<Fields> expected;
  };
  // Fields are split before they are decoded, so %26 and %3D end up inside the value p&ss= x. The
  // first of two equal names wins, empty parts are skipped, and a name without an equals sign gets
  // an empty value. One bad escape, in a name or a value, refuses the whole form.
  const Case cases[] = {
      {"", Fields{}},
      {"a=1&b=2", Fields{{"a", "1"}, {"b", "2"}}},
      {"password=p%26ss%3D+x&token=T", Fields{{"password", "p&ss= x"}, {"token", "T"}}},
      {"a=1&a=2", Fields{{"a", "1"}}},
      {"flag&&b=", Fields{{"flag", ""}, {"b", ""}}},
      {"a=%C3%BC", Fields{{"a", "\xc3\xbc"}}},
      {"a=%4", std::nullopt},
      {"a=%zz", std::nullopt},
      {"a%=1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseForm(c.text), c.expected) << c.text;
}

TEST_F(ResetPageTest, AnAddressThatKeepsTryingIsHeldBack) {
  ApiOptions options;
  // Three requests at once, then one token every 10 seconds. Showing the form and posting it draw
  // on the same bucket, so after three GETs the POST is held back for 1 / 0.1 = 10 seconds.
  options.limits.resetPerAddress = {3, 0.1};
  Make(options);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Call("GET", "/v1/password-reset?token=guess" + std::to_string(i)).status, 410);
  const HttpResponse held = Call("POST", "/v1/password-reset", "token=x&password=p&repeat=p");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.retryAfterSeconds, 10);
  EXPECT_EQ(held.contentType, "text/html; charset=utf-8");
  // A different address has its own bucket, so it reaches the token check and gets 410.
  EXPECT_EQ(Call("GET", "/v1/password-reset?token=x", {}, "192.0.2.99").status, 410);
  *now += 10;
  EXPECT_EQ(Call("GET", "/v1/password-reset?token=x").status, 410);
}

}  // namespace
}  // namespace kestrova::api
