// A writer for the durability test: signs in one device account on the database given and
// writes record updates as fast as it can, printing each sequence number on its own line once
// the store has acknowledged it. It runs until it is killed. Each update writes "Seq" and one of
// sixteen slot keys together, so a reader can tell a half-applied update from a whole one.
//
//   record_writer DATABASE_URL
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>

#include "server/pgstore/open_store.h"

using namespace kestrova::backend;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATABASE_URL\n", argv[0]);
    return 2;
  }
  // Standard output carries the acknowledgements only.
  spdlog::set_default_logger(spdlog::stderr_color_st("writer"));
  BackendConfig config;
  config.tokenSecret = "durability-test-secret-0123456789";
  config.passwordCost = PasswordHashCost::Minimum();
  auto store = OpenStore(argv[1], config);
  if (!store) {
    std::fprintf(stderr, "cannot open: %s\n", store.error().message.c_str());
    return 1;
  }
  auto login = store.value()->LoginWithDeviceKey("", "durability-writer", true);
  if (!login) {
    std::fprintf(stderr, "cannot sign in: %s\n", login.error().message.c_str());
    return 1;
  }
  const std::string& player = login.value().playerId;
  auto record = store.value()->GetRecord(player, player);
  if (!record) {
    std::fprintf(stderr, "cannot read: %s\n", record.error().message.c_str());
    return 1;
  }
  long long next = record.value().count("Seq") ? std::stoll(record.value().at("Seq").value) + 1 : 1;
  std::printf("ready %s %lld\n", player.c_str(), next);
  std::fflush(stdout);
  for (;; ++next) {
    const std::string n = std::to_string(next);
    Status written = store.value()->UpdateRecord(
        player, {{"Seq", n}, {"K" + std::to_string(next % 16), n}}, true);
    if (!written) {
      std::fprintf(stderr, "write %lld failed: %s\n", next, written.error().message.c_str());
      return 1;
    }
    std::printf("%lld\n", next);
    std::fflush(stdout);
  }
}
