// Checks of the texts that reach the backend from outside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::backend {

// 16 upper-case hexadecimal characters.
bool IsPlayerId(std::string_view text);
std::string FormatPlayerId(std::uint64_t value);

// True when the text holds a byte below 0x20 or 0x7f; such texts are never valid names or keys.
bool HasControlCharacters(std::string_view text);

// The address in lower case when it looks like an e-mail address (one "@", a non-empty local
// part, a dotted domain, no blanks or control characters, at most 254 bytes); nothing otherwise.
// Addresses are compared in lower case, so "A@x.org" and "a@x.org" are one account.
std::optional<std::string> NormalizeEmail(std::string_view email);

}  // namespace kestrova::backend
