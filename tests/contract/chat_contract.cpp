// The chat contract's cases, run over whichever transport the test program instantiates them
// with. Every wait goes through the driver (bounded), so the same case runs on a simulated clock
// and against a real server.
#include "tests/contract/chat_contract.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/engine.h"
#include "server/backend/token_signer.h"

namespace kestrova::contract {
namespace {

using services::ChatDisconnectCause;
using services::ChatError;
using services::ChatFailure;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// These words end up in outcomes such as "failed Offline", which the cases compare as text. The
// switch has no default, so a compiler can warn when an enumerator is added without a name.
const char* Name(ChatError error) {
  switch (error) {
    case ChatError::NotConnected:
      return "NotConnected";
    case ChatError::TooLarge:
      return "TooLarge";
    case ChatError::TooMany:
      return "TooMany";
    case ChatError::NotSubscribed:
      return "NotSubscribed";
    case ChatError::RateLimited:
      return "RateLimited";
    case ChatError::Offline:
      return "Offline";
    case ChatError::Invalid:
      return "Invalid";
  }
  return "?";
}

// The same for the reasons of a disconnect, which appear in a device's log as "disconnected
// Flooding" and the like.
const char* Name(ChatDisconnectCause cause) {
  switch (cause) {
    case ChatDisconnectCause::ClientRequest:
      return "ClientRequest";
    case ChatDisconnectCause::AuthenticationRefused:
      return "AuthenticationRefused";
    case ChatDisconnectCause::ConnectFailed:
      return "ConnectFailed";
    case ChatDisconnectCause::ConnectionLost:
      return "ConnectionLost";
    case ChatDisconnectCause::SessionEnded:
      return "SessionEnded";
    case ChatDisconnectCause::ConnectedElsewhere:
      return "ConnectedElsewhere";
    case ChatDisconnectCause::Flooding:
      return "Flooding";
  }
  return "?";
}

// Player ids have the backend's shape (16 upper-case hex digits), spelt from a nickname of up to
// 8 letters; the logs show nicknames again.
std::string PlayerId(const std::string& nickname) {
  // Each byte becomes two hex digits, and zeros fill the id up to 16: "bob" is 62 6F 62 and gives
  // "626F620000000000". Letters beyond the eighth are cut, so two nicknames that share their first
  // eight would be the same player.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  // The bytes are taken as unsigned so that the shift gives an index from 0 to 15, also for values
  // above 127.
  for (unsigned char c : nickname.substr(0, 8)) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  id.resize(16, '0');
  return id;
}

// Reads the digits back in pairs and stops at the first 00, so "626F620000000000" is "bob" again.
// std::stoi throws on text that is not hexadecimal, so this expects ids made by PlayerId.
std::string Nickname(const std::string& playerId) {
  std::string nickname;
  for (std::size_t i = 0; i + 1 < playerId.size(); i += 2) {
    const char c = static_cast<char>(std::stoi(playerId.substr(i, 2), nullptr, 16));
    if (c == 0) break;
    nickname += c;
  }
  return nickname;
}

// SystemClock() returns a clock to call, hence the second pair of parentheses.
std::int64_t Now() {
  return backend::SystemClock()();
}

// The signer gets a clock that runs `issuedAgo` seconds behind, and its tokens live for 3600. With
// 7200 the token was issued two hours ago and ran out an hour ago. The defaults give a token that
// is valid now.
std::string Token(const std::string& nickname, const std::string& secret = kChatSecret,
                  const std::string& appId = kChatAppId, std::int64_t issuedAgo = 0) {
  backend::TokenSigner signer(
      secret, [issuedAgo] { return Now() - issuedAgo; }, 3600);
  auto token = signer.Issue(PlayerId(nickname), appId);
  EXPECT_TRUE(token.ok());
  // If issuing fails, the failure is already recorded and the case goes on with an empty token.
  return token.ok() ? token.value() : std::string();
}

// The outcome of one request: empty while pending, then "done" or "failed <error>".
using Outcome = std::shared_ptr<std::string>;

}  // namespace

// The bounds are small so that a case can pass them with short inputs and few requests. Changing
// one may break cases that count on it, such as those that fill three subscriptions or send three
// messages in a row.
chat::Limits ChatContractLimits() {
  chat::Limits limits;
  // Leaves room for the 16-character ids that PlayerId makes.
  limits.maxUserIdBytes = 32;
  limits.maxChannelBytes = 24;  // "invitationsChannel" fits
  limits.maxTextBytes = 64;
  limits.maxStatusMessageBytes = 16;
  limits.maxSubscriptions = 3;
  limits.maxFollows = 3;
  // One message takes two seconds to earn back, so in a quick case a sender has little more than
  // its burst of three. A case that sends more from one device must expect RateLimited.
  limits.messagesPerSecond = 0.5;
  limits.messageBurst = 3;
  // The cases' other requests stay well inside this budget.
  limits.requestsPerSecond = 100;
  limits.requestBurst = 100;
  // Low enough for a handful of refused messages to close the connection.
  limits.strikes = 4;
  return limits;
}

// One player's device: an engine, a chat client and the listener that writes each event as a line
// of text. Comparing the whole log checks the order of events and that nothing unexpected came
// with them.
class ChatContract::Device : public services::ChatListener {
 public:
  // Members are initialized in the order of their declaration, so `engine` exists by the time
  // MakeClient takes it. The listener is added in the body, when `log` is ready to receive events.
  Device(ChatDriver& d, const std::string& nickname)
      : driver(d), playerId(PlayerId(nickname)), client(driver.MakeClient(engine)) {
    client->AddChatListener(this);
  }
  // The listener goes first, so no event can reach a device that is half destroyed. Forget gets
  // the raw pointer while the client still exists; the member itself is destroyed after this body.
  ~Device() override {
    client->RemoveChatListener(this);
    driver.Forget(client.get());
  }

