// Mail through an SMTP relay: the test's own relay on 127.0.0.1 (fake_relay.h) speaks EHLO,
// AUTH PLAIN, MAIL, RCPT and DATA, and can refuse for a while or for good.
#include <gtest/gtest.h>

#include "server/mail/mail_queue.h"
#include "server/mail/mail_sender.h"
#include "tests/mail/fake_relay.h"
#include "tests/mail/mail_text.h"

namespace kestrova::mail {
namespace {

using testing::FakeRelay;
using namespace std::chrono_literals;

// The time and message id are fixed, so they do not vary between runs. The body has a line
// starting with a dot because SMTP ends a mail with a lone dot, and such lines must be escaped on
// the way and restored by the receiver.
PreparedMail Mail() {
  MailMessage m{
      {"kestrova@example.org", "Kestrova"},
      {"ana@example.org", ""},
      "Kestrova account recovery",
      "Hello,\n.a line that starts with a dot\nhttp://127.0.0.1/v1/password-reset?token=x\n"};
  return Prepare(m, 1'700'000'000, "<1@example.org>").value();
}

// Starts without a login; a test that needs one sets user and password itself. The timeouts only
// bound a hang.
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
      // A space, a colon and a two-byte UTF-8 character must all reach the relay unchanged through
      // the encoding of AUTH PLAIN.
      o.password = "relay pass: 7 \xc3\xa9";
    }
    SmtpSender sender(o);
    const PreparedMail mail = Mail();
    const SendOutcome outcome = sender.Send(mail);
    ASSERT_EQ(outcome.result, SendResult::Sent) << outcome.error;
    const auto sessions = relay.sessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    // Compares just the 22 characters of the bracketed address, since parameters such as SIZE may
    // follow it in the MAIL command.
    EXPECT_EQ(sessions[0].mailFrom.substr(0, 22), "<kestrova@example.org>");
    EXPECT_EQ(sessions[0].rcptTo, "<ana@example.org>");
    // Equality with the prepared text covers the line with the leading dot too: an extra or a lost
    // dot would show here.
    EXPECT_EQ(sessions[0].data, mail.text);
    EXPECT_EQ(sessions[0].authUser, c.auth ? "kestrova" : "");
    EXPECT_EQ(sessions[0].authPassword, c.auth ? o.password : "");
  }
}

TEST(Smtp, ARelayThatRefusesForAWhileGetsTheMailOnARetry) {
  // The first two sessions are refused and the third is accepted, which gives two retries and
  // stays below the five attempts allowed.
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
  // The blank line separates the headers from the body, and the bare newline given in the message
  // has become CR LF.
  EXPECT_NE(sessions[2].data.find("\r\n\r\nbody\r\n"), std::string::npos);
}

TEST(Smtp, ARelayThatKeepsRefusingIsGivenUpAndCounted) {
  struct Case {
    const char* name;
    std::string refusal;
    std::size_t sessions;  // 3 attempts for a temporary refusal, 1 for a permanent one
  };
  // The first digit of an SMTP reply decides: 4xx is temporary and uses up the three attempts, 5xx
  // is permanent and ends after one. Both end as a single failed mail, counted once and not per
  // attempt.
  for (const Case& c :
       {Case{"temporary", "451 4.3.0 later", 3}, Case{"permanent", "550 5.7.1 no", 1}}) {
    SCOPED_TRACE(c.name);
    // Far more refusals than the queue has attempts, so the relay never gives in.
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
  // Whether the relay does not offer STARTTLS or offers it and then fails, the sender must not
  // fall back to plain text. The result is Failed and not TryAgain, so a queue would not keep
  // retrying it.
  for (bool offered : {false, true}) {
    SCOPED_TRACE(offered ? "offered but failing" : "not offered");
    // Login is on offer in both cases, so the TLS requirement is what holds the password back.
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
    // The relay exists only to obtain a port. It is gone at the end of the block, which leaves an
    // address where nothing listens.
    FakeRelay gone({});
    url = gone.Url();
  }
  SmtpOptions o;
  o.url = url;
  o.connectTimeout = 2s;
  SmtpSender sender(o);
  // Nothing was handed over and the relay may come back, so this is a temporary failure, unlike
  // the missing TLS above.
  EXPECT_EQ(sender.Send(Mail()).result, SendResult::TryAgain);
}

// The port is optional and an IPv6 host goes in brackets. Refused are another scheme or none, an
// empty host, spaces and line breaks, and a login inside the address, since that belongs in the
// user and password options.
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
