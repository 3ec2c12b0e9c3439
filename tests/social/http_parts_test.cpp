// The small parts the clients build on: which addresses may be fetched, how a redirect's
// Location resolves, form encoding, and how a browser command line is split.
#include <gtest/gtest.h>

#include "platform/http/http_fetch.h"
#include "platform/net/net_social_network.h"

namespace kestrova::http {
namespace {

// Feeds literal strings to the address, form and command-line functions and compares the parts
// that come back. ParseUrl yields a TLS flag, host, port and request target, or no value and a
// reason; Resolve starts from such a parsed address, and Origin joins scheme, host and port again.
// The encoding and splitting tests concentrate on characters that a form or a shell would treat as
// syntax.
TEST(HttpUrl, OnlyHttpAndHttpsAddressesWithAHostParse) {
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* host;
    int port;
    const char* target;
  };
  // A missing port follows the scheme (80 or 443), a fragment is dropped, and a query straight
  // after the port gets a "/" in front: "?x=1" becomes "/?x=1". An IPv6 host loses its brackets.
  const Case cases[] = {
      {"http://example.org", true, false, "example.org", 80, "/"},
      {"https://example.org/a?b=c#frag", true, true, "example.org", 443, "/a?b=c"},
      {"http://127.0.0.1:8080?x=1", true, false, "127.0.0.1", 8080, "/?x=1"},
      {"http://[::1]:9/cb", true, false, "::1", 9, "/cb"},
      {"ftp://example.org/x", false, false, "", 0, ""},
      {"file:///etc/passwd", false, false, "", 0, ""},
      {"javascript:alert(1)", false, false, "", 0, ""},
      {"http://user:pw@example.org/", false, false, "", 0, ""},
      {"http://example.org:0/", false, false, "", 0, ""},
      {"http://example.org:70000/", false, false, "", 0, ""},
      {"http://example.org:/", false, false, "", 0, ""},
      {"http:///path", false, false, "", 0, ""},
      {"http://exa mple.org/", false, false, "", 0, ""},
      {"http://example.org/a b", false, false, "", 0, ""},
      {"http://[::1/x", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto url = ParseUrl(c.text, &error);
    ASSERT_EQ(url.has_value(), c.ok) << error;
    // A refusal must leave its reason in `error`. The remaining columns of such a row are filler
    // and are not compared.
    if (!url) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
}

TEST(HttpUrl, RedirectsResolveToHttpAddressesOnly) {
  const Url base = *ParseUrl("https://pics.example.org:8443/a/b?c");
  // The new path replaces "/a/b?c" completely, while the scheme, host and port 8443 come from the
  // base.
  EXPECT_EQ(Origin(*Resolve(base, "/x?y")) + Resolve(base, "/x?y")->target,
            "https://pics.example.org:8443/x?y");
  EXPECT_EQ(Resolve(base, "http://other.example/z")->host, "other.example");
  EXPECT_FALSE(Resolve(base, "//evil.example/x"));  // another host without a scheme
  EXPECT_FALSE(Resolve(base, "ftp://evil.example/x"));
  // A path without a leading slash is refused, not joined to "/a/".
  EXPECT_FALSE(Resolve(base, "relative/path"));
  EXPECT_FALSE(Resolve(base, ""));
  // Origin leaves out the scheme's default port and puts the IPv6 brackets back.
  EXPECT_EQ(Origin(*ParseUrl("http://[::1]:80/")), "http://[::1]");
}

TEST(HttpForm, ValuesAreEncodedSoNoFieldCanAddAnother) {
  // Encoding works byte by byte: é is two bytes in UTF-8 and becomes %C3%A9. A space becomes %20,
  // not "+".
  EXPECT_EQ(FormEncode("a b&c=d/é~._-"), "a%20b%26c%3Dd%2F%C3%A9~._-");
  // An empty value keeps its name and "=", so the field is still sent.
  EXPECT_EQ(FormBody({{"state", "x&code=forged"}, {"k", ""}}), "state=x%26code%3Dforged&k=");
}

TEST(BrowserCommand, IsSplitIntoWordsWithoutAShell) {
  using net::SplitCommand;
  EXPECT_EQ(SplitCommand("xdg-open"), std::vector<std::string>{"xdg-open"});
  EXPECT_EQ(SplitCommand("  firefox  --new-window "),
            (std::vector<std::string>{"firefox", "--new-window"}));
  // Quotes hold a word with spaces together and are themselves removed; an empty pair gives an
  // empty word.
  EXPECT_EQ(SplitCommand("\"/opt/My Browser/run\" -x \"\""),
            (std::vector<std::string>{"/opt/My Browser/run", "-x", ""}));
  // Shell syntax means nothing: it stays a word of the command.
  EXPECT_EQ(SplitCommand("open; rm -rf ~"), (std::vector<std::string>{"open;", "rm", "-rf", "~"}));
  EXPECT_TRUE(SplitCommand("   ").empty());
}

}  // namespace
}  // namespace kestrova::http
