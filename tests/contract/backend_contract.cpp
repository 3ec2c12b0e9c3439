// The backend contract's cases. Every case drives clients through the service interface only and
// compares the answers, success values and error codes alike, so an in-process backend and one
// across the network are held to the same answers.
#include "tests/contract/backend_contract.h"

#include <optional>
#include <variant>
#include <vector>

#include "server/backend/backend_store.h"

namespace kestrova::contract {
namespace {

using services::BackendService;
using services::ServiceError;

// One answer: a value or an error code.
template <class T>
struct Answer {
  // Both stay empty while the call is pending; the callback that runs fills one of them.
  std::optional<T> value;
  std::optional<ServiceError> error;
  // Tests whether the optionals are filled, not what they hold, so an Answer<bool> with the value
  // false would count as done too.
  bool done() const { return value || error; }
  // Without an error this gives "ok", also for a call that was never answered. The failed
  // expectation in Wait is what reports a timeout, not this text.
  std::string code() const { return error ? error->code : std::string("ok"); }
};

// Turns the callback style of the service into plain calls that return an answer, so a case reads
// as a sequence of steps. It keeps a reference to the driver and must not outlive it.
class Calls {
 public:
  explicit Calls(BackendDriver& d) : d_(d) {}

  // `start` receives the success and the error callback and has to begin the request before it
  // returns. Wait then lets the driver run until one of them has been called.
  template <class T, class Start>
  Answer<T> Wait(Start start) {
    // The answer is shared with both callbacks, so one that arrives after the wait has timed out
    // still writes to live memory.
    auto a = std::make_shared<Answer<T>>();
    start([a](T v) { a->value = std::move(v); }, [a](const ServiceError& e) { a->error = e; });
    // Not fatal: after a timeout the case goes on with an answer that holds neither value nor
    // error, and a later fatal check has to stop it before the value is dereferenced.
    EXPECT_TRUE(d_.RunUntil([a] { return a->done(); })) << "no answer in time";
    return *a;
  }
  // Operations that succeed without a value are fitted to Wait by turning their completion into
  // `true`. An Answer<bool> from here therefore holds true or an error.
  Answer<bool> WaitDone(
      std::function<void(services::DoneCallback, services::ErrorCallback)> start) {
    return Wait<bool>([&](std::function<void(bool)> ok, services::ErrorCallback fail) {
      start([ok] { ok(true); }, fail);
    });
  }

  // The lambda captures its arguments by reference. That holds because Wait calls it at once,
  // before this method returns. The other wrappers below rely on the same.
  Answer<services::LoginResult> Device(BackendService& c, const std::string& key,
                                       bool create = true,
                                       const std::string& title = kBackendTitle) {
    return Wait<services::LoginResult>(
        [&](auto ok, auto fail) { c.LoginWithDeviceKey(title, key, create, ok, fail); });
  }
  Answer<services::LoginResult> Email(BackendService& c, const std::string& email,
                                      const std::string& password) {
    return Wait<services::LoginResult>(
        [&](auto ok, auto fail) { c.LoginWithEmail(kBackendTitle, email, password, ok, fail); });
  }
  Answer<services::LoginResult> Register(BackendService& c, const std::string& email,
                                         const std::string& password) {
    return Wait<services::LoginResult>(
        [&](auto ok, auto fail) { c.RegisterWithEmail(kBackendTitle, email, password, ok, fail); });
  }
  Answer<services::LoginResult> Social(BackendService& c, const std::string& token, bool create) {
    return Wait<services::LoginResult>([&](auto ok, auto fail) {
      c.LoginWithSocialToken(kBackendTitle, token, create, ok, fail);
    });
  }
  Answer<services::Record> Record(BackendService& c, const std::string& id) {
    return Wait<services::Record>([&](auto ok, auto fail) { c.GetRecord(id, ok, fail); });
  }
  // One flag covers all changes of the call, so a case that needs public and private values has to
  // make two updates.
  Answer<bool> Update(BackendService& c, const services::RecordChanges& changes,
                      bool isPublic = true) {
    return WaitDone([&](auto ok, auto fail) { c.UpdateRecord(changes, isPublic, ok, fail); });
  }
  Answer<std::vector<services::FriendInfo>> Friends(BackendService& c) {
    return Wait<std::vector<services::FriendInfo>>(
        [&](auto ok, auto fail) { c.GetFriends(true, ok, fail); });
  }
  Answer<std::string> Token(BackendService& c, const std::string& app = kBackendApp) {
    return Wait<std::string>([&](auto ok, auto fail) { c.GetRoomServiceToken(app, ok, fail); });
  }

