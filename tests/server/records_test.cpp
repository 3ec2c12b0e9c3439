// Player records, display names and friends.
#include <gmock/gmock.h>

#include <ostream>
#include <tuple>

#include "store_fixture.h"

namespace kestrova::backend {
namespace {

using testing::CodeOf;
using testing::StoreTest;

// Drives a store through its public calls and checks what it keeps of records, display names and
// friend lists. The fixture signs up ana and bob before a test runs, and tests then act as one
// player and look at the result through the other, comparing outcomes by the code that CodeOf
// gives. Time moves only when a test advances the shared clock. RecordTest takes its store from
// the macro at the end, while RecordBounds crosses a table of limit cases with the store kinds.
RecordChanges Keys(int count, const std::string& prefix = "k") {
  RecordChanges changes;
  for (int i = 0; i < count; ++i) changes.emplace_back(prefix + std::to_string(i), "v");
  return changes;
}

// Two players, ana and bob, on the store of Base.
template <class Base>
class WithTwoPlayers : public Base {
 protected:
  // The base has to open the store before NewPlayer can use it. A fatal assertion in Base::SetUp
  // only returns from that function, so the failure is asked for here, or the players would be
  // created on a store that never opened.
  void SetUp() override {
    Base::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    ana = this->NewPlayer("ana");
    bob = this->NewPlayer("bob");
  }
  // Player ids as NewPlayer returned them, not the names passed to it.
  std::string ana, bob;
};

class RecordTest : public WithTwoPlayers<StoreTest> {};

TEST_P(RecordTest, OwnerReadsEverythingOthersReadPublicValuesOnly) {
  ASSERT_TRUE(store->UpdateRecord(ana, {{"PlayerName", "Ana"}, {"Coins", "5000"}}, true).ok());
  *now += 10;
  // The flag covers just the keys of this call: Coins and PlayerName stay public although Note is
  // written as private.
  ASSERT_TRUE(store->UpdateRecord(ana, {{"Note", "private"}}, false).ok());

  auto own = store->GetRecord(ana, ana);
  ASSERT_TRUE(own.ok());
  // Updates merge: two keys from the first call and one from the second make three.
  ASSERT_EQ(own.value().size(), 3u);
  EXPECT_EQ(own.value().at("Coins").value, "5000");
  EXPECT_TRUE(own.value().at("Coins").isPublic);
  EXPECT_EQ(own.value().at("Note").value, "private");
  EXPECT_FALSE(own.value().at("Note").isPublic);
  EXPECT_EQ(own.value().at("Note").lastUpdated, own.value().at("Coins").lastUpdated + 10);

  auto seen = store->GetRecord(bob, ana);
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen.value().size(), 2u);
  // A private key is missing altogether from another player's view, so its existence does not show
  // either.
  EXPECT_EQ(seen.value().count("Note"), 0u);
  EXPECT_EQ(seen.value().at("PlayerName").value, "Ana");
}

TEST_P(RecordTest, AnUpdateReplacesValueTimeAndVisibility) {
  ASSERT_TRUE(store->UpdateRecord(ana, {{"Coins", "5000"}}, false).ok());
  *now += 5;
  ASSERT_TRUE(store->UpdateRecord(ana, {{"Coins", "4500"}}, true).ok());
  // Read as bob, so the key is found only if the second update also made it public. The value is
  // copied because the result it comes from is a temporary.
  const RecordValue coins = store->GetRecord(bob, ana).value().at("Coins");
  EXPECT_EQ(coins.value, "4500");
  EXPECT_EQ(coins.lastUpdated, *now);
  EXPECT_TRUE(coins.isPublic);
}

TEST_P(RecordTest, TenKeysPassElevenAreRefusedWhole) {
  EXPECT_TRUE(store->UpdateRecord(ana, Keys(10), true).ok());
  // Eleven keys are one over the limit. It goes to bob, whose record is still empty, so a single
  // key written before the refusal would show below.
  auto refused = store->UpdateRecord(bob, Keys(11), true);
  EXPECT_EQ(CodeOf(refused), "TooManyKeys");
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr("10"));
  EXPECT_TRUE(store->GetRecord(bob, bob).value().empty());
}

