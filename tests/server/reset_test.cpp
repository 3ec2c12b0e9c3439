// Password reset through the recovery mail's one-time link, on every store: the link works once,
// within its hour, only as the newest one; a refused password leaves it usable; a reset ends the
// account's live session and its tokens, and only the new password signs in afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include "store_fixture.h"

namespace kestrova::backend {
namespace {

using testing::CodeOf;
using testing::kTitle;

// Follows a password reset from the mail request to the next sign-in. The fixture registers one
// account, RequestToken asks for a mail and cuts the token out of the newest outbox message, and
// tests pass that token to CheckPasswordReset and ResetPassword. SignIn then tells which password
// is in force. Expiry depends on the shared clock, which tests move by hand. The last two tests
// open stores of their own, one with a mailer that refuses and one on a file that is closed and
// reopened.
constexpr const char* kAddress = "ana@example.org";

class ResetTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    ASSERT_NE(store, nullptr);
    // Has to be set before a mail is requested, since the link is built from it. The trailing
    // slash must not be doubled: the expected link goes on with "org/v1/".
    store->SetPublicUrl("https://ludo.example.org/");
    // Registering also signs the player in, which is where the ticket and the live session come
    // from.
    auto registered = store->RegisterWithEmail(kTitle, kAddress, "old-secret");
    ASSERT_TRUE(registered.ok());
    player = registered.value().playerId;
    ticket = registered.value().ticket;
  }

  // Asks for a recovery mail; the token of the link it carries.
  std::string RequestToken() {
    // EXPECT rather than ASSERT, because fatal assertions need a function that returns void.
    EXPECT_TRUE(store->SendRecoveryEmail(kAddress, kTitle).ok());
    const auto outbox = store->Outbox();
    if (outbox.empty()) return {};
    // Exactly 43 characters of the URL-safe alphabet and then the end of the line, so a longer
    // token or text after the link does not match.
    static const std::regex link(
        "https://ludo\\.example\\.org/v1/password-reset\\?token=([A-Za-z0-9_-]{43})\n");
    std::smatch found;
    // The match points into the body held by the local outbox, which therefore has to outlive it.
    // The last message is the newest, which matters when a test asks twice.
    EXPECT_TRUE(std::regex_search(outbox.back().body, found, link)) << outbox.back().body;
    return found.size() > 1 ? found[1].str() : std::string();
  }

  // The code of a sign-in attempt, "ok" on success. A success is a real sign-in and opens a
  // session.
  std::string SignIn(const std::string& password) {
    return CodeOf(store->LoginWithEmail(kTitle, kAddress, password));
  }

  std::string player, ticket;
};

TEST_P(ResetTest, TheLinkSetsANewPasswordOnce) {
  const std::string token = RequestToken();
  ASSERT_FALSE(token.empty());
  // Checking does not use the link up: the reset that follows still succeeds.
  EXPECT_EQ(CodeOf(store->CheckPasswordReset(token)), "ok");
  ASSERT_EQ(CodeOf(store->ResetPassword(token, "new-secret")), "ok");
  EXPECT_EQ(SignIn("new-secret"), "ok");
  EXPECT_EQ(SignIn("old-secret"), "InvalidCredentials");

  EXPECT_EQ(CodeOf(store->CheckPasswordReset(token)), "ResetLinkInvalid");
  EXPECT_EQ(CodeOf(store->ResetPassword(token, "third-secret")), "ResetLinkInvalid");
  EXPECT_EQ(SignIn("new-secret"), "ok");
}

TEST_P(ResetTest, TheLinkExpiresAfterAnHour) {
  const std::string token = RequestToken();
  *now += 3599;
  // At 3599 seconds the link works and at 3600 it does not, so the limit itself is already too
  // late.
  EXPECT_EQ(CodeOf(store->CheckPasswordReset(token)), "ok");
  *now += 1;
  EXPECT_EQ(CodeOf(store->CheckPasswordReset(token)), "ResetLinkInvalid");
  EXPECT_EQ(CodeOf(store->ResetPassword(token, "new-secret")), "ResetLinkInvalid");
  EXPECT_EQ(SignIn("old-secret"), "ok");
}

