// The small web page a recovery mail links to: a form for a new password (GET) and its answer
// (POST). Plain HTML without scripts or outside resources; every text from outside is escaped;
// the answers forbid caching, framing and referrers and carry a restrictive
// Content-Security-Policy.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/relay/room_server.h"

namespace kestrova::api {

// Percent-decoding of a query or form value ('+' a blank, %XX a byte); nothing for a malformed
// escape.
std::optional<std::string> FormDecode(std::string_view text);

// The fields of an application/x-www-form-urlencoded text ('+' a blank, %XX a byte); the first
// of a repeated name counts. Nothing for a malformed escape.
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view text);

// & < > " ' as character references.
std::string HtmlEscape(std::string_view text);

enum class ResetView {
  Form,     // the form, perhaps with a notice above it (a refused password)
  Done,     // the new password is set
  Invalid,  // the link cannot be used (unknown, used, superseded, expired)
  Problem   // the server could not do it now (busy, limited, failing): the notice says so
};

// The page of `view` as an answer with `status`; `token` goes into the form's hidden field.
relay::HttpResponse ResetPageAnswer(int status, ResetView view, std::string_view token,
                                    std::string_view notice);

}  // namespace kestrova::api
