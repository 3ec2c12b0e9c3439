// Composing a mail's RFC 5322 text.
#include "server/mail/mail_message.h"

#include <sodium.h>

#include <array>
#include <ctime>

namespace kestrova::mail {
namespace {

// Tests for the characters RFC 5322 lets stand unquoted in an atom. The dot is left out, so
// callers decide on it: IsMailAddress admits it between other characters, while DisplayName
// encodes a name that holds one. Bytes from 0x80 up match nothing here, so non-ASCII text fails.
bool IsAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view extra = "!#$%&'*+-/=?^_`{|}~";
  return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// Walks the domain label by label; each must have 1 to 63 letters, digits or hyphens, with no
// hyphen at either end. One label is enough, so "localhost" passes.
bool IsDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  std::size_t start = 0;
  // The bound is <= so that a trailing dot is caught: for "a." the second round starts at 2, the
  // size, finds an empty label and refuses. For "a.b" the last label moves start to 4, past the
  // size of 3, and the loop ends.
  while (start <= domain.size()) {
    const std::size_t dot = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (unsigned char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
        return false;
    start = dot + 1;
  }
  return true;
}

// Control characters (CR and LF among them) become blanks: a header is one line.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

// Standard Base64 with padding, as an encoded word carries it.
std::string Base64(std::string_view bytes) {
  // The length libsodium reports includes the terminating NUL: 39 bytes ask for 53 characters, of
  // which 52 remain at the end.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// A cut at or before `limit` that does not split a UTF-8 sequence.
std::size_t Utf8Cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // With a limit of 39 and a three-byte character at bytes 38 to 40, the cut steps back from 39 to
  // 38 and the character goes whole into the next piece.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // When no boundary turns up after the first byte, the cut falls back to the limit. It must not
  // be 0 for a non-empty text, or the loop in EncodedWords would never end.
  return cut == 0 ? limit : cut;
}

bool IsPlainAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Each piece becomes a complete encoded word that decodes on its own, which is why a character
// must not be split between two. Empty text gives an empty string.
std::string EncodedWords(std::string_view text) {
  // 39 bytes give 52 Base64 characters: a word of 64, so a header line stays under 78.
  constexpr std::size_t kChunk = 39;
  std::string out;
  while (!text.empty()) {
    const std::size_t cut = Utf8Cut(text, kChunk);
    // A CRLF and a blank fold the header onto a new line. Decoders drop the white space between
    // neighbouring encoded words, so the pieces join without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(text.substr(0, cut)) + "?=";
    text.remove_prefix(cut);
  }
  return out;
}

// A name stays readable only if it is 1 to 60 bytes of atom characters and blanks. A comma, quote
// or dot, as in "J. Doe", would need quoting in an address header, so such a name goes out as
// encoded words instead.
std::string DisplayName(std::string_view name) {
  const std::string line = OneLine(name);
  bool plain = !line.empty() && line.size() <= 60;
  for (unsigned char c : line)
    if (!IsAtext(c) && c != ' ') plain = false;
  return plain ? line : EncodedWords(line);
}

// The address is written as it stands, so it must have passed IsMailAddress first; Prepare checks
// both sides before it calls this.
std::string AddressField(const Mailbox& box) {
  if (box.name.empty()) return "<" + box.address + ">";
  return DisplayName(box.name) + " <" + box.address + ">";
}

// Turns CRLF, a lone CR and a lone LF each into one CRLF: "a\r\nb\rc\n" becomes "a\r\nb\r\nc\r\n".
// Afterwards every CR is followed by an LF, which QuotedPrintable relies on when it looks for line
// ends.
std::string CrlfLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// 7bit when every line is short printable ASCII; otherwise quoted-printable, which any relay
// carries unchanged.
bool NeedsQuotedPrintable(std::string_view text) {
  std::size_t line = 0;
  for (unsigned char c : text) {
    if (c == '\n') {
      line = 0;
      continue;
    }
    if (c == '\r') continue;
    // The count runs last in the condition and restarts at each LF, so the 901st character of a
    // line is the one that forces the encoding. SMTP allows 998 characters in a line.
    if ((c < 0x20 && c != '\t') || c > 0x7e || ++line > 900) return true;
  }
  return false;
}

}  // namespace

bool IsMailAddress(std::string_view address) {
  if (address.empty() || address.size() > 254) return false;
  const auto at = address.rfind('@');
  // The position of the "@" is also the length of the local part, so this bounds it to 1 to 64
  // bytes and makes front() and back() below valid. An earlier "@" ends up in the local part and
  // is refused there.
  if (at == std::string_view::npos || at == 0 || at > 64) return false;
  const std::string_view local = address.substr(0, at), domain = address.substr(at + 1);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return false;
  for (unsigned char c : local)
    if (!IsAtext(c) && c != '.') return false;
  return IsDomain(domain);
}

std::optional<Mailbox> ParseMailbox(std::string_view text) {
  auto trim = [](std::string_view s) {
    const auto a = s.find_first_not_of(" \t");
    if (a == std::string_view::npos) return std::string_view{};
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
  };
  text = trim(text);
  Mailbox box;
  if (!text.empty() && text.back() == '>') {
    const auto open = text.rfind('<');
    if (open == std::string_view::npos) return std::nullopt;
    // The last character is ">", so "<" sits at least one place before it and the length cannot
    // wrap. For "Ann <a@b>" the size is 9 and open is 4, which gives the 3 bytes "a@b".
    box.address = std::string(text.substr(open + 1, text.size() - open - 2));
    std::string_view name = trim(text.substr(0, open));
    // Only the outer pair of quotes is taken off; backslash escapes inside stay in the name.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
      name = name.substr(1, name.size() - 2);
    box.name = std::string(name);
  } else {
    box.address = std::string(text);
  }
  // Empty input and blanks inside the angle brackets need no check of their own, as both fail
  // here.
  if (!IsMailAddress(box.address)) return std::nullopt;
  for (unsigned char c : box.name)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return box;
}

std::string EncodeHeaderText(std::string_view text) {
  const std::string line = OneLine(text);
  // A literal "=?" is encoded even in plain ASCII, because a mail reader could take it for the
  // start of an encoded word.
  if (IsPlainAscii(line) && line.size() <= 60 && line.find("=?") == std::string::npos) return line;
  return EncodedWords(line);
}

std::string QuotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t column = 0;
  // Pieces go out whole, so an escape such as "=C3" is never split by a soft break. The limit of
  // 75 leaves room for the "=" that ends the line: at column 74 an escape would reach 77, so the
  // break comes first.
  auto put = [&](std::string_view piece) {
    if (column + piece.size() > 75) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  const std::string lines = CrlfLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(lines[i]);
    if (c == '\r' && i + 1 < lines.size() && lines[i + 1] == '\n') {
      out += "\r\n";
      column = 0;
      ++i;
      continue;
    }
    const bool lineEnd = i + 1 == lines.size() || lines[i + 1] == '\r';
    // A blank at a line's end would be lost in transit, and a dot that starts a line means
    // something to SMTP: both are written encoded.
    const bool encode = c == '=' || c > 0x7e || (c < 0x20 && c != '\t') ||
                        ((c == ' ' || c == '\t') && lineEnd) || (c == '.' && column == 0);
    if (encode) {
      const char e[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(e, 3));
    } else {
      const char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
    }
  }
  return out;
}

