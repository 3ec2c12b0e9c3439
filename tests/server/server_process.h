// kestrova-server itself as a child process (KESTROVA_SERVER_BINARY) for the tests of the
// program: on a free port of 127.0.0.1, its output in files, its port read from the start-up
// line; killed and reaped if still running when it goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/multidevice/child_process.h"

namespace kestrova::backend::testing {

class ServerProcess {
 public:
  // `options` follow --listen 127.0.0.1:0 --log-level info; the output goes to server.out and
  // server.err in `logFolder`.
  ServerProcess(const std::filesystem::path& logFolder, std::vector<std::string> options)
      : child_(Arguments(std::move(options)), Fresh(logFolder / "server.out"),
               Fresh(logFolder / "server.err")) {}

  // The port from the start-up line, within a bounded wait.
  std::optional<unsigned short> Port() const {
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::optional<unsigned short> port;
    multidevice::WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20), [&] {
      const std::string log = Log();
      std::smatch found;
      if (std::regex_search(log, found, listening))
        port = static_cast<unsigned short>(std::stoi(found[1].str()));
      return port.has_value();
    });
    return port;
  }

  // SIGTERM; the exit status, or -1 when it has not ended within `wait`.
  int Terminate(std::chrono::milliseconds wait) {
    child_.Signal(SIGTERM);
    std::optional<int> status;
    multidevice::WaitUntil(std::chrono::steady_clock::now() + wait,
                           [&] { return (status = child_.Poll()).has_value(); });
    return status.value_or(-1);
  }

  // SIGKILL, and the process reaped.
  void Kill() {
    child_.Signal(SIGKILL);
    while (child_.running() && !child_.Poll())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::string Log() const { return child_.out() + child_.err(); }

 private:
  static std::vector<std::string> Arguments(std::vector<std::string> options) {
    std::vector<std::string> args = {KESTROVA_SERVER_BINARY, "--listen", "127.0.0.1:0",
                                     "--log-level", "info"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
  // A start-up line left from an earlier run in the same folder would name its port.
  static std::filesystem::path Fresh(std::filesystem::path file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return file;
  }

  multidevice::Child child_;
};

}  // namespace kestrova::backend::testing