// One change and the code it must give, "ok" when accepted. The name also ends the test's name, so
// it must be unique and hold only letters, digits or underscores.
struct BoundCase {
  const char* name;
  std::string key;
  std::string value;
  const char* code;
  // The name alone, so test listings stay readable.
  friend void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }
};

// The cases sit on both sides of each limit: a key of 64 characters passes and 65 fails, a value
// of 262144 bytes passes and 262145 fails. A value may be empty, a key may not.
const BoundCase kBounds[] = {
    {"LongestKey", std::string(64, 'k'), "v", "ok"},
    {"LongestValue", "pImage", std::string(256 * 1024, 'A'), "ok"},
    {"EmptyValue", "Chats", "", "ok"},
    {"EmptyKey", "", "v", "InvalidInput"},
    {"OverLongKey", std::string(65, 'k'), "v", "InvalidInput"},
    {"ControlCharacterInKey", "Coi\nns", "v", "InvalidInput"},
    {"OverLongValue", "pImage", std::string(256 * 1024 + 1, 'A'), "InvalidInput"},
};

// The parameter is a pair, so this builds on StoreTestBase and answers kind() from the first half.
class RecordBounds
    : public WithTwoPlayers<testing::StoreTestBase>,
      public ::testing::WithParamInterface<std::tuple<testing::StoreKind, BoundCase>> {
 protected:
  testing::StoreKind kind() const override { return std::get<0>(GetParam()); }
};

TEST_P(RecordBounds, RefusedInputIsNeitherTruncatedNorPartlyWritten) {
  const BoundCase& c = std::get<1>(GetParam());
  // The valid Coins change comes first on purpose: a store that wrote entry by entry would leave
  // it behind when the second is refused.
  auto r = store->UpdateRecord(ana, {{"Coins", "1"}, {c.key, c.value}}, true);
  EXPECT_EQ(CodeOf(r), c.code);
  const RecordMap record = store->GetRecord(ana, ana).value();
  if (r.ok()) {
    EXPECT_EQ(record.at(c.key).value, c.value);
  } else {
    EXPECT_TRUE(record.empty());
  }
}

// Two stores times seven cases give fourteen tests.
INSTANTIATE_TEST_SUITE_P(Records, RecordBounds,
                         ::testing::Combine(::testing::Values(testing::StoreKind::Sqlite,
                                                              testing::StoreKind::Postgres),
                                            ::testing::ValuesIn(kBounds)),
                         [](const auto& p) {
                           return testing::KindName(std::get<0>(p.param)) + "_" +
                                  std::get<1>(p.param).name;
                         });

TEST_P(RecordTest, ARecordHoldsABoundedNumberOfKeys) {
  BackendConfig config = testing::TestConfig(now);
  // Twelve is above the ten keys one update may carry, so the record limit can be reached without
  // running into TooManyKeys first.
  config.limits.maxKeysPerRecord = 12;
  auto small = OpenStore(std::move(config));
  const std::string id = small->LoginWithDeviceKey(testing::kTitle, "d", true).value().playerId;
  ASSERT_TRUE(small->UpdateRecord(id, Keys(10, "a"), true).ok());
  // Ten held and three new would make thirteen. The update is refused whole, not filled up to
  // twelve, so the size stays ten. Two new keys below reach twelve exactly and pass.
  EXPECT_EQ(CodeOf(small->UpdateRecord(id, Keys(3, "b"), true)), "RecordFull");
  EXPECT_EQ(small->GetRecord(id, id).value().size(), 10u);
  // Overwriting keys it already holds is always allowed.
  EXPECT_TRUE(small->UpdateRecord(id, Keys(10, "a"), true).ok());
  EXPECT_TRUE(small->UpdateRecord(id, Keys(2, "b"), true).ok());
}

TEST_P(RecordTest, OnlyASignedInPlayerWritesAndOnlyItsOwnRecord) {
  ASSERT_TRUE(store->UpdateRecord(ana, {{"Coins", "100"}}, true).ok());
  EXPECT_EQ(CodeOf(store->UpdateRecord("", {{"Coins", "1"}}, true)), "NotSignedIn");
  // A well-formed id that belongs to nobody gets the same answer as no id.
  EXPECT_EQ(CodeOf(store->UpdateRecord("00000000DEADBEEF", {{"Coins", "1"}}, true)), "NotSignedIn");
  // UpdateRecord takes no target: the caller's id also picks the record, so bob's write cannot
  // reach ana's.
  ASSERT_TRUE(store->UpdateRecord(bob, {{"Coins", "999999"}}, true).ok());
  EXPECT_EQ(store->GetRecord(ana, ana).value().at("Coins").value, "100");
}

