// The contract cases, run over whichever transport the test program instantiates them with.
// Every wait goes through the driver (bounded), so the same case runs on a simulated clock and
// against a real server.
#include "tests/contract/room_contract.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/engine/engine.h"

namespace kestrova::contract {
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

// The words returned here become part of the log lines that the cases compare, such as "join
// failed RoomFull", so renaming one breaks those expectations.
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
  // Reached only by a value outside the cases above. With no default label, a compiler that checks
  // switches over enums can still warn when an enumerator is added and not handled.
  return "?";
}

// Same scheme for the "disconnected ..." lines.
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

// Player ids have the backend's shape (16 upper-case hex digits), so that a real token signer
// signs them. The cases name players by a nickname of up to 8 letters, spelt in hex as the id,
// and the logs show nicknames again.
std::string PlayerId(const std::string& nickname) {
  // Each character becomes two digits, high half first: 'a' is 0x61 and gives "61". Taking it as
  // unsigned char keeps c >> 4 within the table for bytes above 0x7F too.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (unsigned char c : nickname.substr(0, 8)) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  // Pads short nicknames with zeros: "alice" gives "616C696365" and becomes "616C696365000000".
  // Two nicknames that agree in their first 8 letters would get the same id.
  id.resize(16, '0');
  return id;
}

// Undoes PlayerId by reading two digits at a time up to the first "00" pair, which is its padding:
// "626F620000000000" gives "bob". An empty id gives an empty nickname and an odd last digit is
// ignored, but std::stoi throws on a pair that does not start with a hex digit.
std::string Nickname(const std::string& playerId) {
  std::string nickname;
  for (std::size_t i = 0; i + 1 < playerId.size(); i += 2) {
    const char c = static_cast<char>(std::stoi(playerId.substr(i, 2), nullptr, 16));
    if (c == 0) break;
    nickname += c;
  }
  return nickname;
}

// Puts the same id in the username parameter and in userId, next to whatever token it is given.
// The refusal cases start from this consistent set and spoil one part of it.
AuthValues Auth(const std::string& nickname, const std::string& token) {
  AuthValues auth;
  auth.AddParameter(services::kAuthUsernameParameter, PlayerId(nickname));
  auth.AddParameter(services::kAuthTokenParameter, token);
  auth.userId = PlayerId(nickname);
  return auth;
}

// Keys left out of `listed` still go into the room's properties; they are just not offered to the
// lobby or to matchmaking. The default of 4 seats is what the lobby case expects to read back.
RoomOptions Listed(Properties properties, std::vector<std::string> listed, int maxPlayers = 4) {
  RoomOptions options;
  options.maxPlayers = maxPlayers;
  options.lobbyListedKeys = std::move(listed);
  options.properties = std::move(properties);
  return options;
}

}  // namespace

// One device: its engine, its client, and a log of its reports and events in arrival order.
class RoomContract::Device : public services::RoomListener {
 public:
  struct Received {
    std::uint8_t code;
    EventContent content;
    int sender;
    // Compares code, content and sender together; ElementsAre and std::count below rely on it.
    friend bool operator==(const Received&, const Received&) = default;
    // Found by GoogleTest through argument-dependent lookup when an expectation fails. The int
    // cast matters because a std::uint8_t would be streamed as a character.
    friend void PrintTo(const Received& r, std::ostream* os) {
      *os << "{code " << int(r.code) << " from " << r.sender << "}";
    }
  };

  // The client is made from `engine`, so `engine` must stay declared before `client`: members are
  // built in declaration order, and the reverse order of destruction lets the engine outlive its
  // client.
  Device(RoomDriver& driver, const std::string& nickname)
      : playerId(PlayerId(nickname)), client(driver.MakeClient(engine)) {
    client->AddRoomListener(this);
    client->AddEventListener([this](std::uint8_t code, const EventContent& content, int sender) {
      events.push_back({code, content, sender});
    });
  }
  // Runs before any member is destroyed, so the client cannot report to a listener whose log is
  // already gone.
  ~Device() override { client->RemoveRoomListener(this); }

  services::RoomService& room() { return *client; }
  int actor() const { return client->LocalActorNumber(); }
  // The placeholder keeps a report that arrives with no current room visible in the log instead of
  // dereferencing nothing.
  std::string RoomName() const {
    auto current = client->CurrentRoom();
    return current ? current->name : "<none>";
  }