 private:
  // A reference, not an owner: the test fixture creates and destroys the driver.
  BackendDriver& d_;
};

// A failed sign-in gives an empty id, and two failures would compare equal. Cases that compare ids
// therefore check the codes first or assert that the id is not empty.
std::string Id(const Answer<services::LoginResult>& a) {
  return a.value ? a.value->playerId : std::string();
}

TEST_P(BackendContract, DeviceSignInCreatesOnceThenFindsTheSameAccount) {
  Calls calls(*driver);
  auto client = driver->NewClient();
  auto first = calls.Device(*client, "device-key-1");
  ASSERT_EQ(first.code(), "ok");
  EXPECT_TRUE(first.value->newlyCreated);
  // The length of a player id is part of the contract; the made-up ids in the cases below have 16
  // characters too.
  EXPECT_EQ(first.value->playerId.size(), 16u);
  auto again = calls.Device(*client, "device-key-1");
  ASSERT_EQ(again.code(), "ok");
  EXPECT_FALSE(again.value->newlyCreated);
  EXPECT_EQ(again.value->playerId, first.value->playerId);

  // The fields are the arguments of one device sign-in and the code it must answer with.
  struct Case {
    std::string key;
    bool create;
    std::string title;
    std::string code;
  };
  // The first row differs from the successful sign-in by `create` being false: an unknown key may
  // then not make an account. The last row uses a known key with another title and must be
  // refused, although `create` would allow a new account.
  for (const Case& c : {Case{"unknown-device", false, kBackendTitle, "AccountNotFound"},
                        Case{"", true, kBackendTitle, "InvalidInput"},
                        Case{std::string(129, 'k'), true, kBackendTitle, "InvalidInput"},
                        Case{"device-key-1", true, "OTHER", "TitleMismatch"}})
    EXPECT_EQ(calls.Device(*client, c.key, c.create, c.title).code(), c.code) << c.key;
}

TEST_P(BackendContract, EmailAccountsRegisterSignInAndRefuseWhatIsWrong) {
  Calls calls(*driver);
  auto client = driver->NewClient();
  auto registered = calls.Register(*client, "ana@example.org", "secret1");
  ASSERT_EQ(registered.code(), "ok");
  EXPECT_TRUE(registered.value->newlyCreated);
  // The password differs from the first registration, so it is the address alone that makes the
  // account taken.
  EXPECT_EQ(calls.Register(*client, "ana@example.org", "another").code(), "EmailTaken");
  // Five characters are too few for a password; the seven of "secret1" were enough above.
  EXPECT_EQ(calls.Register(*client, "bob@example.org", "short").code(), "InvalidInput");
  EXPECT_EQ(calls.Register(*client, "not-an-address", "secret1").code(), "InvalidInput");

  auto signedIn = calls.Email(*client, "ana@example.org", "secret1");
  ASSERT_EQ(signedIn.code(), "ok");
  // Registering and signing in must lead to the same account, so the ids are compared and not just
  // the codes.
  EXPECT_EQ(Id(signedIn), Id(registered));
  EXPECT_FALSE(signedIn.value->newlyCreated);
  // A wrong password and an unknown address give the same code on sign-in, so the caller cannot
  // tell the two apart by it.
  EXPECT_EQ(calls.Email(*client, "ana@example.org", "wrong-one").code(), "InvalidCredentials");
  EXPECT_EQ(calls.Email(*client, "nobody@example.org", "secret1").code(), "InvalidCredentials");

  // Recovery: known address sends one message; an unknown one is refused.
  const auto before = driver->store().Outbox().size();
  EXPECT_EQ(calls
                .WaitDone([&](auto ok, auto fail) {
                  client->SendRecoveryEmail("ana@example.org", kBackendTitle, ok, fail);
                })
                .code(),
            "ok");
  // Counted against the size taken before the call, so messages already in the outbox do not
  // matter.
  EXPECT_EQ(driver->store().Outbox().size(), before + 1);
  EXPECT_EQ(calls
                .WaitDone([&](auto ok, auto fail) {
                  client->SendRecoveryEmail("nobody@example.org", kBackendTitle, ok, fail);
                })
                .code(),
            "AccountNotFound");
}

TEST_P(BackendContract, SocialSignInAndLinking) {
  Calls calls(*driver);
  auto* social = driver->store().socialNetwork();
  // Fatal, because the next line uses the pointer to issue a token.
  ASSERT_NE(social, nullptr);
  const std::string tokenA = social->IssueAccessToken("social-a").value();
  auto client = driver->NewClient();
  // With `create` false the valid token finds no account and must not leave one behind: the
  // sign-in with `create` true further down still reports a new account.
  EXPECT_EQ(calls.Social(*client, tokenA, false).code(), "AccountNotFound");
  // `create` is true here, so the refusal comes from the token and not from a missing account.
  EXPECT_EQ(calls.Social(*client, "not-a-token", true).code(), "SocialTokenRejected");
  auto viaSocial = calls.Social(*client, tokenA, true);
  ASSERT_EQ(viaSocial.code(), "ok");
  EXPECT_TRUE(viaSocial.value->newlyCreated);

  // A device account takes the social link over only with force.
  auto device = driver->NewClient();
  ASSERT_EQ(calls.Device(*device, "device-link").code(), "ok");
  // Asks for the same token each time, and that token still belongs to the account made by the
  // social sign-in. Only `force` changes between the two calls.
  auto link = [&](bool force) {
    return calls.WaitDone(
        [&](auto ok, auto fail) { device->LinkSocialAccount(tokenA, force, ok, fail); });
  };
  EXPECT_EQ(link(false).code(), "SocialAccountLinked");
  EXPECT_EQ(link(true).code(), "ok");
  // `create` is false, so this can only succeed if the token still leads to an account after the
  // forced link. The id must differ from the first one, which shows that the link was moved and
  // not copied.
  auto now = calls.Social(*client, tokenA, false);
  EXPECT_EQ(now.code(), "ok");
  EXPECT_NE(Id(now), Id(viaSocial));
}

TEST_P(BackendContract, EveryOperationForASignedInPlayerRefusesAClientThatIsNot) {
  Calls calls(*driver);
  auto client = driver->NewClient();
  // The id has a valid shape, so the calls below cannot be refused for a malformed argument; what
  // is left is the missing sign-in.
  const std::string someone = "00000000DEADBEEF";
  EXPECT_EQ(calls.Record(*client, someone).code(), "NotSignedIn");
  EXPECT_EQ(calls.Update(*client, {{"Coins", "1"}}).code(), "NotSignedIn");
  EXPECT_EQ(calls.Friends(*client).code(), "NotSignedIn");
  EXPECT_EQ(calls.Token(*client).code(), "NotSignedIn");
  EXPECT_EQ(
      calls.WaitDone([&](auto ok, auto fail) { client->SetDisplayName("x", ok, fail); }).code(),
      "NotSignedIn");
  EXPECT_EQ(
      calls.WaitDone([&](auto ok, auto fail) { client->AddFriend(someone, ok, fail); }).code(),
      "NotSignedIn");
  EXPECT_EQ(
      calls.WaitDone([&](auto ok, auto fail) { client->RemoveFriend(someone, ok, fail); }).code(),
      "NotSignedIn");
  // "t" is no social token either. Expecting NotSignedIn fixes the order: the session is checked
  // before the token.
  EXPECT_EQ(
      calls.WaitDone([&](auto ok, auto fail) { client->LinkSocialAccount("t", true, ok, fail); })
          .code(),
      "NotSignedIn");
}

TEST_P(BackendContract, AnAccountWritesOnlyItsOwnRecordAndReadsOnlyThePublicValuesOfAnother) {
  Calls calls(*driver);
  auto ana = driver->NewClient();
  auto bob = driver->NewClient();
  const std::string anaId = Id(calls.Device(*ana, "ana-device"));
  const std::string bobId = Id(calls.Device(*bob, "bob-device"));
  // The clock moves on after the sign-ins, so a `lastUpdated` equal to the present time must come
  // from the update and not from the creation of the account.
  driver->now() += 10;
  ASSERT_EQ(calls.Update(*ana, {{"Coins", "5000"}, {"PlayerName", "Ana"}}).code(), "ok");
  // The false marks this value as private. It goes in an update of its own because the flag covers
  // the whole call.
  ASSERT_EQ(calls.Update(*ana, {{"Secret", "mine"}}, false).code(), "ok");
  ASSERT_EQ(calls.Update(*bob, {{"Coins", "7"}}).code(), "ok");

  auto own = calls.Record(*ana, anaId);
  ASSERT_EQ(own.code(), "ok");
  // Coins, PlayerName and Secret: the second update added to the record and did not replace it.
  ASSERT_EQ(own.value->size(), 3u);
  EXPECT_EQ(own.value->at("Coins").value, "5000");
  EXPECT_EQ(own.value->at("Coins").lastUpdated, driver->now());
  EXPECT_FALSE(own.value->at("Secret").isPublic);

  auto seen = calls.Record(*bob, anaId);
  ASSERT_EQ(seen.code(), "ok");
  // A private value is simply absent from what another player reads. The read itself succeeds and
  // does not hint at the key.
  EXPECT_EQ(seen.value->count("Secret"), 0u);
  EXPECT_EQ(seen.value->at("PlayerName").value, "Ana");
  // Bob's write went to Bob's record only.
  EXPECT_EQ(seen.value->at("Coins").value, "5000");
  EXPECT_EQ(calls.Record(*bob, bobId).value->at("Coins").value, "7");

  // Eleven different keys, K0 to K10, in one update. The count is refused as a whole with its own
  // code.
  services::RecordChanges eleven;
  for (int i = 0; i < 11; ++i) eleven.emplace_back("K" + std::to_string(i), "v");
  EXPECT_EQ(calls.Update(*ana, eleven).code(), "TooManyKeys");
  EXPECT_EQ(calls.Update(*ana, {{"", "v"}}).code(), "InvalidInput");
  // An id of the right shape that belongs to nobody is PlayerNotFound, while the malformed one
  // below is InvalidInput. Its slashes and question mark would also change the meaning of a web
  // address if a transport put it there unescaped.
  EXPECT_EQ(calls.Record(*ana, "00000000DEADBEEF").code(), "PlayerNotFound");
  EXPECT_EQ(calls.Record(*ana, "not/an/id?x=1").code(), "InvalidInput");
}

TEST_P(BackendContract, FriendsAndDisplayNames) {
  Calls calls(*driver);
  auto ana = driver->NewClient();
  auto bob = driver->NewClient();
  const std::string anaId = Id(calls.Device(*ana, "ana-device"));
  const std::string bobId = Id(calls.Device(*bob, "bob-device"));
  // Reduces an operation without a value to its code, so that each expectation below fits on a
  // line or two.
  auto done = [&](std::function<void(services::DoneCallback, services::ErrorCallback)> f) {
    return calls.WaitDone(std::move(f)).code();
  };
  // Bob's id serves as his display name, which gives the friend list below a known text to compare
  // with.
  EXPECT_EQ(done([&](auto ok, auto fail) { bob->SetDisplayName(bobId, ok, fail); }), "ok");
  EXPECT_EQ(done([&](auto ok, auto fail) { bob->SetDisplayName("", ok, fail); }), "InvalidInput");
  EXPECT_EQ(done([&](auto ok, auto fail) { ana->AddFriend(bobId, ok, fail); }), "ok");
  // Adding the same friend twice succeeds both times but must leave one entry, as the size check
  // below shows.
  EXPECT_EQ(done([&](auto ok, auto fail) { ana->AddFriend(bobId, ok, fail); }), "ok");
  EXPECT_EQ(done([&](auto ok, auto fail) { ana->AddFriend(anaId, ok, fail); }), "CannotFriendSelf");
  EXPECT_EQ(done([&](auto ok, auto fail) { ana->AddFriend("00000000DEADBEEF", ok, fail); }),
            "PlayerNotFound");
  EXPECT_EQ(done([&](auto ok, auto fail) { ana->AddFriend("bad id", ok, fail); }), "InvalidInput");
  auto friends = calls.Friends(*ana);
  ASSERT_EQ(friends.code(), "ok");
  ASSERT_EQ(friends.value->size(), 1u);
  EXPECT_EQ(friends.value->at(0).playerId, bobId);
  EXPECT_EQ(friends.value->at(0).displayName, bobId);
  EXPECT_EQ(done([&](auto ok, auto fail) { ana->RemoveFriend(bobId, ok, fail); }), "ok");
  // The removal must be visible to the very next read.
  EXPECT_TRUE(calls.Friends(*ana).value->empty());
}

TEST_P(BackendContract, TokensOpenTheRoomServiceAndBadOnesAreRefusedByRoomsAndBackendAlike) {
  Calls calls(*driver);
  auto ana = driver->NewClient();
  const std::string anaId = Id(calls.Device(*ana, "ana-device"));
  auto token = calls.Token(*ana);
  ASSERT_EQ(token.code(), "ok");
  // Verification returns the player the token was issued to, so this checks the identity inside it
  // and not just that it is accepted.
  EXPECT_EQ(driver->store().VerifyToken(*token.value, kBackendApp).value(), anaId);
  EXPECT_TRUE(driver->RoomAccepts(anaId, *token.value));
  EXPECT_EQ(calls.Token(*ana, " padded ").code(), "InvalidInput");

  std::string tampered = *token.value;
  // The character becomes 'A', or 'B' if it was 'A' already, so the token is changed whatever
  // stood there.
  tampered[tampered.size() / 3] = tampered[tampered.size() / 3] == 'A' ? 'B' : 'A';
  // This signer shares the clock, the player and the app with the real one. The secret is what
  // differs, so TokenInvalid must come from the signature check.
  backend::TokenSigner foreign(
      "another-secret-of-enough-length", [this] { return driver->now(); }, 3600);
  const std::string foreignToken = foreign.Issue(anaId, kBackendApp).value();
  // The backend issues a token for another app without complaint; it is at verification that the
  // app is compared.
  auto wrongApp = calls.Token(*ana, "another-app");
  ASSERT_EQ(wrongApp.code(), "ok");
  struct Case {
    std::string name, token, code;
  };
  for (const Case& c : {Case{"tampered", tampered, "TokenInvalid"},
                        Case{"foreign secret", foreignToken, "TokenInvalid"},
                        Case{"wrong app", *wrongApp.value, "TokenWrongApp"}}) {
    EXPECT_EQ(
        backend::ErrorCodeName(driver->store().VerifyToken(c.token, kBackendApp).error().code),
        c.code)
        << c.name;
    // The same token is tried at the room service too, so it cannot be laxer than the backend's
    // own check.
    EXPECT_FALSE(driver->RoomAccepts(anaId, c.token)) << c.name;
  }
  // Another player's name with Ana's token.
  EXPECT_FALSE(driver->RoomAccepts("00000000DEADBEEF", *token.value));

  // Expired.
  driver->now() += 24 * 3600 + 1;
  // The clock has moved by 86401 units, a day and one second. The token is otherwise the one
  // accepted at the start, so its age is the sole reason for the refusal and has a code of its
  // own.
  EXPECT_EQ(
      backend::ErrorCodeName(driver->store().VerifyToken(*token.value, kBackendApp).error().code),
      "TokenExpired");
  EXPECT_FALSE(driver->RoomAccepts(anaId, *token.value));
}

TEST_P(BackendContract, ASecondSignInEndsTheFirstSessionItsWritesAndItsTokens) {
  Calls calls(*driver);
  auto phone = driver->NewClient();
  auto tablet = driver->NewClient();
  const std::string id = Id(calls.Device(*phone, "shared-device"));
  // Without this, two failed sign-ins would both give an empty id and the comparison of ids below
  // would pass.
  ASSERT_FALSE(id.empty());
  auto token = calls.Token(*phone);
  ASSERT_EQ(token.code(), "ok");
  ASSERT_EQ(calls.Update(*phone, {{"Coins", "100"}}).code(), "ok");
  // The first sign-in had no earlier session to end, so the server has been told nothing yet.
  EXPECT_TRUE(driver->EndedSessions().empty());

  ASSERT_EQ(Id(calls.Device(*tablet, "shared-device")), id);
  // Compared as a whole list: exactly one notice, for this player.
  EXPECT_EQ(driver->EndedSessions(), std::vector<std::string>{id});
  // The phone's session has ended: its writes and reads are refused, its token too.
  EXPECT_EQ(calls.Update(*phone, {{"Coins", "999999"}}).code(), "SessionEnded");
  EXPECT_EQ(calls.Record(*phone, id).code(), "SessionEnded");
  EXPECT_EQ(calls.Token(*phone).code(), "SessionEnded");
  // The token is neither expired nor damaged, hence a code of its own. Verification has to look at
  // the session it was issued in, besides the signature and the time.
  EXPECT_EQ(
      backend::ErrorCodeName(driver->store().VerifyToken(*token.value, kBackendApp).error().code),
      "TokenRevoked");
  EXPECT_FALSE(driver->RoomAccepts(id, *token.value));

  // The tablet's session goes on, and the refused write changed nothing.
  auto record = calls.Record(*tablet, id);
  ASSERT_EQ(record.code(), "ok");
  // 100 was written before the second sign-in. 999999 would mean that the refused update had
  // reached the record after all.
  EXPECT_EQ(record.value->at("Coins").value, "100");
  // What was revoked belongs to the old session, not to the player: a token from the new session
  // opens the rooms under the same id.
  auto fresh = calls.Token(*tablet);
  ASSERT_EQ(fresh.code(), "ok");
  EXPECT_TRUE(driver->RoomAccepts(id, *fresh.value));

  // Signing in again on the phone ends the tablet's session in turn.
  ASSERT_EQ(Id(calls.Device(*phone, "shared-device")), id);
  EXPECT_EQ(calls.Update(*tablet, {{"Coins", "1"}}).code(), "SessionEnded");
  EXPECT_EQ(calls.Update(*phone, {{"Coins", "150"}}).code(), "ok");
  // One notice for the phone's first session and one for the tablet's.
  EXPECT_EQ(driver->EndedSessions().size(), 2u);
}

TEST_P(BackendContract, RequestsAreServedInCallOrder) {
  // The game writes and then reads without waiting for the write's answer.
  Calls calls(*driver);
  auto client = driver->NewClient();
  const std::string id = Id(calls.Device(*client, "ordered"));
  ASSERT_FALSE(id.empty());
  constexpr int kRounds = 20;
  std::vector<std::string> seen(kRounds);
  // Counts successes and errors alike, so the wait below ends in either case. A failed read leaves
  // its entry in `seen` empty, and the comparison at the end reports it.
  int answered = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Nothing waits for this write and its error callback is empty, so the backend must cope with
    // one. A write that failed would show up as an older number in the read that follows.
    client->UpdateRecord({{"Coins", std::to_string(i)}}, true, [] {}, {});
    // `i` is captured by value because the answer may come when the loop has long moved on, while
    // `seen` and `answered` are shared by all the rounds.
    client->GetRecord(
        id,
        [&seen, &answered, i](services::Record r) {
          seen[i] = r.count("Coins") ? r.at("Coins").value : "";
          ++answered;
        },
        [&answered](const ServiceError&) { ++answered; });
  }
  ASSERT_TRUE(driver->RunUntil([&] { return answered == kRounds; }));
  // Read 5 must see "5". A "4" would mean that the read overtook its own write, a "6" that the
  // next write overtook the read.
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(seen[i], std::to_string(i)) << i;
}

}  // namespace
}  // namespace kestrova::contract
