// Every size and count that reaches the backend from outside has a bound: one case at the bound
// (accepted) and one past it (refused with its code), for each.
#include <gmock/gmock.h>

#include <functional>
#include <ostream>
#include <tuple>

#include "store_fixture.h"

namespace kestrova::backend {
namespace {

using testing::CodeOf;
using testing::kTitle;

// VerifyToken needs an app id beside the token. This one has 36 characters, within the 64 that the
// AppIdAtBound case shows to be accepted, so the token's length is what that case tests.
constexpr const char* kApp = "6f1d2c3b-0a9e-4d8c-b7a6-5e4f3a2b1c0d";

// The two using declarations make these members public, because the helpers below and the lambdas
// in kCases are not members of the fixture and reach it only through a Bounds&.
class Bounds : public testing::StoreTestBase {
 public:
  using StoreTestBase::NewPlayer;
  using StoreTestBase::store;
  void SetUp() override {
    StoreTestBase::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // rest would run on a half-built fixture.
    if (HasFatalFailure()) return;
    BackendConfig config = testing::TestConfig(now);
    // A limit of three lets the friends cases cross the bound with four players.
    config.limits.maxFriends = 3;
    store = OpenStore(std::move(config));
    ASSERT_NE(store, nullptr);
    ana = NewPlayer("ana");
  }
  // An address of `size` bytes.
  static std::string Address(std::size_t size) {
    // The fixed parts take 37 bytes: 32 for the local part, one for "@" and four for ".org". For
    // 254 the middle gets 254 - 32 - 5 = 217 letters. A size under 37 would wrap the unsigned
    // subtraction, so callers must pass more.
    const std::string local(32, 'a');
    return local + "@" + std::string(size - local.size() - 5, 'd') + ".org";
  }
  std::string ana;
};

struct BoundCase {
  const char* name;
  std::function<std::string(Bounds&)> run;  // the code of the last answer
  const char* code;
  // GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes
  // of the struct.
  friend void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }
};

// Each value goes in an update of its own under a new key, so it is the running total that meets
// the bound. The loop stops at the first refusal and returns its code.
std::string FillRecord(Bounds& t, int bigValues) {
  // Three values make 786,432 bytes; four make 1,048,576, and their keys "pic0" to "pic3" add 16
  // more.
  const std::string big(256 * 1024, 'A');
  std::string code = "ok";
  for (int i = 0; i < bigValues && code == "ok"; ++i)
    code = CodeOf(t.store->UpdateRecord(t.ana, {{"pic" + std::to_string(i), big}}, true));
  return code;
}

// Each friend is a newly made player, so no add repeats an earlier one. With a count of 4 and the
// limit of 3, the adds for i = 0 to 2 answer "ok" and i = 3 returns the refusal.
std::string AddFriends(Bounds& t, int count) {
  std::string code = "ok";
  for (int i = 0; i < count && code == "ok"; ++i)
    code = CodeOf(t.store->AddFriend(t.ana, t.NewPlayer("friend" + std::to_string(i))));
  return code;
}

// A refusal past the bound would also pass if the bound were too low; the accepted case beside it
// rules that out. Names end up in test names, so they must be unique and hold only letters, digits
// or underscores.
const BoundCase kCases[] = {
    {"DisplayNameAtBound",
     [](Bounds& t) { return CodeOf(t.store->SetDisplayName(t.ana, std::string(64, 'n'))); }, "ok"},
    {"DisplayNamePastBound",
     [](Bounds& t) { return CodeOf(t.store->SetDisplayName(t.ana, std::string(65, 'n'))); },
     "InvalidInput"},
    {"AddressAtBound",
     [](Bounds& t) {
       return CodeOf(t.store->RegisterWithEmail(kTitle, Bounds::Address(254), "secret1"));
     },
     "ok"},
    {"AddressPastBound",
     [](Bounds& t) {
       return CodeOf(t.store->RegisterWithEmail(kTitle, Bounds::Address(255), "secret1"));
     },
     "InvalidInput"},
    {"PasswordAtBound",
     [](Bounds& t) {
       return CodeOf(t.store->RegisterWithEmail(kTitle, "a@b.org", std::string(128, 'p')));
     },
     "ok"},
    {"PasswordPastBound",
     [](Bounds& t) {
       return CodeOf(t.store->RegisterWithEmail(kTitle, "a@b.org", std::string(129, 'p')));
     },
     "InvalidInput"},
    {"SignInPasswordPastBound",
     [](Bounds& t) {
       // Sign-in answers an over-long password with InvalidCredentials, while registration answers
       // the same 129 characters with InvalidInput.
       return CodeOf(t.store->LoginWithEmail(kTitle, "a@b.org", std::string(129, 'p')));
     },
     "InvalidCredentials"},
    {"DeviceKeyAtBound",
     [](Bounds& t) {
       return CodeOf(t.store->LoginWithDeviceKey(kTitle, std::string(128, 'k'), true));
     },
     "ok"},
    {"DeviceKeyPastBound",
     [](Bounds& t) {
       return CodeOf(t.store->LoginWithDeviceKey(kTitle, std::string(129, 'k'), true));
     },
     "InvalidInput"},
    {"AppIdAtBound",
     [](Bounds& t) { return CodeOf(t.store->IssueToken(t.ana, std::string(64, 'a'))); }, "ok"},
    {"AppIdPastBound",
     [](Bounds& t) { return CodeOf(t.store->IssueToken(t.ana, std::string(65, 'a'))); },
     "InvalidInput"},
    {"RoomTokenPastBound",
     [](Bounds& t) {
       // The length comes from the signer's own constant, so this case follows the bound if it
       // changes.
       return CodeOf(t.store->VerifyToken(std::string(TokenSigner::kMaxTokenBytes + 1, 'A'), kApp));
     },
     "TokenInvalid"},
    {"SocialTokenPastBound",
     [](Bounds& t) {
       return CodeOf(t.store->LoginWithSocialToken(
           kTitle, std::string(BackendStore::kMaxAccessTokenBytes + 1, 't'), true));
     },
     "InvalidInput"},
    {"LinkTokenPastBound",
     [](Bounds& t) {
       return CodeOf(t.store->LinkSocialAccount(
           t.ana, std::string(BackendStore::kMaxAccessTokenBytes + 1, 't'), true));
     },
     "InvalidInput"},
    {"KeysPerUpdatePastBound",
     [](Bounds& t) {
       RecordChanges changes;
       // Eleven short keys, "k0" to "k10", with one-byte values stay far below the record's byte
       // bound, so only the number of keys can cause the refusal.
       for (int i = 0; i < 11; ++i) changes.emplace_back("k" + std::to_string(i), "v");
       return CodeOf(t.store->UpdateRecord(t.ana, changes, true));
     },
     "TooManyKeys"},
    // Three pictures and their keys fit in a record's bytes; a fourth does not.
    {"RecordBytesAtBound", [](Bounds& t) { return FillRecord(t, 3); }, "ok"},
    {"RecordBytesPastBound", [](Bounds& t) { return FillRecord(t, 4); }, "RecordFull"},
    {"FriendsAtBound", [](Bounds& t) { return AddFriends(t, 3); }, "ok"},
    {"FriendsPastBound", [](Bounds& t) { return AddFriends(t, 4); }, "TooManyFriends"},
};

class BackendBounds
    : public Bounds,
      public ::testing::WithParamInterface<std::tuple<testing::StoreKind, BoundCase>> {
 protected:
  testing::StoreKind kind() const override { return std::get<0>(GetParam()); }
};

TEST_P(BackendBounds, AtTheBoundAcceptedPastItRefused) {
  const BoundCase& c = std::get<1>(GetParam());
  EXPECT_EQ(c.run(*this), c.code);
}

// Combine pairs both stores with each of the 19 cases, which gives 38 separate tests.
INSTANTIATE_TEST_SUITE_P(Backend, BackendBounds,
                         ::testing::Combine(::testing::Values(testing::StoreKind::Sqlite,
                                                              testing::StoreKind::Postgres),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& p) {
                           return testing::KindName(std::get<0>(p.param)) + "_" +
                                  std::get<1>(p.param).name;
                         });

class FullLists : public Bounds, public ::testing::WithParamInterface<testing::StoreKind> {
 protected:
  testing::StoreKind kind() const override { return GetParam(); }
};

TEST_P(FullLists, AFullRecordRefusesGrowthWholeButTakesReplacements) {
  ASSERT_EQ(FillRecord(*this, 3), "ok");
  const std::string big(256 * 1024, 'B');
  // "Coins" alone would still fit; it shares the update with a value that does not, so the test
  // can tell a whole refusal from a partial write.
  EXPECT_EQ(CodeOf(store->UpdateRecord(ana, {{"Coins", "1"}, {"pic3", big}}, true)), "RecordFull");
  const RecordMap record = store->GetRecord(ana, ana).value();
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record.count("Coins"), 0u) << "nothing of the refused update is kept";
  // Replacing a value with one of the same size keeps the total.
  EXPECT_TRUE(store->UpdateRecord(ana, {{"pic0", big}}, true).ok());
}

TEST_P(FullLists, AFullFriendsListStillTakesAFriendItHolds) {
  ASSERT_EQ(AddFriends(*this, 3), "ok");
  const std::string first = store->GetFriends(ana, false).value().at(0).playerId;
  // The list is at 3 of 3 here, so this passes only if a friend already held is not counted as a
  // new one.
  EXPECT_TRUE(store->AddFriend(ana, first).ok());
  EXPECT_TRUE(store->RemoveFriend(ana, first).ok());
  EXPECT_TRUE(store->AddFriend(ana, NewPlayer("another")).ok());
  // 3 - 1 + 1 = 3: adding the held friend again left no second entry.
  EXPECT_EQ(store->GetFriends(ana, false).value().size(), 3u);
}

KESTROVA_ON_EVERY_STORE(FullLists);

}  // namespace
}  // namespace kestrova::backend
