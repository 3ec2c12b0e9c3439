// Accounts: device keys, e-mail and password, social-network tokens, linking, player ids,
// recovery mail.
#include <gmock/gmock.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <tuple>
#include <vector>

#include "server/backend/validation.h"
#include "store_fixture.h"

namespace kestrova::backend {
namespace {

using testing::CodeOf;
using testing::kTitle;
using ::testing::MatchesRegex;
using testing::StoreTest;

// The create flag is true in each call, so newlyCreated is what tells a found account from a made
// one. Device-a gives true and then false with the same id, and device-b must get a different id.
TEST_P(StoreTest, DeviceSignInCreatesOnceThenFindsTheSameAccount) {
  auto first = store->LoginWithDeviceKey(kTitle, "device-a", true);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first.value().newlyCreated);
  // Ids are fixed-width text, 16 upper-case hexadecimal digits, and the anchors in the pattern
  // rule out anything longer.
  EXPECT_THAT(first.value().playerId, MatchesRegex("^[0-9A-F]{16}$"));

  auto again = store->LoginWithDeviceKey(kTitle, "device-a", true);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value().newlyCreated);
  EXPECT_EQ(again.value().playerId, first.value().playerId);

  auto other = store->LoginWithDeviceKey(kTitle, "device-b", true);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.value().playerId, first.value().playerId);
}

TEST_P(StoreTest, DeviceSignInRefusesWhatItCannotUse) {
  // False as the last argument asks for a lookup only. The end of this test reuses the key
  // "unknown": had this call left an account behind, newlyCreated would be false there.
  EXPECT_EQ(CodeOf(store->LoginWithDeviceKey(kTitle, "unknown", false)), "AccountNotFound");
  // The empty key and the 129-character key are both refused with the create flag set, so the flag
  // does not get round the check on the key.
  EXPECT_EQ(CodeOf(store->LoginWithDeviceKey(kTitle, "", true)), "InvalidInput");
  EXPECT_EQ(CodeOf(store->LoginWithDeviceKey(kTitle, std::string(129, 'k'), true)), "InvalidInput");
  EXPECT_EQ(CodeOf(store->LoginWithDeviceKey("OTHER", "device-a", true)), "TitleMismatch");
  // None of the refusals created an account.
  EXPECT_TRUE(store->LoginWithDeviceKey(kTitle, "unknown", true).value().newlyCreated);
}

// Key "a" takes the first 0xABC. Key "b" draws 0xABC twice more, finds it taken both times, and
// settles on 0x1234. The test rests on nothing else in the store drawing from config.random,
// because the list holds exactly the four values these two sign-ins use up.
TEST(PlayerIds, ADrawnIdThatIsTakenIsDrawnAgain) {
  auto now = std::make_shared<std::int64_t>(0);
  BackendConfig config = testing::TestConfig(now);
  // The list is held through a shared pointer so that copies of the lambda consume one sequence,
  // and so that the lambda can change it without being mutable.
  auto draws = std::make_shared<std::vector<std::uint64_t>>(
      std::vector<std::uint64_t>{0xABCull, 0xABCull, 0xABCull, 0x1234ull});
  config.random = [draws] {
    // The value is copied out before the erase, which shifts the remaining elements down and makes
    // the next one the front.
    const std::uint64_t v = draws->front();
    draws->erase(draws->begin());
    return v;
  };
  auto store = BackendStore::Open(std::move(config)).value();
  EXPECT_EQ(store->LoginWithDeviceKey(kTitle, "a", true).value().playerId, "0000000000000ABC");
  EXPECT_EQ(store->LoginWithDeviceKey(kTitle, "b", true).value().playerId, "0000000000001234");
}

TEST(PlayerIds, TheSameSeedGivesTheSameIds) {
  // Each call builds a new configuration and opens a store from it, then signs in the same three
  // keys in the same order. Comparing the lists compares both the ids and their order.
  auto ids = [] {
    auto store = BackendStore::Open(testing::TestConfig(std::make_shared<std::int64_t>(0))).value();
    std::vector<std::string> out;
    for (const char* key : {"a", "b", "c"})
      out.push_back(store->LoginWithDeviceKey(kTitle, key, true).value().playerId);
    return out;
  };
  EXPECT_EQ(ids(), ids());
}

