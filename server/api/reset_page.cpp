// The password-reset page's HTML and form decoding.
#include "server/api/reset_page.h"

namespace kestrova::api {
namespace {

// Decodes the reset form's fields and builds the HTML pages that answer it. Incoming text goes
// through ParseForm, which splits it into pairs and has FormDecode decode each part, digit by
// digit through HexValue, whose -1 marks a character that is no hex digit. Outgoing text goes
// through HtmlEscape inside ResetPageAnswer, between a fixed head and tail. Nothing here keeps
// state between calls.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The mailed link carries the token in its query, so the page tells browsers to send no referrer,
// as the answer's header does.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"referrer\" content=\"no-referrer\">\n"
    "<title>Kestrova: new password</title>\n</head>\n<body>\n<h1>Kestrova</h1>\n";
constexpr std::string_view kTail = "</body>\n</html>\n";

}  // namespace

std::optional<std::string> FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // Both digits must be there: "%4" is refused, while "%41" passes and gives 4 * 16 + 1 = 65,
      // the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::map<std::string, std::string>> ParseForm(std::string_view text) {
  std::map<std::string, std::string> fields;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Doubled or trailing ampersands leave empty pairs, which are skipped and not treated as
    // malformed.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Decoding comes after the split, so an escaped & or = inside a password stays part of its
    // value. A pair without = becomes a name with an empty value.
    auto name = FormDecode(pair.substr(0, eq));
    auto value =
        FormDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    // emplace leaves an existing entry alone, which is what makes the first of a repeated name
    // count.
    fields.emplace(std::move(*name), std::move(*value));
  }
  return fields;
}

// Quotes are replaced as well because the token is placed inside a quoted attribute. The single
// pass over the input never meets its own output, so no reference is escaped twice.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Only the Form view uses `token`, and Done ignores `notice`. Both go through HtmlEscape before
// they join the page.
relay::HttpResponse ResetPageAnswer(int status, ResetView view, std::string_view token,
                                    std::string_view notice) {
  std::string html(kHead);
  switch (view) {
    case ResetView::Form:
      html += "<h2>Choose a new password</h2>\n";
      if (!notice.empty()) html += "<p><strong>" + HtmlEscape(notice) + "</strong></p>\n";
      // The action is relative, so the page works behind a proxy that adds a path in front.
      html +=
          "<form method=\"post\" action=\"password-reset\">\n"
          "<input type=\"hidden\" name=\"token\" value=\"" +
          HtmlEscape(token) +
          "\">\n"
          "<p><label>New password (at least 6 characters)<br>\n"
          "<input type=\"password\" name=\"password\" minlength=\"6\" maxlength=\"128\" "
          "required autocomplete=\"new-password\"></label></p>\n"
          "<p><label>The same again<br>\n"
          "<input type=\"password\" name=\"repeat\" minlength=\"6\" maxlength=\"128\" "
          "required autocomplete=\"new-password\"></label></p>\n"
          "<p><button type=\"submit\">Set the new password</button></p>\n"
          "</form>\n";
      break;
    case ResetView::Done:
      html +=
          "<h2>Your password has been changed</h2>\n"
          "<p>Sign in with your e-mail address and the new password in the game.</p>\n";
      break;
    case ResetView::Invalid:
      html += "<h2>This link cannot be used</h2>\n<p>" + HtmlEscape(notice) + "</p>\n";
      break;
    case ResetView::Problem:
      html += "<h2>Not now</h2>\n<p>" + HtmlEscape(notice) + "</p>\n";
      break;
  }
  html += kTail;
  relay::HttpResponse answer;
  answer.status = status;
  answer.contentType = "text/html; charset=utf-8";
  answer.body = std::move(html);
  // default-src 'none' also blocks styles and images, so adding either to the page needs a change
  // here. form-action and base-uri are named because default-src does not cover them.
  answer.headers = {
      {"Content-Security-Policy",
       "default-src 'none'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
  };
  return answer;
}

}  // namespace kestrova::api
