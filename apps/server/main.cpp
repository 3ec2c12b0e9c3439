// kestrova-server: the room service over WebSocket, with health and metrics over HTTP on the
// same port. `kestrova-server` alone serves 127.0.0.1:7460 on one thread with the development
// token secret; a settings file and the options below change that. SIGTERM or SIGINT stops it
// gracefully (every client gets a goodbye) and it exits 0.
#include <signal.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "server/relay/room_server.h"
#include "server/relay/server_config.h"

using namespace kestrova;

int main(int argc, char** argv) {
  CLI::App cli{
      "kestrova-server: the room service over WebSocket (health and metrics on the same "
      "port: GET /healthz, GET /metrics)"};
  std::string listen, configFile, tlsCert, tlsKey, logLevel;
  int threads = 0;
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
                 "token_secret, "
                 "room_service_app_id, tls_cert, tls_key, log_level, limits and time-outs)")
      ->check(CLI::ExistingFile);
  cli.add_option("--tls-cert", tlsCert,
                 "certificate chain (PEM); with --tls-key the port speaks "
                 "TLS only");
  cli.add_option("--tls-key", tlsKey, "private key (PEM)");
  cli.add_option("--log-level", logLevel, "trace, debug, info, warn, error or off (default info)");
  CLI11_PARSE(cli, argc, argv);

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

  const auto level = spdlog::level::from_str(config.logLevel);
  if (level == spdlog::level::off && config.logLevel != "off") {
    std::fprintf(stderr, "unknown log level '%s'\n", config.logLevel.c_str());
    return 2;
  }
  spdlog::set_level(level);
  spdlog::flush_on(spdlog::level::info);
  if (config.UsesDevelopmentSecret())
    spdlog::warn(
        "the token secret is the development default; set token_secret in a settings "
        "file before serving anyone else");

  // The signals are taken by sigwait below; blocked before any thread starts so that every
  // thread inherits the mask and none is interrupted.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  relay::RoomServer server(options);
  const auto started = server.Start();
  if (!started.ok()) {
    spdlog::error("cannot start: {}", started.error().message);
    return 1;
  }
  spdlog::info("kestrova-server listening on {}:{} (threads {}, TLS {})", options.host,
               started.value(), options.threads, options.tlsCertFile.empty() ? "off" : "on");

  int signal = 0;
  sigwait(&stopSignals, &signal);
  spdlog::info("{}: stopping", signal == SIGTERM ? "SIGTERM" : "SIGINT");
  server.Stop();
  const auto metrics = server.Metrics();
  spdlog::info("stopped after {} connections and {} relayed events", metrics.connectionsAccepted,
               metrics.eventsRelayed);
  return 0;
}
