// The chat service's wire codec: every frame kind survives a round trip (decoded and encoded
// again it gives the same bytes, so no field is lost or changed), malformed bodies are refused
// with the right code, and random or damaged bytes never crash the decoder nor decode into a
// value whose encoding differs from the input.
#include "server/chat/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kestrova::chat::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The body of the first frame of `framed` (after its length header).
std::span<const std::uint8_t> Body(const Bytes& framed) {
  // The span points into `framed` and copies nothing, so the vector must outlive it. It runs to
  // the end of the buffer and does not read the length header, which is right as long as the
  // buffer holds exactly one frame.
  return std::span<const std::uint8_t>(framed).subspan(rooms::wire::kFrameHeaderBytes);
}

// The player's id goes in twice, as the username parameter and as `userId`, so a hello frame has
// to carry the parameter list and the separate id field.
services::AuthValues Auth() {
  services::AuthValues auth;
  auth.AddParameter(services::kAuthUsernameParameter, "A000000000000001");
  auth.AddParameter(services::kAuthTokenParameter, "token.text");
  auth.userId = "A000000000000001";
  return auth;
}

TEST(ChatWireTest, EveryClientFrameSurvivesARoundTrip) {
  // The values sit at the edges of the format: an empty name list, a status with and without its
  // optional message, the status 255, the largest 32-bit request id and a text with a two-byte
  // UTF-8 character.
  const std::vector<ClientFrame> frames = {
      HelloFrame{kProtocolVersion, {"app", "1.4", Auth()}},
      Request{DisconnectRequest{}},
      Request{SubscribeRequest{7, {"invitationsChannel", "b"}}},
      Request{UnsubscribeRequest{8, {}}},
      Request{PublishRequest{9, "invitationsChannel", "h\xc3\xa9llo"}},
      Request{SetStatusRequest{10, 2, std::nullopt}},
      Request{SetStatusRequest{11, 255, "in a match"}},
      Request{FollowRequest{12, {"A000000000000001", "B000000000000002"}}},
      Request{UnfollowRequest{0xFFFFFFFFu, {"A000000000000001"}}},
      Request{PrivateMessageRequest{13, "B000000000000002", "INVITE_TO_PLAY_PRIVATE;G;500;4821"}},
      PingFrame{42},
      PongFrame{43},
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Bytes encoded;
    chat::wire::Append(frames[i], encoded);
    Fault fault;
    auto decoded = chat::wire::DecodeClientFrame(Body(encoded), fault);
    // This is fatal because the lines below dereference `decoded`. The frame number and the
    // fault's detail tell which entry of the table was refused and why.
    ASSERT_TRUE(decoded) << "frame " << i << ": " << fault.detail;
    EXPECT_EQ(decoded->index(), frames[i].index()) << "frame " << i;
    Bytes again;
    chat::wire::Append(*decoded, again);
    // Bytes are compared instead of frames, so the frame types need no equality operator. A field
    // the decoder dropped or changed would alter the second encoding.
    EXPECT_EQ(again, encoded) << "frame " << i;
  }
}

TEST(ChatWireTest, EveryServerFrameSurvivesARoundTrip) {
  using services::ChatDisconnectCause;
  using services::ChatError;
  // A refusal with an empty text and statuses with and without a message are listed side by side,
  // because an empty or absent string is easily lost in a round trip.
  const std::vector<ServerFrame> frames = {
      Message{ConnectedMessage{"A000000000000001"}},
      Message{DisconnectedMessage{ChatDisconnectCause::SessionEnded}},
      Message{DisconnectedMessage{ChatDisconnectCause::Flooding}},
      Message{AckMessage{5}},
      Message{RefusedMessage{6, ChatError::Offline, "not delivered: B is offline"}},
      Message{RefusedMessage{7, ChatError::Invalid, ""}},
      Message{ChannelMessage{"invitationsChannel", "A000000000000001", "hi"}},
      Message{StatusMessage{"A000000000000001", 0, std::nullopt}},
      Message{StatusMessage{"A000000000000001", 3, "busy"}},
      Message{PrivateMessage{"A000000000000001", "INVITE_TO_PLAY_PRIVATE;G;500;4821"}},
      PingFrame{1},
      PongFrame{2},
      ErrorFrame{ErrorCode::RateLimited, "slow down"},
      GoodbyeFrame{"bye"},
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Bytes encoded;
    chat::wire::Append(frames[i], encoded);
    Fault fault;
    auto decoded = chat::wire::DecodeServerFrame(Body(encoded), fault);
    ASSERT_TRUE(decoded) << "frame " << i << ": " << fault.detail;
    EXPECT_EQ(decoded->index(), frames[i].index()) << "frame " << i;
    Bytes again;
    chat::wire::Append(*decoded, again);
    EXPECT_EQ(again, encoded) << "frame " << i;
  }
}

