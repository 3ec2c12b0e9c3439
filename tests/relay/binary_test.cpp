// The real kestrova-server program as a child process: it starts from a settings file, says
// goodbye to its clients on SIGTERM or SIGINT and exits 0 within its drain bound, even when a
// client never reads; without a configured token secret it keeps its own in its data folder,
// and it refuses secrets anyone could know; by default it serves the backend too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "server/backend/token_secret.h"

#include "relay_fixture.h"

namespace kestrova::relay::testing {
namespace {

namespace fs = std::filesystem;

class ServerProcess {
 public:
  // Starts the program with a settings file holding `settings`, logging into a file.
  ServerProcess(const fs::path& folder, const std::string& settings) {
    config_ = folder / "server.conf";
    log_ = folder / "server.log";
    std::ofstream(config_) << settings;
    const std::string binary = KESTROVA_SERVER_BINARY;
    std::vector<std::string> args = {binary,  "--listen",    "127.0.0.1:0", "--config",
                                     config_, "--log-level", "info"};
    pid_ = fork();
    if (pid_ == 0) {
      std::FILE* out = std::fopen(log_.c_str(), "w");
      if (out) {
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(out), STDERR_FILENO);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The port from the start-up line (bounded wait).
  std::optional<std::uint16_t> Port(TestNet& net) {
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::optional<std::uint16_t> port;
    net.RunUntil([&] {
      std::smatch match;
      const std::string log = Log();
      if (std::regex_search(log, match, listening))
        port = static_cast<std::uint16_t>(std::stoi(match[1]));
      if (!port) net.RunFor(20ms);
      return port.has_value();
    });
    return port;
  }

  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void Signal(int signal) { kill(pid_, signal); }

  // The exit status once the program has ended within `bound`, serving `net` meanwhile.
  std::optional<int> AwaitExit(TestNet& net, std::chrono::milliseconds bound) {
    int status = 0;
    net.RunUntil(
        [&] {
          if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            return true;
          }
          net.RunFor(20ms);
          return false;
        },
        bound);
    if (!exited_) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  fs::path config_;
  fs::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

struct SignalCase {
  const char* name;
  int signal;
  bool clientReads;
};

class ServerBinary : public RelayTest, public ::testing::WithParamInterface<SignalCase> {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("kestrova-server-test-" + std::to_string(::getpid()) + "-" + GetParam().name);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder;
};

TEST_P(ServerBinary, StopsWithGoodbyeAndExitsZeroWithinTheDrainBound) {
  // The room service alone: these tokens come from the secret, not from a backend session.
  ServerProcess process(folder, std::string("token_secret = ") + kSecret +
                                    "\n"
                                    "services = rooms\n"
                                    "drain_timeout_seconds = 1\n"
                                    "close_grace_seconds = 0.5\n");
  auto found = process.Port(net);
  ASSERT_TRUE(found) << process.Log();
  port = *found;

  auto a = Connect(1);
  auto b = Connect(2);
  const rooms::RoomView view = Create(*a, "process");
  Join(*b, "process");
  ExpectRelay(*a, view, *b, 1);
  if (!GetParam().clientReads) b->SetReading(false);

  const auto signalled = std::chrono::steady_clock::now();
  process.Signal(GetParam().signal);
  auto goodbye = a->Await<wire::GoodbyeFrame>();
  EXPECT_TRUE(goodbye);
  EXPECT_TRUE(a->AwaitClosed());
  // The drain (1 s) and the cut of what is left bound the exit.
  const auto status = process.AwaitExit(net, 4000ms);
  ASSERT_TRUE(status) << "still running\n" << process.Log();
  EXPECT_EQ(*status, 0) << process.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4000ms);
  if (!GetParam().clientReads) {
    b->SetReading(true);
    auto late = b->Await<wire::GoodbyeFrame>();
    EXPECT_TRUE(late);
  }
  const std::string log = process.Log();
  EXPECT_NE(log.find("stopping"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos) << "the log shows the secret";
}

class ServerSecret : public RelayTest {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("kestrova-server-secret-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override {
    RelayTest::TearDown();
    fs::remove_all(folder);
  }
  std::string DataDirLine() const { return "data_dir = " + (folder / "data").string() + "\n"; }
  // Starts the program, connects one client with a token under `secret`, stops it; the log.
  void ServeOnce(const std::string& settings, const std::string& secret) {
    // A folder of its own for the settings and the log, so an earlier run's log is not read.
    const fs::path run = folder / "serve-once";
    fs::create_directories(run);
    // The room service alone: the client's token comes from the secret, not a backend session.
    ServerProcess process(run, "services = rooms\n" + settings);
    auto found = process.Port(net);
    ASSERT_TRUE(found) << process.Log();
    port = *found;
    auto client = Open();
    client->Hello(Player(1), Token(Player(1), kApp, 3600, 0, secret), kApp);
    EXPECT_TRUE(client->Await<rooms::ConnectedMessage>()) << process.Log();
    process.Signal(SIGTERM);
    const auto status = process.AwaitExit(net, 4000ms);
    ASSERT_TRUE(status) << process.Log();
    EXPECT_EQ(*status, 0) << process.Log();
    EXPECT_EQ(process.Log().find(secret), std::string::npos) << "the log shows the secret";
  }
  fs::path folder;
};

TEST_F(ServerSecret, WithoutASettingItMakesAPrivateSecretOnceAndKeepsIt) {
  const fs::path file = folder / "data" / backend::kTokenSecretFileName;
  ASSERT_FALSE(fs::exists(file));
  {
    ServerProcess first(folder, DataDirLine());
    ASSERT_TRUE(first.Port(net)) << first.Log();
    first.Signal(SIGTERM);
    ASSERT_TRUE(first.AwaitExit(net, 4000ms));
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string secret;
  std::getline(in, secret);
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
  // The next start uses the same secret: a token under it connects.
  ServeOnce(DataDirLine(), secret);
  std::ifstream again(file);
  std::string kept;
  std::getline(again, kept);
  EXPECT_EQ(kept, secret);
}

TEST_F(ServerSecret, APreviousSecretStillOpensTheServiceDuringItsGracePeriod) {
  const std::string previous = "the-secret-before-the-rotation-0123456789";
  ServeOnce(std::string("token_secret = ") + kSecret + "\ntoken_secret_previous = " + previous +
                "\ntoken_secret_previous_until = 4102444800\n",
            previous);
}

TEST_F(ServerSecret, RefusesSecretsAnyoneCouldKnowWithAClearMessage) {
  const struct {
    const char* name;
    std::string settings;
    const char* says;
  } cases[] = {
      {"short", "token_secret = only-twenty-characters\n", "at least 32"},
      {"development value", "token_secret = development-only-token-secret\n", "development value"},
      {"short previous",
       std::string("token_secret = ") + kSecret +
           "\ntoken_secret_previous = short\ntoken_secret_previous_until = 4102444800\n",
       "token_secret_previous has 5 characters"},
      {"previous without an end",
       std::string("token_secret = ") + kSecret +
           "\ntoken_secret_previous = the-secret-before-the-rotation-0123456789\n",
       "token_secret_previous_until"},
      {"end that is no time",
       std::string("token_secret = ") + kSecret +
           "\ntoken_secret_previous = the-secret-before-the-rotation-0123456789\n"
           "token_secret_previous_until = next tuesday\n",
       "is not a time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess process(folder, DataDirLine() + c.settings);
    const auto status = process.AwaitExit(net, 4000ms);
    ASSERT_TRUE(status) << process.Log();
    EXPECT_EQ(*status, 2);
    EXPECT_NE(process.Log().find(c.says), std::string::npos) << process.Log();
    EXPECT_FALSE(fs::exists(folder / "data" / backend::kTokenSecretFileName));
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerBinary,
                         ::testing::Values(SignalCase{"Sigterm", SIGTERM, true},
                                           SignalCase{"Sigint", SIGINT, true},
                                           SignalCase{"SigtermWithASilentReader", SIGTERM, false}),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace kestrova::relay::testing

namespace kestrova::relay::testing {
namespace {

// By default the program also serves the backend, keeping its database in the data folder;
// `services` leaves a service out.
TEST_F(ServerSecret, ServesTheBackendBesideTheRoomsUnlessLeftOut) {
  struct Case {
    std::string services;
    int backendStatus;  // an operation without a ticket
    int roomStatus;     // the room path without the upgrade
  };
  for (const Case& c : {Case{"", 401, 426}, Case{"services = rooms\n", 404, 426},
                        Case{"services = backend\n", 401, 404}}) {
    SCOPED_TRACE(c.services);
    const fs::path run =
        folder / ("run" + std::to_string(c.backendStatus) + std::to_string(c.roomStatus));
    fs::create_directories(run);
    ServerProcess process(run, DataDirLine() + c.services);
    auto found = process.Port(net);
    ASSERT_TRUE(found) << process.Log();
    auto backend = HttpGet(net, *found, "/v1/players/0000000000000001/record");
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->status, c.backendStatus) << backend->body;
    if (c.backendStatus == 401) {
      EXPECT_NE(backend->body.find("\"code\":\"NotSignedIn\""), std::string::npos);
      EXPECT_TRUE(fs::exists(folder / "data" / "backend.sqlite"));
    }
    auto rooms = HttpGet(net, *found, "/rooms");
    ASSERT_TRUE(rooms);
    EXPECT_EQ(rooms->status, c.roomStatus);
    process.Signal(SIGTERM);
    ASSERT_TRUE(process.AwaitExit(net, 4000ms));
  }
}

}  // namespace
}  // namespace kestrova::relay::testing
