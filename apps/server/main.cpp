// kestrova-server: the room service (/rooms) and the chat service (/chat) over WebSocket and the
// backend's JSON API over HTTP (/v1/), with health and metrics over HTTP on the same port.
// `kestrova-server` alone serves every service on 127.0.0.1:7460 on one thread, with a token
// secret made at first start and the backend's SQLite file, both kept in its data folder (or the
// database --db names); a settings file and the options below change that. SIGTERM or SIGINT
// stops it gracefully (every client gets a goodbye) and it exits 0. With a users file
// (social_users) it also serves its own social network: an OAuth 2.0 provider with a login page
// and a graph API (/oauth/, /graph/, /social/); --hash-password makes the password hashes that
// file holds.
#include <signal.h>
#include <spdlog/spdlog.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>

#include "server/api/backend_api.h"
#include "server/backend/token_secret.h"
#include "server/pgstore/open_store.h"
#include "server/relay/room_server.h"
#include "server/relay/server_config.h"
#include "server/social/external_verifier.h"
#include "server/social/oauth_provider.h"
#include "server/social/social_service.h"

using namespace kestrova;

namespace {

constexpr const char* kAllServices = "rooms,backend,chat";
constexpr const char* kAllServicesWithSocial = "rooms,backend,chat,social";
constexpr const char* kBackendFile = "backend.sqlite";

// "rooms,backend" -> its names; false for an unknown or empty one.
bool ParseServices(const std::string& text, std::set<std::string>& out, std::string& bad) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string name = text.substr(start, comma - start);
    if (name != "rooms" && name != "backend" && name != "chat" && name != "social") {
      bad = name;
      return false;
    }
    out.insert(name);
    start = comma + 1;
  }
  return !out.empty();
}

std::filesystem::path DefaultDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "kestrova-server";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / "kestrova-server";
  return std::filesystem::current_path() / "kestrova-server-data";
}

