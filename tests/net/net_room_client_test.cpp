// The network room client against a scripted peer: what it sends and when (Hello first, one
// message per frame), pings both ways, how each way a connection ends is reported, time-outs,
// unusable URLs, and destruction at any moment. Real time, bounded waits, 127.0.0.1 only.
#include "platform/net/net_room_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/engine/engine.h"
#include "tests/net/scripted_peer.h"

namespace kestrova::net {
namespace {

using namespace std::chrono_literals;
using rooms::Message;
using services::DisconnectCause;
using services::EventContent;
using services::PropertyValue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using testing::ScriptedPeer;
namespace wire = rooms::wire;

// --- URLs -------------------------------------------------------------------------------------

struct UrlCase {
  // Becomes part of the test's name, where gtest accepts only letters, digits and underscores.
  const char* name;
  const char* url;
  // Empty means that the URL must be refused.
  std::optional<ServerUrl> parsed;
};

// gtest finds this through the argument's namespace and prints the URL in messages instead of the
// struct's raw bytes.
void PrintTo(const UrlCase& c, std::ostream* os) {
  *os << c.url;
}

class ServerUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ServerUrlTest, ParsesOnlyWebSocketUrlsOfTheRoomEndpoint) {
  std::string error;
  const auto parsed = ParseServerUrl(GetParam().url, &error);
  EXPECT_EQ(parsed, GetParam().parsed);
  // Result and error text exclude each other: a parsed URL leaves the text empty, a refused one
  // must fill it.
  EXPECT_EQ(error.empty(), parsed.has_value()) << error;
}

// A missing port becomes 443 for wss and 80 for ws, and the brackets around an IPv6 address are
// not part of the host. The accepted cases have no path, "/" or "/rooms". Ports 0 and 65536 lie
// just outside the valid range of 1 to 65535.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerUrlTest,
    ::testing::Values(
        UrlCase{"AddressAndPort", "ws://127.0.0.1:7460", ServerUrl{false, "127.0.0.1", 7460}},
        UrlCase{"TlsDefaultPort", "wss://rooms.example.org",
                ServerUrl{true, "rooms.example.org", 443}},
        UrlCase{"PlainDefaultPort", "ws://example.org", ServerUrl{false, "example.org", 80}},
        UrlCase{"Ipv6WithRoomPath", "ws://[::1]:9000/rooms", ServerUrl{false, "::1", 9000}},
        UrlCase{"TrailingSlash", "wss://h:1/", ServerUrl{true, "h", 1}},
        UrlCase{"OtherScheme", "http://h:1", std::nullopt},
        UrlCase{"NoHost", "ws://", std::nullopt}, UrlCase{"OnlyAPort", "ws://:80", std::nullopt},
        UrlCase{"EmptyPort", "ws://h:", std::nullopt},
        UrlCase{"PortZero", "ws://h:0", std::nullopt},
        UrlCase{"PortTooLarge", "ws://h:65536", std::nullopt},
        UrlCase{"PortNotANumber", "ws://h:12ab", std::nullopt},
        UrlCase{"OtherPath", "ws://h:1/other", std::nullopt},
        UrlCase{"UnclosedIpv6", "ws://[::1:80", std::nullopt},
        UrlCase{"NotAnIpv6Address", "ws://[nothost]:1", std::nullopt},
        UrlCase{"UserInfo", "ws://user@h:1", std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

// --- against a scripted peer ------------------------------------------------------------------

class Recorder : public services::RoomListener {
 public:
  void OnConnectedToMaster() override { log.push_back("connected"); }
  void OnJoinedRoom() override { log.push_back("joined"); }
  // Turns the cause into text, so that a whole sequence of reports can be compared as a list of
  // strings. The switch has no default, which lets the compiler warn when a cause is added; "?"
  // catches values outside the enum.
  void OnDisconnected(DisconnectCause cause) override {
    log.push_back(std::string("disconnected ") + [cause] {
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
    }());
  }
  // Holds all kinds of report in order of arrival, so tests check order and number as well as
  // content.
  std::vector<std::string> log;
};

// A room with alice alone in it: actor 1 is the local player, the master and the only entry, in
// line with playerCount. Serial 7 is what the peer's texts show as "in room 7".
rooms::RoomView OwnRoom() {
  rooms::RoomView view;
  view.serial = 7;
  view.seq = 1;
  view.localActor = 1;
  view.master = 1;
  view.info.name = "r";
  view.info.playerCount = 1;
  view.players[1] = services::PlayerInfo{1, "alice", false, false, {}};
  return view;
}

class NetRoomClientTest : public ::testing::Test {
 protected:
  // Apart from the fixture's set-up so that each test picks its URL and options. The listener is
  // added before any connection starts, so no report is missed.
  void Make(const std::string& url, NetOptions options = {}) {
    client = std::make_unique<NetRoomClient>(engine, url, std::move(options));
    client->AddRoomListener(&recorder);
  }
  void StartConnecting() {
    // "app", "eu" and the version given below come back in the Hello text that ConnectThroughPeer
    // compares.
    client->ApplySettings({"app", true, "eu", services::Transport::WebSocket});
    services::AuthValues auth;
    auth.AddParameter(services::kAuthUsernameParameter, "alice");
    auth.AddParameter(services::kAuthTokenParameter, "token-of-alice");
    auth.userId = "alice";
    client->SetAuthValues(auth);
    client->SetLocalPlayerName("alice");
    ASSERT_TRUE(client->ConnectUsingSettings("1.4"));
  }
  // Runs frames until `done` holds; false after the bound.
  bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (true) {
      // Ticks before asking, so reports already waiting count at once. A step of 0.0 runs a frame
      // without advancing engine time; the time limits in these tests pass in real time.
      engine.Tick(0.0);
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // A few frames over a short while, for reports that must not come.
  void Linger() {
    // At least 100 ms in all: 20 frames, 5 ms apart.
    for (int i = 0; i < 20; ++i) {
      engine.Tick(0.0);
      std::this_thread::sleep_for(5ms);
    }
  }
  // Connected through the peer: the Hello read, ConnectedMessage applied.
  void ConnectThroughPeer(NetOptions options = {}) {
    Make(peer.url(), std::move(options));
    StartConnecting();
    // A failed ASSERT in this helper ends only the helper; the calling test carries on with the
    // failure recorded.
    ASSERT_TRUE(peer.Accept());
    ASSERT_THAT(peer.Read(), Optional(ElementsAre("hello v1 alice at app eu 1.4")));
    // Plays the service's acceptance. IsConnected() turns true only after a frame has applied it,
    // hence the wait.
    peer.Send({Message{rooms::ConnectedMessage{}}});
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }));
  }

  ScriptedPeer peer;
  engine::Engine engine;
  Recorder recorder;
  std::unique_ptr<NetRoomClient> client;  // last, so it goes first
};

TEST_F(NetRoomClientTest, SendsHelloFirstThenWhatEachFrameAskedAsOneMessage) {
  ConnectThroughPeer();
  // The client has to be in a room first, because the requests below are sent for that room's
  // serial.
  peer.Send({Message{rooms::EnteredRoomMessage{OwnRoom(), true}}});
  ASSERT_TRUE(Eventually([&] { return client->InRoom(); }));

  ASSERT_TRUE(client->RaiseEvent(50, EventContent::Text("6;0")));
  ASSERT_TRUE(client->RaiseEvent(172, EventContent::Int(-2)));
  ASSERT_TRUE(client->SetLocalPlayerProperties({{"lvl", PropertyValue::Int(3)}}));
  EXPECT_EQ(peer.Read(100ms), std::nullopt) << "requests wait for the end of the frame";
  // One frame sends all three requests as a single message, so one Read returns them together, in
  // the order of the calls.
  engine.Tick(0.0);
  EXPECT_THAT(peer.Read(),
              Optional(ElementsAre("event 50 in room 7: text 6;0", "event 172 in room 7: int -2",
                                   "properties in room 7: lvl")));

  // Sending at once does not wait for the frame.
  ASSERT_TRUE(client->RaiseEvent(51, EventContent::None()));
  // No tick follows the request here, so what the peer reads can only have been sent by this call.
  client->SendOutgoingCommands();
  EXPECT_THAT(peer.Read(), Optional(ElementsAre("event 51 in room 7: none")));
}

TEST_F(NetRoomClientTest, AnswersThePeersPingsAndPingsAPeerThatFellSilent) {
  NetOptions options;
  // Short, so that the silence in this test sets off a ping well within the 3 s reads.
  options.pingAfterSilence = 100ms;
  ConnectThroughPeer(options);

  peer.Send({wire::PingFrame{77}});
  // No engine frame runs between the ping and this read, so the client answers without waiting for
  // the game's loop. The same holds for the silence ping below.
  EXPECT_THAT(peer.Read(), Optional(ElementsAre("pong 77")));

  // Silent from here: the client asks whether the peer is still there, once per silence.
  auto frames = peer.ReadFrames(3s);
  ASSERT_TRUE(frames.has_value());
  // Exactly one frame in that message: the ping and nothing beside it.
  ASSERT_EQ(frames->size(), 1u);
  const auto* ping = std::get_if<wire::PingFrame>(&frames->front());
  ASSERT_NE(ping, nullptr) << testing::Describe(frames->front());
  EXPECT_EQ(peer.Read(50ms), std::nullopt) << "no second ping before an answer or the give-up";
  // Answering with the ping's own id ends this silence; the next ping then shows that a new
  // silence is counted from here.
  peer.Send({wire::PongFrame{ping->id}});
  auto next = peer.ReadFrames(3s);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(std::holds_alternative<wire::PingFrame>(next->front()));
  Linger();
  // Silence that ends in an answer is not reported to the game: only the first connection shows in
  // the log.
  EXPECT_THAT(recorder.log, ElementsAre("connected"));
}

TEST_F(NetRoomClientTest, APeerThatStaysSilentIsALostConnection) {
  NetOptions options;
  // The ping goes out after 50 ms and the client gives up after 300 ms, so the unanswered ping can
  // be read before the connection ends.
  options.pingAfterSilence = 50ms;
  options.silenceTimeout = 300ms;
  ConnectThroughPeer(options);
  // Only the start is compared, since the test does not fix the id the client picks.
  EXPECT_THAT(peer.Read(), Optional(ElementsAre(::testing::StartsWith("ping "))));
  ASSERT_TRUE(Eventually([&] { return recorder.log.size() == 2; }));
  EXPECT_THAT(recorder.log, ElementsAre("connected", "disconnected ConnectionLost"));
  EXPECT_TRUE(peer.ClientClosed());
  // With the connection gone there is nothing to sync with, so Sync reports false.
  EXPECT_FALSE(client->Sync(1s));
}

// How a connection ends, and what the game hears of it.
struct EndingCase {
  const char* name;
  bool connectedFirst;  // the peer accepts the connection first
  // Runs once the peer has read Hello and, when connectedFirst is set, once the client reports
  // itself connected.
  std::function<void(ScriptedPeer&)> act;
  std::vector<std::string> reports;  // after "connected", when connectedFirst
  // Chooses the closing check: a ping that must be answered, or a connection the peer must see
  // closed.
  bool stays;                        // the connection is still up afterwards
};

void PrintTo(const EndingCase& c, std::ostream* os) {
  *os << c.name;
}

// Joins the fixture's peer, client and helpers with a parameter, so each case starts with a new
// peer and client.
class NetRoomClientEndingTest : public NetRoomClientTest,
                                public ::testing::WithParamInterface<EndingCase> {};

TEST_P(NetRoomClientEndingTest, ReportsTheMatchingDisconnection) {
  const EndingCase& c = GetParam();
  Make(peer.url());
  StartConnecting();
  ASSERT_TRUE(peer.Accept());
  // Takes Hello off the connection first, so that a later Read returns only what the case itself
  // brought about.
  ASSERT_TRUE(peer.Read().has_value());
  std::vector<std::string> expected;
  if (c.connectedFirst) {
    peer.Send({Message{rooms::ConnectedMessage{}}});
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }));
    expected.push_back("connected");
  }
  c.act(peer);
  // For DroppedAfterAccepting this makes "connected", "disconnected ConnectionLost"; for
  // RateLimited it stays at "connected" alone.
  expected.insert(expected.end(), c.reports.begin(), c.reports.end());
  // Accepts a longer log on purpose: the frames in Linger give a surplus report time to come in,
  // and the exact comparison after it then fails. When no report is expected, this wait ends at
  // once and Linger alone gives the client time to react.
  ASSERT_TRUE(Eventually([&] { return recorder.log.size() >= expected.size(); }));
  Linger();
  EXPECT_EQ(recorder.log, expected);
  EXPECT_EQ(client->IsConnected(), c.stays);
  if (c.stays) {
    // An answered ping shows that the connection really works, beyond what IsConnected() claims.
    peer.Send({wire::PingFrame{5}});
    EXPECT_THAT(peer.Read(), Optional(ElementsAre("pong 5")));
  } else {
    EXPECT_TRUE(peer.ClientClosed());
  }
}