TEST_P(RecordTest, ReadingNeedsASignedInCallerAndAKnownPlayer) {
  EXPECT_EQ(CodeOf(store->GetRecord("", ana)), "NotSignedIn");
  EXPECT_EQ(CodeOf(store->GetRecord(ana, "00000000DEADBEEF")), "PlayerNotFound");
  EXPECT_EQ(CodeOf(store->GetRecord(ana, "not-an-id")), "InvalidInput");
  EXPECT_TRUE(store->GetRecord(ana, bob).value().empty());
}

TEST_P(RecordTest, DisplayNames) {
  ASSERT_TRUE(store->AddFriend(ana, bob).ok());
  // The name is set after ana added bob and still shows in her list. A name that looks like a
  // player id is accepted.
  ASSERT_TRUE(store->SetDisplayName(bob, bob).ok());
  EXPECT_EQ(store->GetFriends(ana, true).value().at(0).displayName, bob);
  EXPECT_EQ(CodeOf(store->SetDisplayName(bob, "")), "InvalidInput");
  EXPECT_EQ(CodeOf(store->SetDisplayName(bob, std::string(65, 'n'))), "InvalidInput");
  EXPECT_EQ(CodeOf(store->SetDisplayName("", "Nobody")), "NotSignedIn");
  EXPECT_EQ(store->GetFriends(ana, true).value().at(0).displayName, bob);
}

TEST_P(RecordTest, FriendsAreListedInTheOrderAddedWithTheirDisplayNames) {
  const std::string cid = NewPlayer("cid");
  ASSERT_TRUE(store->SetDisplayName(cid, "Cid").ok());
  // cid was created last but is added first, so the order checked below cannot come from the order
  // of creation. Adding cid again must not move it behind bob.
  ASSERT_TRUE(store->AddFriend(ana, cid).ok());
  ASSERT_TRUE(store->AddFriend(ana, bob).ok());
  ASSERT_TRUE(store->AddFriend(ana, cid).ok());  // twice is fine and lists once

  auto friends = store->GetFriends(ana, true);
  ASSERT_TRUE(friends.ok());
  ASSERT_EQ(friends.value().size(), 2u);
  EXPECT_EQ(friends.value()[0].playerId, cid);
  EXPECT_EQ(friends.value()[0].displayName, "Cid");
  EXPECT_EQ(friends.value()[1].playerId, bob);
  EXPECT_EQ(friends.value()[1].displayName, "");
  // The list is one-directional.
  EXPECT_TRUE(store->GetFriends(cid, true).value().empty());

  ASSERT_TRUE(store->RemoveFriend(ana, cid).ok());
  ASSERT_TRUE(store->RemoveFriend(ana, cid).ok());  // not on the list: nothing to do
  ASSERT_EQ(store->GetFriends(ana, true).value().size(), 1u);
  EXPECT_EQ(store->GetFriends(ana, true).value()[0].playerId, bob);
}

TEST_P(RecordTest, FriendRequestsThatCannotBeKept) {
  EXPECT_EQ(CodeOf(store->AddFriend(ana, ana)), "CannotFriendSelf");
  EXPECT_EQ(CodeOf(store->AddFriend(ana, "00000000DEADBEEF")), "PlayerNotFound");
  // The literal text "bob" is not an id, unlike the variable bob, so it fails on its form before
  // any lookup matters.
  EXPECT_EQ(CodeOf(store->AddFriend(ana, "bob")), "InvalidInput");
  EXPECT_EQ(CodeOf(store->AddFriend("", bob)), "NotSignedIn");
  EXPECT_EQ(CodeOf(store->GetFriends("", true)), "NotSignedIn");
  EXPECT_TRUE(store->GetFriends(ana, true).value().empty());
}

KESTROVA_ON_EVERY_STORE(RecordTest);

}  // namespace
}  // namespace kestrova::backend
