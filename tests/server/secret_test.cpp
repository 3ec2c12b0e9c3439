// Token secrets: the one a program makes and keeps in its data folder, the configured ones it
// refuses, and the previous secret of a rotation.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "server/backend/token_secret.h"
#include "store_fixture.h"

namespace kestrova::backend {
namespace {

using testing::CodeOf;
using ::testing::HasSubstr;
using testing::TempDir;

// Checks the two ways to a token secret: LoadOrCreateSecret, which keeps one in a folder, and
// ResolveTokenSecrets, which prefers configured values and turns to the folder without them. Tests
// work in temporary folders and use this helper, which reads a file's first line without its
// newline, to compare the stored secret with the returned one. The table of settings runs through
// the ResolveSecrets fixture, and the final test joins both functions.
std::string Contents(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(TokenSecretFile, IsMadeOnceWithModeSixHundredAndThenKept) {
  TempDir dir;
  const std::filesystem::path folder = dir.File("data");  // does not exist yet
  bool created = false;
  auto first = LoadOrCreateSecret(folder, &created);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(created);
  EXPECT_TRUE(std::regex_match(first.value(), std::regex("[0-9a-f]{64}"))) << first.value();
  const std::string file = (folder / kTokenSecretFileName).string();
  EXPECT_EQ(Contents(file), first.value());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits. What is left must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // created is still true from the first call, so this also shows that the function sets it to
  // false and does not just leave it alone.
  auto second = LoadOrCreateSecret(folder, &created);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(created);
  EXPECT_EQ(second.value(), first.value());
  // Another folder gets another secret.
  EXPECT_NE(LoadOrCreateSecret(dir.File("other")).value(), first.value());
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(TokenSecretFile, ProgramsStartingAtOnceAgreeOnOneSecret) {
  // A folder's secret is created once, so every round needs a new folder to run the race again.
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&, i] {
        auto s = LoadOrCreateSecret(dir.File("data"));
        // An error goes into the slot as text, so one failing thread shows up as a mismatch with
        // the others.
        seen[i] = s.ok() ? s.value() : "error: " + s.error().message;
      });
    for (auto& t : threads) t.join();
    for (const std::string& s : seen) EXPECT_EQ(s, seen.front()) << "round " << round;
    // Equality alone would also hold if all eight failed with the same message. The length rules
    // that out.
    EXPECT_EQ(seen.front().size(), 64u) << seen.front();
  }
}

TEST(TokenSecretFile, AFileWithoutAUsableSecretIsRefusedNotReplaced) {
  TempDir dir;
  // An empty name gives the temporary folder itself, which exists, so the bad file can be placed
  // before the call.
  const std::filesystem::path folder = dir.File("");
  const std::string file = (folder / kTokenSecretFileName).string();
  // The unnamed stream closes at the end of the statement, so the text is on file before it is
  // read.
  std::ofstream(file) << "too-short\n";
  auto refused = LoadOrCreateSecret(folder);
  EXPECT_EQ(CodeOf(refused), "Misconfigured");
  EXPECT_THAT(refused.error().message, HasSubstr("delete the file"));
  EXPECT_EQ(Contents(file), "too-short");
}

struct ResolveCase {
  const char* name;
  // In order: the current secret, the previous one, and the time until which the previous one is
  // accepted.
  TokenSecretSettings settings;
  const char* code;
  const char* says;  // in the message when refused
  friend void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }
};

// Both are longer than 32 characters. They must stay above the table, which copies them during
// static initialisation.
const std::string kGood = "an-installation-secret-0123456789abcdef";
const std::string kOld = "the-secret-before-it-0123456789abcdef";

// The development value has 29 characters and would fail on length too, but its message must name
// the real reason, so that check has to come first. A previous secret and its end are accepted
// only together.
const ResolveCase kResolveCases[] = {
    {"ConfiguredSecret", {kGood, "", ""}, "ok", ""},
    {"ExactlyThirtyTwo", {std::string(32, 's'), "", ""}, "ok", ""},
    {"ThirtyOne", {std::string(31, 's'), "", ""}, "Misconfigured", "at least 32"},
    {"DevelopmentValue",
     {"development-only-token-secret", "", ""},
     "Misconfigured",
     "development value"},
    {"PreviousWithEnd", {kGood, kOld, "2027-01-31T12:00:00Z"}, "ok", ""},
    {"PreviousWithUnixEnd", {kGood, kOld, "1801396800"}, "ok", ""},
    {"PreviousWithoutEnd", {kGood, kOld, ""}, "Misconfigured", "token_secret_previous_until"},
    {"EndWithoutPrevious", {kGood, "", "1801396800"}, "Misconfigured", "without"},
    {"ShortPrevious", {kGood, "short", "1801396800"}, "Misconfigured", "token_secret_previous"},
    {"EndNotATime", {kGood, kOld, "tomorrow"}, "Misconfigured", "is not a time"},
    {"EndWithoutZone", {kGood, kOld, "2027-01-31T12:00:00"}, "Misconfigured", "is not a time"},
    {"EndBadMonth", {kGood, kOld, "2027-13-01T12:00:00Z"}, "Misconfigured", "is not a time"},
};

class ResolveSecrets : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveSecrets, ConfiguredSecretsAreCheckedAndNoFileIsMade) {
  const ResolveCase& c = GetParam();
  TempDir dir;
  auto r = ResolveTokenSecrets(c.settings, dir.File("data"));
  EXPECT_EQ(CodeOf(r), c.code);
  if (r.ok()) {
    EXPECT_EQ(r.value().current, c.settings.current);
    if (!c.settings.previous.empty()) {
      ASSERT_EQ(r.value().previous.size(), 1u);
      EXPECT_EQ(r.value().previous[0].secret, c.settings.previous);
      // 2027-01-31T12:00:00Z is 1801396800 in Unix time, so one number serves both accepted ways
      // of writing the end.
      EXPECT_EQ(r.value().previous[0].acceptedUntil, 1801396800);
    }
  } else {
    EXPECT_THAT(r.error().message, HasSubstr(c.says));
  }
  // Holds for accepted and refused settings alike: a configured secret never leads to a folder
  // being made.
  EXPECT_FALSE(std::filesystem::exists(dir.File("data")));
}

INSTANTIATE_TEST_SUITE_P(Settings, ResolveSecrets, ::testing::ValuesIn(kResolveCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ResolveSecrets, WithoutASettingTheFoldersSecretIsUsed) {
  TempDir dir;
  bool created = false;
  auto r = ResolveTokenSecrets({}, dir.File("data"), &created);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(created);
  // Loading from the folder again gives the same secret, so the one returned was stored there and
  // not made up for this call.
  EXPECT_EQ(r.value().current, LoadOrCreateSecret(dir.File("data")).value());
}

}  // namespace
}  // namespace kestrova::backend