TEST_P(ResetTest, ANewerRequestSupersedesTheEarlierLink) {
  const std::string first = RequestToken();
  const std::string second = RequestToken();
  ASSERT_NE(first, second);
  // The clock has not moved, so the first link fails because it was replaced, not because it
  // expired.
  EXPECT_EQ(CodeOf(store->ResetPassword(first, "new-secret")), "ResetLinkInvalid");
  EXPECT_EQ(CodeOf(store->ResetPassword(second, "new-secret")), "ok");
}

TEST_P(ResetTest, WrongTokensAreRefusedAndChangeNothing) {
  const std::string token = RequestToken();
  std::string altered = token;
  // Picks a character that differs from the one there, so the altered token can never equal the
  // real one.
  altered[0] = altered[0] == 'A' ? 'B' : 'A';
  // Empty, wrong content at the right length, one character short, one too long, the right length
  // in characters outside the alphabet, and a newline in place of the last character.
  for (const std::string& wrong : {std::string(), altered, token.substr(1), token + "A",
                                   std::string(43, '.'), token.substr(0, 42) + "\n"}) {
    EXPECT_EQ(CodeOf(store->CheckPasswordReset(wrong)), "ResetLinkInvalid") << wrong;
    EXPECT_EQ(CodeOf(store->ResetPassword(wrong, "new-secret")), "ResetLinkInvalid") << wrong;
  }
  EXPECT_EQ(SignIn("old-secret"), "ok");
  // Twelve refused calls, two for each of six wrong tokens, have neither used up nor locked the
  // real link.
  EXPECT_EQ(CodeOf(store->ResetPassword(token, "new-secret")), "ok");
}

TEST_P(ResetTest, ARefusedPasswordLeavesTheLinkUsable) {
  const std::string token = RequestToken();
  // Five characters are too few and 129 too many, while the six of "sixsix" pass. The same token
  // serves all three calls, so a password must be refused before the link is spent.
  EXPECT_EQ(CodeOf(store->ResetPassword(token, "short")), "InvalidInput");
  EXPECT_EQ(CodeOf(store->ResetPassword(token, std::string(129, 'p'))), "InvalidInput");
  EXPECT_EQ(SignIn("old-secret"), "ok");
  EXPECT_EQ(CodeOf(store->ResetPassword(token, "sixsix")), "ok");
  EXPECT_EQ(SignIn("sixsix"), "ok");
}

TEST_P(ResetTest, AResetEndsTheLiveSessionAndItsTokens) {
  // The sign-in of the fixture's registration is the live session.
  auto token = store->IssueToken(player, "app");
  ASSERT_TRUE(token.ok());
  std::vector<std::string> ended;
  store->SetSessionEndedListener([&](const std::string& id) { ended.push_back(id); });

  ASSERT_EQ(CodeOf(store->ResetPassword(RequestToken(), "new-secret")), "ok");
  // Compares the whole list: the listener is called once, with this player's id.
  EXPECT_EQ(ended, std::vector<std::string>{player});
  EXPECT_EQ(CodeOf(store->Authenticate(ticket)), "SessionEnded");
  // The token was issued under the ended session and is refused although the clock has not moved.
  EXPECT_EQ(CodeOf(store->VerifyToken(token.value(), "app")), "TokenRevoked");
  EXPECT_EQ(CodeOf(store->IssueToken(player, "app")), "NotSignedIn");

  // A sign-in with the new password opens a session again.
  auto again = store->LoginWithEmail(kTitle, kAddress, "new-secret");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(CodeOf(store->Authenticate(again.value().ticket)), "ok");
}

