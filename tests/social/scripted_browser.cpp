// A browser for the tests, started by the game's social client like the system browser, with
// the authorization address as its last argument: it loads the login page, posts the form with
// the login and password it was given and follows the redirect to the game's loopback address,
// as a person in a browser would.
//   scripted_browser LOGIN PASSWORD [--cancel | --wrong-state-first] URL
// Exit 0 when the game's listener answered 200. For a test that drives a real browser itself:
//   scripted_browser --hand-over FILE URL
// only writes the address into FILE.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/http/http_fetch.h"

using namespace kestrova;

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--hand-over") {
    const std::string temporary = std::string(argv[2]) + ".part";
    {
      std::ofstream out(temporary);
      out << argv[3];
      if (!out) return 1;
    }
    return std::rename(temporary.c_str(), argv[2]) == 0 ? 0 : 1;
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: scripted_browser LOGIN PASSWORD [--cancel|--wrong-state-first] URL\n");
    return 2;
  }
  const std::string login = argv[1], password = argv[2], url = argv[argc - 1];
  const std::string mode = argc > 4 ? argv[3] : "";
  http::Fetcher fetcher;
  http::Limits limits;
  limits.timeout = std::chrono::seconds(10);

  http::Request get;
  get.url = url;
  const http::Response page = fetcher.FetchAndWait(get, limits);
  const std::string marker = "name=\"request\" value=\"";
  const auto at = page.body.find(marker);
  if (page.status != 200 || at == std::string::npos) {
    std::fprintf(stderr, "scripted_browser: no login page (%d %s)\n", page.status,
                 page.failure.c_str());
    return 1;
  }
  const auto start = at + marker.size();
  const std::string request = page.body.substr(start, page.body.find('"', start) - start);
  const auto origin = http::ParseUrl(url);

  http::Request post;
  post.method = "POST";
  post.url = http::Origin(*origin) + "/oauth/authorize";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = http::FormBody({{"request", request},
                              {"login", login},
                              {"password", password},
                              {"action", mode == "--cancel" ? "cancel" : "login"}});
  const http::Response sent = fetcher.FetchAndWait(post, limits);
  if (sent.status != 303 || sent.location.empty()) {
    std::fprintf(stderr, "scripted_browser: the form was not accepted (%d)\n", sent.status);
    return 1;
  }
  if (mode == "--wrong-state-first") {
    // An answer the game did not ask for arrives first; the game must refuse it.
    http::Request forged;
    forged.url = sent.location.substr(0, sent.location.find("state=")) + "state=forged";
    const http::Response refused = fetcher.FetchAndWait(forged, limits);
    std::printf("forged state: %d\n", refused.status);
    if (refused.status != 400) return 1;
  }
  http::Request back;
  back.url = sent.location;
  const http::Response done = fetcher.FetchAndWait(back, limits);
  std::printf("game answered %d\n", done.status);
  return done.status == 200 ? 0 : 1;
}