// Reads a password from standard input (never the command line, which other users can see)
// and prints its Argon2id hash for the users file.
int HashPassword() {
  const bool terminal = isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (terminal) {
    std::fprintf(stderr, "password: ");
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string password;
  std::getline(std::cin, password);
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fprintf(stderr, "\n");
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    std::fprintf(stderr, "kestrova-server: no password on standard input\n");
    return 2;
  }
  const auto hasher = backend::PasswordHasher::Argon2id(backend::PasswordHashCost::Interactive());
  const std::string hash = hasher.hash(password);
  if (hash.empty()) {
    std::fprintf(stderr, "kestrova-server: hashing failed\n");
    return 1;
  }
  std::printf("%s\n", hash.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{
      "kestrova-server: the room service (/rooms) and the chat service (/chat) over WebSocket, "
      "the backend API over HTTP (/v1/), health and metrics on the same port (GET /healthz, "
      "GET /metrics)"};
  std::string listen, configFile, tlsCert, tlsKey, logLevel, database, dataDir, servicesText;
  int threads = 0;
  bool hashPassword = false;
  std::string socialUsers;
  cli.add_option("--services", servicesText,
                 std::string("the services to run, comma-separated, from rooms, backend, chat and "
                             "social (default: ") +
                     kAllServices + ", and social when a users file is configured)");
  cli.add_flag("--hash-password", hashPassword,
               "read a password from standard input, print its Argon2id hash for the social "
               "users file and exit");
  cli.add_option("--social-users", socialUsers,
                 "the own social network's users file (JSON; also social_users in the "
                 "settings): serves an OAuth 2.0 provider with a login page and a graph API")
      ->check(CLI::ExistingFile);
  cli.add_option("--listen", listen,
                 "HOST:PORT to serve (default " + std::string(relay::kDefaultHost) + ":" +
                     std::to_string(relay::kDefaultPort) + "; port 0 picks a free one)");
  cli.add_option("--threads", threads,
                 "event loops (default 1). The room core is single-threaded and runs on the "
                 "first loop, so with one loop nothing is handed between threads; more loops "
                 "spread the socket work (TLS, reading, decoding, encoding, writing) over cores "
                 "at the price of a batched hand-over to the core's loop and back each pass")
      ->check(CLI::Range(1, 64));
  cli.add_option(
         "--config", configFile,
         "settings file of key = value lines (listen, threads, busy_poll_microseconds, "
         "token_secret, token_secret_previous, token_secret_previous_until, data_dir, "
         "db, hash_pool_size, hash_pool_wait_seconds, room_service_app_id, chat (on/off), "
         "chat_service_app_id, chat_token_app_id, tls_cert, tls_key, log_level, services, "
         "backend_title_id, backend_workers, backend_queue, social_users, social_public_url, "
         "social_external_authorization_url, social_external_token_url, "
         "social_external_userinfo_url, social_external_client_id, "
         "social_external_scope, limits and time-outs)")
      ->check(CLI::ExistingFile);
  cli.add_option("--data-dir", dataDir,
                 "folder of the server's own files: the backend's SQLite file " +
                     std::string(kBackendFile) +
                     " (unless --db names another database) and, without token_secret in the "
                     "settings, a random secret made there at first start (default: "
                     "$XDG_DATA_HOME/kestrova-server)");
  cli.add_option("--tls-cert", tlsCert,
                 "certificate chain (PEM); with --tls-key the port speaks "
                 "TLS only");
  cli.add_option("--tls-key", tlsKey, "private key (PEM)");
  cli.add_option("--log-level", logLevel, "trace, debug, info, warn, error or off (default info)");
  cli.add_option("--db", database,
                 "the backend's database: postgresql://USER:PASSWORD@HOST:PORT/NAME for "
                 "PostgreSQL, anything else the path of a SQLite file; opened and brought to "
                 "the current schema at start");
  CLI11_PARSE(cli, argc, argv);
  if (hashPassword) return HashPassword();

  relay::ServerConfig config;
  if (!configFile.empty()) {
    std::string problems;
    config = relay::ServerConfig::Load(configFile, &problems);
    if (!problems.empty()) {
      std::fprintf(stderr, "%s: %s", configFile.c_str(), problems.c_str());
      return 2;
    }
  }
  relay::ServerOptions& options = config.options;
  if (!listen.empty() && !relay::ParseListen(listen, options.host, options.port)) {
    std::fprintf(stderr, "--listen: expected HOST:PORT, got '%s'\n", listen.c_str());
    return 2;
  }
  if (threads > 0) options.threads = threads;
  if (!tlsCert.empty()) options.tlsCertFile = tlsCert;
  if (!tlsKey.empty()) options.tlsKeyFile = tlsKey;
  if (!logLevel.empty()) config.logLevel = logLevel;
  if (!servicesText.empty()) config.services = servicesText;
  if (!socialUsers.empty()) config.socialUsers = socialUsers;
  std::set<std::string> services;
  std::string badService;
  const char* defaults = config.socialUsers.empty() ? kAllServices : kAllServicesWithSocial;
  if (!ParseServices(config.services.empty() ? defaults : config.services, services, badService)) {
    std::fprintf(stderr, "--services: unknown service '%s' (rooms, backend, chat or social)\n",
                 badService.c_str());
    return 2;
  }
  const bool socialOn = services.count("social") != 0;
  if (socialOn && config.socialUsers.empty()) {
    std::fprintf(stderr, "the social service needs a users file (social_users)\n");
    return 2;
  }
  if (!config.socialUsers.empty() && !config.socialExternalUserinfoUrl.empty()) {
    std::fprintf(stderr,
                 "social_users and social_external_userinfo_url exclude each other: the backend "
                 "checks tokens with one provider\n");
    return 2;
  }
  const bool rooms = services.count("rooms") != 0, backendOn = services.count("backend") != 0;
  options.serveRooms = rooms;
  if (!database.empty()) config.database = database;

  const auto level = spdlog::level::from_str(config.logLevel);
  if (level == spdlog::level::off && config.logLevel != "off") {
    std::fprintf(stderr, "unknown log level '%s'\n", config.logLevel.c_str());
    return 2;
  }
  spdlog::set_level(level);
  spdlog::flush_on(spdlog::level::info);
  if (!dataDir.empty()) config.dataDir = dataDir;
  const std::filesystem::path folder =
      config.dataDir.empty() ? DefaultDataDir() : std::filesystem::path(config.dataDir);
  bool madeSecret = false;
  auto secrets = backend::ResolveTokenSecrets(
      {options.tokenSecret, config.tokenSecretPrevious, config.tokenSecretPreviousUntil}, folder,
      &madeSecret);
  if (!secrets) {
    std::fprintf(stderr, "kestrova-server: %s\n", secrets.error().message.c_str());
    return 2;
  }
  options.tokenSecret = secrets.value().current;
  options.previousTokenSecrets = secrets.value().previous;
  if (madeSecret)
    spdlog::info("made a new token secret in {}",
                 (folder / backend::kTokenSecretFileName).string());

  // The signals are taken by sigwait below; blocked before any thread starts so that every
  // thread inherits the mask and none is interrupted.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The own social network: its users, its provider (which the backend asks about tokens
  // directly) and its pages on the same port.
  std::shared_ptr<social::OAuthProvider> provider;
  std::unique_ptr<social::SocialService> socialService;
  if (socialOn) {
    auto directory = social::SocialDirectory::Load(config.socialUsers);
    if (!directory) {
      spdlog::error("{}", directory.error().message);
      return 2;
    }
    const std::size_t users = directory.value().users().size();
    provider = std::make_shared<social::OAuthProvider>(std::move(directory).value());
    social::SocialServiceOptions socialOptions;
    socialOptions.publicUrl = config.socialPublicUrl;
    socialOptions.tls = !options.tlsCertFile.empty();
    socialService = std::make_unique<social::SocialService>(provider, socialOptions);
    spdlog::info("social network of {} users from {}", users, config.socialUsers);
  }

  // The backend: its store (the data folder's SQLite file unless --db names another) and its
  // API on the same port; with it in this process the room service also refuses the tokens of
  // ended sessions.
  std::shared_ptr<backend::BackendStore> store;
  std::unique_ptr<api::BackendApi> api;
  if (backendOn) {
    std::error_code ec;
    if (config.database.empty() && !std::filesystem::exists(folder, ec)) {
      std::filesystem::create_directories(folder, ec);
      if (!ec)
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    }
    if (ec) {
      spdlog::error("cannot use the data folder {}: {}", folder.string(), ec.message());
      return 1;
    }
    backend::BackendConfig backendConfig;
    backendConfig.databasePath = (folder / kBackendFile).string();
    backendConfig.titleId = config.titleId;
    backendConfig.tokenSecret = options.tokenSecret;
    backendConfig.previousTokenSecrets = options.previousTokenSecrets;
    backendConfig.hashPool = config.hashPool;
    if (provider) {
      backendConfig.socialVerifier = provider->Verifier();
    } else if (!config.socialExternalUserinfoUrl.empty()) {
      backendConfig.socialVerifier = social::UserInfoVerifier(config.socialExternalUserinfoUrl, {});
      spdlog::info("social tokens are checked at {}", config.socialExternalUserinfoUrl);
    }
    auto opened = backend::OpenStore(config.database, std::move(backendConfig));
    if (!opened) {
      spdlog::error("not starting without the backend's database");  // the reason is above
      return 1;
    }
    store = std::move(opened).value();
    spdlog::info("backend database {} ({}, schema version {})",
                 config.database.empty() ? (folder / kBackendFile).string()
                                         : backend::RedactUrl(config.database),
                 store->storageKind(), store->schemaVersion());
    api::ApiOptions apiOptions;
    apiOptions.workers = config.backendWorkers;
    apiOptions.queueCapacity = config.backendQueue;
    api = std::make_unique<api::BackendApi>(store, apiOptions);
    options.verifier = api::SessionTokenVerifier(store);
  }
  {
    std::vector<relay::HttpHook> hooks;
    if (api) hooks.push_back(api->Hook());
    if (socialService) hooks.push_back(socialService->Hook());
    if (hooks.size() == 1) options.http = std::move(hooks.front());
    if (hooks.size() > 1) options.http = relay::CombineHooks(std::move(hooks));
  }
  // Chat runs when it is among the services and the settings do not switch it off.
  if (services.count("chat") == 0) options.chat.enabled = false;

  relay::RoomServer server(options);
  const auto started = server.Start();
  if (!started.ok()) {
    spdlog::error("cannot start: {}", started.error().message);
    return 1;
  }
  // A sign-in elsewhere ends a session: its room and chat connections go too.
  if (store)
    store->SetSessionEndedListener([&server](const std::string& playerId) {
      server.DisconnectPlayer(playerId);
      server.DisconnectChatPlayer(playerId);
    });
  spdlog::info("kestrova-server listening on {}:{} (threads {}, TLS {}, services {}{}{}{})",
               options.host, started.value(), options.threads,
               options.tlsCertFile.empty() ? "off" : "on", rooms ? "rooms " : "",
               backendOn ? "backend " : "", options.chat.enabled ? "chat " : "",
               socialOn ? "social" : "");

  int signal = 0;
  sigwait(&stopSignals, &signal);
  spdlog::info("{}: stopping", signal == SIGTERM ? "SIGTERM" : "SIGINT");
  server.Stop();
  if (store) store->SetSessionEndedListener({});
  if (api) api->Stop();
  if (socialService) socialService->Stop();
  const auto metrics = server.Metrics();
  spdlog::info("stopped after {} connections and {} relayed events", metrics.connectionsAccepted,
               metrics.eventsRelayed);
  return 0;
}
