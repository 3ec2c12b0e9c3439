// The room and chat tokens: what a service accepts and what it refuses.
#include <gmock/gmock.h>

#include "store_fixture.h"

namespace kestrova::backend {
namespace {

using testing::CodeOf;
using testing::StoreTest;

// Exercises the store's IssueToken and VerifyToken on a clock that the tests move by hand, and
// compares the error code of each refusal. A fresh player and a token for kApp are made before
// each test, which then changes the time, the application, the token's characters or the
// configured secret. Separate TokenSigner objects reading the same clock act as other holders of a
// secret, so tokens cross between them and the store in both directions.
constexpr const char* kApp = "6f1d2c3b-0a9e-4d8c-b7a6-5e4f3a2b1c0d";

class TokenTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the lines below already work with its store.
    StoreTest::SetUp();
    ana = NewPlayer("ana");
    token = store->IssueToken(ana, kApp).value();
  }
  std::string ana, token;
};

TEST_P(TokenTest, AnIssuedTokenVerifiesToItsPlayer) {
  auto player = store->VerifyToken(token, kApp);
  ASSERT_TRUE(player.ok()) << player.error().message;
  EXPECT_EQ(player.value(), ana);
  // A service holding only the secret checks it the same way.
  TokenSigner service(
      testing::kSecret, [this] { return *now; }, 3600);
  EXPECT_EQ(service.Verify(token, kApp).value(), ana);
}

// The end is exclusive: 3599 after issue the token still verifies, at 3600 it has expired.
TEST_P(TokenTest, ATokenExpiresAtTheEndOfItsLifetime) {
  *now += 3599;
  EXPECT_TRUE(store->VerifyToken(token, kApp).ok());
  *now += 1;
  EXPECT_EQ(CodeOf(store->VerifyToken(token, kApp)), "TokenExpired");
}

TEST_P(TokenTest, ATokenOpensOnlyTheApplicationItWasIssuedFor) {
  EXPECT_EQ(CodeOf(store->VerifyToken(token, "another-app")), "TokenWrongApp");
}

TEST_P(TokenTest, TamperedOrForeignTokensAreRefused) {
  const std::size_t dot = token.find('.');
  // Stops here without a dot, since token.substr(npos) below would throw.
  ASSERT_NE(dot, std::string::npos);
  // Takes its string by value, so the fixture's token stays intact. An 'A' becomes 'B' and
  // anything else becomes 'A', so the character always changes.
  auto flip = [](std::string t, std::size_t at) {
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  // Bob's token is genuine. Joining its payload to ana's signature gives two valid halves that do
  // not belong together.
  const std::string other = store->IssueToken(NewPlayer("bob"), kApp).value();
  TokenSigner foreign(
      "another-secret-of-enough-length", [this] { return *now; }, 3600);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"payload changed", flip(token, 2)},
      {"signature changed", flip(token, token.size() - 2)},
      {"payload of another token", other.substr(0, other.find('.')) + token.substr(dot)},
      {"signature cut off", token.substr(0, dot)},
      {"extra part", token + ".x"},
      {"empty", ""},
      {"garbage", "not a token at all"},
      {"over-long", std::string(TokenSigner::kMaxTokenBytes + 1, 'A')},
      {"signed with another secret", foreign.Issue(ana, kApp).value()},
  };
  // The cases share one error code, so the case name is what tells a failing row apart.
  for (const auto& [name, bad] : cases)
    EXPECT_EQ(CodeOf(store->VerifyToken(bad, kApp)), "TokenInvalid") << name;
}

TEST_P(TokenTest, OnlyASignedInPlayerGetsATokenForAWellFormedApp) {
  EXPECT_EQ(CodeOf(store->IssueToken("", kApp)), "NotSignedIn");
  EXPECT_EQ(CodeOf(store->IssueToken("00000000DEADBEEF", kApp)), "NotSignedIn");
  EXPECT_EQ(CodeOf(store->IssueToken(ana, "")), "InvalidInput");
  // Surrounding spaces are refused, not trimmed away.
  EXPECT_EQ(CodeOf(store->IssueToken(ana, " padded ")), "InvalidInput");
}

TEST_P(TokenTest, WithoutASecretNothingIsSignedOrAccepted) {
  BackendConfig config = testing::TestConfig(now);
  // A secret this short does not stop the store from opening or the login below from working; only
  // issuing and verifying report it.
  config.tokenSecret = "short";
  auto unset = OpenStore(std::move(config));
  const std::string id = unset->LoginWithDeviceKey(testing::kTitle, "d", true).value().playerId;
  EXPECT_EQ(CodeOf(unset->IssueToken(id, kApp)), "Misconfigured");
  // This token is good on the fixture's store, yet the answer is about the configuration and not
  // about the token.
  EXPECT_EQ(CodeOf(unset->VerifyToken(token, kApp)), "Misconfigured");
}

// A rotation: the new secret signs, the old one's tokens open the services until its end time.
TEST_P(TokenTest, ThePreviousSecretVerifiesUntilItsGracePeriodEnds) {
  const std::string next = "the-next-secret-0123456789abcdef";
  // 600 is well inside the 3600 lifetime, so the grace period ends before the old token would
  // expire by itself.
  const std::int64_t graceEnds = *now + 600;
  BackendConfig config = testing::TestConfig(now);
  config.tokenSecret = next;
  config.previousTokenSecrets = {{testing::kSecret, graceEnds}};
  auto rotated = OpenStore(std::move(config));
  // The same seed gives the same first id, so ana is ana on the rotated store too.
  const LoginOutcome signedIn = rotated->LoginWithDeviceKey(testing::kTitle, "ana", true).value();
  // The old token below is issued for ana's id, so the rotated store must know her by the same
  // one.
  ASSERT_EQ(signedIn.playerId, ana);
  const std::string fresh = rotated->IssueToken(ana, kApp).value();
  TokenSigner newOnly(
      next, [this] { return *now; }, 3600);
  TokenSigner oldOnly(
      testing::kSecret, [this] { return *now; }, 3600);
  EXPECT_EQ(newOnly.Verify(fresh, kApp).value(), ana) << "new tokens are signed with the new one";
  EXPECT_EQ(CodeOf(oldOnly.Verify(fresh, kApp)), "TokenInvalid");

  // Issued under the old secret before the rotation, for the session that is live now.
  const std::string old = oldOnly.Issue(ana, kApp, signedIn.sessionId).value();
  *now = graceEnds - 1;
  EXPECT_EQ(rotated->VerifyToken(old, kApp).value(), ana);
  EXPECT_EQ(rotated->VerifyToken(fresh, kApp).value(), ana);
  *now = graceEnds;
  // The old token still has 3000 of its 3600 left, hence TokenInvalid and not TokenExpired. One
  // unit earlier it passed, so the end time itself is already outside the grace period.
  EXPECT_EQ(CodeOf(rotated->VerifyToken(old, kApp)), "TokenInvalid");
  EXPECT_EQ(rotated->VerifyToken(fresh, kApp).value(), ana);
  // A token of a secret that was never configured stays refused throughout.
  TokenSigner foreign(
      "a-secret-that-was-never-configured", [this] { return *now - 10; }, 3600);
  EXPECT_EQ(CodeOf(rotated->VerifyToken(foreign.Issue(ana, kApp).value(), kApp)), "TokenInvalid");
}

KESTROVA_ON_EVERY_STORE(TokenTest);

}  // namespace
}  // namespace kestrova::backend