// The case using this needs a frame that the client cannot decode; if the protocol gave these
// bytes a meaning, the case would test something else.
std::vector<std::uint8_t> UnknownKindFrame() {
  return {1, 0, 0, 0, '~'};
}

// The pattern behind the table: an end before the service has accepted is ConnectFailed, one after
// it is ConnectionLost, and a cause named by the service itself replaces both.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetRoomClientEndingTest,
    ::testing::Values(
        EndingCase{"DroppedBeforeAccepting",
                   false,
                   [](ScriptedPeer& p) { p.Drop(); },
                   {"disconnected ConnectFailed"},
                   false},
        EndingCase{"DroppedAfterAccepting",
                   true,
                   [](ScriptedPeer& p) { p.Drop(); },
                   {"disconnected ConnectionLost"},
                   false},
        EndingCase{"OtherProtocolVersion",
                   false,
                   [](ScriptedPeer& p) {
                     // Comes in place of the acceptance, so the game hears of a failed attempt and
                     // not of a lost connection.
                     p.Send({wire::ErrorFrame{wire::ErrorCode::VersionMismatch, "speaks 2"}});
                   },
                   {"disconnected ConnectFailed"},
                   false},
        EndingCase{"Goodbye",
                   true,
                   [](ScriptedPeer& p) { p.Send({wire::GoodbyeFrame{"maintenance"}}); },
                   {"disconnected ConnectionLost"},
                   false},
        EndingCase{"IdleError",
                   true,
                   [](ScriptedPeer& p) {
                     p.Send({wire::ErrorFrame{wire::ErrorCode::IdleTimeout, "silent"}});
                   },
                   {"disconnected ConnectionLost"},
                   false},
        EndingCase{"UndecodableFrame",
                   true,
                   [](ScriptedPeer& p) { p.SendBytes(UnknownKindFrame()); },
                   {"disconnected ConnectionLost"},
                   false},
        EndingCase{"TruncatedFrame",
                   true,
                   [](ScriptedPeer& p) {
                     p.SendBytes({9, 0, 0, 0, 'C'});
                   },
                   {"disconnected ConnectionLost"},
                   false},
        EndingCase{"TextMessage",
                   true,
                   [](ScriptedPeer& p) { p.SendText("hello"); },
                   {"disconnected ConnectionLost"},
                   false},
        // The service says why; the close that follows is no second report.
        EndingCase{
            "TokenRefused",
            false,
            [](ScriptedPeer& p) {
              p.Send({Message{rooms::DisconnectedMessage{DisconnectCause::AuthenticationRefused}}});
              p.Drop();
            },
            {"disconnected AuthenticationRefused"},
            false},
        // A dropped request leaves the connection as it was.
        EndingCase{"RateLimited",
                   true,
                   [](ScriptedPeer& p) {
                     // Both codes concern single requests. Unlike VersionMismatch and IdleTimeout
                     // above, they must not end the connection or reach the listener.
                     p.Send({wire::ErrorFrame{wire::ErrorCode::RateLimited, "slow down"},
                             wire::ErrorFrame{wire::ErrorCode::Refused, "no"}});
                   },
                   {},
                   true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(NetRoomClientTest, ConnectingWhereNothingListensFails) {
  std::string url;
  {
    // Exists just long enough to get a real address; once it is destroyed, nothing listens there.
    ScriptedPeer gone;
    url = gone.url();
  }
  Make(url);
  StartConnecting();
  ASSERT_TRUE(Eventually([&] { return !recorder.log.empty(); }));
  EXPECT_THAT(recorder.log, ElementsAre("disconnected ConnectFailed"));
}

TEST_F(NetRoomClientTest, APeerThatNeverAnswersTheUpgradeTimesOut) {
  NetOptions options;
  options.connectTimeout = 200ms;
  Make(peer.url(), options);
  StartConnecting();
  // Takes the TCP connection but leaves the WebSocket upgrade unanswered, so the client's own
  // connectTimeout of 200 ms has to end the attempt, well inside the 5 s that Eventually allows.
  ASSERT_TRUE(peer.Accept(5s, /*handshake=*/false));
  ASSERT_TRUE(Eventually([&] { return !recorder.log.empty(); }));
  EXPECT_THAT(recorder.log, ElementsAre("disconnected ConnectFailed"));
}

TEST_F(NetRoomClientTest, AnUnusableUrlFailsEveryConnection) {
  // A scheme that ParseServerUrl refuses. Neither the constructor nor ConnectUsingSettings fails
  // on it; the game learns of it as a ConnectFailed report, like any other failed attempt.
  Make("http://127.0.0.1:1");
  StartConnecting();
  EXPECT_FALSE(client->Sync(1s));
  ASSERT_TRUE(Eventually([&] { return !recorder.log.empty(); }));
  EXPECT_THAT(recorder.log, ElementsAre("disconnected ConnectFailed"));
  // The next attempt fails the same way instead of hanging.
  recorder.log.clear();
  // Uses the settings and sign-in values of the first attempt, which the failure has not cleared.
  ASSERT_TRUE(client->ConnectUsingSettings("1.4"));
  ASSERT_TRUE(Eventually([&] { return !recorder.log.empty(); }));
  EXPECT_THAT(recorder.log, ElementsAre("disconnected ConnectFailed"));
}

TEST_F(NetRoomClientTest, DisconnectingSendsAtOnceAndEndsOnTheServicesAnswer) {
  ConnectThroughPeer();
  client->Disconnect();
  // Read without a tick in between, which shows that Disconnect() does not wait for the end of the
  // frame as other requests do.
  EXPECT_THAT(peer.Read(), Optional(ElementsAre("disconnect")));
  // The client reports the end with the cause given in this answer; the closing of the connection
  // that follows must not add a second report.
  peer.Send({Message{rooms::DisconnectedMessage{DisconnectCause::ClientRequest}}});
  ASSERT_TRUE(Eventually([&] { return recorder.log.size() == 2; }));
  Linger();
  EXPECT_THAT(recorder.log, ElementsAre("connected", "disconnected ClientRequest"));
  EXPECT_TRUE(peer.ClientClosed());
}

// The client goes away at different moments; nothing it left behind may run or crash later.
TEST(NetRoomClientLifetimeTest, MayBeDestroyedAtAnyMoment) {
  struct Moment {
    const char* name;
    // Brings a newly connecting client to the moment at which it is destroyed.
    std::function<void(ScriptedPeer&, NetRoomClient&, engine::Engine&)> reach;
  };
  const Moment moments[] = {
      {"while connecting", [](ScriptedPeer&, NetRoomClient&, engine::Engine&) {}},
      {"during the upgrade",
       [](ScriptedPeer& peer, NetRoomClient&, engine::Engine&) { peer.Accept(5s, false); }},
      {"with messages posted but not applied",
       [](ScriptedPeer& peer, NetRoomClient&, engine::Engine&) {
         ASSERT_TRUE(peer.Accept());
         ASSERT_TRUE(peer.Read().has_value());
         // The pong is written after the message before it was posted.
         peer.Send({Message{rooms::ConnectedMessage{}},
                    Message{rooms::EnteredRoomMessage{OwnRoom(), true}}, wire::PingFrame{1}});
         // The pong shows that the client has received everything before it. No frame has run yet,
         // so both messages are still waiting when the client goes.
         ASSERT_THAT(peer.Read(), Optional(ElementsAre("pong 1")));
       }},
      {"with requests not yet sent",
       [](ScriptedPeer& peer, NetRoomClient& client, engine::Engine& engine) {
         ASSERT_TRUE(peer.Accept());
         ASSERT_TRUE(peer.Read().has_value());
         peer.Send({Message{rooms::ConnectedMessage{}},
                    Message{rooms::EnteredRoomMessage{OwnRoom(), true}}, wire::PingFrame{1}});
         ASSERT_THAT(peer.Read(), Optional(ElementsAre("pong 1")));
         // Applies the waiting messages, so the client is in the room and accepts the event below.
         // No further frame runs before the destruction, so that event is still unsent.
         engine.Tick(0.0);
         ASSERT_TRUE(client.RaiseEvent(50, EventContent::Text("6;0")));
       }},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    ScriptedPeer peer;
    engine::Engine engine;
    Recorder recorder;
    auto client = std::make_unique<NetRoomClient>(engine, peer.url());
    client->AddRoomListener(&recorder);
    // Empty values are enough, because no moment here looks at what Hello contains.
    client->SetAuthValues({});
    ASSERT_TRUE(client->ConnectUsingSettings("1.4"));
    moment.reach(peer, *client, engine);
    // Taken before the destruction, so a report made by the destructor itself fails the comparison
    // as much as one from the frames after it.
    const auto before = recorder.log;
    client.reset();
    // Gives anything still queued on the engine the chance to run after the client is gone.
    for (int i = 0; i < 5; ++i) engine.Tick(0.0);
    EXPECT_EQ(recorder.log, before);
  }
}

}  // namespace
}  // namespace kestrova::net
