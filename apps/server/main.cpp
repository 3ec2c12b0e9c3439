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
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "server/api/backend_api.h"
#include "server/backend/token_secret.h"
#include "server/mail/mail_queue.h"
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
constexpr const char* kOutboxFolder = "outbox";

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

// "Kestrova <kestrova@HOST>" with this machine's name when it is a usable domain.
mail::Mailbox DefaultSender() {
  char host[256] = {};
  std::string domain = "localhost";
  if (::gethostname(host, sizeof host - 1) == 0 && mail::IsMailAddress(std::string("k@") + host))
    domain = host;
  return mail::Mailbox{"kestrova@" + domain, "Kestrova"};
}

// A public_url may be followed by the reset page's path and a query: nothing that would change
// their meaning or break the mail's line.
bool IsPublicUrl(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  if (url.find("://") + 3 >= url.size()) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '?' ||
        c == '#')
      return false;
  return true;
}

bool ListensOnEveryAddress(const relay::ServerOptions& options) {
  return options.host.empty() || options.host == "0.0.0.0" || options.host == "::";
}

// http(s)://HOST:PORT of the listen address; every address (0.0.0.0, ::) is named 127.0.0.1.
std::string DefaultPublicUrl(const relay::ServerOptions& options, std::uint16_t port) {
  std::string host = ListensOnEveryAddress(options) ? "127.0.0.1" : options.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(options.tlsCertFile.empty() ? "http" : "https") + "://" + host + ":" +
         std::to_string(port);
}

