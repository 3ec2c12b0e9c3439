// A small RFC 5322 reader for the mail tests.
#include "tests/mail/mail_text.h"

#include <cctype>

namespace kestrova::mail::testing {
namespace {

// Turns the raw text of a mail back into headers, a body and readable text for the tests to
// compare. ParseMail first checks the line ends of the whole text, then splits it at the first
// empty line and unfolds the headers, leaving encoded words and the body as they were sent. The
// caller then passes a header value to DecodeWords or the body to DecodeQuotedPrintable. The
// functions share no state.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Collects six bits per character and emits a byte once eight are there. "SGk=" gives H after the
// second character with 4 bits left, then i after the third with 2 left; the padding, like any
// character outside the alphabet, is skipped.
std::string Base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    // Bits already used are not cleared: they move up and fall off the top of the unsigned value,
    // and the 0xff mask below hides those still there.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> ParsedMail::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (Lower(n) == Lower(name)) out.push_back(v);
  return out;
}

std::optional<ParsedMail> ParseMail(const std::string& text, std::string* problem) {
  auto fail = [&](std::string why) -> std::optional<ParsedMail> {
    if (problem) *problem = std::move(why);
    return std::nullopt;
  };
  // After this loop each CR and LF is known to belong to a pair, so the searches for CRLF below
  // miss no line end.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return fail("a bare LF");
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return fail("a bare CR");
  }
  const auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) return fail("no empty line after the headers");
  ParsedMail mail;
  mail.body = text.substr(end + 4);
  std::size_t start = 0;
  // Keeps the CRLF of the last header, so the search in the loop finds an end for each line. A
  // text that starts with two CRLFs leaves just one here and fails as an empty header line.
  const std::string head = text.substr(0, end + 2);
  while (start < head.size()) {
    const auto eol = head.find("\r\n", start);
    const std::string line = head.substr(start, eol - start);
    start = eol + 2;
    if (line.size() > 998) return fail("a header line longer than 998");
    if (line.empty()) return fail("an empty header line");
    if (line[0] == ' ' || line[0] == '\t') {
      if (mail.headers.empty()) return fail("a continuation before any header");
      mail.headers.back().second += line;  // unfolding drops only the CRLF
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return fail("a header line without a name");
    for (char c : line.substr(0, colon))
      if (c <= 32 || c >= 127) return fail("a bad header name");
    std::string value = line.substr(colon + 1);
    // Only one blank after the colon is dropped; further ones stay in the value, where a test can
    // see them.
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    mail.headers.emplace_back(line.substr(0, colon), value);
  }
  return mail;
}

std::string DecodeWords(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  bool lastWasWord = false;
  // Blanks wait here until it is known what follows: a second encoded word drops them, while plain
  // text or the end of the input keeps them.
  std::string gap;
  while (i < text.size()) {
    if (text.substr(i, 10) == "=?UTF-8?B?") {
      const auto close = text.find("?=", i + 10);
      if (close == std::string_view::npos) break;
      if (!lastWasWord) out += gap;  // blanks between two words vanish
      gap.clear();
      out += Base64Decode(text.substr(i + 10, close - i - 10));
      i = close + 2;
      lastWasWord = true;
    } else if (text[i] == ' ' || text[i] == '\t') {
      gap += text[i++];
    } else {
      out += gap;
      gap.clear();
      out += text[i++];
      lastWasWord = false;
    }
  }
  return out + gap;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
      continue;
    }
    if (text.substr(i + 1, 2) == "\r\n") {
      // Moves to the LF, and the loop's own step then goes past it.
      i += 2;  // a soft break
      continue;
    }
    // Two hex digits make one byte, so "=C3=BC" becomes the two bytes of ü in two rounds.
    // std::stoi throws if no hex digit follows the equals sign.
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

}  // namespace kestrova::mail::testing
