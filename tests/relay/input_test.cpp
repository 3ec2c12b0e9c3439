// Bad input from a client: each kind gets its error frame, is counted, and closes only that
// connection, while an honest room on the same server keeps relaying.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "relay_fixture.h"

namespace kestrova::relay::testing {
namespace {

// Sends one bad message per test from a client of its own and checks that an honest room on the
// same server does not notice. BadInputs is the table: each entry says how to send the message,
// which error code should come back and which counter should move. Most entries are raw bytes
// built from Header, a four-byte length with the low byte first, and EventFrame, a valid frame to
// cut or repeat. The last test covers well-formed requests that the room core refuses, after which
// the connection stays open.
std::vector<std::uint8_t> Header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

std::vector<std::uint8_t> EventFrame(rooms::RoomSerial room) {
  std::vector<std::uint8_t> bytes;
  wire::AppendRequest(rooms::RaiseEventRequest{room, 7, services::EventContent::Text("hello")},
                      bytes);
  return bytes;
}

// Noise from a fixed seed.
std::vector<std::uint8_t> RandomBytes() {
  // The C++ standard fixes this generator's output for a given seed, so repeated calls return the
  // same bytes. The table relies on it: one call supplies the message and others the expected
  // verdict.
  std::mt19937 random(20240611);
  std::vector<std::uint8_t> bytes(300);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// The codec's own verdict on a message: the first fault of its frames.
std::optional<wire::ErrorCode> VerdictOf(const std::vector<std::uint8_t>& message) {
  wire::FrameReader reader(message, wire::kMaxClientFrameBytes);
  wire::Fault fault;
  // Next returns nothing both at the end of the message and on a framing fault, so failed() is
  // needed afterwards to tell them apart. No value means every frame decoded.
  while (auto body = reader.Next(fault))
    if (!wire::DecodeClientFrame(*body, fault)) return fault.code;
  if (reader.failed()) return fault.code;
  return std::nullopt;
}

// Fit for the codec's verdicts only: any code but the two named counts as Malformed, so
// NotAuthenticated would be mapped wrongly.
RefusedInput RefusalOf(wire::ErrorCode code) {
  switch (code) {
    case wire::ErrorCode::UnknownKind:
      return RefusedInput::UnknownKind;
    case wire::ErrorCode::TooLarge:
      return RefusedInput::TooLarge;
    default:
      return RefusedInput::Malformed;
  }
}

// The message is sent by a function because the room's serial is known only once the test has
// created the room.
struct BadInput {
  const char* name;
  bool helloFirst;  // the attacker is connected and in the honest room first
  // The message (or messages) the attacker sends.
  std::function<void(TestClient&, rooms::RoomSerial room)> send;
  std::optional<wire::ErrorCode> error;  // none: refused by the WebSocket layer itself
  RefusedInput counted;
};

std::vector<BadInput> BadInputs() {
  // Turns a maker of bytes into a send function. The maker is captured by value, since the result
  // outlives this call.
  auto raw = [](std::function<std::vector<std::uint8_t>(rooms::RoomSerial)> make) {
    return [make](TestClient& client, rooms::RoomSerial room) { client.SendRaw(make(room)); };
  };
  return {
      {"RandomBytes", true,
       [bytes = RandomBytes()](TestClient& client, rooms::RoomSerial) { client.SendRaw(bytes); },
       VerdictOf(RandomBytes()), RefusalOf(*VerdictOf(RandomBytes()))},
      {"RandomBody", true, raw([](rooms::RoomSerial) {
         // The length is true: 40 is the kind byte plus 39 bytes of noise. Framing therefore
         // passes and the fault has to be found in the fields.
         std::vector<std::uint8_t> bytes = Header(40);
         bytes.push_back('E');  // an event whose fields are noise
         std::mt19937 random(11);
         for (int i = 0; i < 39; ++i) bytes.push_back(static_cast<std::uint8_t>(random() | 0x80));
         return bytes;
       }),
       wire::ErrorCode::Malformed, RefusedInput::Malformed},
      {"OversizedMessage", true, raw([](rooms::RoomSerial room) {
         std::vector<std::uint8_t> bytes;
         // Adds whole valid frames until the total is just over the limit, so no single frame is
         // at fault and only the message size is.
         while (bytes.size() <= wire::kMaxClientMessageBytes) {
           const auto frame = EventFrame(room);
           bytes.insert(bytes.end(), frame.begin(), frame.end());
         }
         return bytes;
       }),
       wire::ErrorCode::TooLarge, RefusedInput::TooLarge},
      {"FarOversizedMessage", true, raw([](rooms::RoomSerial) {
         // Far enough over the limit that the WebSocket layer drops it before any frame is read,
         // hence no error frame, though it still counts as TooLarge.
         return std::vector<std::uint8_t>(5 * wire::kMaxClientMessageBytes, 'x');
       }),
       std::nullopt, RefusedInput::TooLarge},
      {"OversizedFrame", true, raw([](rooms::RoomSerial) {
         // The body really is one byte over the limit: the kind byte plus kMaxClientFrameBytes
         // zeros. The header tells the truth, so the refusal is for size and not for a cut frame.
         std::vector<std::uint8_t> bytes = Header(wire::kMaxClientFrameBytes + 1);
         bytes.push_back('E');
         bytes.resize(bytes.size() + wire::kMaxClientFrameBytes, 0);
         return bytes;
       }),
       wire::ErrorCode::TooLarge, RefusedInput::TooLarge},
      {"FrameCutShort", true, raw([](rooms::RoomSerial room) {
         std::vector<std::uint8_t> bytes = EventFrame(room);
         bytes.resize(bytes.size() - 3);  // the header promises more than follows
         return bytes;
       }),
       wire::ErrorCode::Malformed, RefusedInput::Malformed},
      {"BodyCutShort", true, raw([](rooms::RoomSerial room) {
         std::vector<std::uint8_t> frame = EventFrame(room);
         // Takes off the old header and the last two bytes, then writes a header for the shorter
         // length. Unlike FrameCutShort, the framing is right and only the event's fields run out.
         std::vector<std::uint8_t> body(frame.begin() + wire::kFrameHeaderBytes, frame.end() - 2);
         std::vector<std::uint8_t> bytes = Header(static_cast<std::uint32_t>(body.size()));
         bytes.insert(bytes.end(), body.begin(), body.end());
         return bytes;
       }),
       wire::ErrorCode::Malformed, RefusedInput::Malformed},
      {"EmptyFrame", true, raw([](rooms::RoomSerial) { return Header(0); }),
       wire::ErrorCode::Malformed, RefusedInput::Malformed},
      {"UnknownKind", true, raw([](rooms::RoomSerial) {
         std::vector<std::uint8_t> bytes = Header(3);
         bytes.insert(bytes.end(), {'Z', 1, 2});
         return bytes;
       }),
       wire::ErrorCode::UnknownKind, RefusedInput::UnknownKind},
      {"GoodFramesThenGarbage", true, raw([](rooms::RoomSerial room) {
         // Both frames travel in one message. The second has a correct length of 2, so it is
         // refused for its kind '~', after the event before it has been read.
         std::vector<std::uint8_t> bytes = EventFrame(room);
         const auto junk = Header(2);
         bytes.insert(bytes.end(), junk.begin(), junk.end());
         bytes.insert(bytes.end(), {'~', '~'});
         return bytes;
       }),
       wire::ErrorCode::UnknownKind, RefusedInput::UnknownKind},
      {"TextMessage", true,
       [](TestClient& client, rooms::RoomSerial) {
         const std::string text = "{\"hello\": 1}";
         client.SendRaw({text.begin(), text.end()}, false);
       },
       wire::ErrorCode::Malformed, RefusedInput::Malformed},
      {"SecondHello", true,
       [](TestClient& client, rooms::RoomSerial) {
         // The credentials are good and belong to another player, so it is the repeated Hello that
         // is refused.
         client.Hello(RelayTest::Player(9), RelayTest::Token(RelayTest::Player(9)), kApp);
       },
       wire::ErrorCode::Malformed, RefusedInput::Malformed},
      {"RequestBeforeHello", false,
       [](TestClient& client, rooms::RoomSerial) {
         client.Send(wire::ClientFrame{rooms::Request{rooms::JoinLobbyRequest{}}});
       },
       wire::ErrorCode::NotAuthenticated, RefusedInput::NotAuthenticated},
      {"EventBeforeHello", false,
       [](TestClient& client, rooms::RoomSerial room) {
         // The serial is that of a room that exists, so the only thing wrong is that no Hello came
         // first.
         client.Send(wire::ClientFrame{
             rooms::Request{rooms::RaiseEventRequest{room, 7, services::EventContent::Int(1)}}});
       },
       wire::ErrorCode::NotAuthenticated, RefusedInput::NotAuthenticated},
  };
}

class BadInputTest : public RelayTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, IsAnsweredCountedAndClosesOnlyItsConnection) {
  Start();
  auto a = Connect(1);
  auto b = Connect(2);
  const rooms::RoomView viewA = Create(*a, "honest");
  const rooms::RoomView viewB = Join(*b, "honest");
  ExpectRelay(*a, viewA, *b, 1);

