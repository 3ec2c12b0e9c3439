// Sign-in sessions on each store: a sign-in ends the account's earlier session (its ticket and
// its tokens), the listener hears of it, and another backend on the same database sees the same
// live sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/backend/backend_store.h"
#include "store_fixture.h"

namespace kestrova::backend {
namespace {

using testing::kTitle;
using testing::StoreTest;

// Drives sign-ins through the fixture's `store` and checks after each one which tickets and tokens
// still work. Failures are compared by error name, so the tests tell a session that was ended from
// a ticket that matches none.
constexpr const char* kApp = "rooms";

// Takes the Error itself, while testing::CodeOf takes a whole result and gives "ok" for a success.
std::string CodeOf(const Error& e) {
  return std::string(ErrorCodeName(e.code));
}

TEST_P(StoreTest, ASignInEndsTheAccountsEarlierSessionItsTicketAndItsTokens) {
  std::vector<std::string> ended;
  // The listener holds `ended` by reference, so no sign-in may follow once this test's locals are
  // gone.
  store->SetSessionEndedListener([&](const std::string& id) { ended.push_back(id); });
  const LoginOutcome first = store->LoginWithDeviceKey(kTitle, "phone", true).value();
  EXPECT_EQ(store->Authenticate(first.ticket).value().playerId, first.playerId);
  const std::string token = store->IssueToken(first.playerId, kApp).value();
  EXPECT_TRUE(store->VerifyToken(token, kApp).ok());
  EXPECT_TRUE(ended.empty());

  const LoginOutcome second = store->LoginWithDeviceKey(kTitle, "phone", true).value();
  EXPECT_EQ(second.playerId, first.playerId);
  EXPECT_NE(second.ticket, first.ticket);
  EXPECT_NE(second.sessionId, first.sessionId);
  // One call, carrying the player id and not the session id.
  EXPECT_EQ(ended, std::vector<std::string>{first.playerId});
  EXPECT_EQ(CodeOf(store->Authenticate(first.ticket).error()), "SessionEnded");
  EXPECT_EQ(CodeOf(store->VerifyToken(token, kApp).error()), "TokenRevoked");
  EXPECT_EQ(store->Authenticate(second.ticket).value().sessionId, second.sessionId);
  // Revocation reaches only tokens issued before the second sign-in; a new one for the same player
  // and app verifies.
  EXPECT_TRUE(store->VerifyToken(store->IssueToken(first.playerId, kApp).value(), kApp).ok());

  // A third sign-in forgets the first session altogether and ends the second.
  const LoginOutcome third = store->LoginWithDeviceKey(kTitle, "phone", true).value();
  // Only the latest ended session is remembered, so the first ticket's answer changes from
  // SessionEnded to NotSignedIn.
  EXPECT_EQ(CodeOf(store->Authenticate(first.ticket).error()), "NotSignedIn");
  EXPECT_EQ(CodeOf(store->Authenticate(second.ticket).error()), "SessionEnded");
  EXPECT_TRUE(store->Authenticate(third.ticket).ok());
  for (const std::string& bad : {std::string(), std::string("made-up"), std::string(200, 'x')})
    EXPECT_EQ(CodeOf(store->Authenticate(bad).error()), "NotSignedIn") << bad.size();
}

TEST_P(StoreTest, EveryKindOfSignInOpensASessionAndOnlyTheAccountsOwnIsEnded) {
  const LoginOutcome ana = store->RegisterWithEmail(kTitle, "ana@example.org", "secret1").value();
  const LoginOutcome bob = store->LoginWithDeviceKey(kTitle, "bob", true).value();
  EXPECT_TRUE(store->Authenticate(ana.ticket).ok());
  const LoginOutcome again = store->LoginWithEmail(kTitle, "ana@example.org", "secret1").value();
  // The session opened by registering is ended by an email sign-in: the account counts, not the
  // kind of sign-in.
  EXPECT_EQ(CodeOf(store->Authenticate(ana.ticket).error()), "SessionEnded");
  EXPECT_TRUE(store->Authenticate(again.ticket).ok());
  EXPECT_EQ(store->Authenticate(bob.ticket).value().playerId, bob.playerId);
}

}  // namespace
}  // namespace kestrova::backend
