// The room core on its own, through a recording outbox: the one order of every room's messages
// across its members, one fan-out per relayed event without allocating, the limits' refusals, the
// end of every connection, partitions, and background time-outs on pushed time. What the hub's
// tests show through the core (matchmaking, master hand-over, properties, objects) is not
// repeated here.
#include "server/rooms/room_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

// Counts the allocations of this thread while `counting` is on, for the relay's steady state.
thread_local bool counting = false;
// Counts only while `counting` is on and only for this thread, so other threads do not disturb the
// figure.
thread_local std::size_t allocations = 0;

}  // namespace

// GCC sees these pair with the default new once inlined; they pair with the one above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the global operator new for the whole test program. The standard array and nothrow
// forms end up here too, so containers and strings are counted wherever they allocate.
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  // malloc may return null for a size of zero, where operator new must return a valid pointer, so
  // zero asks for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Replaced together with operator new, since the memory comes from malloc and must go back through
// free. The sized form below does the same for callers that pass the size.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace kestrova::rooms {
namespace {

using services::DisconnectCause;
using services::EventContent;
using services::Properties;
using services::PropertyValue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One call the core made, with the receivers it named.
struct Call {
  // Send has one receiver, Fanout has the list the core passed, and Close has the client and a
  // default message that means nothing.
  enum class Kind { Send, Fanout, Close };
  Kind kind;
  std::vector<ClientId> to;
  Message message;
};

// Keeps every call in one list, so a test can check the order between different clients and
// between messages and closes, not just what each client got. Tests clear `calls` to look at a
// single step.
class RecordingOutbox : public Outbox {
 public:
  void Send(ClientId to, const Message& message) override {
    calls.push_back({Call::Kind::Send, {to}, message});
  }
  void Fanout(std::span<const ClientId> to, const Message& message) override {
    // The span is only a view of the core's list, so the receivers are copied out before the call
    // returns.
    calls.push_back({Call::Kind::Fanout, {to.begin(), to.end()}, message});
  }
  void Close(ClientId client) override { calls.push_back({Call::Kind::Close, {client}, {}}); }

