// The in-process room service: matchmaking, master hand-over, event delivery and its one order per
// room under the devices' delays, cut-off devices, background time-outs and authentication, all on
// the simulated clock.
#include "platform/local/room_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/engine/engine.h"

namespace kestrova::local {
namespace {

using services::AuthValues;
using services::DisconnectCause;
using services::EventContent;
using services::PlayerInfo;
using services::Properties;
using services::PropertyValue;
using services::RoomError;
using services::RoomOptions;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These words go into the device logs, which the tests compare literally, so a changed word breaks
// expectations such as "join failed RoomFull". A value outside the listed ones becomes "?", which
// matches no expected entry.
const char* Name(RoomError error) {
  switch (error) {
    case RoomError::InvalidOperation:
      return "InvalidOperation";
    case RoomError::RoomNotFound:
      return "RoomNotFound";
    case RoomError::RoomFull:
      return "RoomFull";
    case RoomError::RoomClosed:
      return "RoomClosed";
    case RoomError::NameTaken:
      return "NameTaken";
    case RoomError::NoMatchFound:
      return "NoMatchFound";
  }
  return "?";
}

const char* Name(DisconnectCause cause) {
  switch (cause) {
    case DisconnectCause::ClientRequest:
      return "ClientRequest";
    case DisconnectCause::AuthenticationRefused:
      return "AuthenticationRefused";
    case DisconnectCause::ConnectFailed:
      return "ConnectFailed";
    case DisconnectCause::ConnectionLost:
      return "ConnectionLost";
    case DisconnectCause::BackgroundTimeout:
      return "BackgroundTimeout";
  }
  return "?";
}

// Used both by the clients to sign in and by the fixture's hub to verify, so the two sides agree.
// The token is bound to one id: "signed:B2" is no good for A1.
std::string TokenFor(const std::string& playerId) {
  return "signed:" + playerId;
}

struct Received {
  std::uint8_t code;
  EventContent content;
  int sender;
  // Time on the receiving device's engine, taken when the listener runs, so it includes the delay
  // on the way.
  double at;
};

// One device: its engine, its client, and a log of every report and event in arrival order.
class Device : public services::RoomListener {
 public:
  // The client is handed this device as its listener and the event callback captures it too, so a
  // Device must stay at one address for as long as its client lives.
  Device(RoomHub& hub, std::string id) : playerId(std::move(id)), client(hub.CreateClient(engine)) {
    client->AddRoomListener(this);
    client->AddEventListener([this](std::uint8_t code, const EventContent& content, int sender) {
      events.push_back({code, content, sender, engine.Now()});
      // An event is recorded twice: here as a line among the reports, to check the order between
      // them, and above with its content and time.
      log.push_back("event " + std::to_string(code) + " from " + std::to_string(sender));
    });
  }

  RoomHubClient& room() { return *client; }

  void OnConnectedToMaster() override { log.push_back("connected"); }
  void OnJoinedLobby() override { log.push_back("joined lobby"); }
  void OnLeftLobby() override { log.push_back("left lobby"); }
  void OnCreatedRoom() override {
    // The room is readable already when its creation is reported.
    auto current = client->CurrentRoom();
    log.push_back("created " + (current ? current->name : std::string("<none>")));
  }
  void OnCreateRoomFailed(RoomError e, const std::string&) override {
    log.push_back(std::string("create failed ") + Name(e));
  }
  void OnJoinedRoom() override { log.push_back("joined"); }
  void OnJoinRoomFailed(RoomError e, const std::string&) override {
    log.push_back(std::string("join failed ") + Name(e));
  }
  void OnJoinRandomFailed(RoomError e, const std::string&) override {
    log.push_back(std::string("random failed ") + Name(e));
  }
  void OnPlayerEnteredRoom(const PlayerInfo& p) override {
    log.push_back("entered " + std::to_string(p.actorNumber) + ":" + p.name);
  }
  void OnPlayerLeftRoom(const PlayerInfo& p) override {
    log.push_back("left " + std::to_string(p.actorNumber) + ":" + p.name);
  }
  void OnMasterClientSwitched(const PlayerInfo& p) override {
    log.push_back("master " + std::to_string(p.actorNumber) + ":" + p.name);
  }
  void OnLeftRoom() override { log.push_back("left room"); }
  void OnDisconnected(DisconnectCause cause) override {
    log.push_back(std::string("disconnected ") + Name(cause));
  }
  void OnNetworkObjectCreated(const services::NetworkObject& o) override {
    // The suffix tells the owner's view from the others': the same object logs "object PlayerVoice
    // of 1 mine" on device 1 and the line without "mine" elsewhere.
    log.push_back("object " + o.templateName + " of " + std::to_string(o.ownerActor) +
                  (o.isMine ? " mine" : ""));
  }
  void OnPlayerPropertiesChanged(const PlayerInfo& p, const Properties&) override {
    log.push_back("properties of " + std::to_string(p.actorNumber));
  }

  // Keeps the order in which the client lists its players, so a comparison checks that order as
  // well as the numbers.
  std::vector<int> Actors() const {
    std::vector<int> out;
    for (const auto& p : client->Players()) out.push_back(p.actorNumber);
    return out;
  }

