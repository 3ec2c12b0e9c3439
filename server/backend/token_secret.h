// Where the programs get their token secrets. There is no built-in secret: a secret that is
// configured must be long and not a value known to everyone; when none is configured, a random
// one is made at first start and kept in the program's data folder, readable by its user only.
// A previous secret may be configured beside the current one for a rotation: its tokens are
// still accepted until a stated end time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/backend/result.h"
#include "server/backend/token_signer.h"

namespace kestrova::backend {

// What an installation may configure: anything shorter is refused at start.
inline constexpr std::size_t kMinConfiguredSecretBytes = 32;
// The file in the data folder that holds the generated secret: one line, 64 hex digits.
inline constexpr const char* kTokenSecretFileName = "token_secret";

// The settings as read (empty when not set).
struct TokenSecretSettings {
  std::string current;        // token_secret
  std::string previous;       // token_secret_previous
  std::string previousUntil;  // token_secret_previous_until
};

// Refuses a secret that is shorter than kMinConfiguredSecretBytes or a known development value;
// `setting` names it in the message.
Status CheckConfiguredSecret(std::string_view secret, std::string_view setting);

// The secret kept in `dataDir`, made (32 random bytes, hex) and stored with mode 0600 when the
// file does not exist yet. `created` tells whether this call made it. Two programs starting at
// once agree on one secret. A file that holds no usable secret is an error, not replaced.
Result<std::string> LoadOrCreateSecret(const std::filesystem::path& dataDir,
                                       bool* created = nullptr);

// "2027-01-31T12:00:00Z" (UTC) or whole Unix seconds.
Result<std::int64_t> ParseEndTime(std::string_view text);

// The secrets the settings ask for: the configured current one (checked) or else the data
// folder's; a previous one needs its end time and is checked like the current one.
Result<TokenSecrets> ResolveTokenSecrets(const TokenSecretSettings& settings,
                                         const std::filesystem::path& dataDir,
                                         bool* created = nullptr);

}  // namespace kestrova::backend