  // What `client` received, in order.
  std::vector<Message> To(ClientId client) const {
    std::vector<Message> out;
    // Close calls are left out because their message is a mere default, which would otherwise look
    // like something the client received.
    for (const auto& c : calls)
      if (c.kind != Call::Kind::Close && std::find(c.to.begin(), c.to.end(), client) != c.to.end())
        out.push_back(c.message);
    return out;
  }
  std::vector<Call> calls;
};

// The room and number a room-scoped message carries; nothing for the others.
std::optional<std::pair<RoomSerial, RoomSeq>> Stamp(const Message& message) {
  // The branch is chosen at compile time by whether the message type has a `seq` member, so a new
  // room-scoped message is covered without a change here. EnteredRoomMessage keeps its number
  // inside the view and gives nothing, which is why the order test handles it by itself.
  return std::visit(
      [](const auto& m) -> std::optional<std::pair<RoomSerial, RoomSeq>> {
        if constexpr (requires { m.seq; }) return std::pair{m.room, m.seq};
        return std::nullopt;
      },
      message);
}

// A short name of a message, to read expectations at a glance.
std::string Describe(const Message& message) {
  // One overload for each kind of message, so std::visit fails to compile when a kind is added
  // without a name here. Causes and errors print as their enum's number, and the expectations
  // build their strings with the same cast.
  struct V {
    std::string operator()(const ConnectedMessage&) { return "connected"; }
    std::string operator()(const DisconnectedMessage& m) {
      return "disconnected " + std::to_string(static_cast<int>(m.cause));
    }
    std::string operator()(const JoinedLobbyMessage&) { return "joined lobby"; }
    std::string operator()(const LeftLobbyMessage&) { return "left lobby"; }
    std::string operator()(const RoomListMessage& m) {
      // A list of rooms \"a\" and \"b\" reads \"list a b\", and an empty one just \"list\".
      std::string out = "list";
      for (const auto& r : m.rooms) out += " " + r.name;
      return out;
    }
    std::string operator()(const EnteredRoomMessage& m) {
      return std::string(m.created ? "created " : "entered ") + m.view.info.name + " as " +
             std::to_string(m.view.localActor);
    }
    std::string operator()(const RoomRequestFailedMessage& m) {
      return "failed " + std::to_string(static_cast<int>(m.error));
    }
    std::string operator()(const LeftRoomMessage&) { return "left room"; }
    std::string operator()(const PlayerEnteredMessage& m) {
      return "player " + std::to_string(m.player.actorNumber) + " entered";
    }
    std::string operator()(const PlayerLeftMessage& m) {
      return "player " + std::to_string(m.actor) + " left";
    }
    std::string operator()(const MasterSwitchedMessage& m) {
      return "master " + std::to_string(m.master);
    }
    std::string operator()(const EventMessage& m) {
      return "event " + std::to_string(m.code) + " from " + std::to_string(m.sender);
    }
    std::string operator()(const RoomFlagsMessage&) { return "flags"; }
    std::string operator()(const PlayerPropertiesMessage& m) {
      return "properties of " + std::to_string(m.owner);
    }
    std::string operator()(const ObjectCreatedMessage& m) {
      return "object " + m.object.templateName;
    }
  };
  return std::visit(V{}, message);
}

std::vector<std::string> Describe(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(Describe(m));
  return out;
}

std::string User(ClientId client) {
  return "P" + std::to_string(client);
}

// Builds a request the fixture's verifier accepts: for \"P1\" the token is \"token:P1\". App,
// region and version default to one partition, so clients meet unless a test changes one of them.
ConnectRequest ConnectAs(const std::string& user, std::string appId = "app",
                         std::string region = "eu", std::string version = "1.4") {
  ConnectRequest r{std::move(appId), std::move(region), std::move(version), {}};
  r.auth.AddParameter(services::kAuthUsernameParameter, user);
  r.auth.AddParameter(services::kAuthTokenParameter, "token:" + user);
  r.auth.userId = user;
  return r;
}

class RoomCoreTest : public ::testing::Test {
 protected:
  // The verifier accepts exactly the tokens ConnectAs makes and ignores the app. The limits are a
  // parameter so that a derived fixture can run the same helpers under small ones.
  explicit RoomCoreTest(Limits limits = {})
      : core(
            outbox,
            [](const std::string& id, const std::string& token, const std::string&) {
              return token == "token:" + id;
            },
            limits) {}

  void Connect(ClientId c) { ASSERT_EQ(core.Handle(c, ConnectAs(User(c))), Refusal::None); }
  // Connects the client first, so it must be a client that is not connected yet, as a second
  // connect is refused. The same goes for Join.
  RoomSerial Create(ClientId c, const std::string& name, services::RoomOptions options = {}) {
    Connect(c);
    EXPECT_EQ(core.Handle(c, CreateRoomRequest{name, options, User(c), {}}), Refusal::None);
    return SerialOf(c);
  }
  RoomSerial Join(ClientId c, const std::string& name) {
    Connect(c);
    EXPECT_EQ(core.Handle(c, JoinRoomRequest{name, User(c), {}}), Refusal::None);
    return SerialOf(c);
  }
  // The room the client entered last.
  RoomSerial SerialOf(ClientId c) const {
    // Found in the recorded messages and not asked of the core, so it gives 0 for a client that
    // entered no room, and also after a test has cleared `calls`.
    RoomSerial serial = 0;
    for (const auto& m : outbox.To(c))
      if (auto* entered = std::get_if<EnteredRoomMessage>(&m)) serial = entered->view.serial;
    return serial;
  }

