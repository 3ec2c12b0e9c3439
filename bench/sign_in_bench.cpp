// E-mail sign-in at the real Argon2id cost, printing two figures:
//   - the time of a sign-in with an unknown address and with a known address and a wrong password,
//     alternated, median and mean of each and how far apart they are (an address that exists must
//     not answer at another speed than one that does not);
//   - the peak memory of a flood of parallel sign-ins for each hashing-pool size, each flood in a
//     child process of its own so that its high-water mark is its own.
// Nothing here asserts a figure; docs/performance.md keeps the figures and the command.
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/backend/backend_store.h"

using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTitle = "4E5A1";

std::unique_ptr<backend::BackendStore> OpenStore(int poolSize) {
  backend::BackendConfig config;
  config.titleId = kTitle;
  config.tokenSecret = "sign-in-bench-secret-0123456789abcdef";
  config.passwordCost = backend::PasswordHashCost::Interactive();
  config.hashPool.maxConcurrent = poolSize;
  config.hashPool.maxWait = std::chrono::minutes(5);
  auto store = backend::BackendStore::Open(config);
  if (!store) {
    std::fprintf(stderr, "cannot open the store: %s\n", store.error().message.c_str());
    std::exit(1);
  }
  return std::move(store).value();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Mean(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

void Timings(int rounds) {
  auto store = OpenStore(1);
  if (!store->RegisterWithEmail(kTitle, "ana@example.org", "the-right-password").ok()) {
    std::fprintf(stderr, "registration failed\n");
    std::exit(1);
  }
  auto timed = [&](const char* email) {
    const auto begin = Clock::now();
    const auto r = store->LoginWithEmail(kTitle, email, "a-wrong-password");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (r.ok() || r.error().code != backend::ErrorCode::InvalidCredentials) {
      std::fprintf(stderr, "unexpected answer\n");
      std::exit(1);
    }
    return ms;
  };
  for (int i = 0; i < 3; ++i) timed("nobody@example.org"), timed("ana@example.org");  // warm-up
  std::vector<double> unknown, wrong;
  for (int i = 0; i < rounds; ++i) {
    // Alternated, and the order swapped every round, so drift of the machine hits both alike.
    if (i % 2 == 0) {
      unknown.push_back(timed("nobody@example.org"));
      wrong.push_back(timed("ana@example.org"));
    } else {
      wrong.push_back(timed("ana@example.org"));
      unknown.push_back(timed("nobody@example.org"));
    }
  }
  const double mu = Median(unknown), mw = Median(wrong);
  std::printf("e-mail sign-in at the interactive Argon2id cost, %d rounds:\n", rounds);
  std::printf("  unknown address : median %7.2f ms, mean %7.2f ms\n", mu, Mean(unknown));
  std::printf("  wrong password  : median %7.2f ms, mean %7.2f ms\n", mw, Mean(wrong));
  std::printf("  medians differ by %.2f %%\n", 100.0 * std::abs(mu - mw) / std::max(mu, mw));
}

// In a child: `parallel` sign-ins at once on a pool of `poolSize`; prints wall time and answers.
void Flood(int poolSize, int parallel) {
  auto store = OpenStore(poolSize);
  (void)store->RegisterWithEmail(kTitle, "ana@example.org", "the-right-password");
  std::vector<std::thread> threads;
  std::vector<int> answers(static_cast<std::size_t>(parallel), 0);
  std::latch start(parallel + 1);  // all threads are up before the first sign-in
  for (int i = 0; i < parallel; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const auto r = store->LoginWithEmail(kTitle, "ana@example.org", "a-wrong-password");
      answers[static_cast<std::size_t>(i)] =
          !r.ok() && r.error().code == backend::ErrorCode::Busy ? 1 : 0;
    });
  const auto begin = Clock::now();
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("  pool %2d: %d sign-ins in %5.2f s, %d busy", poolSize, parallel, s,
              std::accumulate(answers.begin(), answers.end(), 0));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"sign_in_bench: e-mail sign-in timings and the memory of a sign-in flood"};
  int rounds = 40;
  int parallel = 32;
  std::string pools = "1,4";
  cli.add_option("--rounds", rounds, "timed sign-ins of each kind")->check(CLI::Range(1, 10000));
  cli.add_option("--parallel", parallel, "sign-ins at once in a flood")->check(CLI::Range(1, 256));
  cli.add_option("--pools", pools,
                 "pool sizes to flood, comma-separated (a size as large as --parallel is the "
                 "unbounded case: each Argon2id hashing holds 64 MiB)");
  CLI11_PARSE(cli, argc, argv);
  spdlog::set_level(spdlog::level::err);  // every sign-in here is refused on purpose

  Timings(rounds);

  std::printf("%d parallel sign-ins (wrong password), peak resident memory of the process:\n",
              parallel);
  std::stringstream list(pools);
  for (std::string item; std::getline(list, item, ',');) {
    const int size = std::stoi(item);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      Flood(size, parallel);
      std::exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    std::printf(", peak %6.0f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  return 0;
}