  services::ChatService& chat() { return *client; }

  // Makes the two callbacks of one request. Both hold the outcome by shared pointer, so an answer
  // that arrives after the device or the caller is gone still has somewhere to write.
  static std::pair<services::ChatDone, services::ChatFailed> Into(const Outcome& o) {
    return {[o] { *o = "done"; },
            [o](const ChatFailure& f) { *o = std::string("failed ") + Name(f.error); }};
  }
  // Returns at once with an outcome that is normally still empty; the case waits until it is
  // filled. The request methods below work in the same way.
  Outcome Subscribe(std::vector<std::string> channels) {
    auto o = std::make_shared<std::string>();
    auto [done, failed] = Into(o);
    client->Subscribe(std::move(channels), done, failed);
    return o;
  }
  Outcome Unsubscribe(std::vector<std::string> channels) {
    auto o = std::make_shared<std::string>();
    auto [done, failed] = Into(o);
    client->Unsubscribe(std::move(channels), done, failed);
    return o;
  }
  Outcome Publish(const std::string& channel, const std::string& text) {
    auto o = std::make_shared<std::string>();
    auto [done, failed] = Into(o);
    client->Publish(channel, text, done, failed);
    return o;
  }
  // The status is passed on unchecked, so that a case can ask for one outside the range and see it
  // refused.
  Outcome SetStatus(int status, std::optional<std::string> message = std::nullopt) {
    auto o = std::make_shared<std::string>();
    auto [done, failed] = Into(o);
    client->SetStatus(status, std::move(message), done, failed);
    return o;
  }
  Outcome Follow(const std::vector<std::string>& nicknames) {
    auto o = std::make_shared<std::string>();
    auto [done, failed] = Into(o);
    client->Follow(Ids(nicknames), done, failed);
    return o;
  }
  Outcome Unfollow(const std::vector<std::string>& nicknames) {
    auto o = std::make_shared<std::string>();
    auto [done, failed] = Into(o);
    client->Unfollow(Ids(nicknames), done, failed);
    return o;
  }
  // The nickname is turned into an id whatever its length, unlike in Follow, where a long name
  // goes through as it is.
  Outcome Tell(const std::string& nickname, const std::string& text) {
    auto o = std::make_shared<std::string>();
    auto [done, failed] = Into(o);
    client->SendPrivateMessage(PlayerId(nickname), text, done, failed);
    return o;
  }

  void OnChatConnected() override { log.push_back("connected"); }
  void OnChatDisconnected(ChatDisconnectCause cause) override {
    log.push_back(std::string("disconnected ") + Name(cause));
  }
  void OnChannelMessage(const std::string& channel, const std::string& sender,
                        const std::string& text) override {
    log.push_back("channel " + channel + " " + Nickname(sender) + ": " + text);
  }
  void OnStatusUpdate(const std::string& user, int status,
                      const std::optional<std::string>& message) override {
    // The message is added only if there is one: "status alice 2" without it, "status alice 3 in a
    // match" with it.
    log.push_back("status " + Nickname(user) + " " + std::to_string(status) +
                  (message ? " " + *message : ""));
  }
  void OnPrivateMessage(const std::string& sender, const std::string& text) override {
    log.push_back("private " + Nickname(sender) + ": " + text);
  }