  std::string playerId;
  engine::Engine engine;
  // Declared after engine, which it is created from: the engine is built first and is destroyed
  // after the client.
  std::unique_ptr<RoomHubClient> client;
  std::vector<std::string> log;
  std::vector<Received> events;
};

// The id goes in twice, as the username parameter and as userId. The two must not contradict each
// other, or the hub refuses the connection.
AuthValues AuthFor(const std::string& id) {
  AuthValues auth;
  auth.AddParameter("username", id);
  auth.AddParameter("Token", TokenFor(id));
  auth.userId = id;
  return auth;
}

// The "fp" property is set but left out of the listed keys, so a searcher cannot match on it. "v"
// is the reverse: listed, with no value set here.
RoomOptions PublicRoom(const std::string& m, int maxPlayers = 4) {
  RoomOptions options;
  options.maxPlayers = maxPlayers;
  options.lobbyListedKeys = {"m", "v"};
  options.properties = {{"m", PropertyValue::Text(m)}, {"fp", PropertyValue::Int(1)}};
  return options;
}

class RoomHubTest : public ::testing::Test {
 protected:
  // Connected and in the lobby, with an empty log.
  Device& Add(const std::string& id, const std::string& version = "1.4") {
    // Held through a pointer, so the references the helpers return stay valid when the vector
    // grows.
    Device& d = *devices.emplace_back(std::make_unique<Device>(hub, id));
    driver.Add(d.engine);
    d.room().ApplySettings({"app", true, "eu", services::Transport::Udp});
    d.room().SetAuthValues(AuthFor(id));
    d.room().SetLocalPlayerName(id);
    // True means just that the attempt was started. Whether the hub accepts it arrives as a report
    // while the clock runs, which is why a Settle comes before the next request.
    EXPECT_TRUE(d.room().ConnectUsingSettings(version));
    Settle();
    EXPECT_TRUE(d.room().JoinLobby());
    Settle();
    // Checks the setup itself, so that a broken connection shows up here and not as a puzzling log
    // in the test that called Add.
    EXPECT_THAT(d.log, ElementsAre("connected", "joined lobby"));
    d.log.clear();
    return d;
  }
  // The host creates the room, so it gets actor number 1 and is the master. Passing nullopt for
  // the name leaves the choice to the service.
  Device& Host(const std::string& id, const std::optional<std::string>& roomName,
               const RoomOptions& options = PublicRoom("QuickTwoPlayer500")) {
    Device& d = Add(id);
    EXPECT_TRUE(d.room().CreateRoom(roomName, options));
    Settle();
    EXPECT_TRUE(d.room().InRoom());
    d.log.clear();
    return d;
  }
  // Actor numbers follow the order of joining: after one Host, the first Guest is 2 and the second
  // 3. The tests rely on this in their literal log lines.
  Device& Guest(const std::string& id, const std::string& roomName) {
    Device& d = Add(id);
    EXPECT_TRUE(d.room().JoinRoom(roomName));
    Settle();
    EXPECT_TRUE(d.room().InRoom());
    d.log.clear();
    return d;
  }
  // The default of 0.1 s is enough for a request and its answer on devices without a delay. A test
  // that calls SetClientDelay has to pass a time longer than its delays.
  void Settle(double seconds = 0.1) { driver.RunFor(seconds); }
  // Guests joining leave "entered" lines in the logs of those already in the room, so tests call
  // this once the room is complete.
  void ClearLogs() {
    for (auto& d : devices) {
      d->log.clear();
      d->events.clear();
    }
  }