std::string MailDate(std::int64_t unixSeconds) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // UTC, to match the fixed "+0000" below. Day and month names come from the tables, so the
  // process locale cannot change them; 0 gives "Thu, 01 Jan 1970 00:00:00 +0000".
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buffer;
}

Result<PreparedMail> Prepare(const MailMessage& message, std::int64_t unixSeconds,
                             std::string_view messageId) {
  using backend::Error;
  using backend::ErrorCode;
  if (!IsMailAddress(message.from.address))
    return Error{ErrorCode::InvalidInput, "the sender's address is not a plain mail address"};
  if (!IsMailAddress(message.to.address))
    return Error{ErrorCode::InvalidInput, "the recipient's address is not a plain mail address"};
  // Decided once, since the transfer encoding header and the body's encoding must agree.
  const bool quoted = NeedsQuotedPrintable(message.body);
  std::string text;
  text += "Date: " + MailDate(unixSeconds) + "\r\n";
  text += "From: " + AddressField(message.from) + "\r\n";
  text += "To: " + AddressField(message.to) + "\r\n";
  text += "Subject: " + EncodeHeaderText(message.subject) + "\r\n";
  text += "Message-ID: " + OneLine(messageId) + "\r\n";
  text += "MIME-Version: 1.0\r\n";
  text += "Content-Type: text/plain; charset=UTF-8\r\n";
  text +=
      std::string("Content-Transfer-Encoding: ") + (quoted ? "quoted-printable" : "7bit") + "\r\n";
  text += "\r\n";
  std::string body = quoted ? QuotedPrintable(message.body) : CrlfLines(message.body);
  // The size test comes first because size() - 2 would wrap on a shorter body. An empty body
  // becomes a single CRLF.
  if (body.size() < 2 || body.compare(body.size() - 2, 2, "\r\n") != 0) body += "\r\n";
  text += body;
  // The id gets the same OneLine treatment as in the header, so the queue's log lines name the id
  // the mail carries.
  return PreparedMail{message.from.address, message.to.address, OneLine(messageId),
                      std::move(text)};
}

}  // namespace kestrova::mail
