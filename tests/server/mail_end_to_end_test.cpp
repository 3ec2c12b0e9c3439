// Password recovery end to end on the real kestrova-server with a data folder of its own: the
// recovery request over HTTP leaves a mail file in the outbox, its link opens the reset page,
// the page sets a new password, and only the new password signs in; the server stops cleanly.
// With an SMTP relay in the settings the mail reaches the relay (the test's own) instead, and a
// relay that refuses shows in the metrics.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "server_process.h"
#include "store_fixture.h"
#include "tests/mail/fake_relay.h"

namespace kestrova::backend {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Sends one request on a connection of its own and blocks until the whole response is read.
// Connection and read errors throw, which GoogleTest reports as a failure of the running test. The
// io_context is never run, since only blocking calls are used.
http::response<http::string_body> Request(unsigned short port, http::verb verb,
                                          const std::string& target, const std::string& body,
                                          const std::string& contentType = "application/json") {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request(verb, target, 11);
  request.set(http::field::host, "127.0.0.1");
  // The GET requests pass an empty body and so carry no content type.
  if (!body.empty()) request.set(http::field::content_type, contentType);
  request.body() = body;
  // Sets Content-Length from the body, so it must come after the body is assigned and before the
  // write.
  request.prepare_payload();
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return response;
}

// The first mail file of the outbox, within a bounded wait.
std::optional<std::filesystem::path> AwaitMail(const std::filesystem::path& outbox) {
  for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
    // With an error code, a missing outbox gives an empty range instead of an exception, so the
    // loop can start before the server has made the folder.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(outbox, ec))
      if (entry.path().extension() == ".eml") return entry.path();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(MailEndToEnd, TheRecoveryMailsLinkSetsANewPasswordOnTheRealServer) {
  // Declared before the server so that it is destroyed after it: the folder outlives the process
  // object that uses it.
  testing::TempDir dir;
  const std::filesystem::path folder = dir.File("data");
  std::filesystem::create_directories(folder);
  testing::ServerProcess server(folder, {"--data-dir", folder.string(), "--services", "backend"});
  const auto port = server.Port();
  ASSERT_TRUE(port) << server.Log();
  const std::string account =
      R"({"titleId": "4E5A1", "email": "ana@example.org", "password": "old-secret"})";
  ASSERT_EQ(Request(*port, http::verb::post, "/v1/accounts", account).result_int(), 200u);
  ASSERT_EQ(Request(*port, http::verb::post, "/v1/recovery-emails",
                    R"({"email": "ana@example.org", "titleId": "4E5A1"})")
                .result_int(),
            200u);

  // The answer to the recovery request does not wait for the mail file as far as this test
  // assumes, so the file is polled for.
  const auto file = AwaitMail(folder / "outbox");
  ASSERT_TRUE(file) << server.Log();
  struct stat info {};
  ASSERT_EQ(::stat(file->c_str(), &info), 0);
  // The mask drops the file type bits. Only the owner may read the mail, because it holds a
  // working reset token.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string mail = multidevice::ReadFile(*file);
  EXPECT_NE(mail.find("\r\nTo: <ana@example.org>\r\n"), std::string::npos) << mail;
  // Group 1 leaves out scheme, host and port, so it can serve directly as a request target. The
  // closing line break makes the 43 characters the whole token and not the start of a longer one.
  const std::regex link("http://127\\.0\\.0\\.1:" + std::to_string(*port) +
                        "(/v1/password-reset\\?token=[A-Za-z0-9_-]{43})\r\n");
  // The match keeps iterators into the mail string, which must stay alive and unchanged while the
  // groups are read.
  std::smatch found;
  ASSERT_TRUE(std::regex_search(mail, found, link)) << mail;
  const std::string target = found[1].str();
  const std::string token = target.substr(target.find('=') + 1);

  const auto page = Request(*port, http::verb::get, target, "");
  EXPECT_EQ(page.result_int(), 200u);
  // The page's body contains the token, so no cache may keep a copy.
  EXPECT_EQ(page[http::field::cache_control], "no-store");
  EXPECT_NE(std::string(page["Content-Security-Policy"]).find("default-src 'none'"),
            std::string::npos);
  EXPECT_NE(page.body().find(token), std::string::npos);

  // The token needs no percent-encoding in the form, since the pattern above admits only letters,
  // digits, "_" and "-". That this post succeeds also shows that opening the page did not use the
  // token up.
  const auto set = Request(*port, http::verb::post, "/v1/password-reset",
                           "token=" + token + "&password=new-secret&repeat=new-secret",
                           "application/x-www-form-urlencoded");
  EXPECT_EQ(set.result_int(), 200u) << set.body();

  // The password is pasted into the JSON unescaped, so it must hold no quote or backslash.
  auto signIn = [&](const std::string& password) {
    return Request(*port, http::verb::post, "/v1/sessions/email",
                   R"({"titleId": "4E5A1", "email": "ana@example.org", "password": ")" + password +
                       "\"}")
        .result_int();
  };
  EXPECT_EQ(signIn("new-secret"), 200u);
  EXPECT_EQ(signIn("old-secret"), 401u);
  // The token works once: a second use answers 410 even with a well-formed new password.
  EXPECT_EQ(Request(*port, http::verb::post, "/v1/password-reset",
                    "token=" + token + "&password=again-one&repeat=again-one",
                    "application/x-www-form-urlencoded")
                .result_int(),
            410u);

  const auto metrics = Request(*port, http::verb::get, "/metrics", "");
  // The line breaks on both sides match a whole line, so a count of 10 would not pass for 1.
  EXPECT_NE(metrics.body().find("\nkestrova_mail_sent_total 1\n"), std::string::npos);
  // The server is stopped before the log is searched, so the search covers its shutdown too.
  EXPECT_EQ(server.Terminate(std::chrono::seconds(20)), 0) << server.Log();
  EXPECT_EQ(server.Log().find(token), std::string::npos) << "the link's token reached the log";
}

TEST(MailEndToEnd, WithARelayInTheSettingsTheMailGoesThereAndRefusalsAreCounted) {
  using mail::testing::FakeRelay;
  struct Case {
    const char* name;
    int refuseSessions;
    const char* metric;
  };
  // With mail_attempts = 2, refusing 1000 sessions means that no attempt gets through.
  for (const Case& c : {Case{"accepting", 0, "\nkestrova_mail_sent_total 1\n"},
                        Case{"refusing", 1000, "\nkestrova_mail_failed_total 1\n"}}) {
    SCOPED_TRACE(c.name);
    // The relay must exist first, because its URL goes into the settings the server reads at
    // start.
    FakeRelay relay({.offerAuth = true, .refuseSessions = c.refuseSessions});
    testing::TempDir dir;
    const std::filesystem::path folder = dir.File("data");
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server starts. The login check below expects the password without this line break.
    std::ofstream(dir.File("password")) << "relay-secret\n";
    std::ofstream(dir.File("server.conf"))
        << "smtp_url = " << relay.Url()
        << "\nsmtp_user = kestrova\nsmtp_password_file = " << dir.File("password")
        << "\nmail_from = Kestrova <noreply@example.org>\n"
        << "public_url = https://ludo.example.org\nmail_attempts = 2\nmail_retry_seconds = 0.01\n";
    testing::ServerProcess server(folder, {"--data-dir", folder.string(), "--services", "backend",
                                           "--config", dir.File("server.conf")});
    const auto port = server.Port();
    ASSERT_TRUE(port) << server.Log();
    ASSERT_EQ(
        Request(*port, http::verb::post, "/v1/accounts",
                R"({"titleId": "4E5A1", "email": "ana@example.org", "password": "old-secret"})")
            .result_int(),
        200u);
    ASSERT_EQ(Request(*port, http::verb::post, "/v1/recovery-emails",
                      R"({"email": "ana@example.org", "titleId": "4E5A1"})")
                  .result_int(),
              200u);
    // A refusing relay is asked for two sessions, one for each permitted attempt.
    const auto sessions = relay.sessions(c.refuseSessions ? 2 : 1);
    ASSERT_FALSE(sessions.empty()) << server.Log();
    EXPECT_EQ(sessions.back().authUser, "kestrova");
    EXPECT_EQ(sessions.back().authPassword, "relay-secret");
    // The bracketed address is 21 characters long; the cut ignores whatever follows it in the MAIL
    // FROM command.
    EXPECT_EQ(sessions.back().mailFrom.substr(0, 21), "<noreply@example.org>");
    if (!c.refuseSessions) {
      EXPECT_EQ(sessions[0].rcptTo, "<ana@example.org>");
      // The link must start with public_url and not with the local address and port the server
      // listens on.
      EXPECT_NE(sessions[0].data.find("\r\nhttps://ludo.example.org/v1/password-reset?token="),
                std::string::npos)
          << sessions[0].data;
      EXPECT_FALSE(std::filesystem::exists(folder / "outbox")) << "mail goes to one place only";
    }
    // The counter moves once the queue has given up or sent.
    std::string metrics;
    // The string lives outside the loop so that a timeout can print the last metrics read.
    for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
      metrics = Request(*port, http::verb::get, "/metrics", "").body();
      if (metrics.find(c.metric) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The refusing case expects 1 after two attempts: the counter counts mails given up, not
    // tries.
    EXPECT_NE(metrics.find(c.metric), std::string::npos) << metrics;
    EXPECT_EQ(server.Terminate(std::chrono::seconds(20)), 0) << server.Log();
    EXPECT_EQ(server.Log().find("relay-secret"), std::string::npos);
    EXPECT_EQ(server.Log().find("token="), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrova::backend