  static std::vector<std::string> Ids(const std::vector<std::string>& nicknames) {
    std::vector<std::string> ids;
    // A name of more than 8 characters is taken as a finished id and passed on unchanged. That is
    // how a case can follow an id that is over the length limit.
    for (const auto& n : nicknames) ids.push_back(n.size() > 8 ? n : PlayerId(n));
    return ids;
  }

  ChatDriver& driver;
  const std::string playerId;
  // Declared before `client`, which is made from it, and therefore destroyed after it.
  engine::Engine engine;
  std::unique_ptr<services::ChatService> client;
  // The events in the order they arrived. Cases clear it to leave the setup out of their
  // comparisons.
  std::vector<std::string> log;
};

// The transport's factory makes a new driver for each test, so no connection or subscription
// carries over from one case to the next.
ChatContract::ChatContract() : driver_(GetParam().make()) {}
ChatContract::~ChatContract() {
  devices_.clear();  // their clients go before the service
}

// Starts a connection and returns without waiting for the result. The token and the user id may
// contradict the nickname, which the refusal cases use; an empty `userId` stands for the device's
// own player.
ChatContract::Device& ChatContract::Connecting(const std::string& nickname,
                                               const std::string& token,
                                               const std::string& userId) {
  // The device lives on the heap, so the returned reference stays good while other devices are
  // added or removed.
  Device& d = *devices_.emplace_back(std::make_unique<Device>(*driver_, nickname));
  services::AuthValues auth;
  auth.AddParameter(services::kAuthUsernameParameter, d.playerId);
  auth.AddParameter(services::kAuthTokenParameter, token);
  auth.userId = userId.empty() ? d.playerId : userId;
  // This says only that the attempt was started. Whether the token is accepted shows later, in the
  // log.
  EXPECT_TRUE(d.chat().Connect(kChatAppId, "1.4", auth));
  return d;
}

// Waits for the connection and then empties the log, so cases compare what happens afterwards and
// do not see the "connected" line.
ChatContract::Device& ChatContract::Connected(const std::string& nickname) {
  Device& d = Connecting(nickname, Token(nickname));
  EXPECT_TRUE(Run([&] { return d.chat().IsConnected(); })) << nickname << " did not connect";
  d.log.clear();
  return d;
}

// Destroys the device and with it the client. The reference passed in, and any other to the same
// device, must not be used afterwards.
void ChatContract::Remove(Device& device) {
  std::erase_if(devices_, [&](const auto& d) { return d.get() == &device; });
}

// Empties the logs of the devices still held; outcomes of earlier requests keep their text.
void ChatContract::ClearLogs() {
  for (auto& d : devices_) d->log.clear();
}

void PrintTo(const ChatTransport& transport, std::ostream* os) {
  *os << transport.name;
}

// GoogleTest makes this part of the test's name, so a transport's name has to be unique and
// consist of letters, digits and underscores.
std::string ChatTransportName(const ::testing::TestParamInfo<ChatTransport>& info) {
  return info.param.name;
}

namespace {

// True once each request has an answer, whether done or failed, so a wait does not hang on a
// refusal. The cases check the text afterwards.
bool Ready(const std::vector<Outcome>& outcomes) {
  return std::all_of(outcomes.begin(), outcomes.end(),
                     [](const Outcome& o) { return !o->empty(); });
}

// --- connection -------------------------------------------------------------------------------

TEST_P(ChatContract, ConnectsOnlyWithATokenThatProvesThePlayerForThisApp) {
  // Stays connected during the whole case, so the end can show that the refused attempts did not
  // disturb another player.
  Device& good = Connecting("alice", Token("alice"));
  ASSERT_TRUE(Run([&] { return !good.log.empty(); }));
  EXPECT_THAT(good.log, ElementsAre("connected"));
  EXPECT_EQ(good.chat().UserId(), PlayerId("alice"));

  struct Case {
    const char* what;
    std::string token;
    std::string userId;
  };
  std::string tampered = Token("mallory");
  // Swaps one character in the middle for 'A', or for 'B' if it was 'A', so the token really
  // changes.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  // The later rows are properly built tokens that are wrong in one respect: age, secret, app or
  // player. In the last row the token fits the username, and only the separate user id claims
  // someone else.
  const std::vector<Case> cases = {
      {"a forged token", "not-a-token", {}},
      {"a tampered token", tampered, {}},
      {"an expired token", Token("mallory", kChatSecret, kChatAppId, 2 * 3600), {}},
      {"a token signed with another secret",
       Token("mallory", "another-secret-0123456789abcdef"),
       {}},
      {"a token for another app", Token("mallory", kChatSecret, "another-app"), {}},
      {"another player's token", Token("alice"), {}},
      {"a user id that is not the token's player", Token("mallory"), PlayerId("alice")},
  };
  for (const Case& c : cases) {
    Device& d = Connecting("mallory", c.token, c.userId);
    ASSERT_TRUE(Run([&] { return !d.log.empty(); })) << c.what;
    // The refusal is the one event: the client must not report "connected" first and then drop.
    EXPECT_THAT(d.log, ElementsAre("disconnected AuthenticationRefused")) << c.what;
    EXPECT_FALSE(d.chat().IsConnected()) << c.what;
    // After a refusal a request must still be answered, and with NotConnected, not be left
    // pending.
    Outcome after = d.Subscribe({"invitationsChannel"});
    ASSERT_TRUE(Run([&] { return !after->empty(); })) << c.what;
    EXPECT_EQ(*after, "failed NotConnected") << c.what;
    // Ends this attempt before the next row signs in under the same nickname. `d` is dangling from
    // here on.
    Remove(d);
  }
  // The refusals touched no one else.
  Settle();
  EXPECT_THAT(good.log, ElementsAre("connected"));
  EXPECT_TRUE(good.chat().IsConnected());
}

TEST_P(ChatContract, RequestsWithoutAConnectionFailLaterNotInsideTheCall) {
  // This device is made directly, without Connecting, because the case needs a client on which
  // Connect was never called.
  auto d = std::make_unique<Device>(*driver_, "alice");
  Outcome o = d->Tell("bob", "hello");
  // Checked right after the call: a callback that ran inside it would have filled the outcome
  // already, and a caller could be surprised in the middle of its own work.
  EXPECT_TRUE(o->empty());
  ASSERT_TRUE(Run([&] { return !o->empty(); }));
  EXPECT_EQ(*o, "failed NotConnected");
}

// --- channels ---------------------------------------------------------------------------------

TEST_P(ChatContract, ChannelMessagesReachTheSubscribersOnly) {
  Device& alice = Connected("alice");
  Device& bob = Connected("bob");
  Device& carol = Connected("carol");
  // bob joins two channels in one request, which has a single answer for both.
  std::vector<Outcome> subscribed = {alice.Subscribe({"invitationsChannel"}),
                                     bob.Subscribe({"invitationsChannel", "lobby"})};
  ASSERT_TRUE(Run([&] { return Ready(subscribed); }));
  EXPECT_EQ(*subscribed[0], "done");
  EXPECT_EQ(*subscribed[1], "done");

  Outcome published = alice.Publish("invitationsChannel", "hi");
  // carol is connected but has not subscribed, so this shows that publishing needs a subscription
  // just as receiving does.
  Outcome outsider = carol.Publish("invitationsChannel", "let me in");
  ASSERT_TRUE(Run([&] { return Ready({published, outsider}); }));
  // The answers say nothing about messages still on their way to other devices. Without this pause
  // an empty log could merely mean that it was read too early.
  Settle();
  EXPECT_EQ(*published, "done");
  EXPECT_EQ(*outsider, "failed NotSubscribed");
  // The sender is a subscriber too and gets its own message, once.
  EXPECT_THAT(alice.log, ElementsAre("channel invitationsChannel alice: hi"));
  EXPECT_THAT(bob.log, ElementsAre("channel invitationsChannel alice: hi"));
  EXPECT_THAT(carol.log, IsEmpty());

  ClearLogs();
  Outcome left = bob.Unsubscribe({"invitationsChannel"});
  // Waits for the unsubscribe before publishing: the two requests come from different connections,
  // so nothing else puts them in order.
  ASSERT_TRUE(Run([&] { return !left->empty(); }));
  Outcome again = alice.Publish("invitationsChannel", "anyone?");
  ASSERT_TRUE(Run([&] { return !again->empty(); }));
  Settle();
  EXPECT_EQ(*left, "done");
  EXPECT_THAT(alice.log, ElementsAre("channel invitationsChannel alice: anyone?"));
  EXPECT_THAT(bob.log, IsEmpty());
}

// --- presence ---------------------------------------------------------------------------------

TEST_P(ChatContract, FollowersSeeEveryStatusAndTheGoingOffline) {
  Device& bob = Connected("bob");
  Outcome followed = bob.Follow({"alice"});
  // The log is checked straight after the answer, without Settle, so the current status has to
  // arrive before the follow is acknowledged.
  ASSERT_TRUE(Run([&] { return !followed->empty(); }));
  EXPECT_EQ(*followed, "done");
  // Following starts from where the user stands: alice is not connected.
  EXPECT_THAT(bob.log, ElementsAre("status alice 0"));

  bob.log.clear();
  Device& alice = Connected("alice");
  Outcome online = alice.SetStatus(services::kChatStatusOnline);
  // Waiting for each answer keeps the two changes apart, so both must reach bob and in this order.
  ASSERT_TRUE(Run([&] { return !online->empty(); }));
  Outcome busy = alice.SetStatus(3, "in a match");
  ASSERT_TRUE(Run([&] { return !busy->empty(); }));
  Settle();
  // bob's log was cleared before alice connected, so this also shows that connecting alone sends
  // followers nothing; a status has to be set.
  EXPECT_THAT(bob.log, ElementsAre("status alice 2", "status alice 3 in a match"));

  Device& carol = Connected("carol");
  Outcome late = carol.Follow({"alice", "bob"});
  ASSERT_TRUE(Run([&] { return !late->empty(); }));
  // A late follower gets the current status with its message, one line per user in the order
  // asked. bob is connected but has not set a status, and so counts as 0, like someone who is
  // offline.
  EXPECT_THAT(carol.log, ElementsAre("status alice 3 in a match", "status bob 0"));

  ClearLogs();
  Outcome unfollowed = bob.Unfollow({"alice"});
  // The unfollow must have taken effect before alice leaves, or bob could rightly still hear of
  // it.
  ASSERT_TRUE(Run([&] { return !unfollowed->empty(); }));
  alice.chat().Disconnect();
  // carol still follows alice, so her log is the sign that the news has gone out. Settle then
  // gives a wrong line for bob time to appear.
  ASSERT_TRUE(Run([&] { return !carol.log.empty(); }));
  Settle();
  EXPECT_THAT(carol.log, ElementsAre("status alice 0"));
  EXPECT_THAT(alice.log, ElementsAre("disconnected ClientRequest"));
  EXPECT_THAT(bob.log, IsEmpty());
}

TEST_P(ChatContract, AClosedConnectionGoesOfflineForItsFollowers) {
  Device& bob = Connected("bob");
  Device& alice = Connected("alice");
  Outcome followed = bob.Follow({"alice"});
  Outcome online = alice.SetStatus(services::kChatStatusOnline);
  ASSERT_TRUE(Run([&] { return Ready({followed, online}); }));
  Settle();
  bob.log.clear();
  // Destroys the client without calling Disconnect, so the service has to notice the closed
  // connection by itself.
  Remove(alice);  // the client goes away without a word
  ASSERT_TRUE(Run([&] { return !bob.log.empty(); }));
  EXPECT_THAT(bob.log, ElementsAre("status alice 0"));
}

// --- private messages -------------------------------------------------------------------------

TEST_P(ChatContract, PrivateMessagesReachAConnectedUserAndAreRefusedForAnOfflineOne) {
  Device& alice = Connected("alice");
  Device& bob = Connected("bob");
  const std::string invitation = "INVITE_TO_PLAY_PRIVATE;Guest857643;500;4821";
  Outcome delivered = alice.Tell("bob", invitation);
  // carol has no connection yet. The answer tells the sender that nobody received the text.
  Outcome nobody = alice.Tell("carol", "are you there?");
  ASSERT_TRUE(Run([&] { return Ready({delivered, nobody}); }));
  Settle();
  EXPECT_EQ(*delivered, "done");
  EXPECT_EQ(*nobody, "failed Offline");
  EXPECT_THAT(bob.log, ElementsAre("private alice: " + invitation));
  EXPECT_THAT(alice.log, IsEmpty());

  // Nothing is kept for later: carol connecting now hears nothing.
  Device& carol = Connected("carol");
  // Gives a stored message time to arrive, if there were one.
  Settle();
  EXPECT_THAT(carol.log, IsEmpty());

  bob.chat().Disconnect();
  // bob's log already holds the invitation, so the last line is checked and not whether the log is
  // empty.
  ASSERT_TRUE(
      Run([&] { return !bob.log.empty() && bob.log.back() == "disconnected ClientRequest"; }));
  // The third message from alice, which is the last that the burst of three covers. One more
  // before this would risk RateLimited in place of Offline.
  Outcome gone = alice.Tell("bob", "still there?");
  ASSERT_TRUE(Run([&] { return !gone->empty(); }));
  EXPECT_EQ(*gone, "failed Offline");
}

// --- bounds and rates -------------------------------------------------------------------------

TEST_P(ChatContract, RequestsOverTheBoundsAreRefusedAndTheConnectionGoesOn) {
  Device& alice = Connected("alice");
  Device& bob = Connected("bob");
  // The capture sends the request once, when the lambda is made; Run then only polls its outcome.
  // A Subscribe in the body would be sent again at each poll. "c1" takes one of the three places
  // for channels.
  ASSERT_TRUE(Run([&, s = alice.Subscribe({"c1"})] { return !s->empty(); }));
  const chat::Limits limits = ChatContractLimits();
  // One byte over each limit: 65 for the text and 25 for the channel name.
  const std::string longText(limits.maxTextBytes + 1, 'x');
  const std::string longChannel(limits.maxChannelBytes + 1, 'c');
  struct Case {
    const char* what;
    // Held as a function so that a request is sent when its turn comes, after the one before it
    // has been answered.
    std::function<Outcome()> ask;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"a channel message over the text limit", [&] { return alice.Publish("c1", longText); },
       "failed TooLarge"},
      {"a private message over the text limit", [&] { return alice.Tell("bob", longText); },
       "failed TooLarge"},
      {"a channel name over its limit", [&] { return alice.Subscribe({longChannel}); },
       "failed TooLarge"},
      {"an empty channel name", [&] { return alice.Subscribe({""}); }, "failed Invalid"},
      {"a user id over its limit",
       [&] { return alice.Follow({std::string(limits.maxUserIdBytes + 1, 'U')}); },
       "failed TooLarge"},
      {"a status above the range", [&] { return alice.SetStatus(services::kMaxChatStatus + 1); },
       "failed Invalid"},
      {"a negative status", [&] { return alice.SetStatus(-1); }, "failed Invalid"},
      {"a status message over its limit",
       [&] { return alice.SetStatus(2, std::string(limits.maxStatusMessageBytes + 1, 'm')); },
       "failed TooLarge"},
      {"more channels than a connection holds",
       [&] {
         // Together with "c1" this would make four channels where three are allowed, so the whole
         // request is refused and not just its last name.
         return alice.Subscribe({"c2", "c3", "c4"});
       },
       "failed TooMany"},
      {"more follows than a connection holds",
       [&] {
         // Four users in one request, against a limit of three with none followed so far.
         return alice.Follow({"u1", "u2", "u3", "u4"});
       },
       "failed TooMany"},
      {"a text that is not UTF-8", [&] { return alice.Tell("bob", "\xff\xfe"); }, "failed Invalid"},
  };
  for (const Case& c : cases) {
    Outcome o = c.ask();
    ASSERT_TRUE(Run([&] { return !o->empty(); })) << c.what;
    EXPECT_EQ(*o, c.expected) << c.what;
  }
  // Nothing of a refused request took effect, and the connection still serves.
  Outcome fits = alice.Subscribe({"c2", "c3"});
  // Three follows fill the limit exactly. They fit only if the refused request for four left none
  // behind, and the same goes for the two channels above, which join "c1".
  Outcome follows = alice.Follow({"u1", "u2", "u3"});
  // Exactly 64 bytes: the limit itself is still allowed.
  Outcome told = alice.Tell("bob", std::string(limits.maxTextBytes, 'y'));
  ASSERT_TRUE(Run([&] { return Ready({fits, follows, told}); }));
  EXPECT_EQ(*fits, "done");
  EXPECT_EQ(*follows, "done");
  EXPECT_EQ(*told, "done");
  Settle();
  // The one line also shows that neither the long text nor the invalid one was delivered in any
  // form.
  EXPECT_THAT(bob.log, ElementsAre("private alice: " + std::string(limits.maxTextBytes, 'y')));
  EXPECT_TRUE(alice.chat().IsConnected());
}

TEST_P(ChatContract, MessagesBeyondTheBudgetAreDroppedThenFloodingCloses) {
  Device& alice = Connected("alice");
  Device& bob = Connected("bob");
  const chat::Limits limits = ChatContractLimits();
  const auto burst = static_cast<int>(limits.messageBurst);
  std::vector<Outcome> first;
  // Five messages without waiting. The burst covers m0 to m2; m3 and m4 come before the two
  // seconds that a new one takes have passed.
  for (int i = 0; i < burst + 2; ++i) first.push_back(alice.Tell("bob", "m" + std::to_string(i)));
  ASSERT_TRUE(Run([&] { return Ready(first); }));
  // The answers must match the order of sending: the first three are done, the last two are
  // refused.
  for (int i = 0; i < burst + 2; ++i)
    EXPECT_EQ(*first[i], i < burst ? "done" : "failed RateLimited") << i;
  Settle();
  EXPECT_THAT(bob.log, ElementsAre("private alice: m0", "private alice: m1", "private alice: m2"));
  // Going over the budget costs the message at first, not the connection.
  EXPECT_TRUE(alice.chat().IsConnected());

  // Going on: the strikes run out and the service closes the connection.
  std::vector<Outcome> more;
  // Six more on top of the two already refused, which is well beyond the four strikes.
  for (int i = 0; i < static_cast<int>(limits.strikes) + 2; ++i)
    more.push_back(alice.Tell("bob", "x"));
  // Both conditions count: the connection must close, and each request must still get an answer,
  // including those sent too late to be served.
  ASSERT_TRUE(Run([&] { return Ready(more) && !alice.chat().IsConnected(); }));
  EXPECT_THAT(alice.log, ElementsAre("disconnected Flooding"));
  // The last message finds the connection closed and is reported as NotConnected, not as
  // RateLimited.
  EXPECT_EQ(*more.back(), "failed NotConnected");
}

// --- ends of a connection ---------------------------------------------------------------------

TEST_P(ChatContract, AnEndedSessionIsDisconnectedAndGoesOffline) {
  Device& bob = Connected("bob");
  Device& alice = Connected("alice");
  Outcome followed = bob.Follow({"alice"});
  Outcome online = alice.SetStatus(services::kChatStatusOnline);
  ASSERT_TRUE(Run([&] { return Ready({followed, online}); }));
  Settle();
  ClearLogs();
  // The disconnect comes from the service's side, by player id; neither device asks for it.
  driver_->DisconnectPlayer(PlayerId("alice"));
  // The two devices hear of it on separate connections and in no fixed order, so the wait covers
  // both logs.
  ASSERT_TRUE(Run([&] { return !alice.log.empty() && !bob.log.empty(); }));
  EXPECT_THAT(alice.log, ElementsAre("disconnected SessionEnded"));
  EXPECT_THAT(bob.log, ElementsAre("status alice 0"));
  EXPECT_FALSE(alice.chat().IsConnected());
}

TEST_P(ChatContract, ANewConnectionOfTheSameUserReplacesTheOld) {
  Device& bob = Connected("bob");
  Device& first = Connected("alice");
  Outcome followed = bob.Follow({"alice"});
  Outcome online = first.SetStatus(services::kChatStatusOnline);
  ASSERT_TRUE(Run([&] { return Ready({followed, online}); }));
  Settle();
  ClearLogs();
  // A second device with the same nickname and therefore the same player id. The first one is
  // still connected and did nothing to leave.
  Device& second = Connected("alice");
  ASSERT_TRUE(Run([&] { return !first.log.empty(); }));
  EXPECT_THAT(first.log, ElementsAre("disconnected ConnectedElsewhere"));
  // Sent after the takeover, so the player's id must now lead to the new connection. The answer
  // alone would not show which device got it; the second log does.
  Outcome told = bob.Tell("alice", "which one?");
  ASSERT_TRUE(Run([&] { return !told->empty(); }));
  Settle();
  EXPECT_EQ(*told, "done");
  EXPECT_THAT(second.log, ElementsAre("private bob: which one?"));
  // The user never went offline.
  EXPECT_THAT(bob.log, IsEmpty());
}

}  // namespace
}  // namespace kestrova::contract
