// A mail as the server composes it, and its RFC 5322 text: headers that no outside text can
// break (addresses are checked, names and subjects are encoded, no CR or LF from input ever
// reaches a header line), a UTF-8 plain-text body and CRLF line ends throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/backend/result.h"

namespace kestrova::mail {

using backend::Result;

// One side of a mail: an address and an optional display name (any UTF-8).
struct Mailbox {
  std::string address;
  std::string name;
};

struct MailMessage {
  Mailbox from;
  Mailbox to;
  std::string subject;  // any UTF-8; control characters become blanks
  std::string body;     // UTF-8 text; "\n" or "\r\n" line ends
};

// What a sender delivers: the envelope addresses and the finished text.
struct PreparedMail {
  std::string from;
  std::string to;
  std::string messageId;  // with its angle brackets
  std::string text;       // the whole message, CRLF line ends
};

// A plain addr-spec: a dot-atom local part (or nothing outside printable ASCII that would need
// quoting), "@", a domain of letters, digits, '-' and dots; at most 254 bytes. Anything else,
// CR or LF above all, is refused rather than repaired.
bool IsMailAddress(std::string_view address);

// "Name <addr>" or "addr" (as a mail_from setting is written); nothing when the address is bad.
std::optional<Mailbox> ParseMailbox(std::string_view text);

// The text as one or more RFC 2047 encoded words (UTF-8, Base64) when it needs encoding (non-
// ASCII, specials, control characters), else as it is; folded so that no line grows past 78.
std::string EncodeHeaderText(std::string_view text);

// Quoted-printable (RFC 2045) with CRLF line ends and soft breaks at 76 characters.
std::string QuotedPrintable(std::string_view text);

// RFC 5322 date in UTC, e.g. "Fri, 25 Dec 2026 14:29:09 +0000".
std::string MailDate(std::int64_t unixSeconds);

// The finished mail. A bad address of either side is an InvalidInput error.
Result<PreparedMail> Prepare(const MailMessage& message, std::int64_t unixSeconds,
                             std::string_view messageId);

}  // namespace kestrova::mail