  // Declared before the core, which is built with it and calls it: members are built in this order
  // and destroyed in reverse.
  RecordingOutbox outbox;
  RoomCore core;
};

// --- order ------------------------------------------------------------------------------------

TEST_F(RoomCoreTest, EveryMemberReceivesItsRoomsMessagesInTheRoomsOneOrder) {
  // Two rooms act in turn while members come and go, and the numbers are then checked twice: in
  // the order the core made its calls, and in the order each member received them.
  const RoomSerial r = Create(1, "r");
  Join(2, "r");
  Join(3, "r");
  const RoomSerial other = Create(9, "other");
  Join(8, "other");
  // Members act in turn, in both rooms, and membership changes meanwhile.
  core.Handle(2, RaiseEventRequest{r, 50, EventContent::Text("6;1")});
  core.Handle(9, RaiseEventRequest{other, 50, EventContent::Int(1)});
  core.Handle(1, SetPlayerPropertiesRequest{r, {{"k", PropertyValue::Int(1)}}});
  core.Handle(3, RaiseEventRequest{r, 51, EventContent::Text("0;2;6")});
  core.Handle(1, LeaveRoomRequest{r});
  Join(4, "r");
  core.Handle(3, InstantiateRequest{r, "Voice"});
  core.Handle(2, SetRoomFlagsRequest{r, false, std::nullopt});
  core.Handle(4, RaiseEventRequest{r, 172, EventContent::Int(1)});

  // The core hands each room's messages over in increasing order...
  std::map<RoomSerial, RoomSeq> handed;
  // A serial not met before starts at 0 in the map, so a room's first number must be above 0. The
  // check asks for strictly increasing numbers, not consecutive ones.
  for (const auto& call : outbox.calls)
    if (auto stamp = Stamp(call.message)) {
      EXPECT_GT(stamp->second, handed[stamp->first]) << Describe(call.message);
      handed[stamp->first] = stamp->second;
    }
  // ...so that every member sees them in that order, from above the number it entered at.
  for (ClientId c : {2, 3, 4, 8, 9}) {
    SCOPED_TRACE("client " + std::to_string(c));
    RoomSeq last = 0;
    for (const auto& m : outbox.To(c)) {
      // The view already contains everything up to its own number, so the count starts there. A
      // message at or below that number would tell the newcomer something it already has.
      if (auto* entered = std::get_if<EnteredRoomMessage>(&m)) last = entered->view.seq;
      if (auto stamp = Stamp(m)) {
        // Each of these clients enters just one room, so a stamp with another serial would mean
        // that a message crossed rooms.
        EXPECT_EQ(stamp->first, SerialOf(c));
        EXPECT_GT(stamp->second, last) << Describe(m);
        last = stamp->second;
      }
    }
  }
  // Client 4 gets neither its own \"player 4 entered\" nor the event 172 it raised. It becomes
  // actor 4 although client 1 has left: the number of a leaver is not given out again.
  EXPECT_THAT(Describe(outbox.To(4)),
              ElementsAre("connected", "entered r as 4", "object Voice", "flags"));
  // The late joiner's number lies past what happened before it came, none of which it gets.
  EXPECT_THAT(Describe(outbox.To(3)),
              ElementsAre("connected", "entered r as 3", "event 50 from 2", "properties of 1",
                          "player 1 left", "master 2", "player 4 entered", "object Voice", "flags",
                          "event 172 from 4"));
}

// The first half checks the shape of a relay, one call naming all receivers but the sender. The
// second half counts allocations on a core of its own, since the recording outbox copies every
// message and would allocate itself.
TEST_F(RoomCoreTest, ARelayedEventIsOneFanoutToTheOthersAndAllocatesNothing) {
  const RoomSerial r = Create(1, "r");
  for (ClientId c : {2, 3, 4}) Join(c, "r");
  const std::string text(200, 'x');  // far beyond any short-string buffer
  core.Handle(2, RaiseEventRequest{r, 50, EventContent::Text(text)});  // warms the scratch list
  outbox.calls.clear();

  core.Handle(2, RaiseEventRequest{r, 51, EventContent::Text(text)});
  // Client 2 raised the event, so the one call names 1, 3 and 4 and nothing goes to the sender.
  ASSERT_EQ(outbox.calls.size(), 1u);
  EXPECT_EQ(outbox.calls[0].kind, Call::Kind::Fanout);
  EXPECT_THAT(outbox.calls[0].to, ElementsAre(1, 3, 4));
  const auto& event = std::get<EventMessage>(outbox.calls[0].message);
  EXPECT_EQ(event.sender, 2);
  EXPECT_EQ(event.content, EventContent::Text(text));

  // Requests are made first: only the core's own work is counted, through an outbox that keeps
  // nothing.
  struct CountingOutbox : Outbox {
    void Send(ClientId, const Message&) override { ++sends; }
    void Fanout(std::span<const ClientId> to, const Message&) override { deliveries += to.size(); }
    std::size_t sends = 0, deliveries = 0;
  } counter;
  // A second core with the counting outbox and a verifier that takes any token. Its first room has
  // serial 1, which the requests below use directly.
  RoomCore quiet(counter, [](const auto&, const auto&, const auto&) { return true; });
  quiet.Handle(1, ConnectAs("A"));
  quiet.Handle(1, CreateRoomRequest{"r", {}, "A", {}});
  for (ClientId c : {2, 3, 4}) {
    quiet.Handle(c, ConnectAs("B" + std::to_string(c)));
    quiet.Handle(c, JoinRoomRequest{"r", "", {}});
  }
  // Sent before counting starts, so that memory the core keeps and reuses for relaying is already
  // there.
  quiet.Handle(2, RaiseEventRequest{1, 50, EventContent::Text(text)});
  // Each text of 200 characters allocates when it is made, so all the requests are built before
  // counting and then moved in. What is left to count is the work inside Handle.
  std::vector<Request> requests;
  for (int i = 0; i < 100; ++i)
    requests.emplace_back(RaiseEventRequest{1, 50, EventContent::Text(text)});
  counter.deliveries = 0;
  // Nothing but the loop may stand between switching the count on and off; the expectations wait
  // until after it, as they may allocate too.
  counting = true;
  allocations = 0;
  for (auto& request : requests) quiet.Handle(2, std::move(request));
  counting = false;
  EXPECT_EQ(allocations, 0u);
  // 100 events to 3 receivers each make 300. Without this, requests that were all refused would
  // also show no allocations and the test would prove nothing.
  EXPECT_EQ(counter.deliveries, 300u);
}

// --- limits and refusals ----------------------------------------------------------------------

Limits Small() {
  // Small enough that a test can write a value just past each limit by hand: \"ninechars\" has 9
  // bytes against 8 for names, \"12345\" has 5 against 4 for properties, \"123456\" has 6 against
  // 5 for event texts.
  Limits limits;
  limits.maxRooms = 2;
  limits.maxPlayersPerRoom = 3;
  limits.maxNameBytes = 8;
  limits.maxProperties = 2;
  limits.maxPropertyBytes = 4;
  limits.maxEventTextBytes = 5;
  limits.maxObjectsPerRoom = 1;
  return limits;
}

class RoomCoreLimitsTest : public RoomCoreTest {
 protected:
  RoomCoreLimitsTest() : RoomCoreTest(Small()) {}
};

// Clients 1 and 2 are in the room and client 3 is connected outside it, so each case can be sent
// from the state it needs. Every case checks the returned refusal, the sender's answer, the
// silence towards the others and the list of rooms.
TEST_F(RoomCoreLimitsTest, RequestsOverTheLimitsAreRefusedAndChangeNothing) {
  const RoomSerial r = Create(1, "room");
  Join(2, "room");
  Connect(3);
  core.Handle(1, InstantiateRequest{r, "Voice"});  // the one object the room may hold
  // What the others received and what the room holds must stay as they are.
  auto unchanged = [&](const char* what, Refusal expected, ClientId from, Request request,
                       std::vector<std::string> answer) {
    SCOPED_TRACE(what);
    // Taken before the request and compared after it, so a room that was created or altered in
    // spite of the refusal shows up.
    const auto rooms = core.Rooms();
    outbox.calls.clear();
    EXPECT_EQ(core.Handle(from, std::move(request)), expected);
    // An empty `answer` means the sender gets no message at all. Refused create and join requests
    // are answered with a failure, while refused requests inside a room show only in the returned
    // value.
    EXPECT_THAT(Describe(outbox.To(from)), ::testing::ElementsAreArray(answer));
    for (ClientId c : {1, 2, 3})
      if (c != from) {
        EXPECT_THAT(outbox.To(c), IsEmpty());
      }
    EXPECT_EQ(core.Rooms(), rooms);
  };
  const std::string failed =
      "failed " + std::to_string(static_cast<int>(services::RoomError::InvalidOperation));
  unchanged("name over the limit", Refusal::TooLarge, 3,
            CreateRoomRequest{"ninechars", {}, User(3), {}}, {failed});
  unchanged(
      "room property over the limit", Refusal::TooLarge, 3,
      CreateRoomRequest{"x", {0, true, true, {}, {{"m", PropertyValue::Text("12345")}}}, "", {}},
      {failed});
  unchanged("too many room properties", Refusal::TooLarge, 3,
            CreateRoomRequest{"x",
                              {0,
                               true,
                               true,
                               {},
                               {{"a", PropertyValue::Int(1)},
                                {"b", PropertyValue::Int(2)},
                                {"c", PropertyValue::Int(3)}}},
                              "",
                              {}},
            {failed});
  unchanged("player property key over the limit", Refusal::TooLarge, 3,
            JoinRoomRequest{"room", "", {{"ninechars", PropertyValue::Int(1)}}}, {failed});
  // Three properties against a maximum of two, all in one request. The keys and values are short,
  // so only their number can be the reason.
  unchanged("too many player properties in all", Refusal::TooLarge, 2,
            SetPlayerPropertiesRequest{r,
                                       {{"a", PropertyValue::Int(1)},
                                        {"b", PropertyValue::Int(2)},
                                        {"c", PropertyValue::Int(3)}}},
            {});
  unchanged("event text over the limit", Refusal::TooLarge, 2,
            RaiseEventRequest{r, 50, EventContent::Text("123456")}, {});
  // The event has no content, so the refusal comes from the code alone and not from the text
  // limit.
  unchanged("reserved code", Refusal::ReservedCode, 2,
            RaiseEventRequest{r, 200, EventContent::None()}, {});
  unchanged("too many objects", Refusal::TooLarge, 2, InstantiateRequest{r, "Voice"}, {});
  unchanged("template name over the limit", Refusal::TooLarge, 2,
            InstantiateRequest{r, "ninechars"}, {});
  // Client 7 never connected, so it is refused before its request means anything, and nothing is
  // sent to it.
  unchanged("request before connecting", Refusal::NotConnected, 7, JoinLobbyRequest{}, {});
  // Client 3 is connected but not a member of `r`. Knowing a room's serial is not enough to raise
  // an event in it.
  unchanged("a room the client is not in", Refusal::StaleRoom, 3,
            RaiseEventRequest{r, 50, EventContent::None()}, {});
  unchanged("creating while in a room", Refusal::InvalidState, 2,
            CreateRoomRequest{"x", {}, "", {}}, {failed});
  // Within the limits, to the byte: the checks are not off by one.
  outbox.calls.clear();
  // Exactly 5 bytes of text pass. The room below has a name of 8 bytes and a property value of 4,
  // and it is the second of at most two rooms, so it sits on that limit as well.
  EXPECT_EQ(core.Handle(2, RaiseEventRequest{r, 50, EventContent::Text("12345")}), Refusal::None);
  EXPECT_EQ(
      core.Handle(3, CreateRoomRequest{"eightchr",
                                       {0, true, true, {}, {{"m", PropertyValue::Text("1234")}}},
                                       "",
                                       {{"b", PropertyValue::Int(2)}}}),
      Refusal::None);
  // Client 1 hears the event of its own room and nothing about the room client 3 created.
  EXPECT_THAT(Describe(outbox.To(1)), ElementsAre("event 50 from 2"));
  EXPECT_THAT(Describe(outbox.To(3)), ElementsAre("created eightchr as 1"));
}

// Checks the two caps apart: a third room is refused while two exist, and a fourth player is
// refused in a room for three.
TEST_F(RoomCoreLimitsTest, RoomsAndPlayersAreCapped) {
  Create(1, "a");
  Create(2, "b");
  Connect(3);
  outbox.calls.clear();
  EXPECT_EQ(core.Handle(3, CreateRoomRequest{"c", {}, "", {}}), Refusal::TooManyRooms);
  EXPECT_EQ(core.RoomCount(), 2u);

  // A larger maximum, or none, is lowered to the limit of three.
  RoomCore::TokenVerifier any = [](const auto&, const auto&, const auto&) { return true; };
  // 10 asks for more than the limit, and 0 asks for no maximum. Both must end up as 3, so clients
  // 1 to 3 fill the room and client 4 is told that it is full.
  for (int asked : {10, 0}) {
    SCOPED_TRACE("maximum " + std::to_string(asked));
    // Fresh for each pass, so the room, the clients and the recorded messages of the first do not
    // reach into the second.
    RecordingOutbox out;
    RoomCore small(out, any, Small());
    for (ClientId c = 1; c <= 4; ++c) small.Handle(c, ConnectAs(User(c)));
    small.Handle(1, CreateRoomRequest{"a", {asked, true, true, {}, {}}, "", {}});
    for (ClientId c : {2, 3}) small.Handle(c, JoinRoomRequest{"a", "", {}});
    small.Handle(4, JoinRoomRequest{"a", "", {}});
    EXPECT_EQ(small.Rooms().at(0).playerCount, 3);
    EXPECT_THAT(
        Describe(out.To(4)),
        ElementsAre("connected",
                    "failed " + std::to_string(static_cast<int>(services::RoomError::RoomFull))));
  }
}

// --- connections ------------------------------------------------------------------------------

TEST_F(RoomCoreTest, EveryEndOfAConnectionSaysWhyThenClosesAndTheRoomHearsOfIt) {
  // One way for a connection to end, with the cause its client must be told. All three run through
  // the same checks, so they may differ in nothing but the cause.
  struct End {
    const char* name;
    std::function<void(RoomCore&, ClientId)> act;
    DisconnectCause cause;
  };
  const End ends[] = {
      {"asked", [](RoomCore& c, ClientId id) { c.Handle(id, DisconnectRequest{}); },
       DisconnectCause::ClientRequest},
      {"lost by the transport",
       [](RoomCore& c, ClientId id) { c.Drop(id, DisconnectCause::ConnectionLost); },
       DisconnectCause::ConnectionLost},
      {"background time-out",
       [](RoomCore& c, ClientId id) {
         // Arms a time-out of one second and then moves the time exactly to it, which is already
         // enough to end the connection.
         c.Handle(id, BackgroundRequest{true, 1.f});
         c.Advance(c.Now() + 1.0);
       },
       DisconnectCause::BackgroundTimeout},
  };
  Create(1, "r");
  ClientId next = 2;
  for (const End& end : ends) {
    SCOPED_TRACE(end.name);
    // A new client for each way, as the one before is gone. Client 1 created the room and stays in
    // it as master, so no change of master adds a fourth call.
    const ClientId id = next++;
    Join(id, "r");
    outbox.calls.clear();
    end.act(core, id);
    ASSERT_EQ(outbox.calls.size(), 3u);
    // The actor number equals the client id here because clients 1, 2, 3 and 4 enter the room in
    // that order.
    EXPECT_EQ(Describe(outbox.calls[0].message), "player " + std::to_string(id) + " left");
    EXPECT_THAT(outbox.calls[0].to, ElementsAre(1));
    // The order matters: the cause has to be sent before the close, or the client would lose its
    // connection without learning why.
    EXPECT_EQ(outbox.calls[1].kind, Call::Kind::Send);
    EXPECT_EQ(std::get<DisconnectedMessage>(outbox.calls[1].message).cause, end.cause);
    EXPECT_EQ(outbox.calls[2].kind, Call::Kind::Close);
    EXPECT_THAT(outbox.calls[2].to, ElementsAre(id));
    EXPECT_EQ(core.UserOf(id), "");
    EXPECT_EQ(core.ClientCount(), 1u);
    // A second end of the same connection is nothing more.
    outbox.calls.clear();
    // A transport may still report a loss after the core has ended the connection. The core no
    // longer knows the client then, so nobody is told twice.
    core.Drop(id, DisconnectCause::ConnectionLost);
    EXPECT_THAT(outbox.calls, IsEmpty());
  }
}

// The verifier also records its arguments, which shows what the core asks it and how often.
// Refused clients are told the cause, closed and not counted.
TEST_F(RoomCoreTest, ConnectsWithATokenForThatPlayerAndAppAndRefusesOtherwise) {
  std::vector<std::string> asked;
  RecordingOutbox out;
  RoomCore checked(out,
                   [&](const std::string& id, const std::string& token, const std::string& appId) {
                     asked.push_back(id + "/" + token + "/" + appId);
                     return token == "token:" + id && appId == "app";
                   });
  auto connect = [&](ClientId c, ConnectRequest r) {
    // Cleared first, so the returned list holds only the answer to this one request.
    out.calls.clear();
    const Refusal refusal = checked.Handle(c, std::move(r));
    return std::pair{refusal, Describe(out.To(c))};
  };
  EXPECT_EQ(connect(1, ConnectAs("A")),
            (std::pair{Refusal::None, std::vector<std::string>{"connected"}}));
  EXPECT_EQ(checked.UserOf(1), "A");
  // One entry after one connect: the core asked once, with the user, the token and the app, in
  // that order.
  EXPECT_THAT(asked, ElementsAre("A/token:A/app"));
  EXPECT_EQ(connect(1, ConnectAs("A")).first, Refusal::InvalidState) << "already connected";

  const std::vector<std::string> refused{
      "disconnected " + std::to_string(static_cast<int>(DisconnectCause::AuthenticationRefused))};
  // The token fits the user, but the verifier accepts no app other than \"app\", so a token is not
  // good for every app.
  EXPECT_EQ(connect(2, ConnectAs("B", "other-app")), (std::pair{Refusal::AuthRefused, refused}));
  ConnectRequest otherUser = ConnectAs("B");
  // The token and the username parameter still say \"B\" while the user id says \"A\". A player
  // cannot connect under another's id with its own token.
  otherUser.auth.userId = "A";
  EXPECT_EQ(connect(3, otherUser), (std::pair{Refusal::AuthRefused, refused}));
  EXPECT_EQ(out.calls.back().kind, Call::Kind::Close);
  EXPECT_EQ(connect(4, ConnectAs(std::string(100, 'L'))), (std::pair{Refusal::TooLarge, refused}));
  // The names of the partition are bounded like the user name, before the token is checked.
  const std::string longName(65, 'x');
  EXPECT_EQ(connect(5, ConnectAs("C", longName)), (std::pair{Refusal::TooLarge, refused}));
  EXPECT_EQ(connect(6, ConnectAs("C", "app", longName)), (std::pair{Refusal::TooLarge, refused}));
  EXPECT_EQ(connect(7, ConnectAs("C", "app", "eu", longName)),
            (std::pair{Refusal::TooLarge, refused}));
  // A region of 64 bytes passes where 65 was refused just before, so 64 is the largest allowed.
  EXPECT_EQ(connect(8, ConnectAs("C", "app", std::string(64, 'r'))).first, Refusal::None);
  // Only clients 1 and 8 got in; the refused ones leave nothing behind.
  EXPECT_EQ(checked.ClientCount(), 2u);
}

// Each of the last three differs from the creator in exactly one part of the partition, so a part
// the core failed to compare would show as that one case.
TEST_F(RoomCoreTest, ClientsMeetOnlyWithTheSameAppRegionAndVersion) {
  Create(1, "r");
  struct Other {
    const char* name;
    ConnectRequest connect;
    bool meets;
  };
  const Other others[] = {
      {"same", ConnectAs("P2"), true},
      {"other app", ConnectAs("P3", "app2"), false},
      {"other region", ConnectAs("P4", "app", "us"), false},
      {"other version", ConnectAs("P5", "app", "eu", "1.5"), false},
  };
  ClientId id = 2;
  for (const Other& other : others) {
    SCOPED_TRACE(other.name);
    outbox.calls.clear();
    core.Handle(id, other.connect);
    core.Handle(id, JoinLobbyRequest{});
    // A room of another partition is missing from the list, and the join by name below must fail
    // too, so knowing the name does not help.
    EXPECT_THAT(Describe(outbox.To(id)),
                ElementsAre("connected", "joined lobby", other.meets ? "list r" : "list"));
    core.Handle(id, JoinRoomRequest{"r", "", {}});
    // The recorded messages were cleared above and the client is new, so a serial of 0 means that
    // it entered no room.
    EXPECT_EQ(SerialOf(id) != 0, other.meets);
    ++id;
  }
}

// --- background -------------------------------------------------------------------------------

TEST_F(RoomCoreTest, BackgroundTimeOutRunsOnPushedTimeAndARestartCountsFromThen) {
  // The core has no clock of its own here: Advance sets the time, and NextDue says when the next
  // time-out is due. That lets the test hit the moment exactly without waiting.
  Create(1, "r");
  core.Advance(10.0);
  core.Handle(1, BackgroundRequest{true, 5.f});
  // Set at 10 with 5 seconds, so due at 15.
  EXPECT_EQ(core.NextDue(), 15.0);
  core.Advance(12.0);
  core.Handle(1, BackgroundRequest{false, 0.f});
  EXPECT_EQ(core.NextDue(), std::nullopt) << "back in time: nothing armed";
  core.Handle(1, BackgroundRequest{true, 5.f});
  // Started again at 12, so due at 12 + 5 = 17. The 3 seconds left of the first run do not count,
  // nor does its start.
  EXPECT_EQ(core.NextDue(), 17.0);
  outbox.calls.clear();
  core.Advance(16.999);
  EXPECT_THAT(outbox.calls, IsEmpty());
  EXPECT_EQ(core.ClientCount(), 1u);
  // The due time itself counts as expired: nothing happened at 16.999, and 17.0 ends the
  // connection.
  core.Advance(17.0);
  EXPECT_THAT(Describe(outbox.To(1)),
              ElementsAre("disconnected " +
                          std::to_string(static_cast<int>(DisconnectCause::BackgroundTimeout))));
  EXPECT_EQ(core.ClientCount(), 0u);
  // The client was the only member, so its room goes with it.
  EXPECT_EQ(core.RoomCount(), 0u);
  EXPECT_EQ(core.NextDue(), std::nullopt);
  // An earlier time is ignored rather than refused with an error, so `Now` stays at 17.
  core.Advance(5.0);
  EXPECT_EQ(core.Now(), 17.0) << "time never goes back";
}

}  // namespace
}  // namespace kestrova::rooms