  // Accepts a token that matches the id it is presented with and ignores the third argument.
  RoomHub hub{[](const std::string& id, const std::string& token, const std::string&) {
    return token == TokenFor(id);
  }};
  RoomHubDriver driver{hub};
  // Declared last and so destroyed first: the clients go while the driver and the hub still exist.
  std::vector<std::unique_ptr<Device>> devices;
};

// --- connection -------------------------------------------------------------------------------

struct AuthCase {
  const char* name;
  std::string username;
  // When empty, the Token parameter is not sent at all, which is a different case from sending a
  // wrong one.
  std::optional<std::string> token;
  std::string userId;
  bool accepted;
};

void PrintTo(const AuthCase& c, std::ostream* os) {
  *os << c.name;
}

class RoomHubAuthTest : public RoomHubTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(RoomHubAuthTest, ConnectsOnlyWithTheTokenOfThatPlayer) {
  const AuthCase& c = GetParam();
  // Set up by hand because Add expects the connection to succeed and goes on to the lobby.
  Device& d = *devices.emplace_back(std::make_unique<Device>(hub, c.username));
  driver.Add(d.engine);
  AuthValues auth;
  auth.AddParameter("username", c.username);
  if (c.token) auth.AddParameter("Token", *c.token);
  auth.userId = c.userId;
  d.room().SetAuthValues(auth);
  ASSERT_TRUE(d.room().ConnectUsingSettings("1.4"));
  Settle();
  if (c.accepted) {
    EXPECT_THAT(d.log, ElementsAre("connected"));
    EXPECT_TRUE(d.room().IsConnected());
  } else {
    EXPECT_THAT(d.log, ElementsAre("disconnected AuthenticationRefused"));
    EXPECT_FALSE(d.room().IsConnected());
    // Without a connection the request is turned down in the call itself, not by a later report.
    EXPECT_FALSE(d.room().JoinLobby());
  }
}

// NoUsername carries "signed:", which the fixture's verifier would accept for an empty id, so its
// refusal has to come from the hub's own check of the name. AnotherPlayersToken is well formed but
// belongs to B2. UserIdMayBeLeftOut shows that an empty userId is accepted where a contradicting
// one is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoomHubAuthTest,
    ::testing::Values(AuthCase{"Accepted", "A1", TokenFor("A1"), "A1", true},
                      AuthCase{"UserIdMayBeLeftOut", "A1", TokenFor("A1"), "", true},
                      AuthCase{"WrongToken", "A1", "forged", "A1", false},
                      AuthCase{"AnotherPlayersToken", "A1", TokenFor("B2"), "A1", false},
                      AuthCase{"NoToken", "A1", std::nullopt, "A1", false},
                      AuthCase{"UserIdOfAnotherPlayer", "A1", TokenFor("A1"), "B2", false},
                      AuthCase{"NoUsername", "", TokenFor(""), "", false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(RoomHubNoVerifierTest, RefusesEveryConnection) {
  // An empty verifier must mean refusal, not a hub open to everyone. The credentials used below
  // are the ones that connect in the other tests.
  RoomHub hub{RoomHub::TokenVerifier{}};
  RoomHubDriver driver{hub};
  Device d(hub, "A1");
  driver.Add(d.engine);
  d.room().SetAuthValues(AuthFor("A1"));
  d.room().ConnectUsingSettings("1.4");
  driver.RunFor(0.1);
  EXPECT_THAT(d.log, ElementsAre("disconnected AuthenticationRefused"));
}

TEST_F(RoomHubTest, ReportsRunBetweenFramesOnTheReceivingEngine) {
  Device& a = Host("A1", "0427");
  Device& b = Guest("B2", "0427");
  a.room().RaiseEvent(50, EventContent::Text("6;0"));
  // The hub is stepped directly and not through the driver, so no device engine ticks. That
  // separates the arrival of the event at the device from the moment its listeners run.
  hub.Advance(0.0);
  hub.Advance(0.0);
  EXPECT_THAT(b.events, IsEmpty()) << "nothing may run inside the hub's step";
  b.engine.Tick(0.0);
  // Has to stop the test on failure, as the next lines index the first event.
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0].content, EventContent::Text("6;0"));
  EXPECT_EQ(b.events[0].sender, 1);
}

TEST_F(RoomHubTest, PlayerNameIsAlwaysTheSignedInId) {
  Device& a = Host("A1", "0427");
  Device& b = Add("B2");
  b.room().SetLocalPlayerName("A1");  // pretends to be the host's player
  b.room().JoinRoom("0427");
  Settle();
  ASSERT_THAT(a.log, ElementsAre("entered 2:B2"));
  // The name set locally is overruled on the client too, so B2 sees itself under the same name as
  // the host does.
  EXPECT_EQ(b.room().LocalPlayerName(), "B2");
}

// --- matchmaking ------------------------------------------------------------------------------

struct RandomJoinCase {
  const char* name;
  RoomOptions room;
  // The filter the searcher passes. Left empty, it puts no condition on the properties.
  Properties expected;
  std::string searcherVersion;
  bool joins;
};

void PrintTo(const RandomJoinCase& c, std::ostream* os) {
  *os << c.name;
}

// Takes its options by value, so the change is made to a copy. The plain function pointer accepts
// a lambda as long as it captures nothing.
RoomOptions With(RoomOptions options, void (*change)(RoomOptions&)) {
  change(options);
  return options;
}

class RoomHubRandomJoinTest : public RoomHubTest,
                              public ::testing::WithParamInterface<RandomJoinCase> {};

TEST_P(RoomHubRandomJoinTest, JoinsOnlyAnOpenVisibleFreeRoomWithTheListedProperties) {
  const RandomJoinCase& c = GetParam();
  // The room gets no chosen name, so the searcher can find it by its properties alone.
  Device& host = Host("A1", std::nullopt, c.room);
  Device& searcher = Add("B2", c.searcherVersion);
  ASSERT_TRUE(searcher.room().JoinRandomRoom(c.expected));
  Settle();
  if (c.joins) {
    // The lobby is left once a room is found. In the failing branch there is no "left lobby"
    // entry, and the searcher can go on from the lobby it is still in.
    EXPECT_THAT(searcher.log, ElementsAre("left lobby", "joined"));
    EXPECT_EQ(searcher.room().CurrentRoom()->name, host.room().CurrentRoom()->name);
    EXPECT_EQ(searcher.room().LocalActorNumber(), 2);
    EXPECT_THAT(host.log, ElementsAre("entered 2:B2"));
  } else {
    EXPECT_THAT(searcher.log, ElementsAre("random failed NoMatchFound"));
    EXPECT_FALSE(searcher.room().InRoom());
    EXPECT_TRUE(searcher.room().InLobby());
    EXPECT_THAT(host.log, IsEmpty());
  }
}

// Matches the "m" value of PublicRoom("QuickTwoPlayer500") exactly, so a refusal in the cases
// using it comes from what that case changes.
const Properties kQuickTwo500 = {{"m", PropertyValue::Text("QuickTwoPlayer500")}};

// Full allows one player, and the host already takes that place. PropertyNotListed has the right
// "m" value but lists just "v", while UnlistedPropertyExpected asks for "fp", which is set to 1
// yet not listed; neither can match. OtherVersion differs solely in connecting as 1.3, against the
// host's 1.4.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoomHubRandomJoinTest,
    ::testing::Values(
        RandomJoinCase{"SameModeTypeStake", PublicRoom("QuickTwoPlayer500"), kQuickTwo500, "1.4",
                       true},
        RandomJoinCase{"OtherStake", PublicRoom("QuickTwoPlayer2000"), kQuickTwo500, "1.4", false},
        RandomJoinCase{"OtherType", PublicRoom("QuickFourPlayer500"), kQuickTwo500, "1.4", false},
        RandomJoinCase{
            "NoExpectationsJoinsAny", PublicRoom("ClassicFourPlayer100"), {}, "1.4", true},
        RandomJoinCase{
            "Closed",
            With(PublicRoom("QuickTwoPlayer500"), [](RoomOptions& o) { o.isOpen = false; }),
            kQuickTwo500, "1.4", false},
        RandomJoinCase{
            "Invisible",
            With(PublicRoom("QuickTwoPlayer500"), [](RoomOptions& o) { o.isVisible = false; }),
            kQuickTwo500, "1.4", false},
        RandomJoinCase{"Full", PublicRoom("QuickTwoPlayer500", 1), kQuickTwo500, "1.4", false},
        RandomJoinCase{"PropertyNotListed",
                       With(PublicRoom("QuickTwoPlayer500"),
                            [](RoomOptions& o) { o.lobbyListedKeys = {"v"}; }),
                       kQuickTwo500, "1.4", false},
        RandomJoinCase{"UnlistedPropertyExpected",
                       PublicRoom("QuickTwoPlayer500"),
                       {{"fp", PropertyValue::Int(1)}},
                       "1.4",
                       false},
        RandomJoinCase{"OtherVersion", PublicRoom("QuickTwoPlayer500"), kQuickTwo500, "1.3",
                       false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(RoomHubTest, CreatingReportsCreatedThenJoinedAndRefusesATakenName) {
  Device& a = Add("A1");
  ASSERT_TRUE(a.room().CreateRoom("0007", PublicRoom("x")));
  Settle();
  // The creator gets both reports, creation first, so code waiting for "joined" works for hosts
  // and guests alike.
  EXPECT_THAT(a.log, ElementsAre("left lobby", "created 0007", "joined"));
  EXPECT_TRUE(a.room().IsMasterClient());
  EXPECT_EQ(a.room().LocalActorNumber(), 1);

  Device& b = Add("B2");
  b.room().CreateRoom("0007", PublicRoom("x"));
  Settle();
  // There is no "left lobby" before the failure: a refused name costs B2 nothing, and it can
  // create another room straight away.
  EXPECT_THAT(b.log, ElementsAre("create failed NameTaken"));
  EXPECT_FALSE(b.room().InRoom());

  // Without a name the service picks a fresh one each time.
  b.log.clear();
  b.room().CreateRoom(std::nullopt, PublicRoom("x"));
  Device& c = Add("C3");
  // An empty name is treated like a missing one and does not become a room called "".
  c.room().CreateRoom("", PublicRoom("x"));
  Settle();
  ASSERT_TRUE(b.room().InRoom());
  ASSERT_TRUE(c.room().InRoom());
  EXPECT_NE(b.room().CurrentRoom()->name, c.room().CurrentRoom()->name);
  EXPECT_NE(b.room().CurrentRoom()->name, "0007");
  // Room 0007 and the two with generated names. The refused attempt left no room behind.
  EXPECT_EQ(hub.Rooms().size(), 3u);
}

TEST_F(RoomHubTest, JoinByNameReportsWhyItFailed) {
  // One place, taken by the host itself, so the room is full from the start.
  Host("A1", "full", PublicRoom("x", 1));
  Device& closer = Host("B2", "closed");
  // This room has one of its four places taken, so being closed is the sole reason to refuse a
  // join.
  closer.room().SetRoomOpen(false);
  Settle();
  Device& d = Add("D4");
  for (const auto& [name, report] :
       std::vector<std::pair<std::string, std::string>>{{"missing", "join failed RoomNotFound"},
                                                        {"closed", "join failed RoomClosed"},
                                                        {"full", "join failed RoomFull"}}) {
    d.log.clear();
    // The call succeeds even for a missing room; the reason for the failure comes as a report. One
    // device makes all three attempts, so a failed join must leave it able to try again.
    ASSERT_TRUE(d.room().JoinRoom(name));
    Settle();
    EXPECT_THAT(d.log, ElementsAre(report)) << name;
    EXPECT_FALSE(d.room().InRoom());
  }
}

TEST_F(RoomHubTest, LobbyListsVisibleRoomsWithTheirListedPropertiesAsTheyChange) {
  // A lambda called on the spot builds the options. "bt" is set but not listed, which lets the
  // comparison of properties below show that it stays hidden from the lobby.
  Device& a = Host("A1", "0427", [] {
    RoomOptions o;
    o.maxPlayers = 4;
    o.lobbyListedKeys = {"pc"};
    o.properties = {{"pc", PropertyValue::Int(500)}, {"bt", PropertyValue::Text("secret")}};
    return o;
  }());
  Device& watcher = Add("W9");
  auto list = watcher.room().RoomList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "0427");
  EXPECT_EQ(list[0].playerCount, 1);
  EXPECT_EQ(list[0].properties, (Properties{{"pc", PropertyValue::Int(500)}}));

  Guest("B2", "0427");
  Settle();
  // The watcher asks for nothing between the two readings, so the new player count reached it by
  // itself.
  ASSERT_EQ(watcher.room().RoomList().size(), 1u);
  EXPECT_EQ(watcher.room().RoomList()[0].playerCount, 2);

  // Closing a room takes it out of the list.
  a.room().SetRoomOpen(false);
  a.room().SetRoomVisible(false);
  Settle();
  EXPECT_THAT(watcher.room().RoomList(), IsEmpty());
  // Index 2 is B2: the devices were added in the order A1, W9, B2.
  EXPECT_FALSE(devices[2]->room().CurrentRoom()->isOpen) << "the other player sees it closed";
}

// --- master client ----------------------------------------------------------------------------

TEST_F(RoomHubTest, MasterPassesToTheLowestRemainingActorAndActorsAreNeverReused) {
  Device& a = Host("A1", "r");
  Device& b = Guest("B2", "r");
  Device& c = Guest("C3", "r");
  ClearLogs();
  EXPECT_THAT(c.Actors(), ElementsAre(1, 2, 3));

  a.room().LeaveRoom();
  Settle();
  // Leaving a room leads back to the connected state, not to the lobby. From there A1 can join
  // again directly, as it does below.
  EXPECT_THAT(a.log, ElementsAre("left room", "connected"));
  // Outside a room the client reports -1 as its actor number.
  EXPECT_EQ(a.room().LocalActorNumber(), -1);
  // The departure comes before the hand-over, so when a listener hears of the new master the old
  // one has already been reported gone.
  for (Device* d : {&b, &c}) EXPECT_THAT(d->log, ElementsAre("left 1:A1", "master 2:B2"));
  EXPECT_TRUE(b.room().IsMasterClient());
  EXPECT_FALSE(c.room().IsMasterClient());
  EXPECT_TRUE(c.room().FindPlayer(2)->isMasterClient);

  a.room().JoinRoom("r");
  Settle();
  // Numbers 1 to 3 have been handed out, so the returning player gets 4 although 1 is vacant.
  // Having been the master earlier gives it no claim to the role.
  EXPECT_EQ(a.room().LocalActorNumber(), 4);
  EXPECT_FALSE(a.room().IsMasterClient());

  ClearLogs();
  b.room().LeaveRoom();
  Settle();
  // Actors 3 and 4 remain, and the lower number takes over.
  EXPECT_THAT(c.log, ElementsAre("left 2:B2", "master 3:C3"));
  EXPECT_THAT(a.log, ElementsAre("left 2:B2", "master 3:C3"));
  EXPECT_TRUE(c.room().IsMasterClient());

  // A non-master leaving changes no master.
  ClearLogs();
  a.room().LeaveRoom();
  Settle();
  EXPECT_THAT(c.log, ElementsAre("left 4:A1"));
  EXPECT_EQ(c.room().CurrentRoom()->playerCount, 1);
}

// --- events -----------------------------------------------------------------------------------

TEST_F(RoomHubTest, EventsReachTheOtherPlayersOfTheRoomOnlyAndNeverTheSender) {
  Device& a = Host("A1", "r");
  Device& b = Guest("B2", "r");
  Device& c = Guest("C3", "r");
  Device& elsewhere = Host("E5", "other");
  Device& lobby = Add("L6");
  ClearLogs();

  // The sender is actor 2, so the event has to reach both the master and an ordinary player.
  EXPECT_TRUE(b.room().RaiseEvent(51, EventContent::Text("1;1;6")));
  Settle();
  for (Device* d : {&a, &c}) {
    ASSERT_EQ(d->events.size(), 1u);
    EXPECT_EQ(d->events[0].code, 51);
    EXPECT_EQ(d->events[0].content, EventContent::Text("1;1;6"));
    EXPECT_EQ(d->events[0].sender, 2);
  }
  EXPECT_THAT(b.events, IsEmpty());
  EXPECT_THAT(elsewhere.events, IsEmpty());
  EXPECT_THAT(lobby.events, IsEmpty());
}

TEST_F(RoomHubTest, ReservedCodesAndRaisingOutsideARoomSendNothing) {
  Device& a = Host("A1", "r");
  Device& b = Guest("B2", "r");
  Device& outside = Add("C3");
  ClearLogs();
  // The limit lies between 199 and 200: 199 is accepted and delivered, 200 and 255 are refused in
  // the call.
  EXPECT_FALSE(a.room().RaiseEvent(200, EventContent::None()));
  EXPECT_FALSE(a.room().RaiseEvent(255, EventContent::Int(1)));
  EXPECT_TRUE(a.room().RaiseEvent(199, EventContent::Int(2)));
  EXPECT_FALSE(outside.room().RaiseEvent(50, EventContent::Text("1;0")));
  Settle();
  // Exactly one event shows that the refused ones were not sent in spite of the false result.
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0].code, 199);
  EXPECT_THAT(a.events, IsEmpty());
}

// Delays of A, B and C to the service and back.
struct OrderCase {
  const char* name;
  double toService[3];
  double fromService[3];
};

void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.name;
}

