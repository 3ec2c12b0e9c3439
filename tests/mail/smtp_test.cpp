// Mail through an SMTP relay: a small relay of our own on 127.0.0.1 (Boost.Asio, one session at
// a time) speaks EHLO, AUTH PLAIN, MAIL, RCPT and DATA, and can refuse for a while or for good.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/mail/mail_queue.h"
#include "server/mail/mail_sender.h"
#include "tests/mail/mail_text.h"

namespace kestrova::mail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string DecodeBase64(const std::string& in) {
  return testing::DecodeWords("=?UTF-8?B?" + in + "?=");
}

class FakeRelay {
 public:
  struct Behaviour {
    bool offerAuth = false;
    bool offerStartTls = false;  // offered, but this relay cannot actually speak TLS
    int refuseSessions = 0;      // the first sessions answer MAIL FROM with `refusal`
    std::string refusal = "451 4.3.0 try again later";
  };
  struct Session {
    std::string ehlo, authUser, authPassword, mailFrom, rcptTo, data;
    bool tlsAsked = false;
  };

  explicit FakeRelay(Behaviour b)
      : behaviour_(std::move(b)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeRelay() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);  // wakes the blocked accept
    thread_.join();
  }
  std::string Url() const {
    return "smtp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // The sessions that have ended, once there are `atLeast` of them (the client may finish before
  // the relay has seen its QUIT), within a bounded wait.
  std::vector<Session> sessions(std::size_t atLeast = 0) const {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, 10s, [&] { return sessions_.size() >= atLeast; });
    return sessions_;
  }

 private:
  void Serve() {
    while (!stop_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      Talk(socket);
    }
  }

  void Talk(tcp::socket& socket) {
    Session s;
    const bool refuse = count_++ < behaviour_.refuseSessions;
    asio::streambuf in;
    boost::system::error_code ec;
    auto say = [&](const std::string& line) {
      asio::write(socket, asio::buffer(line + "\r\n"), ec);
    };
    auto line = [&]() -> std::optional<std::string> {
      asio::read_until(socket, in, "\r\n", ec);
      if (ec) return std::nullopt;
      std::istream stream(&in);
      std::string text;
      std::getline(stream, text);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      return text;
    };
    say("220 fake.relay ESMTP");
    while (auto command = line()) {
      const std::string verb = command->substr(0, command->find(' '));
      if (verb == "EHLO") {
        s.ehlo = command->substr(5);
        if (behaviour_.offerAuth) say("250-AUTH PLAIN");
        if (behaviour_.offerStartTls) say("250-STARTTLS");
        say("250 SIZE 1000000");
      } else if (verb == "STARTTLS") {
        s.tlsAsked = true;
        say("454 4.7.0 TLS not available");
      } else if (verb == "AUTH") {
        std::string payload = command->size() > 11 ? command->substr(11) : "";
        if (payload.empty()) {
          say("334 ");
          payload = line().value_or("");
        }
        const std::string plain = DecodeBase64(payload);  // \0user\0password
        const auto second = plain.find('\0', 1);
        s.authUser = plain.substr(1, second - 1);
        s.authPassword = second == std::string::npos ? "" : plain.substr(second + 1);
        say("235 2.7.0 accepted");
      } else if (verb == "MAIL") {
        s.mailFrom = command->substr(10);
        say(refuse ? behaviour_.refusal : "250 2.1.0 ok");
      } else if (verb == "RCPT") {
        s.rcptTo = command->substr(8);
        say("250 2.1.5 ok");
      } else if (verb == "DATA") {
        say("354 go on");
        asio::read_until(socket, in, "\r\n.\r\n", ec);
        if (ec) break;
        std::string all(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
        const auto end = all.find("\r\n.\r\n");
        in.consume(end + 5);
        std::string data = all.substr(0, end + 2);
        // Undo the dot-stuffing of lines that start with a dot.
        std::string plain;
        std::size_t start = 0;
        while (start < data.size()) {
          const auto eol = data.find("\r\n", start);
          std::string l = data.substr(start, eol + 2 - start);
          if (l.starts_with("..")) l.erase(0, 1);
          plain += l;
          start = eol + 2;
        }
        s.data = plain;
        say("250 2.0.0 queued");
      } else if (verb == "QUIT") {
        say("221 bye");
        break;
      } else if (verb == "RSET" || verb == "NOOP") {
        say("250 ok");
      } else {
        say("502 5.5.2 unknown");
      }
    }
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(s));
    ended_.notify_all();
  }

  Behaviour behaviour_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int count_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  std::vector<Session> sessions_;
};