TEST(PlayerIds, FormatAndCheck) {
  // The value begins with a zero byte, so this also checks that leading zeros are kept.
  EXPECT_EQ(FormatPlayerId(0x00FF00FF00FF00FFull), "00FF00FF00FF00FF");
  EXPECT_TRUE(IsPlayerId("0123456789ABCDEF"));
  // In turn: lower-case digits, 15 digits, 17 digits, a G in the last place, and nothing at all.
  for (const char* bad :
       {"0123456789abcdef", "0123456789ABCDE", "0123456789ABCDEF0", "0123456789ABCDEG", ""})
    EXPECT_FALSE(IsPlayerId(bad)) << bad;
}

TEST_P(StoreTest, EmailRegistrationThenSignIn) {
  auto registered = store->RegisterWithEmail(kTitle, "ana@example.org", "secret1");
  ASSERT_TRUE(registered.ok());
  EXPECT_TRUE(registered.value().newlyCreated);

  auto signedIn = store->LoginWithEmail(kTitle, "ana@example.org", "secret1");
  ASSERT_TRUE(signedIn.ok());
  EXPECT_EQ(signedIn.value().playerId, registered.value().playerId);
  EXPECT_FALSE(signedIn.value().newlyCreated);
  // Addresses are one account whatever their case.
  EXPECT_EQ(store->LoginWithEmail(kTitle, "Ana@Example.org", "secret1").value().playerId,
            registered.value().playerId);
}

TEST_P(StoreTest, EmailSignInGivesOneAnswerForWrongPasswordAndUnknownAddress) {
  ASSERT_TRUE(store->RegisterWithEmail(kTitle, "ana@example.org", "secret1").ok());
  auto wrong = store->LoginWithEmail(kTitle, "ana@example.org", "secret2");
  // The password is the right one for the other address, so the address alone is at fault here.
  // Both the code and the message must match the wrong-password answer, since a difference in
  // either would show which addresses are registered.
  auto unknown = store->LoginWithEmail(kTitle, "bob@example.org", "secret1");
  EXPECT_EQ(CodeOf(wrong), "InvalidCredentials");
  EXPECT_EQ(CodeOf(unknown), "InvalidCredentials");
  EXPECT_EQ(wrong.error().message, unknown.error().message);
}

// An unknown address does the same hashing work as a wrong password: the verifier runs once
// for each, on a hash made at the configured cost (the dummy hash made at start for the unknown
// address), so neither answer is quicker.
TEST_P(StoreTest, AnUnknownAddressIsVerifiedAgainstAHashLikeAWrongPassword) {
  // Shared by the test and both hooks below, which hold it by shared pointer because the
  // configuration is moved into the store. The hooks take the mutex for each push; the test reads
  // the lists between store calls.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> hashed;    // what hash() made
    std::vector<std::string> verified;  // which hash verify() was given
  };
  auto seen = std::make_shared<Seen>();
  BackendConfig config = testing::TestConfig(now);
  // The hooks capture their own copy of this hasher and call it, not config.hasher, whose members
  // are replaced by the hooks themselves.
  const PasswordHasher real = PasswordHasher::Argon2id(PasswordHashCost::Minimum());
  config.hasher = real;
  config.hasher.hash = [seen, real](std::string_view password) {
    std::string h = real.hash(password);
    std::lock_guard lock(seen->mutex);
    seen->hashed.push_back(h);
    return h;
  };
  config.hasher.verify = [seen, real](const std::string& hash, std::string_view password) {
    {
      // The inner block releases the mutex before the slow verification starts, so the lock covers
      // only the push.
      std::lock_guard lock(seen->mutex);
      seen->verified.push_back(hash);
    }
    return real.verify(hash, password);
  };
  auto counted = OpenStore(std::move(config));
  ASSERT_NE(counted, nullptr);
  EXPECT_TRUE(seen->hashed.empty()) << "the dummy hash waits for the first e-mail sign-in";
  ASSERT_TRUE(counted->RegisterWithEmail(kTitle, "ana@example.org", "secret1").ok());
  ASSERT_EQ(seen->hashed.size(), 1u);
  // Registration made exactly one hash, so the first entry is the one kept for ana's account.
  const std::string stored = seen->hashed[0];

  EXPECT_EQ(CodeOf(counted->LoginWithEmail(kTitle, "nobody@example.org", "secret1")),
            "InvalidCredentials");
  // Made once, by the first sign-in, whichever address it names.
  ASSERT_EQ(seen->hashed.size(), 2u);
  const std::string dummy = seen->hashed[1];
  EXPECT_EQ(CodeOf(counted->LoginWithEmail(kTitle, "ana@example.org", "wrong-one")),
            "InvalidCredentials");
  EXPECT_TRUE(counted->LoginWithEmail(kTitle, "ana@example.org", "secret1").ok());
  // Three sign-ins give three verifications in call order: nobody's against the dummy, then ana's
  // wrong and right passwords against her stored hash. Registration verifies nothing.
  EXPECT_THAT(seen->verified, ::testing::ElementsAre(dummy, stored, stored));
  // The dummy hash has the algorithm and cost of a stored one: "$argon2id$v=19$m=..,t=..,p=..".
  auto parameters = [](const std::string& hash) {
    std::size_t at = 0;
    // Starts on the leading '$' and steps to the fourth one. For "$argon2id$v=19$m=..", at goes 0,
    // 9, 14 and then to the '$' after the cost, so the salt and digest are cut off. If a '$' is
    // missing, at becomes npos and the whole string is returned.
    for (int i = 0; i < 3 && at != std::string::npos; ++i) at = hash.find('$', at + 1);
    return hash.substr(0, at);
  };
  EXPECT_THAT(parameters(dummy), ::testing::StartsWith("$argon2id$v=19$m="));
  EXPECT_EQ(parameters(dummy), parameters(stored));
  EXPECT_NE(dummy, stored);
}

