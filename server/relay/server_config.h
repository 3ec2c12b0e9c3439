// kestrova-server's settings file: "key = value" lines in the format of the game's settings file
// (core/settings.h), '#' starting a comment. The token secrets have the game's keys and no
// default: without one the server keeps a random secret in its data folder
// (server/backend/token_secret.h). The command line overrides the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/backend/hash_pool.h"
#include "server/relay/room_server.h"

namespace kestrova::relay {

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 7460;
// The same value as kestrova::Settings::roomServiceAppId: the game's tokens are issued for it,
// and it shows them to the chat service as well.
inline constexpr std::string_view kDefaultRoomServiceAppId = "6f1d2c3b-0a9e-4d8c-b7a6-5e4f3a2b1c0d";

// Where the backend's mail goes. Either a folder of message files (the default) or an SMTP relay,
// never both: with smtp_url set, mail goes to the relay alone.
struct MailConfig {
  std::string outbox;     // mail_outbox; empty: <data folder>/outbox
  std::string from;       // mail_from, "Name <address>" or "address"; empty: a default
  std::string publicUrl;  // public_url; empty: http(s)://HOST:PORT of the listen address
  std::string smtpUrl;    // smtp_url: smtp://host:port or smtps://host:port
  std::string smtpStartTls = "auto";  // smtp_starttls: auto or required
  std::string smtpUser;               // smtp_user
  std::string smtpPassword;           // smtp_password (better: smtp_password_file)
  std::string smtpPasswordFile;       // smtp_password_file
  std::string smtpCaFile;             // smtp_ca_file: CA bundle instead of the system's
  std::size_t queueCapacity = 1000;   // mail_queue
  int attempts = 5;                   // mail_attempts
  double retrySeconds = 2;            // mail_retry_seconds: the first pause, doubling
  double drainSeconds = 10;           // mail_drain_seconds: the wait for the queue at SIGTERM
};

struct ServerConfig {
  ServerConfig();

  // options.tokenSecret holds the token_secret line as read (empty when none).
  ServerOptions options;
  std::string logLevel = "info";
  // The backend's database: "postgresql://..." for PostgreSQL, anything else a SQLite file.
  std::string database;                  // db
  std::string tokenSecretPrevious;       // token_secret_previous
  std::string tokenSecretPreviousUntil;  // token_secret_previous_until
  std::string dataDir;                   // data_dir; empty: the program's default
  // hash_pool_size and hash_pool_wait_seconds: the backend's password hashing.
  backend::HashPoolConfig hashPool;
  // The own social network's users file (JSON, docs/social-provider.md); set, the service
  // "social" runs unless the services leave it out.
  std::string socialUsers;      // social_users
  std::string socialPublicUrl;  // social_public_url: the address it names itself by
  // An outside OAuth 2.0 / OpenID Connect provider instead: the backend checks the game's tokens
  // at its userinfo endpoint; the other addresses are for the game's settings.
  std::string socialExternalAuthorizationUrl;  // social_external_authorization_url
  std::string socialExternalTokenUrl;          // social_external_token_url
  std::string socialExternalUserinfoUrl;       // social_external_userinfo_url
  std::string socialExternalClientId;          // social_external_client_id
  std::string socialExternalScope;             // social_external_scope
  // Which services run, e.g. "rooms,backend"; empty: all (social only with a users file).
  std::string services;
  // The game's title id the backend serves (sign-ins naming another are refused).
  std::string titleId = "4E5A1";
  int backendWorkers = 4;
  std::size_t backendQueue = 4096;
  MailConfig mail;

  // Unknown keys and bad values are reported in `error` (one line each) and skipped, leaving
  // the defaults in place.
  static ServerConfig FromText(const std::string& text, std::string* error = nullptr);
  // A file that cannot be read gives the defaults and an error.
  static ServerConfig Load(const std::filesystem::path& file, std::string* error = nullptr);
};

// "HOST:PORT" or "[IPv6]:PORT" with a port from 0 to 65535; false for anything else.
bool ParseListen(std::string_view text, std::string& host, std::uint16_t& port);

}  // namespace kestrova::relay
