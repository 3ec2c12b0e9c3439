// The game and the simulator started as a player starts them, with a bad option or a folder that
// cannot be used: each gets its own message and exit code, never a crash. A second copy of the
// game on one data folder is refused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "apps/common/data_folder.h"

namespace kestrova {
namespace {

struct Outcome {
  // Stays -1 when the program could not be started, a value no test expects.
  int exitCode = -1;
  std::string output;  // standard output and error
};

// Runs a program with its own data folder (XDG_DATA_HOME) and no display.
Outcome RunProgram(const std::string& program, const std::string& args,
                   const std::filesystem::path& home) {
  // The shell first enters the home folder, so relative names in args, such as a-file, mean the
  // files made by SetUp. The args are pasted in unquoted for the shell to split, which is how ''
  // becomes an empty argument. A program that hangs is ended after 60 seconds and fails on its
  // exit code instead of blocking the tests.
  const std::string command = "cd '" + home.string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY " +
                              "XDG_DATA_HOME='" + home.string() + "/xdg' timeout 60 '" + program +
                              "' " + args + " 2>&1";
  Outcome outcome;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return outcome;
  // A line longer than the buffer arrives in several pieces, which the loop joins again.
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) outcome.output += buffer.data();
  // Waits for the command to end, so its files are complete when the caller looks at them.
  const int status = ::pclose(pipe);
  // The exit code is only meaningful after a normal exit; an end by a signal is reported as -1.
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Gives each test a folder of its own, filled with the unusable inputs that the cases name.
class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    home = std::filesystem::temp_directory_path() /
           ("kestrova-cli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    // Each of these temporary streams closes at the end of its statement, so the files are
    // complete before a program reads them. a-file stands where a folder is expected, and each
    // .pos file has one mistake.
    std::ofstream(home / "a-file") << "not a folder\n";
    std::ofstream(home / "extra-words.pos") << "seat 0 -1 -1 -1 -1 captured again\n";
    std::ofstream(home / "unknown-seat.pos") << "seat 3 -1 -1 -1 -1\n";
    std::ofstream(home / "twice.pos") << "seat 0 -1 -1 -1 -1\nseat 0 1 1 1 1\n";
  }
  // Runs after a failed assertion too, so no folder is left behind.
  void TearDown() override { std::filesystem::remove_all(home); }
  std::filesystem::path home;
};

struct Case {
  const char* program;
  const char* args;
  int exitCode;
  const char* message;  // part of what it says
};

TEST_F(Programs, BadOptionsAndUnusableFoldersGetAMessageAndAnExitCode) {
  // Exit code 2 means a wrong option or position file, 1 a folder that cannot be used. Some values
  // probe the edges: 18446744073709551616 is one more than 64 bits can hold, -1 must not wrap
  // round to a huge seed, and nan compares false with both ends of a range. In a-file/sub the
  // parent is a file, so the folder cannot be created.
  const Case cases[] = {
      // Numbers out of range say the range.
      {KESTROVA_GAME, "--width 99999", 2, "--width: '99999' is not a whole number from 0 to 16384"},
      {KESTROVA_GAME, "--height -5", 2, "--height: '-5' is not a whole number from 0 to 16384"},
      {KESTROVA_GAME, "--seed -1", 2,
       "--seed: '-1' is not a whole number from 0 to 18446744073709551615"},
      {KESTROVA_GAME, "--seed 18446744073709551616", 2, "from 0 to 18446744073709551615"},
      {KESTROVA_GAME, "--quit-after 1e9", 2,
       "--quit-after: '1e9' is not a number of seconds from 0 to 86400"},
      {KESTROVA_GAME, "--screenshot-period 0", 2, "from 0.1 to 3600"},
      {KESTROVA_GAME, "--screenshot-period nan", 2, "from 0.1 to 3600"},
      {KESTROVA_GAME, "--log-level loud", 2,
       "'loud' is not one of trace, debug, info, warn, error or off"},
      {KESTROVA_GAME, "--headless --table 5", 2, "--table: '5' is not a whole number from 2 to 4"},
      {KESTROVA_GAME, "--headless --mode fast", 2, "'fast' is not one of classic, master or quick"},
      {KESTROVA_GAME, "--no-such-option", 2, "--no-such-option"},
      {KESTROVA_GAME, "--social-provider ftp://example.org", 2,
       "the social network's address 'ftp://example.org' is not usable"},
      // Empty names and options of the other mode.
      {KESTROVA_GAME, "--data-dir ''", 2, "--data-dir: the folder name is empty"},
      {KESTROVA_GAME, "--headless --snapshots ''", 2, "--snapshots: the folder name is empty"},
      {KESTROVA_GAME, "--headless --width 400", 2,
       "--width is a window option; it cannot be used with --headless"},
      {KESTROVA_GAME, "--headless --quit-after 3", 2, "--quit-after is a window option"},
      {KESTROVA_GAME, "--table 3", 2, "--table is a headless option; it needs --headless"},
      {KESTROVA_GAME, "--snapshots frames", 2, "--snapshots is a headless option"},
      // Sign-in runs need what their sign-in needs.
      {KESTROVA_GAME, "--email a@b.cd --password secret1", 2, "--email is a headless option"},
      {KESTROVA_GAME, "--headless --email a@b.cd", 2, "--email needs --password"},
      {KESTROVA_GAME, "--headless --register --email a@b.cd --password secret1", 2,
       "--register needs --email, --password and --nickname"},
      {KESTROVA_GAME, "--headless --password secret1", 2, "--password and --nickname go with"},
      {KESTROVA_GAME, "--headless --recover a@b.cd --sign-out", 2, "--recover asks for a mail"},
      {KESTROVA_GAME, "--headless --social", 2, "--social: no social network is configured"},
      // Folders that cannot be used, before anything starts.
      {KESTROVA_GAME, "--headless --data-dir a-file", 1,
       "the data folder 'a-file' is not a folder"},
      {KESTROVA_GAME, "--headless --data-dir a-file/sub", 1, "cannot create the data folder"},
      {KESTROVA_GAME, "--headless --snapshots a-file", 1,
       "the snapshot folder 'a-file' is not a folder"},
      {KESTROVA_GAME, "--screenshot-dir a-file/shots", 1, "cannot create the screenshot folder"},
      {KESTROVA_GAME, "--headless --data-dir /proc/kestrova", 1, "cannot create the data folder"},
      // The simulator's position files.
      {KESTROVA_SIM, "--position extra-words.pos", 2, "line 1: unexpected 'again' at the end"},
      {KESTROVA_SIM, "--seats 2 --position unknown-seat.pos", 2,
       "seat 3 is not one of the 2 seats (0 to 1)"},
      {KESTROVA_SIM, "--position twice.pos", 2, "line 2: seat 0 is given twice"},
      {KESTROVA_SIM, "--position missing.pos", 2, "cannot read missing.pos"},
  };
  for (const Case& c : cases) {
    // Shows only the program's file name. With no slash in the path, rfind gives npos, and npos +
    // 1 is 0, so the whole name is kept.
    SCOPED_TRACE(std::string(c.program).substr(std::string(c.program).rfind('/') + 1) + " " +
                 c.args);
    const Outcome out = RunProgram(c.program, c.args, home);
    EXPECT_EQ(out.exitCode, c.exitCode) << out.output;
    EXPECT_NE(out.output.find(c.message), std::string::npos) << out.output;
    // The C++ runtime prints these words when an exception is not caught, so this tells a crash
    // from an orderly exit.
    EXPECT_EQ(out.output.find("terminate called"), std::string::npos) << out.output;
  }
}

TEST_F(Programs, MailSettingsThatCannotWorkStopTheServerBeforeItStarts) {
  struct MailCase {
    const char* name;
    std::string settings;
    const char* message;
  };
  // Appears in the settings of two cases and in the password file. The loop checks that no output
  // repeats it, even where the message is about the very line that holds it.
  const std::string secret = "relay-password-never-shown";
  std::ofstream(home / "smtp-password") << secret << "\n";
  // Each case has one mistake and expects words that point to it. A public_url with a query is
  // refused because the path and token of the reset link are appended to it, as the reset page
  // test shows.
  const MailCase cases[] = {
      {"both", "mail_outbox = out\nsmtp_url = smtp://127.0.0.1:2525\n",
       "mail_outbox and smtp_url are both set"},
      {"scheme", "smtp_url = http://mail.example.org\n", "smtp_url must start with smtp://"},
      {"credentials in the address", "smtp_url = smtp://u:" + secret + "@mail.example.org\n",
       "smtp_url must not hold credentials"},
      {"two passwords",
       "smtp_url = smtp://mail.example.org\nsmtp_user = k\nsmtp_password = " + secret +
           "\nsmtp_password_file = smtp-password\n",
       "smtp_password and smtp_password_file are both set"},
      {"user without password", "smtp_url = smtp://mail.example.org\nsmtp_user = k\n",
       "smtp_user and a password"},
      {"unreadable password file",
       "smtp_url = smtp://mail.example.org\nsmtp_user = k\nsmtp_password_file = missing\n",
       "cannot read smtp_password_file missing"},
      {"outbox is a file", "mail_outbox = a-file\n", "is not a folder"},
      {"public url", "public_url = ftp://example.org\n", "public_url must be http://"},
      {"public url with a query", "public_url = https://example.org/?x=1\n",
       "public_url must be http://"},
      {"sender", "mail_from = Kestrova <not an address>\n", "mail_from: expected"},
  };
  for (const MailCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening the file again empties it, so no setting of the previous case remains. It is closed
    // before the server starts.
    std::ofstream(home / "server.conf") << c.settings;
    // Port 0 lets the system choose a free port, so the test cannot clash with a running server.
    // If bad settings were accepted, the server would run on until the time limit ended it, and
    // the exit code would not be 2.
    const Outcome out = RunProgram(
        KESTROVA_SERVER,
        "--config server.conf --listen 127.0.0.1:0 --services backend --data-dir data", home);
    EXPECT_EQ(out.exitCode, 2) << out.output;
    EXPECT_NE(out.output.find(c.message), std::string::npos) << out.output;
    EXPECT_EQ(out.output.find(secret), std::string::npos) << out.output;
  }
}

TEST_F(Programs, HelpShowsEveryDefault) {
  const Outcome out = RunProgram(KESTROVA_GAME, "--help", home);
  EXPECT_EQ(out.exitCode, 0);
  // The default of --data-dir depends on the environment, so only its option name is looked for in
  // this list.
  for (const char* shown :
       {"--width INT=0", "--height INT=0", "--data-dir TEXT=" /* the folder of this run */,
        "--table INT=2", "--mode TEXT=classic", "--snapshots TEXT=none",
        "--screenshot-dir TEXT=none", "--screenshot-period FLOAT=2", "--quit-after FLOAT=0",
        "--seed UINT=0", "--log-level TEXT=info", "--server TEXT=none", "Exit codes"})
    EXPECT_NE(out.output.find(shown), std::string::npos) << shown << "\n" << out.output;
  // RunProgram sets XDG_DATA_HOME to the xdg folder under home, and the default data folder must
  // be built from that.
  EXPECT_NE(out.output.find((home / "xdg" / "kestrova").string()), std::string::npos);
}

TEST_F(Programs, ASecondCopyOnOneDataFolderIsRefused) {
  const auto data = home / "data";
  // PrepareFolder returns the error text, so an empty string means success.
  ASSERT_EQ(PrepareFolder(data, "data folder"), "");
  std::string error;
  // This process holds the lock until first is reset, and so plays the first copy of the game.
  auto first = DataFolderLock::Acquire(data, &error);
  ASSERT_TRUE(first) << error;
  // In this process as well as in another one.
  EXPECT_FALSE(DataFolderLock::Acquire(data, &error));
  EXPECT_NE(error.find("another copy of the game is using the data folder"), std::string::npos);
  // The relative name leads to the same folder as data, because the program starts in home.
  const Outcome refused = RunProgram(KESTROVA_GAME, "--headless --data-dir data", home);
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_NE(refused.output.find("another copy of the game is using the data folder"),
            std::string::npos)
      << refused.output;
  // The refusal has to come before the backend file is created, or the second copy could write to
  // data the first one is using.
  EXPECT_FALSE(std::filesystem::exists(data / kBackendFileName)) << "nothing was touched";
  // Frees the folder. The next run shows that the lock, and nothing left on disk, was what stopped
  // the game.
  first.reset();
  const Outcome played = RunProgram(KESTROVA_GAME, "--headless --data-dir data --seed 2", home);
  EXPECT_EQ(played.exitCode, 0) << played.output;
  EXPECT_NE(played.output.find("finished, place"), std::string::npos) << played.output;
}

// A real full disk: no file of the run may grow past 4 KB (RLIMIT_FSIZE holds for every user;
// the signal it raises is ignored, so writes fail as on a full disk). The backend cannot take
// a write then, the run stops with its reason, and the coins stored before are all there.
TEST_F(Programs, AFullDiskStopsTheRunAndLosesNoCoins) {
  // The first number is the coins before the run, the second the coins after it.
  const std::regex coins("coins ([0-9]+) -> ([0-9]+)");
  std::smatch m;
  const Outcome first = RunProgram(KESTROVA_GAME, "--headless --data-dir data --seed 7", home);
  ASSERT_EQ(first.exitCode, 0) << first.output;
  ASSERT_TRUE(std::regex_search(first.output, m, coins)) << first.output;
  // Copied out as a string, because m is filled again by the search in the last run.
  const std::string stored = m[2].str();

  // bash is named because its ulimit -f counts in units of 1024 bytes, so 4 means 4 KB; other
  // shells may count differently. An ignored signal stays ignored across exec, and exec puts the
  // game in the shell's place, so the exit code is the game's own.
  const Outcome full = RunProgram("/bin/bash",
                                  "-c \"trap '' XFSZ; ulimit -f 4; exec '" KESTROVA_GAME
                                  "' --headless --data-dir data --seed 8\"",
                                  home);
  EXPECT_EQ(full.exitCode, 1) << full.output;
  EXPECT_NE(full.output.find("cannot open"), std::string::npos) << full.output;

  // Runs without the limit on the same folder, so the coins it starts with are what the failed run
  // left behind.
  const Outcome after = RunProgram(KESTROVA_GAME, "--headless --data-dir data --seed 9", home);
  ASSERT_EQ(after.exitCode, 0) << after.output;
  ASSERT_TRUE(std::regex_search(after.output, m, coins)) << after.output;
  // Equality checks both directions: the stopped run may neither lose coins nor leave a
  // half-finished gain.
  EXPECT_EQ(m[1].str(), stored);
}

}  // namespace
}  // namespace kestrova