// The first e-mail sign-in makes the dummy hash whether its address is known or not, so that
// first answer does not tell the two apart either.
TEST_P(StoreTest, TheFirstSignInOfAKnownAddressAlsoMakesTheDummyHash) {
  // Counts calls to hash() only; verify() stays the real one and adds nothing here.
  auto hashed = std::make_shared<std::atomic<int>>(0);
  BackendConfig config = testing::TestConfig(now);
  const PasswordHasher real = PasswordHasher::Argon2id(PasswordHashCost::Minimum());
  config.hasher = real;
  config.hasher.hash = [hashed, real](std::string_view password) {
    ++*hashed;
    return real.hash(password);
  };
  auto counted = OpenStore(std::move(config));
  ASSERT_NE(counted, nullptr);
  ASSERT_TRUE(counted->RegisterWithEmail(kTitle, "ana@example.org", "secret1").ok());
  ASSERT_EQ(*hashed, 1);
  EXPECT_TRUE(counted->LoginWithEmail(kTitle, "ana@example.org", "secret1").ok());
  // Registration accounts for the first hash. Checking the right password adds none through this
  // hook, so the second is the dummy.
  EXPECT_EQ(*hashed, 2);
  EXPECT_TRUE(counted->LoginWithEmail(kTitle, "ana@example.org", "secret1").ok());
  EXPECT_EQ(*hashed, 2) << "made once";
}

// The code is compared with the text from CodeOf, where "ok" stands for success. The name also
// becomes part of the test name, so it must be unique and hold only letters, digits or
// underscores.
struct RegistrationCase {
  const char* name;
  std::string email;
  std::string password;
  const char* code;
  // The name alone, so test listings stay readable.
  friend void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }
};

// Each refused row spoils one field and keeps the other valid, so the refusal can come from that
// field alone. Five against six characters marks the shortest password; the long address is 250 +
// 6 = 256 characters.
const RegistrationCase kRegistrations[] = {
    {"Accepted", "ana@example.org", "secret", "ok"},
    {"SixCharacterPasswordIsEnough", "x@y.io", "123456", "ok"},
    {"FiveCharacterPassword", "ana@example.org", "12345", "InvalidInput"},
    {"OverLongPassword", "ana@example.org", std::string(129, 'p'), "InvalidInput"},
    {"NoAt", "ana.example.org", "secret", "InvalidInput"},
    {"TwoAts", "ana@b@example.org", "secret", "InvalidInput"},
    {"NoDomainDot", "ana@localhost", "secret", "InvalidInput"},
    {"Blank", "ana smith@example.org", "secret", "InvalidInput"},
    {"EmptyLocalPart", "@example.org", "secret", "InvalidInput"},
    {"OverLongAddress", std::string(250, 'a') + "@x.org", "secret", "InvalidInput"},
};