  void OnConnectedToMaster() override { log.push_back("connected"); }
  void OnJoinedLobby() override { log.push_back("joined lobby"); }
  void OnLeftLobby() override { log.push_back("left lobby"); }
  // The room is readable already when its creation is reported.
  void OnCreatedRoom() override { log.push_back("created " + RoomName()); }
  // The message that comes with a failure is dropped, here and in the two handlers like it, so the
  // cases depend on the error code and not on a transport's wording.
  void OnCreateRoomFailed(RoomError e, const std::string&) override {
    log.push_back(std::string("create failed ") + Name(e));
  }
  void OnJoinedRoom() override { log.push_back("joined " + RoomName()); }
  void OnJoinRoomFailed(RoomError e, const std::string&) override {
    log.push_back(std::string("join failed ") + Name(e));
  }
  void OnJoinRandomFailed(RoomError e, const std::string&) override {
    log.push_back(std::string("random failed ") + Name(e));
  }
  // Logs the actor number and the decoded name, for example "entered 2:dave". Decoding works
  // because Connecting sets each player's name to its hex id.
  void OnPlayerEnteredRoom(const PlayerInfo& p) override {
    log.push_back("entered " + std::to_string(p.actorNumber) + ":" + Nickname(p.name));
  }
  void OnPlayerLeftRoom(const PlayerInfo& p) override {
    log.push_back("left " + std::to_string(p.actorNumber) + ":" + Nickname(p.name));
  }
  void OnMasterClientSwitched(const PlayerInfo& p) override {
    log.push_back("master " + std::to_string(p.actorNumber) + ":" + Nickname(p.name));
  }
  void OnLeftRoom() override { log.push_back("left room"); }
  void OnDisconnected(DisconnectCause cause) override {
    log.push_back(std::string("disconnected ") + Name(cause));
  }
  // The owner's line ends in " mine" and the other members' lines do not, so one object gives
  // "object Board of 1 mine" on one device and "object Board of 1" on another.
  void OnNetworkObjectCreated(const services::NetworkObject& o) override {
    log.push_back("object " + o.templateName + " of " + std::to_string(o.ownerActor) +
                  (o.isMine ? " mine" : ""));
  }
  // Only the actor is logged; a case that cares about the values reads them through FindPlayer.
  void OnPlayerPropertiesChanged(const PlayerInfo& p, const Properties&) override {
    log.push_back("properties of " + std::to_string(p.actorNumber));
  }

