// Reading a mail's RFC 5322 text back in tests: headers unfolded, encoded words and
// quoted-printable decoded, so that tests compare what a mail program would show.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::mail::testing {

struct ParsedMail {
  std::vector<std::pair<std::string, std::string>> headers;  // unfolded, in order
  std::string body;                                          // as sent (encoded)
  // Every header of that name (case-insensitive).
  std::vector<std::string> All(std::string_view name) const;
};

// Nothing when the text is not CRLF throughout, a header line is malformed or longer than 998
// characters, or no empty line ends the headers. `problem` says which.
std::optional<ParsedMail> ParseMail(const std::string& text, std::string* problem = nullptr);

// "=?UTF-8?B?...?=" words decoded (adjacent words joined, as RFC 2047 says); other text as is.
std::string DecodeWords(std::string_view text);
std::string DecodeQuotedPrintable(std::string_view text);

}  // namespace kestrova::mail::testing