// The parameter is a pair: the first element picks the kind of store through kind(), the second is
// the registration to try.
class Registration
    : public testing::StoreTestBase,
      public ::testing::WithParamInterface<std::tuple<testing::StoreKind, RegistrationCase>> {
 protected:
  testing::StoreKind kind() const override { return std::get<0>(GetParam()); }
};

TEST_P(Registration, ValidatesInput) {
  const RegistrationCase& c = std::get<1>(GetParam());
  auto r = store->RegisterWithEmail(kTitle, c.email, c.password);
  EXPECT_EQ(CodeOf(r), c.code);
  if (!r.ok()) {
    EXPECT_FALSE(r.error().message.empty());
  }
}

// Two kinds of store times ten rows gives 20 tests.
INSTANTIATE_TEST_SUITE_P(Accounts, Registration,
                         ::testing::Combine(::testing::Values(testing::StoreKind::Sqlite,
                                                              testing::StoreKind::Postgres),
                                            ::testing::ValuesIn(kRegistrations)),
                         [](const auto& p) {
                           return testing::KindName(std::get<0>(p.param)) + "_" +
                                  std::get<1>(p.param).name;
                         });

TEST_P(StoreTest, RegistrationRefusesAnAddressThatIsTaken) {
  ASSERT_TRUE(store->RegisterWithEmail(kTitle, "ana@example.org", "secret1").ok());
  auto again = store->RegisterWithEmail(kTitle, "ANA@example.org", "other-password");
  EXPECT_EQ(CodeOf(again), "EmailTaken");
  // The first password still opens the account; the refused registration changed nothing.
  EXPECT_TRUE(store->LoginWithEmail(kTitle, "ana@example.org", "secret1").ok());
  // Checked as well as the first password, since a refused registration must not add a second way
  // in.
  EXPECT_FALSE(store->LoginWithEmail(kTitle, "ana@example.org", "other-password").ok());
}

class SocialTest : public StoreTest {
 protected:
  // Needs a store with its own social network. One opened with an injected verifier returns null
  // from socialNetwork(), so tokens come from the fixture's store.
  std::string TokenFor(const std::string& socialUser) {
    return store->socialNetwork()->IssueAccessToken(socialUser).value();
  }
};

TEST_P(SocialTest, TokenSignInCreatesOnceThenFindsTheSameAccount) {
  const std::string token = TokenFor("sn-user-1");
  auto first = store->LoginWithSocialToken(kTitle, token, true);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first.value().newlyCreated);
  // A later token of the same social user opens the same account.
  auto again = store->LoginWithSocialToken(kTitle, TokenFor("sn-user-1"), true);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value().newlyCreated);
  EXPECT_EQ(again.value().playerId, first.value().playerId);
}

TEST_P(SocialTest, RefusedTokens) {
  const std::string token = TokenFor("sn-user-1");
  // The token is good at this point, so the answer is about the missing account, not the token.
  // That makes the refusal after Revoke below the effect of the revocation.
  EXPECT_EQ(CodeOf(store->LoginWithSocialToken(kTitle, token, false)), "AccountNotFound");
  EXPECT_EQ(CodeOf(store->LoginWithSocialToken(kTitle, "made-up", true)), "SocialTokenRejected");
  store->socialNetwork()->Revoke(token);
  EXPECT_EQ(CodeOf(store->LoginWithSocialToken(kTitle, token, true)), "SocialTokenRejected");
}

TEST_P(SocialTest, AnInjectedVerifierDecidesWhoTheTokenBelongsTo) {
  BackendConfig config = testing::TestConfig(now);
  // Success carries the social user's id, and the code of a returned error reaches the caller of
  // the sign-in.
  config.socialVerifier = [](std::string_view token) -> Result<std::string> {
    if (token == "good") return std::string("user-7");
    return Error{ErrorCode::SocialTokenRejected, "no"};
  };
  auto custom = OpenStore(std::move(config));
  EXPECT_EQ(custom->socialNetwork(), nullptr);
  EXPECT_TRUE(custom->LoginWithSocialToken(kTitle, "good", true).ok());
  EXPECT_EQ(CodeOf(custom->LoginWithSocialToken(kTitle, "bad", true)), "SocialTokenRejected");
}