  const BadInput& bad = GetParam();
  std::unique_ptr<TestClient> attacker;
  if (bad.helloFirst) {
    attacker = Connect(3);
    Join(*attacker, "honest");
  } else {
    attacker = Open();
  }
  bad.send(*attacker, viewA.serial);

  if (bad.error) {
    auto error = attacker->Await<wire::ErrorFrame>();
    ASSERT_TRUE(error) << "no error frame";
    EXPECT_EQ(error->code, *bad.error) << error->text;
    EXPECT_FALSE(error->text.empty());
  }
  EXPECT_TRUE(attacker->AwaitClosed());
  // Whatever the server sent on the way out was readable to the client.
  EXPECT_EQ(attacker->decodeFaults(), 0u);

  // The honest room goes on both ways; a member that went bad has left it (after what it sent
  // before the bad frame).
  if (bad.helloFirst) {
    EXPECT_TRUE(a->Await<rooms::PlayerLeftMessage>());
    EXPECT_TRUE(b->Await<rooms::PlayerLeftMessage>());
  }
  ExpectRelay(*a, viewA, *b, 2);
  ExpectRelay(*b, viewB, *a, 3);
  // Both counters must be exactly 1, so one bad message may not be counted twice.
  EXPECT_TRUE(AwaitMetrics([&](const MetricsSnapshot& m) {
    return m.Refused(bad.counted) == 1 && m.Closed(CloseCause::ProtocolError) == 1;
  })) << RefusedInputName(bad.counted);
  const MetricsSnapshot metrics = server->Metrics();
  EXPECT_EQ(metrics.clients, 2u);
  EXPECT_EQ(metrics.rooms, 1u);
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadInputTest, ::testing::ValuesIn(BadInputs()),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(RelayTest, RefusalsOfTheRoomCoreAreAnsweredAndTheConnectionStays) {
  ServerOptions options = TestOptions();
  options.limits.core.maxPropertyBytes = 16;
  Start(options);
  auto a = Connect(1);
  auto b = Connect(2);
  const rooms::RoomView view = Create(*a, "limits");
  Join(*b, "limits");

  // Expects the code Refused, which reports a rule of the room core and, unlike the codes in the
  // table, does not close the connection.
  auto good = [&](const char* what, rooms::Request request) {
    a->Send(wire::ClientFrame{std::move(request)});
    auto error = a->Await<wire::ErrorFrame>();
    ASSERT_TRUE(error) << what;
    EXPECT_EQ(error->code, wire::ErrorCode::Refused) << what;
  };
  good("reserved code", rooms::RaiseEventRequest{view.serial, 200, services::EventContent::Int(1)});
  // The value is 64 characters long against the limit of 16 set above.
  good("over the property limit",
       rooms::SetPlayerPropertiesRequest{
           view.serial, {{"k", services::PropertyValue::Text(std::string(64, 'v'))}}});
  // A failed join has its own answer and gets no error frame besides.
  a->Send(wire::ClientFrame{rooms::Request{rooms::JoinRoomRequest{"elsewhere", "", {}}}});
  auto failed = a->Await<rooms::RoomRequestFailedMessage>();
  ASSERT_TRUE(failed);
  ExpectRelay(*a, view, *b, 4);
  // Await has taken the failed join's answer, so an extra error frame for that join would be left
  // here.
  EXPECT_TRUE(a->inbox().empty());
  EXPECT_FALSE(a->closed());
  const MetricsSnapshot metrics = server->Metrics();
  EXPECT_EQ(metrics.Refused(RefusedInput::CoreReservedCode), 1u);
  EXPECT_EQ(metrics.Refused(RefusedInput::CoreTooLarge), 1u);
}

}  // namespace
}  // namespace kestrova::relay::testing