PreparedMail Mail() {
  MailMessage m{
      {"kestrova@example.org", "Kestrova"},
      {"ana@example.org", ""},
      "Kestrova account recovery",
      "Hello,\n.a line that starts with a dot\nhttp://127.0.0.1/v1/password-reset?token=x\n"};
  return Prepare(m, 1'700'000'000, "<1@example.org>").value();
}

SmtpOptions Options(const FakeRelay& relay) {
  SmtpOptions o;
  o.url = relay.Url();
  o.connectTimeout = 5s;
  o.timeout = 10s;
  return o;
}

TEST(Smtp, DeliversTheMailAsPreparedWithAndWithoutLogin) {
  struct Case {
    const char* name;
    bool auth;
  };
  for (const Case c : {Case{"anonymous", false}, Case{"with AUTH PLAIN", true}}) {
    SCOPED_TRACE(c.name);
    FakeRelay relay({.offerAuth = c.auth});
    SmtpOptions o = Options(relay);
    if (c.auth) {
      o.user = "kestrova";
      o.password = "relay pass: 7 \xc3\xa9";
    }
    SmtpSender sender(o);
    const PreparedMail mail = Mail();
    const SendOutcome outcome = sender.Send(mail);
    ASSERT_EQ(outcome.result, SendResult::Sent) << outcome.error;
    const auto sessions = relay.sessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].mailFrom.substr(0, 22), "<kestrova@example.org>");
    EXPECT_EQ(sessions[0].rcptTo, "<ana@example.org>");
    EXPECT_EQ(sessions[0].data, mail.text);
    EXPECT_EQ(sessions[0].authUser, c.auth ? "kestrova" : "");
    EXPECT_EQ(sessions[0].authPassword, c.auth ? o.password : "");
  }
}

TEST(Smtp, ARelayThatRefusesForAWhileGetsTheMailOnARetry) {
  FakeRelay relay({.refuseSessions = 2});
  QueueOptions q;
  q.firstRetry = 1ms;
  q.maxRetry = 2ms;
  q.maxAttempts = 5;
  MailQueue queue(std::make_unique<SmtpSender>(Options(relay)), q);
  MailMessage m{{"kestrova@example.org", ""}, {"ana@example.org", ""}, "s", "body\n"};
  ASSERT_TRUE(queue.Enqueue(m).ok());
  ASSERT_TRUE(queue.WaitIdle(30s));
  const QueueStats s = queue.stats();
  EXPECT_EQ(s.sent, 1u);
  EXPECT_EQ(s.retries, 2u);
  EXPECT_EQ(s.failed, 0u);
  const auto sessions = relay.sessions(3);
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_TRUE(sessions[0].data.empty());
  EXPECT_NE(sessions[2].data.find("\r\n\r\nbody\r\n"), std::string::npos);
}

TEST(Smtp, ARelayThatKeepsRefusingIsGivenUpAndCounted) {
  struct Case {
    const char* name;
    std::string refusal;
    std::size_t sessions;  // 3 attempts for a temporary refusal, 1 for a permanent one
  };
  for (const Case& c :
       {Case{"temporary", "451 4.3.0 later", 3}, Case{"permanent", "550 5.7.1 no", 1}}) {
    SCOPED_TRACE(c.name);
    FakeRelay relay({.refuseSessions = 100, .refusal = c.refusal});
    QueueOptions q;
    q.firstRetry = 1ms;
    q.maxRetry = 2ms;
    q.maxAttempts = 3;
    MailQueue queue(std::make_unique<SmtpSender>(Options(relay)), q);
    ASSERT_TRUE(
        queue.Enqueue({{"kestrova@example.org", ""}, {"ana@example.org", ""}, "s", "b\n"}).ok());
    ASSERT_TRUE(queue.WaitIdle(30s));
    EXPECT_EQ(queue.stats().failed, 1u);
    EXPECT_EQ(queue.stats().sent, 0u);
    EXPECT_EQ(relay.sessions(c.sessions).size(), c.sessions);
    EXPECT_NE(queue.MetricsText().find("\nkestrova_mail_failed_total 1\n"), std::string::npos);
  }
}

TEST(Smtp, RequiredStartTlsSendsNothingToARelayWithoutIt) {
  for (bool offered : {false, true}) {
    SCOPED_TRACE(offered ? "offered but failing" : "not offered");
    FakeRelay relay({.offerAuth = true, .offerStartTls = offered});
    SmtpOptions o = Options(relay);
    o.startTls = StartTls::Required;
    o.user = "kestrova";
    o.password = "secret";
    SmtpSender sender(o);
    const SendOutcome outcome = sender.Send(Mail());
    EXPECT_EQ(outcome.result, SendResult::Failed) << outcome.error;
    for (const auto& s : relay.sessions(1)) {
      EXPECT_TRUE(s.authPassword.empty()) << "the password went out in the clear";
      EXPECT_TRUE(s.mailFrom.empty());
      EXPECT_TRUE(s.data.empty());
    }
  }
}

TEST(Smtp, NoRelayListeningIsWorthARetry) {
  std::string url;
  {
    FakeRelay gone({});
    url = gone.Url();
  }
  SmtpOptions o;
  o.url = url;
  o.connectTimeout = 2s;
  SmtpSender sender(o);
  EXPECT_EQ(sender.Send(Mail()).result, SendResult::TryAgain);
}

TEST(Smtp, RelayAddressesAreChecked) {
  for (const char* good :
       {"smtp://mail.example.org:587", "smtps://mail.example.org", "smtp://[::1]:25"})
    EXPECT_TRUE(CheckSmtpUrl(good).ok()) << good;
  for (const char* bad : {"http://mail.example.org", "smtp://", "smtp://user:pw@mail.example.org",
                          "smtp://mail.example.org\r\n", "mail.example.org:25", "smtp://a b"})
    EXPECT_FALSE(CheckSmtpUrl(bad).ok()) << bad;
}

}  // namespace
}  // namespace kestrova::mail