class RoomHubOrderTest : public RoomHubTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(RoomHubOrderTest, AReplyNeverOvertakesTheEventItAnswersAtAThirdDevice) {
  const OrderCase& p = GetParam();
  Device& a = Host("A1", "r");
  Device& b = Guest("B2", "r");
  Device& c = Guest("C3", "r");
  ClearLogs();
  Device* all[] = {&a, &b, &c};
  // Set after everyone has joined, because the short Settle in Host and Guest would not cover
  // these delays.
  for (int i = 0; i < 3; ++i) hub.SetClientDelay(all[i]->room(), p.toService[i], p.fromService[i]);
  // B answers at once, in the frame the event arrives in.
  b.room().AddEventListener([&](std::uint8_t code, const EventContent&, int) {
    if (code == 60) b.room().RaiseEvent(61, EventContent::None());
  });
  const double sentAt = driver.Now();
  a.room().RaiseEvent(60, EventContent::None());
  // Long enough for the slowest case: in ThirdSlowFromTheService the first event reaches C after
  // 3.0 s and the reply, sent by B after 0.1 s, after about 3.1 s.
  Settle(8.0);
  EXPECT_THAT(c.log, ElementsAre("event 60 from 1", "event 61 from 2"));
  EXPECT_THAT(a.log, ElementsAre("event 61 from 2"));
  ASSERT_EQ(c.events.size(), 2u);
  // Keeps the order from being bought by ignoring the delays: in EveryoneDifferent C may not see
  // the event before 0.3 + 2.5 = 2.8 s. The 1e-9 allows for rounding.
  EXPECT_GE(c.events[0].at, sentAt + p.toService[0] + p.fromService[2] - 1e-9)
      << "the event took its way to the service and back";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoomHubOrderTest,
    ::testing::Values(OrderCase{"NoDelays", {0, 0, 0}, {0, 0, 0}},
                      // A -> C spans 3 s, A -> B -> C only 0.2 s on the way up and down.
                      OrderCase{"ThirdSlowFromTheService", {0, 0, 0}, {0, 0.1, 3.0}},
                      OrderCase{"SenderSlowToTheService", {2.0, 0, 0}, {0, 0, 0.1}},
                      OrderCase{"ReplierSlowBothWays", {0, 1.5, 0}, {0, 1.5, 0}},
                      OrderCase{"EveryoneDifferent", {0.3, 0.05, 1.2}, {0.7, 0.2, 2.5}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(RoomHubTest, ALaterShorterDelayNeverLetsAMessageOvertakeAnEarlierOne) {
  Device& a = Host("A1", "r");
  Device& b = Guest("B2", "r");
  Device& c = Guest("C3", "r");
  ClearLogs();
  hub.SetClientDelay(b.room(), 0.0, 0.5);
  const double sentAt = driver.Now();
  for (int i = 1; i <= 3; ++i) a.room().RaiseEvent(60, EventContent::Int(i));
  // Lets events 1 to 3 reach the hub under the 0.5 s delay before that delay is removed.
  Settle(0.1);
  hub.SetClientDelay(b.room(), 0.0, 0.0);
  for (int i = 4; i <= 6; ++i) a.room().RaiseEvent(60, EventContent::Int(i));
  Settle(1.0);

  for (Device* d : {&b, &c}) {
    std::vector<int> values;
    for (const auto& e : d->events) values.push_back(e.content.intValue);
    EXPECT_THAT(values, ElementsAre(1, 2, 3, 4, 5, 6)) << d->playerId;
  }
  EXPECT_GE(b.events[0].at, sentAt + 0.5);
  // C gets the fourth event about 0.1 s after the start, while B is still waiting for its first at
  // 0.5 s. One slow device must not hold back the rest of the room.
  EXPECT_LT(c.events[3].at, b.events[0].at) << "the other device was not held up";
  // Event 4 had no delay of its own, but it has to wait for event 3, which is due at 0.5 s, and
  // then follows at once.
  EXPECT_LE(b.events[3].at - b.events[2].at, 1e-3) << "the later events wait behind the first";
}

TEST_F(RoomHubTest, ALeaversEventsArriveBeforeItsDepartureAndDeliveryEndsOnLeaving) {
  Device& a = Host("A1", "r");
  Device& b = Guest("B2", "r");
  Device& c = Guest("C3", "r");
  ClearLogs();
  hub.SetClientDelay(b.room(), 0.0, 0.5);
  a.room().RaiseEvent(172, EventContent::Int(0));
  a.room().LeaveRoom();
  // Checked before the clock moves: leaving takes effect on the client within the call, and the
  // next line shows that raising an event is refused from then on.
  EXPECT_FALSE(a.room().InRoom()) << "a leaving client is no longer in the room";
  EXPECT_FALSE(a.room().RaiseEvent(172, EventContent::Int(0)));
  Settle(1.0);
  // The event was raised before leaving, so it must come first even though both reach B 0.5 s
  // late.
  EXPECT_THAT(b.log, ElementsAre("event 172 from 1", "left 1:A1", "master 2:B2"));

  // An event still on its way to a player who leaves is not delivered to it, neither while it
  // leaves nor once it is back in the same room.
  ClearLogs();
  c.room().RaiseEvent(175, EventContent::Text("Hi;C3"));
  // After 0.1 s the event has left C but still needs most of B's 0.5 s delay, so B leaves while it
  // is on its way.
  Settle(0.1);
  b.room().LeaveRoom();
  Settle(1.0);
  EXPECT_THAT(b.log, ElementsAre("left room", "connected"));
  b.room().JoinRoom("r");
  Settle(1.5);
  ASSERT_TRUE(b.room().InRoom());
  // Delivery is tied to one stay in the room. Being back under the same room name does not bring
  // the old event with it.
  EXPECT_THAT(b.events, IsEmpty());
}

TEST_F(RoomHubTest, EventsAreNotCachedForLaterJoiners) {
  Device& a = Host("A1", "r");
  Device& b = Guest("B2", "r");
  a.room().RaiseEvent(50, EventContent::Text("3;0"));
  Settle();
  Device& late = Guest("C3", "r");
  ClearLogs();
  Settle(1.0);
  EXPECT_THAT(late.events, IsEmpty());
  a.room().RaiseEvent(51, EventContent::Text("0;0;3"));
  Settle();
  ASSERT_EQ(late.events.size(), 1u);
  EXPECT_EQ(late.events[0].code, 51);
  // ClearLogs removed the earlier event 50, so the one left is event 51, which reached the older
  // player as well.
  EXPECT_EQ(b.events.size(), 1u);
}

// --- failures ---------------------------------------------------------------------------------

TEST_F(RoomHubTest, CutOffDeviceFallsSilentAndIsDroppedAfterTheDetectionDelay) {
  hub.SetDisconnectDetectionDelay(2.0);
  Device& a = Host("A1", "r");
  Device& b = Guest("B2", "r");
  Device& c = Guest("C3", "r");
  ClearLogs();

  hub.CutOff(a.room());
  // Raised after the cut, so it must be missing from both of the other logs, whereas B's event
  // still reaches C.
  a.room().RaiseEvent(50, EventContent::Text("6;0"));
  b.room().RaiseEvent(50, EventContent::Text("2;1"));
  // Just short of the 2.0 s detection delay; the 0.2 s further down takes the total to 2.1 s and
  // past it.
  Settle(1.9);
  EXPECT_THAT(a.log, IsEmpty()) << "a cut-off device receives nothing";
  EXPECT_THAT(b.log, IsEmpty()) << "its events are lost and it is not yet missed";
  EXPECT_THAT(c.log, ElementsAre("event 50 from 2"));

  Settle(0.2);
  // The cut-off device learns of the loss too, although nothing can reach it through the hub.
  EXPECT_THAT(a.log, ElementsAre("disconnected ConnectionLost"));
  EXPECT_FALSE(a.room().IsConnected());
  EXPECT_FALSE(a.room().InRoom());
  EXPECT_THAT(b.log, ElementsAre("left 1:A1", "master 2:B2"));
  EXPECT_THAT(c.log, ElementsAre("event 50 from 2", "left 1:A1", "master 2:B2"));

  // While cut off it cannot connect; with the network back it can, as a new player of the room.
  a.log.clear();
  a.room().ConnectUsingSettings("1.4");
  Settle(2.1);
  // A failed attempt has a cause of its own, apart from the ConnectionLost reported for a
  // connection that existed.
  EXPECT_THAT(a.log, ElementsAre("disconnected ConnectFailed"));
  hub.Restore(a.room());
  a.log.clear();
  a.room().ConnectUsingSettings("1.4");
  Settle();
  a.room().JoinRoom("r");
  Settle();
  EXPECT_THAT(a.log, ElementsAre("connected", "joined"));
  // The earlier place is not kept: numbers 1 to 3 are used up, so the same player returns as 4.
  EXPECT_EQ(a.room().LocalActorNumber(), 4);
}

struct BackgroundCase {
  const char* name;
  // Both times are in seconds; the connection is dropped when away exceeds timeout.
  float timeout;
  double away;
  bool dropped;
};

void PrintTo(const BackgroundCase& c, std::ostream* os) {
  *os << c.name;
}

class RoomHubBackgroundTest : public RoomHubTest,
                              public ::testing::WithParamInterface<BackgroundCase> {};

TEST_P(RoomHubBackgroundTest, DropsTheConnectionOnlyAfterTheBackgroundTimeout) {
  const BackgroundCase& p = GetParam();
  Device& a = Host("A1", "r");
  Device& b = Guest("B2", "r");
  ClearLogs();
  b.room().SetBackgroundTimeout(p.timeout);
  b.room().SetInBackground(true);
  Settle(p.away);
  b.room().SetInBackground(false);
  // Running on after the return gives the drop time to be reported, and would also reveal one that
  // came late.
  Settle(1.0);
  if (p.dropped) {
    EXPECT_THAT(b.log, ElementsAre("disconnected BackgroundTimeout"));
    EXPECT_THAT(a.log, ElementsAre("left 2:B2"));
  } else {
    EXPECT_THAT(b.log, IsEmpty());
    // An absence within the timeout is invisible to the room: the other player is told nothing.
    EXPECT_THAT(a.log, IsEmpty());
    EXPECT_TRUE(b.room().InRoom());
  }
}

// 1.0 s away exceeds 0.2 s and drops the client; 60 s stays below 300 s, and 0.1 s below 0.2 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoomHubBackgroundTest,
    ::testing::Values(BackgroundCase{"ShortTimeoutOneSecond", 0.2f, 1.0, true},
                      BackgroundCase{"LongTimeoutOneMinute", 300.f, 60.0, false},
                      BackgroundCase{"ShortTimeoutBackInTime", 0.2f, 0.1, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(RoomHubTest, QueuedDataOfABackgroundAppGoesOutOnlyWhenSentAtOnce) {
  Device& a = Host("A1", "r");
  Device& b = Guest("B2", "r");
  ClearLogs();
  // Far longer than the 5 s spent in the background below, so the silence there cannot come from a
  // dropped connection.
  b.room().SetBackgroundTimeout(300.f);
  b.room().SetInBackground(true);
  b.room().RaiseEvent(176, EventContent::Text("3;B2"));
  b.room().LeaveRoom();
  Settle(5.0);
  EXPECT_THAT(a.log, IsEmpty());
  // Sends what has been waiting without bringing the app back to the foreground. Event and
  // departure go out in the order they were queued.
  b.room().SendOutgoingCommands();
  Settle();
  EXPECT_THAT(a.log, ElementsAre("event 176 from 2", "left 2:B2"));
}

TEST_F(RoomHubTest, DestroyedClientCountsAsGoneAndAGoneHubAsNoService) {
  Host("A1", "r");
  Device& b = Guest("B2", "r");
  ClearLogs();
  // The driver must let go of the engine before the Device that owns it is destroyed in the next
  // line.
  driver.Remove(devices[0]->engine);
  devices[0].reset();
  Settle();
  // The client went without calling LeaveRoom, yet the others get the same reports as after a
  // proper departure.
  EXPECT_THAT(b.log, ElementsAre("left 1:A1", "master 2:B2"));

  // A client that was in a room loses the service with the hub, and cannot connect again.
  auto hub2 = std::make_unique<RoomHub>([](const auto&, const auto&, const auto&) { return true; });
  // This device belongs to a hub of its own that can be destroyed in mid-test. No driver runs it,
  // so a hub step followed by an engine tick stands for one round of request and answer.
  Device orphan(*hub2, "O1");
  orphan.room().SetAuthValues(AuthFor("O1"));
  ASSERT_TRUE(orphan.room().ConnectUsingSettings("1.4"));
  hub2->Advance(0.0);
  orphan.engine.Tick(0.0);
  ASSERT_TRUE(orphan.room().CreateRoom("r", {}));
  hub2->Advance(0.0);
  orphan.engine.Tick(0.0);
  ASSERT_TRUE(orphan.room().InRoom());
  orphan.log.clear();
  hub2.reset();
  // The loss is reported through the device's engine like other reports, so it takes a tick even
  // though the hub no longer exists.
  orphan.engine.Tick(0.0);
  EXPECT_THAT(orphan.log, ElementsAre("disconnected ConnectionLost"));
  EXPECT_FALSE(orphan.room().InRoom());
  EXPECT_FALSE(orphan.room().ConnectUsingSettings("1.4"));
}

// --- properties and networked objects ---------------------------------------------------------

TEST_F(RoomHubTest, PlayerPropertiesAndNetworkObjectsReachEveryPlayerIncludingLateOnes) {
  Device& a = Host("A1", "r");
  Device& b = Guest("B2", "r");
  ClearLogs();
  ASSERT_TRUE(a.room().SetLocalPlayerProperties({{"VuserId", PropertyValue::Text("A1")}}));
  ASSERT_TRUE(a.room().Instantiate("PlayerVoice"));
  Settle();
  // The player who makes a change hears of it too, in the order of the calls.
  EXPECT_THAT(a.log, ElementsAre("properties of 1", "object PlayerVoice of 1 mine"));
  EXPECT_THAT(b.log, ElementsAre("properties of 1", "object PlayerVoice of 1"));
  EXPECT_EQ(b.room().FindPlayer(1)->properties.at("VuserId"), PropertyValue::Text("A1"));

  Device& late = Guest("C3", "r");
  Settle();
  // Unlike events, properties and objects are state of the room, so a player who joins afterwards
  // receives them.
  EXPECT_EQ(late.room().FindPlayer(1)->properties.at("VuserId"), PropertyValue::Text("A1"));
  ASSERT_EQ(late.room().NetworkObjects().size(), 1u);
  EXPECT_EQ(late.room().NetworkObjects()[0].ownerActor, 1);
  EXPECT_FALSE(late.room().NetworkObjects()[0].isMine);

  // Setting none removes a property; the owner's objects leave with it.
  b.room().SetLocalPlayerProperties({{"VuserId", PropertyValue::Text("B2")}});
  Settle();
  b.room().SetLocalPlayerProperties({{"VuserId", PropertyValue::None()}});
  a.room().LeaveRoom();
  Settle();
  // The key itself must be gone, not kept with an empty value.
  EXPECT_EQ(late.room().FindPlayer(2)->properties.count("VuserId"), 0u);
  EXPECT_THAT(late.room().NetworkObjects(), IsEmpty());
}

// --- driver -----------------------------------------------------------------------------------

TEST_F(RoomHubTest, DriverJumpsStraightToTheNextDelivery) {
  Device& a = Host("A1", "r");
  Device& b = Guest("B2", "r");
  hub.SetClientDelay(b.room(), 0.0, 5.0);
  const double start = driver.Now();
  a.room().RaiseEvent(50, EventContent::Text("4;0"));
  int steps = 0;
  // The limit of 100 ends the loop if the event does not arrive, so a failure cannot hang the
  // test.
  while (b.events.empty() && steps < 100) {
    driver.StepToNextEvent(60.0);
    ++steps;
  }
  ASSERT_EQ(b.events.size(), 1u);
  // A step may cover up to 60 s, but it has to stop at the delivery, so the event is seen at 5 s
  // and not later.
  EXPECT_NEAR(b.events[0].at - start, 5.0, 1e-3);
  // Frames of 1/60 s would need about 300 steps for these 5 s; fewer than ten shows that the idle
  // time was skipped.
  EXPECT_LT(steps, 10);
  EXPECT_FALSE(driver.TimeToNextEvent().has_value()) << "nothing is left to do";
}

}  // namespace
}  // namespace kestrova::local
