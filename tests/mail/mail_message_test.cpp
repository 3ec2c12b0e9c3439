// A prepared mail is a well-formed RFC 5322 message whatever its texts hold: CRLF lines, one of
// each required header, names and subjects encoded so that they read back unchanged, a body
// that survives any relay, and no way for outside text to add a header.
#include <gtest/gtest.h>

#include <regex>

#include "server/mail/mail_message.h"
#include "tests/mail/mail_text.h"

namespace kestrova::mail {
namespace {

using testing::DecodeQuotedPrintable;
using testing::DecodeWords;
using testing::ParseMail;

// Checks how Prepare, IsMailAddress, ParseMailbox and QuotedPrintable treat ordinary and hostile
// text. Sample supplies a valid message; a test overwrites the fields it is about, prepares the
// message with a fixed time and id, and reads the result back with ParseMail and the decoders from
// the test helpers. ParseMail rejects stray line ends and malformed headers, so a successful parse
// is already part of the check. Display text with line breaks must be made harmless, while a bad
// address must make Prepare fail.
MailMessage Sample() {
  return MailMessage{{"kestrova@example.org", "Kestrova"},
                     {"ana@example.org", ""},
                     "Kestrova account recovery",
                     "Hello,\n\nopen this link:\n\nhttps://ludo.example.org/x?token=abc\n"};
}

// One row of the parameterised test below. GoogleTest uses `name` as the test's suffix, so it must
// be unique and hold only ASCII letters, digits or underscores. `encoding` is what Prepare has to
// choose by itself, since nothing in the message asks for one.
struct TextCase {
  std::string name;
  std::string fromName;
  std::string subject;
  std::string body;
  std::string encoding;  // the Content-Transfer-Encoding expected
};
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// TextCase. Without it, failures would print the row as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class PreparedMailTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(PreparedMailTest, ParsesAsOneMessageThatReadsBackUnchanged) {
  const TextCase& c = GetParam();
  MailMessage m = Sample();
  m.from.name = c.fromName;
  m.subject = c.subject;
  m.body = c.body;
  auto prepared = Prepare(m, 1'798'209'349, "<id1@example.org>");  // 2026-12-25 14:35:49 UTC
  ASSERT_TRUE(prepared.ok());
  std::string problem;
  auto mail = ParseMail(prepared.value().text, &problem);
  ASSERT_TRUE(mail) << problem << "\n" << prepared.value().text;

  for (const char* required : {"Date", "From", "To", "Subject", "Message-ID", "MIME-Version",
                               "Content-Type", "Content-Transfer-Encoding"})
    EXPECT_EQ(mail->All(required).size(), 1u) << required;
  // The loop above found one of each of the eight required names, so a total of eight rules out
  // any further header.
  EXPECT_EQ(mail->headers.size(), 8u);
  EXPECT_EQ(mail->All("Date")[0], "Fri, 25 Dec 2026 14:35:49 +0000");
  EXPECT_EQ(mail->All("Message-ID")[0], "<id1@example.org>");
  EXPECT_EQ(mail->All("MIME-Version")[0], "1.0");
  EXPECT_EQ(mail->All("Content-Type")[0], "text/plain; charset=UTF-8");
  EXPECT_EQ(mail->All("Content-Transfer-Encoding")[0], c.encoding);
  EXPECT_EQ(mail->All("To")[0], "<ana@example.org>");
  // DecodeWords does not undo quoted strings, so a name with commas, quotes or angle brackets
  // matches only if it was sent as an encoded word. Without a name, the address in angle brackets
  // stands alone, with no blank before it.
  EXPECT_EQ(DecodeWords(mail->All("From")[0]),
            (c.fromName.empty() ? "" : c.fromName + " ") + "<kestrova@example.org>");
  EXPECT_EQ(DecodeWords(mail->All("Subject")[0]), c.subject);
  // Header lines other than folded words are plain ASCII.
  for (const auto& [name, value] : mail->headers)
    for (unsigned char ch : value) EXPECT_LT(ch, 0x80) << name;

  // Every line end becomes CRLF, and the last line has one too.
  std::string expected = std::regex_replace(c.body, std::regex("\r?\n"), "\r\n");
  // A body that ends without a line break, such as the row ending in "end", gains one. The
  // optional CR in the pattern above keeps the CRLF body from getting doubled CRs.
  if (!expected.ends_with("\r\n")) expected += "\r\n";
  const std::string body =
      c.encoding == "quoted-printable" ? DecodeQuotedPrintable(mail->body) : mail->body;
  EXPECT_EQ(body, expected);
  std::size_t start = 0;
  while (start < mail->body.size()) {
    const auto eol = mail->body.find("\r\n", start);
    // Both limits leave out the CRLF: 76 is the longest quoted-printable line and 998 the longest
    // line a mail may hold at all.
    EXPECT_LE(eol - start, c.encoding == "quoted-printable" ? 76u : 998u);
    start = eol + 2;
  }
  EXPECT_EQ(prepared.value().from, "kestrova@example.org");
  EXPECT_EQ(prepared.value().to, "ana@example.org");
}

// Longer than the 998 characters a mail line may hold, so this body needs quoted-printable
// although it is pure ASCII.
const std::string kLongLine(1200, 'x');

// The rows show that the body alone decides the encoding: a non-ASCII name or subject still leaves
// it at 7bit, while a non-ASCII character or an overlong line in the body switches it to
// quoted-printable.
INSTANTIATE_TEST_SUITE_P(
    Texts, PreparedMailTest,
    ::testing::Values(
        TextCase{"Ascii", "Kestrova", "Kestrova account recovery", "Hello,\n\nbye\n", "7bit"},
        TextCase{"NonAsciiName", "Kestróva Spieleteam Ünïcødé", "Kestrova account recovery",
                 "Hello\n", "7bit"},
        TextCase{"NonAsciiSubject", "Kestrova",
                 "Passwort zurücksetzen — ein sehr langer Betreff, der gefaltet werden muss, "
                 "weil er nicht in eine Zeile passt",
                 "Hello\n", "7bit"},
        TextCase{"SpecialsInName", "Kestrova, \"the game\" <team>", "Re: [x] a=b", "Hi\n", "7bit"},
        TextCase{"NonAsciiBody", "", "Kestrova", "Grüße aus Köln = 1 €\n.leading dot\n",
                 "quoted-printable"},
        TextCase{"LongLineBody", "", "Kestrova", kLongLine + "\n", "quoted-printable"},
        TextCase{"TrailingBlanksAndTabs", "", "Kestrova", "ümlaut  \n\tx \nend",
                 "quoted-printable"},
        TextCase{"CrlfBody", "", "Kestrova", "a\r\nb\r\n", "7bit"}),
    [](const auto& param) { return param.param.name; });

TEST(PreparedMail, CrlfInASubjectOrNameCannotAddAHeader) {
  MailMessage m = Sample();
  // Each text carries another kind of break: CRLF in the subject and the message id, a lone LF in
  // the sender's name and a lone CR in the recipient's. Handling only CRLF pairs would let the
  // others through.
  m.subject = "hello\r\nBcc: evil@example.net\r\n\r\nbody";
  m.from.name = "Team\nBcc: evil@example.net";
  m.to.name = "Ana\rX-Injected: 1";
  auto prepared = Prepare(m, 0, "<id\r\nBcc: x@y.org>");
  ASSERT_TRUE(prepared.ok());
  auto mail = ParseMail(prepared.value().text);
  ASSERT_TRUE(mail);
  EXPECT_TRUE(mail->All("Bcc").empty());
  EXPECT_TRUE(mail->All("X-Injected").empty());
  EXPECT_EQ(mail->headers.size(), 8u);
  // Each CR and each LF becomes one space: the CRLF after "hello" leaves two, and the two CRLFs
  // before "body" leave four.
  EXPECT_EQ(DecodeWords(mail->All("Subject")[0]), "hello  Bcc: evil@example.net    body");
}

TEST(PreparedMail, BadAddressesAreRefusedNotRepaired) {
  // The rows cover missing parts, line breaks, angle brackets, blanks, a quote, misplaced dots and
  // hyphens, an underscore in the domain, non-ASCII letters and length. The last one is 250 + 6 =
  // 256 characters and has nothing wrong but its length.
  const std::vector<std::string> bads = {"",
                                         "ana",
                                         "@example.org",
                                         "ana@",
                                         "ana@example.org\r\nBcc: x@y.org",
                                         "ana@example.org\n",
                                         "ana@example.org>",
                                         "<ana@example.org>",
                                         "a na@example.org",
                                         "ana@exa mple.org",
                                         "ana\"@example.org",
                                         "ana@-example.org",
                                         "a..b@example.org",
                                         "ana@example..org",
                                         "ana@ex_ample.org",
                                         "änä@example.org",
                                         std::string(250, 'a') + "@x.org"};
  // The bad address is tried once on each side while the other side stays valid, so each refusal
  // can only come from the field under test.
  for (const std::string& bad : bads) {
    MailMessage to = Sample();
    to.to.address = bad;
    EXPECT_FALSE(Prepare(to, 0, "<i@x>").ok()) << "to " << bad;
    MailMessage from = Sample();
    from.from.address = bad;
    EXPECT_FALSE(Prepare(from, 0, "<i@x>").ok()) << "from " << bad;
  }
  // Guards against refusing too much: an underscore is fine before the @ though not in the domain,
  // and a domain needs no dot.
  for (const std::string good : {"ana@example.org", "a.b+tag@mail.example.org", "x_y-z@a-b.c",
                                 "o'neil@example.ie", "root@localhost"})
    EXPECT_TRUE(IsMailAddress(good)) << good;
}

TEST(PreparedMail, ASenderSettingReadsAsNameAndAddress) {
  struct Case {
    std::string text;
    std::optional<Mailbox> expected;
  };
  // Quotes around a name and blanks around either part are dropped. A name with no angle brackets
  // after it is refused, and so is one with a line break, which Prepare would have turned into
  // blanks.
  const std::vector<Case> cases = {
      {"kestrova@example.org", Mailbox{"kestrova@example.org", ""}},
      {"Kestrova <kestrova@example.org>", Mailbox{"kestrova@example.org", "Kestrova"}},
      {"  \"Kestróva Team\"  <team@example.org> ", Mailbox{"team@example.org", "Kestróva Team"}},
      {"Kestrova <bad address@example.org>", std::nullopt},
      {"Kestrova kestrova@example.org", std::nullopt},
      {"Team\r\nBcc: x <t@example.org>", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = ParseMailbox(c.text);
    // Stops the test on a mismatch, so that inside the `if` both optionals are known to hold a
    // value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->address, c.expected->address) << c.text;
      EXPECT_EQ(got->name, c.expected->name) << c.text;
    }
  }
}

TEST(PreparedMail, QuotedPrintableEncodesWhatRelaysWouldChange) {
  // Four hazards in one text: a blank at a line end, which relays may strip, becomes =20; a
  // leading dot, which has a meaning in SMTP, becomes =2E; ü becomes its two UTF-8 bytes; and 100
  // characters do not fit in a line of 76.
  const std::string encoded = QuotedPrintable("a=b \n.dot\nü\n" + std::string(100, 'y'));
  EXPECT_NE(encoded.find("a=3Db=20\r\n"), std::string::npos) << encoded;
  EXPECT_NE(encoded.find("\r\n=2Edot\r\n"), std::string::npos) << encoded;
  EXPECT_NE(encoded.find("=C3=BC"), std::string::npos) << encoded;
  EXPECT_NE(encoded.find("=\r\n"), std::string::npos) << "the long line has a soft break";
}

}  // namespace
}  // namespace kestrova::mail