// The mail queue the settings describe, or why not (printed; the server does not start).
std::unique_ptr<mail::MailQueue> OpenMail(const relay::MailConfig& settings,
                                          const std::filesystem::path& dataDir,
                                          std::string& error) {
  std::unique_ptr<mail::MailSender> sender;
  if (!settings.smtpUrl.empty()) {
    if (!settings.outbox.empty()) {
      error = "mail_outbox and smtp_url are both set; mail goes to one of them, so set one";
      return nullptr;
    }
    if (auto checked = mail::CheckSmtpUrl(settings.smtpUrl); !checked) {
      error = checked.error().message;
      return nullptr;
    }
    mail::SmtpOptions smtp;
    smtp.url = settings.smtpUrl;
    smtp.startTls =
        settings.smtpStartTls == "required" ? mail::StartTls::Required : mail::StartTls::Auto;
    smtp.user = settings.smtpUser;
    smtp.caFile = settings.smtpCaFile;
    if (!settings.smtpPassword.empty() && !settings.smtpPasswordFile.empty()) {
      error = "smtp_password and smtp_password_file are both set; set one";
      return nullptr;
    }
    smtp.password = settings.smtpPassword;
    if (!settings.smtpPasswordFile.empty()) {
      std::ifstream in(settings.smtpPasswordFile);
      std::stringstream text;
      text << in.rdbuf();
      if (!in) {
        error = "cannot read smtp_password_file " + settings.smtpPasswordFile;
        return nullptr;
      }
      smtp.password = text.str();
      while (!smtp.password.empty() &&
             (smtp.password.back() == '\n' || smtp.password.back() == '\r'))
        smtp.password.pop_back();
    }
    if (smtp.user.empty() != smtp.password.empty()) {
      error = "smtp_user and a password (smtp_password_file) go together";
      return nullptr;
    }
    sender = std::make_unique<mail::SmtpSender>(std::move(smtp));
  } else {
    const std::filesystem::path folder =
        settings.outbox.empty() ? dataDir / kOutboxFolder : std::filesystem::path(settings.outbox);
    auto outbox = std::make_unique<mail::OutboxSender>(folder);
    if (auto checked = outbox->Check(); !checked) {
      error = checked.error().message;
      return nullptr;
    }
    sender = std::move(outbox);
  }
  mail::QueueOptions queue;
  queue.capacity = settings.queueCapacity;
  queue.maxAttempts = settings.attempts;
  queue.firstRetry =
      std::chrono::milliseconds(static_cast<long long>(settings.retrySeconds * 1000));
  queue.maxRetry = std::max(queue.firstRetry, std::chrono::milliseconds(60000));
  return std::make_unique<mail::MailQueue>(std::move(sender), queue);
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
  cli.add_option("--config", configFile,
                 "settings file of key = value lines (listen, threads, busy_poll_microseconds, "
                 "token_secret, token_secret_previous, token_secret_previous_until, data_dir, "
                 "db, hash_pool_size, hash_pool_wait_seconds, room_service_app_id, chat (on/off), "
                 "chat_service_app_id, chat_token_app_id, tls_cert, tls_key, log_level, services, "
                 "backend_title_id, backend_workers, backend_queue, limits and time-outs; mail: "
                 "mail_outbox, mail_from, public_url, smtp_url, smtp_starttls (auto or "
                 "required), smtp_user, smtp_password_file, smtp_password, smtp_ca_file, "
                 "mail_queue, mail_attempts, mail_retry_seconds, mail_drain_seconds; the social "
                 "network: social_users, social_public_url, social_external_authorization_url, "
                 "social_external_token_url, social_external_userinfo_url, "
                 "social_external_client_id, social_external_scope)")
      ->check(CLI::ExistingFile);
  cli.add_option(
      "--data-dir", dataDir,
      "folder of the server's own files: the backend's SQLite file " + std::string(kBackendFile) +
          " (unless --db names another database), the mail outbox folder " + kOutboxFolder +
          " (unless mail_outbox or smtp_url say otherwise) and, without token_secret "
          "in the settings, a random secret made there at first start (default: "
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
    // Its own address if it has one, else the server's public_url, else the Host asked for.
    socialOptions.publicUrl =
        !config.socialPublicUrl.empty() ? config.socialPublicUrl : config.mail.publicUrl;
    while (socialOptions.publicUrl.ends_with('/')) socialOptions.publicUrl.pop_back();
    if (!socialOptions.publicUrl.empty() && !IsPublicUrl(socialOptions.publicUrl)) {
      std::fprintf(stderr,
                   "kestrova-server: social_public_url must be http:// or https:// and a host, "
                   "without a query\n");
      return 2;
    }
    socialOptions.tls = !options.tlsCertFile.empty();
    socialService = std::make_unique<social::SocialService>(provider, socialOptions);
    spdlog::info("social network of {} users from {}", users, config.socialUsers);
  }

  // The backend: its store (the data folder's SQLite file unless --db names another) and its
  // API on the same port; with it in this process the room service also refuses the tokens of
  // ended sessions.
  std::unique_ptr<mail::MailQueue> mailQueue;  // outlives the store, whose requests fill it
  std::shared_ptr<backend::BackendStore> store;
  std::unique_ptr<api::BackendApi> api;
  relay::HttpHook apiHook;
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
    std::string mailProblem;
    mailQueue = OpenMail(config.mail, folder, mailProblem);
    if (!mailQueue) {
      std::fprintf(stderr, "kestrova-server: mail: %s\n", mailProblem.c_str());
      return 2;
    }
    if (!config.mail.publicUrl.empty() && !IsPublicUrl(config.mail.publicUrl)) {
      std::fprintf(stderr,
                   "kestrova-server: public_url must be http:// or https:// and a host, with "
                   "no query, fragment, blanks or quotes\n");
      return 2;
    }
    mail::Mailbox sender = DefaultSender();
    if (!config.mail.from.empty()) {
      auto parsed = mail::ParseMailbox(config.mail.from);
      if (!parsed) {
        std::fprintf(stderr,
                     "kestrova-server: mail_from: expected \"Name <address>\" or an "
                     "address\n");
        return 2;
      }
      sender = *parsed;
    }
    backend::BackendConfig backendConfig;
    // The reset links point at this server unless the settings name its public address.
    backendConfig.publicUrl = !config.mail.publicUrl.empty() ? config.mail.publicUrl
                              : options.port != 0 ? DefaultPublicUrl(options, options.port)
                                                  : std::string();
    backendConfig.mailer = [queue = mailQueue.get(), sender](const backend::OutboxMessage& m) {
      return queue->Enqueue(mail::MailMessage{sender, mail::Mailbox{m.to, {}}, m.subject, m.body});
    };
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
    apiHook = api->Hook();
    apiHook.metrics = [a = api.get(), q = mailQueue.get()] {
      return a->MetricsText() + q->MetricsText();
    };
    spdlog::info("mail goes to the {}{}", mailQueue->senderKind(),
                 config.mail.smtpUrl.empty()
                     ? " folder " + (config.mail.outbox.empty() ? (folder / kOutboxFolder).string()
                                                                : config.mail.outbox)
                     : " relay " + config.mail.smtpUrl);
    options.verifier = api::SessionTokenVerifier(store);
  }
  {
    std::vector<relay::HttpHook> hooks;
    if (api) hooks.push_back(std::move(apiHook));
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
  if (store) {
    if (config.mail.publicUrl.empty() && ListensOnEveryAddress(options))
      spdlog::warn(
          "listening on every address: the reset links name 127.0.0.1; set public_url "
          "to the address players reach this server at");
    const std::string resetBase = config.mail.publicUrl.empty()
                                      ? DefaultPublicUrl(options, started.value())
                                      : config.mail.publicUrl;
    // With port 0 the link's port is known only now.
    if (config.mail.publicUrl.empty() && options.port == 0) store->SetPublicUrl(resetBase);
    spdlog::info("password-reset links start with {}{}", resetBase,
                 backend::BackendStore::kResetPath);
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
  if (mailQueue) {
    // Every request has been answered, so no new mail comes; what waits gets a bounded while.
    mailQueue->Stop(
        std::chrono::milliseconds(static_cast<long long>(config.mail.drainSeconds * 1000)));
    const auto sent = mailQueue->stats();
    spdlog::info("mail: {} sent, {} given up, {} left unsent at the stop", sent.sent, sent.failed,
                 sent.abandoned);
  }
  const auto metrics = server.Metrics();
  spdlog::info("stopped after {} connections and {} relayed events", metrics.connectionsAccepted,
               metrics.eventsRelayed);
  return 0;
}