  // Matches a whole line, not a part of one: "object Board of 1" is not satisfied by "object Board
  // of 1 mine".
  bool Logged(const std::string& line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  const std::string playerId;
  engine::Engine engine;
  std::unique_ptr<services::RoomService> client;
  std::vector<std::string> log;
  std::vector<Received> events;
};

// GoogleTest sets the parameter before it constructs the fixture, so GetParam works here and each
// case gets a driver of its own.
RoomContract::RoomContract() : driver_(GetParam().make()) {}
// Defaulted here and not in the class because destroying the devices needs the complete Device
// type defined above.
RoomContract::~RoomContract() = default;

RoomContract::Device& RoomContract::Connecting(const std::string& nickname,
                                               const AuthValues& auth) {
  // The vector holds pointers, so the returned reference stays valid when later devices make the
  // vector grow.
  Device& d = *devices_.emplace_back(std::make_unique<Device>(*driver_, nickname));
  d.room().ApplySettings({"kestrova-contract", true, "eu", services::Transport::WebSocket});
  d.room().SetAuthValues(auth);
  d.room().SetLocalPlayerName(d.playerId);
  // True only means that the attempt started. The outcome comes later as a report, which the
  // caller has to wait for.
  EXPECT_TRUE(d.room().ConnectUsingSettings("1.4"));
  return d;
}

RoomContract::Device& RoomContract::Connected(const std::string& nickname) {
  Device& d = Connecting(nickname, Auth(nickname, driver_->TokenFor(PlayerId(nickname))));
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
  // void. After a failure the device is still returned and the case goes on.
  EXPECT_TRUE(Run([&] { return d.room().IsConnected(); })) << nickname << " did not connect";
  // Drops the "connected" line, so that a case's expected log starts with what the case itself
  // does.
  d.log.clear();
  return d;
}

RoomContract::Device& RoomContract::Host(const std::string& nickname,
                                         const std::optional<std::string>& room,
                                         const RoomOptions& options) {
  Device& d = Connected(nickname);
  EXPECT_TRUE(d.room().CreateRoom(room, options));
  EXPECT_TRUE(Run([&] { return d.room().InRoom(); })) << nickname << " did not create its room";
  d.log.clear();
  return d;
}

RoomContract::Device& RoomContract::Host(const std::string& nickname,
                                         const std::optional<std::string>& room) {
  // No properties, nothing listed and the default 4 seats.
  return Host(nickname, room, Listed({}, {}));
}

RoomContract::Device& RoomContract::Guest(const std::string& nickname, const std::string& room) {
  Device& d = Connected(nickname);
  EXPECT_TRUE(d.room().JoinRoom(room));
  EXPECT_TRUE(Run([&] { return d.room().InRoom(); })) << nickname << " did not join " << room;
  // Lets reports that trail the join arrive before the log is emptied. Only the new device's log
  // is cleared: members already in the room keep their "entered" lines until the case calls
  // ClearLogs.
  Settle();
  d.log.clear();
  return d;
}

// Also empties the received events, which Host and Guest leave alone.
void RoomContract::ClearLogs() {
  for (auto& d : devices_) {
    d->log.clear();
    d->events.clear();
  }
}

namespace {

// --- connection -------------------------------------------------------------------------------

TEST_P(RoomContract, ConnectsOnlyWithATokenThatProvesThePlayer) {
  Device& good = Connecting("alice", Auth("alice", driver_->TokenFor(PlayerId("alice"))));
  ASSERT_TRUE(Run([&] { return !good.log.empty(); }));
  EXPECT_THAT(good.log, ElementsAre("connected"));
  EXPECT_TRUE(good.room().IsConnected());

  // The assertion inside returns from the lambda only, so one failing credential does not stop the
  // next from being tried. Each call adds another device, and `what` tells them apart in the
  // output.
  auto bad = [&](const char* what, const AuthValues& auth) {
    Device& d = Connecting("mallory", auth);
    ASSERT_TRUE(Run([&] { return !d.log.empty(); })) << what;
    // Gives a second report the chance to arrive; the exact match on the log would then fail.
    Settle();
    EXPECT_THAT(d.log, ElementsAre("disconnected AuthenticationRefused")) << what;
    EXPECT_FALSE(d.room().IsConnected()) << what;
    EXPECT_FALSE(d.room().JoinLobby()) << what;
  };
  bad("a forged token", Auth("mallory", "not-a-token"));
  // A genuine token, but issued for alice while the username parameter names mallory.
  bad("another player's token", Auth("mallory", driver_->TokenFor(PlayerId("alice"))));
  // Token and username agree here, so only the differing userId can cause the refusal.
  AuthValues otherUser = Auth("mallory", driver_->TokenFor(PlayerId("mallory")));
  otherUser.userId = PlayerId("alice");
  bad("a user id that is not the signed-in player", otherUser);
}

// --- lobby and matchmaking --------------------------------------------------------------------

TEST_P(RoomContract, LobbyListsVisibleRoomsWithTheirListedPropertiesOnly) {
  Device& watcher = Connected("watcher");
  ASSERT_TRUE(watcher.room().JoinLobby());
  ASSERT_TRUE(Run([&] { return watcher.room().InLobby(); }));
  EXPECT_THAT(watcher.log, ElementsAre("joined lobby"));

  // "secret" is set on the room but not listed, so it must be missing from the entry the watcher
  // reads.
  Host("alice", "listed",
       Listed({{"m", PropertyValue::Text("Quick")}, {"secret", PropertyValue::Int(7)}}, {"m"}));
  // Lists the same property as the visible room, which leaves isVisible as the only reason for it
  // to stay out of the list.
  RoomOptions hidden = Listed({{"m", PropertyValue::Text("Quick")}}, {"m"});
  hidden.isVisible = false;
  Host("bob", "hidden", hidden);
  ASSERT_TRUE(Run([&] { return !watcher.room().RoomList().empty(); }));
  // The wait above ends at the first listed room. Settling gives the hidden one time to show up as
  // well, so the single-element match means something.
  Settle();

  services::RoomInfo expected;
  expected.name = "listed";
  expected.playerCount = 1;
  expected.maxPlayers = 4;
  expected.properties = {{"m", PropertyValue::Text("Quick")}};
  EXPECT_THAT(watcher.room().RoomList(), ElementsAre(expected));
}

TEST_P(RoomContract, CreatesANamedRoomOrOneWithAFreshAssignedName) {
  Device& a = Connected("alice");
  ASSERT_TRUE(a.room().CreateRoom("table-7", Listed({}, {})));
  ASSERT_TRUE(Run([&] { return a.room().InRoom(); }));
  EXPECT_THAT(a.log, ElementsAre("created table-7", "joined table-7"));
  EXPECT_TRUE(a.room().IsMasterClient());
  EXPECT_EQ(a.actor(), 1);

  Device& b = Connected("bob");
  Device& c = Connected("carol");
  // A missing name and an empty one both ask the service to pick. The two results must differ from
  // each other and from the name already in use.
  b.room().CreateRoom(std::nullopt, Listed({}, {}));
  c.room().CreateRoom("", Listed({}, {}));
  ASSERT_TRUE(Run([&] { return b.room().InRoom() && c.room().InRoom(); }));
  EXPECT_FALSE(b.RoomName().empty());
  EXPECT_NE(b.RoomName(), c.RoomName());
  EXPECT_NE(b.RoomName(), "table-7");
  EXPECT_NE(c.RoomName(), "table-7");
}

TEST_P(RoomContract, ATakenNameIsRefused) {
  Host("alice", "table-7");
  Device& b = Connected("bob");
  ASSERT_TRUE(b.room().CreateRoom("table-7", Listed({}, {})));
  ASSERT_TRUE(Run([&] { return !b.log.empty(); }));
  EXPECT_THAT(b.log, ElementsAre("create failed NameTaken"));
  EXPECT_FALSE(b.room().InRoom());
  // A refused creation costs only the room; the connection stays usable.
  EXPECT_TRUE(b.room().IsConnected());
}

TEST_P(RoomContract, JoinByNameSaysWhyItFailed) {
  // One seat, which the host itself takes, so the room is full from the start.
  Host("alice", "full", Listed({}, {}, 1));
  Device& closer = Host("bob", "closed");
  ASSERT_TRUE(closer.room().SetRoomOpen(false));
  // SetRoomOpen only sends the request. Waiting for the host's own view to change, then settling,
  // makes sure the join below meets a closed room.
  ASSERT_TRUE(Run([&] { return !closer.room().CurrentRoom()->isOpen; }));
  Settle();

  Device& d = Connected("dave");
  for (const auto& [room, report] :
       std::vector<std::pair<std::string, std::string>>{{"missing", "join failed RoomNotFound"},
                                                        {"closed", "join failed RoomClosed"},
                                                        {"full", "join failed RoomFull"}}) {
    // The same device tries all three rooms, so the previous refusal has to go before the next
    // wait, which ends on any line in the log.
    d.log.clear();
    ASSERT_TRUE(d.room().JoinRoom(room));
    ASSERT_TRUE(Run([&] { return !d.log.empty(); })) << room;
    EXPECT_THAT(d.log, ElementsAre(report)) << room;
    EXPECT_FALSE(d.room().InRoom()) << room;
  }
}

TEST_P(RoomContract, RandomJoinTakesARoomWhoseListedPropertiesMatch) {
  // The older room has the property but does not list it, so it is not a match.
  Host("alice", "unlisted", Listed({{"m", PropertyValue::Text("b")}}, {"v"}));
  Host("bob", "other-mode", Listed({{"m", PropertyValue::Text("a")}}, {"m"}));
  // The only one of the three rooms that both has m = "b" and lists it.
  Device& host = Host("carol", "match", Listed({{"m", PropertyValue::Text("b")}}, {"m"}));

  Device& seeker = Connected("dave");
  ASSERT_TRUE(seeker.room().JoinRandomRoom({{"m", PropertyValue::Text("b")}}));
  ASSERT_TRUE(Run([&] { return seeker.room().InRoom(); }));
  EXPECT_THAT(seeker.log, ElementsAre("joined match"));
  EXPECT_EQ(seeker.actor(), 2);
  // The host runs on an engine of its own and may hear of the arrival later than the seeker does,
  // hence a separate wait.
  ASSERT_TRUE(Run([&] { return !host.log.empty(); }));
  EXPECT_THAT(host.log, ElementsAre("entered 2:dave"));

  Device& unlucky = Connected("erin");
  ASSERT_TRUE(unlucky.room().JoinRandomRoom({{"m", PropertyValue::Text("c")}}));
  ASSERT_TRUE(Run([&] { return !unlucky.log.empty(); }));
  EXPECT_THAT(unlucky.log, ElementsAre("random failed NoMatchFound"));
  // A failed match does not fall back to creating a room.
  EXPECT_FALSE(unlucky.room().InRoom());
}

// --- in a room --------------------------------------------------------------------------------

TEST_P(RoomContract, EventsReachTheOtherMembersWithTheSendersActorNumber) {
  Device& a = Host("alice", "r");
  Device& b = Guest("bob", "r");
  Device& c = Guest("carol", "r");
  // Sits in another room to show that events do not cross between rooms.
  Device& elsewhere = Host("erin", "other");
  ClearLogs();

  EXPECT_TRUE(a.room().RaiseEvent(50, EventContent::Text("6;0")));
  EXPECT_TRUE(a.room().RaiseEvent(172, EventContent::Int(-5)));
  // 199 is accepted while 200 below is refused, which pins the boundary from both sides.
  EXPECT_TRUE(a.room().RaiseEvent(199, EventContent::None()));
  EXPECT_TRUE(b.room().RaiseEvent(51, EventContent::Text("1;1;6")));
  // The service's own codes never leave the sender.
  EXPECT_FALSE(a.room().RaiseEvent(200, EventContent::None()));
  EXPECT_FALSE(b.room().RaiseEvent(255, EventContent::Int(1)));
  // Carol hears both senders, 3 + 1 = 4 events, and alice hears only bob's one. Senders do not
  // receive their own events, and the settling that follows would expose an extra copy.
  ASSERT_TRUE(Run([&] { return c.events.size() == 4 && a.events.size() == 1; }));
  Settle();

  const Device::Received fromA[] = {{50, EventContent::Text("6;0"), a.actor()},
                                    {172, EventContent::Int(-5), a.actor()},
                                    {199, EventContent::None(), a.actor()}};
  const Device::Received fromB{51, EventContent::Text("1;1;6"), b.actor()};
  EXPECT_THAT(b.events, ElementsAre(fromA[0], fromA[1], fromA[2]));
  EXPECT_THAT(a.events, ElementsAre(fromB));
  // Each sender's events keep their order; how the two senders interleave is the room's.
  std::vector<Device::Received> cFromA;
  std::copy_if(c.events.begin(), c.events.end(), std::back_inserter(cFromA),
               [&](const Device::Received& r) { return r.sender == a.actor(); });
  EXPECT_THAT(cFromA, ElementsAre(fromA[0], fromA[1], fromA[2]));
  EXPECT_EQ(std::count(c.events.begin(), c.events.end(), fromB), 1);
  EXPECT_THAT(elsewhere.events, IsEmpty());
}

TEST_P(RoomContract, LeavingReportsLeftRoomThenConnectedAndTheOthersSeeThePlayerGo) {
  Device& a = Host("alice", "r");
  Device& b = Guest("bob", "r");
  ClearLogs();

  b.room().LeaveRoom();
  ASSERT_TRUE(Run([&] { return b.Logged("connected") && a.Logged("left 2:bob"); }));
  // The exact order matters: the client is out of the room first and only then ready for another
  // request such as JoinRoom.
  EXPECT_THAT(b.log, ElementsAre("left room", "connected"));
  EXPECT_FALSE(b.room().InRoom());
  // Outside a room the local actor number is -1.
  EXPECT_EQ(b.actor(), -1);
  EXPECT_THAT(a.log, ElementsAre("left 2:bob"));
  ASSERT_EQ(a.room().Players().size(), 1u);
  EXPECT_EQ(a.room().Players()[0].name, PlayerId("alice"));

  // Coming back makes a new member: actor numbers are never reused in a room.
  ASSERT_TRUE(b.room().JoinRoom("r"));
  ASSERT_TRUE(Run([&] { return b.room().InRoom(); }));
  // Alice holds 1 and bob's first stay used 2, so his return gets 3 although 2 is free.
  EXPECT_EQ(b.actor(), 3);
}

TEST_P(RoomContract, MasterPassesToTheLowestRemainingActorWhenTheMasterLeaves) {
  Device& a = Host("alice", "r");
  Device& b = Guest("bob", "r");
  Device& c = Guest("carol", "r");
  ClearLogs();
  ASSERT_TRUE(a.room().IsMasterClient());

  a.room().LeaveRoom();
  // Members 2 and 3 remain, so bob is next. Both devices must report it, after the departure that
  // caused it.
  ASSERT_TRUE(Run([&] { return b.Logged("master 2:bob") && c.Logged("master 2:bob"); }));
  Settle();
  for (Device* d : {&b, &c}) EXPECT_THAT(d->log, ElementsAre("left 1:alice", "master 2:bob"));
  EXPECT_TRUE(b.room().IsMasterClient());
  EXPECT_FALSE(c.room().IsMasterClient());
  // Asked of carol's client, to show that the flag also moves in another member's view and not
  // just in bob's own.
  ASSERT_TRUE(c.room().FindPlayer(2).has_value());
  EXPECT_TRUE(c.room().FindPlayer(2)->isMasterClient);
}

TEST_P(RoomContract, PlayerPropertiesTravelWithTheJoinAndWithEveryChange) {
  Device& a = Connected("alice");
  // Set outside a room, kept for the next one.
  ASSERT_TRUE(a.room().SetLocalPlayerProperties({{"lvl", PropertyValue::Int(3)}}));
  ASSERT_TRUE(a.room().CreateRoom("r", Listed({}, {})));
  ASSERT_TRUE(Run([&] { return a.room().InRoom(); }));
  Device& b = Guest("bob", "r");
  ASSERT_TRUE(b.room().FindPlayer(a.actor()).has_value());
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(b.room().FindPlayer(a.actor())->properties,
            (Properties{{"lvl", PropertyValue::Int(3)}}));
  a.log.clear();

  // A None value removes its key: {lvl: 3} changed by {lvl: None, skin: "red"} leaves {skin:
  // "red"}, with no empty "lvl" entry behind, for the other member and for the player itself.
  ASSERT_TRUE(a.room().SetLocalPlayerProperties(
      {{"lvl", PropertyValue::None()}, {"skin", PropertyValue::Text("red")}}));
  ASSERT_TRUE(Run([&] { return b.Logged("properties of 1"); }));
  const Properties after{{"skin", PropertyValue::Text("red")}};
  EXPECT_EQ(b.room().FindPlayer(a.actor())->properties, after);
  EXPECT_EQ(a.room().LocalPlayerProperties(), after);
}

TEST_P(RoomContract, NetworkObjectsReachEveryMemberAndLaterJoiners) {
  Device& a = Host("alice", "r");
  Device& b = Guest("bob", "r");
  ClearLogs();

  ASSERT_TRUE(a.room().Instantiate("Board"));
  ASSERT_TRUE(
      Run([&] { return a.Logged("object Board of 1 mine") && b.Logged("object Board of 1"); }));
  Device& c = Guest("carol", "r");
  // Carol joined after the object was made and Guest cleared her log, so the case reads the
  // client's object list instead of looking for a report.
  const auto objects = c.room().NetworkObjects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].templateName, "Board");
  EXPECT_EQ(objects[0].ownerActor, 1);
  EXPECT_FALSE(objects[0].isMine);
  // The id is shared by all three clients, while isMine depends on who is asking. at(0) throws on
  // an empty list, which fails the case rather than reading past the end.
  EXPECT_EQ(objects[0].id, a.room().NetworkObjects().at(0).id);
  EXPECT_EQ(objects[0].id, b.room().NetworkObjects().at(0).id);
  EXPECT_TRUE(a.room().NetworkObjects().at(0).isMine);
}

}  // namespace

// Makes GoogleTest show a parameter by its name; without it the output would be a dump of the
// object's bytes.
void PrintTo(const Transport& transport, std::ostream* os) {
  *os << transport.name;
}

// Becomes the suffix of the test names, so each transport's name must be unique and use only
// letters, digits and underscores.
std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param.name;
}

}  // namespace kestrova::contract