// One row of the table of refusals: `name` labels a failure, `body` is what the decoder gets
// without a length header, and `code` is the fault it must report.
struct BadBody {
  const char* name;
  Bytes body;
  ErrorCode code;
};

// Unlike Body this returns a copy, so the caller may cut or damage the bytes after the encoded
// frame is gone.
Bytes BodyOf(const ClientFrame& frame) {
  Bytes encoded;
  chat::wire::Append(frame, encoded);
  return Bytes(encoded.begin() + rooms::wire::kFrameHeaderBytes, encoded.end());
}

TEST(ChatWireTest, MalformedClientBodiesAreRefusedWithTheirCode) {
  Bytes publish = BodyOf(Request{PublishRequest{1, "c", "text"}});
  // The text is the last field of a publish, so dropping one byte leaves its length prefix
  // promising one byte more than there is.
  Bytes truncated(publish.begin(), publish.end() - 1);
  Bytes trailing = publish;
  trailing.push_back(0);
  Bytes notUtf8 = publish;
  // 0xFF occurs nowhere in valid UTF-8. The length stays right, so the check of the text itself
  // has to refuse this body.
  notUtf8.back() = 0xFF;
  Bytes status = BodyOf(Request{SetStatusRequest{1, 2, "m"}});
  // The index skips 1 byte of kind, 4 of request id and 2 of status, which gives 7. The byte there
  // was 1 for a message that is present; 2 is neither absent nor present.
  status[1 + 4 + 2] = 2;  // the presence byte of the message
  Bytes hello = BodyOf(HelloFrame{kProtocolVersion + 1, {"app", "1.4", Auth()}});
  // After the kind and a 4-byte id comes a 4-byte little-endian count, FF FF 00 00. No names
  // follow, yet TooLarge is expected, so the count limit has to be checked before the bytes left.
  Bytes longList = {'S', 1, 0, 0, 0, 0xFF, 0xFF, 0, 0};         // 65535 names
  // The count is 3, but the four bytes after it can hold the length of one empty name and no more.
  Bytes shortList = {'F', 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};  // 3 names, room for 1
  const std::vector<BadBody> cases = {
      {"an empty body", {}, ErrorCode::Malformed},
      {"an unknown kind", {'L'}, ErrorCode::UnknownKind},
      {"a truncated publish", truncated, ErrorCode::Malformed},
      {"trailing bytes", trailing, ErrorCode::Malformed},
      {"a text that is not UTF-8", notUtf8, ErrorCode::Malformed},
      {"a presence byte of 2", status, ErrorCode::Malformed},
      {"another protocol version", hello, ErrorCode::VersionMismatch},
      {"a list over its count limit", longList, ErrorCode::TooLarge},
      {"a list longer than the bytes left", shortList, ErrorCode::Malformed},
  };
  for (const BadBody& c : cases) {
    Fault fault;
    EXPECT_FALSE(chat::wire::DecodeClientFrame(c.body, fault)) << c.name;
    EXPECT_EQ(fault.code, c.code) << c.name << ": " << fault.detail;
    // A refusal must also explain itself: a code with an empty detail fails the case.
    EXPECT_FALSE(fault.detail.empty()) << c.name;
  }
}

TEST(ChatWireTest, RandomAndDamagedBytesNeverDecodeIntoSomethingElse) {
  // The fixed seed makes each run produce the same bodies, so the round number in a failure is
  // enough to reproduce it.
  std::mt19937 random(20261225);
  const Bytes seed = BodyOf(Request{FollowRequest{3, {"A000000000000001", "B"}}});
  for (int round = 0; round < 20000; ++round) {
    Bytes body = seed;
    if (round % 2 == 0) {
      // Even rounds build a body of 0 to 39 random bytes. The first byte is then replaced by one
      // of eleven letters, so that the rounds are not spent on unknown kinds.
      body.resize(random() % 40);
      for (auto& b : body) b = static_cast<std::uint8_t>(random());
      if (!body.empty()) body[0] = "HDSUPTFXMio"[random() % 11];
    } else {
      // Odd rounds flip a single bit of a valid follow request. The mask has exactly one bit set,
      // so the body differs from the seed.
      body[random() % body.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    }
    Fault fault;
    // A refusal is a good result here. If the body is accepted, encoding the value must give back
    // exactly these bytes, so two different bodies cannot decode into the same value unnoticed.
    if (auto decoded = chat::wire::DecodeClientFrame(body, fault)) {
      Bytes again;
      chat::wire::Append(*decoded, again);
      EXPECT_EQ(Bytes(again.begin() + rooms::wire::kFrameHeaderBytes, again.end()), body)
          << "round " << round;
    }
  }
}

}  // namespace
}  // namespace kestrova::chat::wire