TEST_P(ResetTest, OfRacingUsesOfOneLinkExactlyOneWins) {
  const std::string token = RequestToken();
  constexpr int kRacers = 4;
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<std::string> codes(kRacers);
  std::vector<std::thread> racers;
  // The index is captured by value because the loop changes it. The rest is captured by reference,
  // which holds until the threads are joined.
  for (int i = 0; i < kRacers; ++i)
    racers.emplace_back(
        [&, i] { codes[i] = CodeOf(store->ResetPassword(token, "racer-" + std::to_string(i))); });
  for (auto& t : racers) t.join();
  int winner = -1;
  for (int i = 0; i < kRacers; ++i) {
    if (codes[i] == "ok") {
      EXPECT_EQ(winner, -1) << "two uses of one link succeeded";
      winner = i;
    } else {
      EXPECT_EQ(codes[i], "ResetLinkInvalid");
    }
  }
  ASSERT_NE(winner, -1);
  // The winner's password has to be the one in force. A loser that was told the link is invalid
  // but still stored its password would fail here.
  EXPECT_EQ(SignIn("racer-" + std::to_string(winner)), "ok");
}

TEST_P(ResetTest, WithoutAPublicAddressTheMailHasNoLink) {
  store->SetPublicUrl("");
  // A missing address does not fail the request: the mail goes out, just without a link.
  ASSERT_TRUE(store->SendRecoveryEmail(kAddress, kTitle).ok());
  const auto outbox = store->Outbox();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].body.find("token="), std::string::npos);
  EXPECT_EQ(outbox[0].to, kAddress);
}

TEST_P(ResetTest, AMailerThatRefusesFailsTheRequest) {
  auto config = testing::TestConfig(now);
  config.databasePath = ":memory:";
  int handed = 0;
  config.mailer = [&](const OutboxMessage& m) -> Status {
    ++handed;
    EXPECT_EQ(m.to, kAddress);
    return Error{ErrorCode::Busy, "the mail queue is full; try again later"};
  };
  config.publicUrl = "http://127.0.0.1:7460";
  auto busy = OpenStore(config);
  ASSERT_NE(busy, nullptr);
  (void)busy->RegisterWithEmail(kTitle, kAddress, "old-secret");  // SQLite: a new database
  // The mailer's own error code comes back to the caller instead of a success.
  EXPECT_EQ(CodeOf(busy->SendRecoveryEmail(kAddress, kTitle)), "Busy");
  EXPECT_EQ(handed, 1);
  EXPECT_TRUE(busy->Outbox().empty());
}

KESTROVA_ON_EVERY_STORE(ResetTest);

// The database file never holds the token itself, and a restarted server honours the link.
TEST(ResetFile, TheFileKeepsOnlyAHashAndTheLinkSurvivesARestart) {
  testing::TempDir dir;
  auto now = std::make_shared<std::int64_t>(1'700'000'000);
  auto config = testing::TestConfig(now);
  config.databasePath = dir.File("backend.sqlite");
  config.publicUrl = "http://127.0.0.1:7460";
  // Declared outside the block, which closes the store at its end. From then on the file is all
  // that carries the reset request.
  std::string token;
  {
    auto store = BackendStore::Open(config);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store.value()->RegisterWithEmail(kTitle, kAddress, "old-secret").ok());
    ASSERT_TRUE(store.value()->SendRecoveryEmail(kAddress, kTitle).ok());
    const std::string body = store.value()->Outbox().at(0).body;
    const auto at = body.find("token=");
    ASSERT_NE(at, std::string::npos);
    // "token=" has six characters, and the token is the 43 after it.
    token = body.substr(at + 6, 43);
  }
  // SQLite may hold recent pages only in the write-ahead log, so both files are searched. One that
  // does not exist reads as empty.
  for (const char* file : {"backend.sqlite", "backend.sqlite-wal"}) {
    std::ifstream in(dir.File(file), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(token), std::string::npos) << file;
  }
  auto reopened = BackendStore::Open(config);
  ASSERT_TRUE(reopened.ok());
  // Opened with the same configuration and an unmoved clock, so the link is still within its hour.
  EXPECT_EQ(CodeOf(reopened.value()->ResetPassword(token, "new-secret")), "ok");
  EXPECT_EQ(CodeOf(reopened.value()->LoginWithEmail(kTitle, kAddress, "new-secret")), "ok");
}

}  // namespace
}  // namespace kestrova::backend