TEST_P(SocialTest, LinkingAnAccountClaimedByAnotherNeedsForceAndThenMovesTheLink) {
  const std::string device = NewPlayer("device-a");
  const std::string social =
      store->LoginWithSocialToken(kTitle, TokenFor("u1"), true).value().playerId;

  EXPECT_EQ(CodeOf(store->LinkSocialAccount(device, TokenFor("u1"), false)), "SocialAccountLinked");
  // Signing in without the create flag shows who holds the link without making a new account if it
  // is gone.
  EXPECT_EQ(store->LoginWithSocialToken(kTitle, TokenFor("u1"), false).value().playerId, social);

  ASSERT_TRUE(store->LinkSocialAccount(device, TokenFor("u1"), true).ok());
  EXPECT_EQ(store->LoginWithSocialToken(kTitle, TokenFor("u1"), false).value().playerId, device);
  // Linking again to the same account is no change and no error.
  EXPECT_TRUE(store->LinkSocialAccount(device, TokenFor("u1"), false).ok());
}

// An account holds one social link at a time. After u2 is linked, u1 opens nothing, and the last
// lookup leaves the create flag off so that it reports this instead of creating an account.
TEST_P(SocialTest, LinkingAnotherSocialAccountReplacesTheFirst) {
  const std::string device = NewPlayer("device-a");
  ASSERT_TRUE(store->LinkSocialAccount(device, TokenFor("u1"), true).ok());
  ASSERT_TRUE(store->LinkSocialAccount(device, TokenFor("u2"), true).ok());
  EXPECT_EQ(store->LoginWithSocialToken(kTitle, TokenFor("u2"), false).value().playerId, device);
  EXPECT_EQ(CodeOf(store->LoginWithSocialToken(kTitle, TokenFor("u1"), false)), "AccountNotFound");
}

TEST_P(SocialTest, LinkingNeedsASignedInCallerAndAGoodToken) {
  const std::string device = NewPlayer("device-a");
  EXPECT_EQ(CodeOf(store->LinkSocialAccount("", TokenFor("u1"), true)), "NotSignedIn");
  // This id has the right form but belongs to no player, so a well-formed id is not enough to
  // count as signed in.
  EXPECT_EQ(CodeOf(store->LinkSocialAccount("0000000000000000", TokenFor("u1"), true)),
            "NotSignedIn");
  // Force settles who holds a link; it does not excuse a bad token.
  EXPECT_EQ(CodeOf(store->LinkSocialAccount(device, "made-up", true)), "SocialTokenRejected");
}

TEST_P(StoreTest, RecoveryMailGoesToAKnownAddressOnly) {
  ASSERT_TRUE(store->RegisterWithEmail(kTitle, "ana@example.org", "secret1").ok());
  // The address comes first here and the title second, the reverse of the sign-in calls. A refused
  // request leaves the outbox empty.
  EXPECT_EQ(CodeOf(store->SendRecoveryEmail("bob@example.org", kTitle)), "AccountNotFound");
  EXPECT_TRUE(store->Outbox().empty());

  ASSERT_TRUE(store->SendRecoveryEmail("Ana@example.org", kTitle).ok());
  const auto outbox = store->Outbox();
  ASSERT_EQ(outbox.size(), 1u);
  // The mail goes to the address in lower case as registered, not as typed in the request, and its
  // time comes from the fixture's clock.
  EXPECT_EQ(outbox[0].to, "ana@example.org");
  EXPECT_EQ(outbox[0].sentAt, *now);
  EXPECT_FALSE(outbox[0].body.empty());
  EXPECT_EQ(CodeOf(store->SendRecoveryEmail("ana@example.org", "OTHER")), "TitleMismatch");
}

KESTROVA_ON_EVERY_STORE(StoreTest);
// Tests are instantiated by suite name, so SocialTest needs its own line although it derives from
// StoreTest. Registration is absent because its parameter is a pair and it is instantiated above.
KESTROVA_ON_EVERY_STORE(SocialTest);

}  // namespace
}  // namespace kestrova::backend
