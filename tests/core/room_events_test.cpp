// Room-event payloads: the layout each encoder writes, what each decoder accepts and refuses,
// texts with the separator, and who may speak for which seat or player.
#include "core/room_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/static_strings.h"

namespace kestrova {
namespace {

using services::EventContent;

// The bar goes in front of each part but the first, so an empty field still shows as a gap: {"A1",
// "", "B2"} gives "A1||B2". Bars inside a part are not escaped, so expected texts in the table
// must be written with that in mind.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + parts[i];
  return out;
}

// Decodes by code and lists the decoded fields joined by '|', or gives nothing (checking that
// a refusal always comes with a reason).
std::optional<std::string> DecodeByCode(std::uint8_t code, const EventContent& c, int seats) {
  // Takes any decoder's result together with a function that lists its fields. The lister runs
  // only on success, because a refused result holds no event to read.
  auto out = [](const auto& decoded, auto fields) -> std::optional<std::string> {
    if (!decoded) {
      EXPECT_FALSE(decoded.error().empty()) << "a refusal must say why";
      return std::nullopt;
    }
    return Join(fields(*decoded));
  };
  using S = std::vector<std::string>;
  // Numbers are compared as printed integers, not as they stood on the wire, so "06;3" has to come
  // out as "6|3".
  auto n = [](int v) { return std::to_string(v); };
  // Only the dice, pawn and turn decoders take the number of seats, since theirs are the only
  // payloads here that carry a seat.
  switch (code) {
    case 50:
      return out(DecodeDiceRoll(c, seats), [&](auto& e) { return S{n(e.steps), n(e.seat)}; });
    case 51:
      return out(DecodePawnMove(c, seats), [&](auto& e) {
        return S{n(e.pawn), n(e.seat), n(e.steps)};
      });
    // An event without fields still needs a visible result, so a fixed word stands for "accepted"
    // and keeps it apart from a refusal.
    case 171:
      return out(DecodeBeginPrivateGame(c), [](auto&) { return S{"none"}; });
    case 172:
      return out(DecodeNextPlayerTurn(c, seats), [&](auto& e) { return S{n(e.seat)}; });
    case 173:
      return out(DecodeStartWithBots(c), [](auto&) { return S{"none"}; });
    case 174:
      return out(DecodeStartGame(c), [](auto&) { return S{"none"}; });
    case 175:
      return out(DecodeChatMessage(c), [](auto& e) { return S{e.message, e.senderId}; });
    case 176:
      return out(DecodeChatEmoji(c), [&](auto& e) { return S{n(e.emoji), e.senderId}; });
    case 177:
      return out(DecodeAddFriend(c), [](auto& e) {
        return S{e.senderId, e.senderName, e.targetId};
      });
    case 178:
      return out(DecodeFinishedGame(c), [](auto& e) { return S{e.playerId}; });
    case 179:
      return out(DecodeReadyToPlay(c), [](auto&) { return S{"ready"}; });
    case 180:
      return out(DecodeChatAnimEmoji(c), [&](auto& e) { return S{n(e.animEmoji), e.senderId}; });
  }
  // Without this failure, a table row with a mistyped code and an expected refusal would pass
  // without having decoded anything.
  ADD_FAILURE() << "no decoder for code " << int(code);
  return std::nullopt;
}

// One row of the table: a wire payload and the field list that DecodeByCode must give for it, in
// the order in which that function lists the fields.
struct PayloadCase {
  const char* name;
  std::uint8_t code;
  EventContent content;
  std::optional<std::string> decoded;  // nothing: refused
  // Match size handed to the decoders that check a seat. Seats count from 0, so with 2 seats the
  // payload "6;1" could pass but "6;2" must not, while seat 3 is valid at the default of 4.
  int seats = 4;
};

// GoogleTest finds this by argument lookup and prints the row's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const PayloadCase& c, std::ostream* os) {
  *os << c.name;
}

// Short forms of the content kinds keep each table row on one line.
EventContent T(std::string text) {
  return EventContent::Text(std::move(text));
}
EventContent I(std::int32_t value) {
  return EventContent::Int(value);
}
// No content is a kind of its own and differs from empty text: code 173 accepts this one and
// refuses T("").
const EventContent kNone = EventContent::None();
// Converts to an empty optional, which is what DecodeByCode returns for a refusal.
const std::nullopt_t kRefused = std::nullopt;

// Each accepted layout stands beside near misses that differ in one respect: a value just out of
// range, a field too many or too few, or the wrong kind of content. Backslashes are doubled by
// C++, so the row written "\\;D;A1" is \;D;A1 on the wire: the first separator is escaped and
// belongs to the message, the second ends it, giving ";D" from "A1". Row names become test names,
// so they must be unique and hold only letters and digits.
const PayloadCase kPayloads[] = {
    {"DiceRoll", 50, T("6;1"), "6|1"},
    {"DiceRollLowest", 50, T("1;0"), "1|0"},
    {"DiceRollLeadingZero", 50, T("06;3"), "6|3"},
    {"DiceRollZero", 50, T("0;1"), kRefused},
    {"DiceRollSeven", 50, T("7;1"), kRefused},
    {"DiceRollSeatBeyondMatch", 50, T("6;2"), kRefused, 2},
    {"DiceRollNegativeSeat", 50, T("6;-1"), kRefused},
    {"DiceRollTooFewFields", 50, T("6"), kRefused},
    {"DiceRollTooManyFields", 50, T("6;1;2"), kRefused},
    {"DiceRollTrailingSeparator", 50, T("6;1;"), kRefused},
    {"DiceRollNotANumber", 50, T("six;1"), kRefused},
    {"DiceRollSign", 50, T("+6;1"), kRefused},
    {"DiceRollSpace", 50, T(" 6;1"), kRefused},
    {"DiceRollFraction", 50, T("6.0;1"), kRefused},
    {"DiceRollSeatOverflow", 50, T("6;4294967296"), kRefused},
    {"DiceRollEmptyText", 50, T(""), kRefused},
    {"DiceRollAsInteger", 50, I(6), kRefused},
    {"DiceRollNoContent", 50, kNone, kRefused},

    {"PawnMove", 51, T("3;1;6"), "3|1|6"},
    {"PawnMovePawnFour", 51, T("4;1;6"), kRefused},
    {"PawnMoveStepsZero", 51, T("3;1;0"), kRefused},
    {"PawnMoveSeatBeyondMatch", 51, T("0;2;3"), kRefused, 2},
    {"PawnMoveTooFewFields", 51, T("3;1"), kRefused},
    {"PawnMoveTooManyFields", 51, T("3;1;6;0"), kRefused},

    {"NextPlayerTurn", 172, I(3), "3"},
    {"NextPlayerTurnBeyondMatch", 172, I(2), kRefused, 2},
    {"NextPlayerTurnNegative", 172, I(-1), kRefused},
    {"NextPlayerTurnAsText", 172, T("1"), kRefused},

    {"Chat", 175, T("Hi;A1"), "Hi|A1"},
    {"ChatEscapedSeparator", 175, T("\\;D;A1"), ";D|A1"},
    {"ChatEscapedEscape", 175, T("a\\\\b;A1"), "a\\b|A1"},
    {"ChatUnescapedSeparator", 175, T(";D;A1"), kRefused},
    {"ChatUnknownEscape", 175, T("Hi\\n;A1"), kRefused},
    {"ChatEscapeAtEnd", 175, T("Hi;A1\\"), kRefused},
    {"ChatNoSender", 175, T("Hi;"), kRefused},
    {"ChatNoSeparator", 175, T("Hi"), kRefused},
    {"ChatAsInteger", 175, I(1), kRefused},

    {"Emoji", 176, T("3;A1"), "3|A1"},
    {"EmojiBeyondAnyListIsKept", 176, T("999;A1"), "999|A1"},
    {"EmojiNegative", 176, T("-1;A1"), kRefused},
    {"EmojiNotANumber", 176, T("x;A1"), kRefused},
    {"AnimEmoji", 180, T("2;B2"), "2|B2"},
    {"AnimEmojiNoSender", 180, T("2"), kRefused},

    {"AddFriend", 177, T("A1;Bob;B2"), "A1|Bob|B2"},
    {"AddFriendNameWithSeparator", 177, T("A1;Bo\\;b;B2"), "A1|Bo;b|B2"},
    {"AddFriendEmptyName", 177, T("A1;;B2"), "A1||B2"},
    {"AddFriendShiftedFields", 177, T("A1;Bo;b;B2"), kRefused},
    {"AddFriendNoSender", 177, T(";Bob;B2"), kRefused},
    {"AddFriendNoTarget", 177, T("A1;Bob;"), kRefused},

    {"FinishedGame", 178, T("0123456789ABCDEF"), "0123456789ABCDEF"},
    {"FinishedGameEmpty", 178, T(""), kRefused},
    {"FinishedGameTwoFields", 178, T("A1;B2"), kRefused},
    {"FinishedGameAsInteger", 178, I(0), kRefused},

    {"ReadyToPlay", 179, I(0), "ready"},
    {"ReadyToPlayOne", 179, I(1), kRefused},
    {"ReadyToPlayAsText", 179, T("0"), kRefused},

    {"BeginPrivateGame", 171, kNone, "none"},
    {"BeginPrivateGameWithInteger", 171, I(0), kRefused},
    {"StartWithBots", 173, kNone, "none"},
    {"StartWithBotsWithText", 173, T(""), kRefused},
    {"StartGame", 174, kNone, "none"},
    {"StartGameWithInteger", 174, I(174), kRefused},
};

class PayloadTest : public ::testing::TestWithParam<PayloadCase> {};

// Comparing optionals covers both outcomes at once: two empty ones are equal, and a value never
// equals an empty one, so a wrongly accepted payload fails just as a wrongly decoded one does.
TEST_P(PayloadTest, DecodesExactlyTheWellFormedPayloads) {
  const PayloadCase& c = GetParam();
  EXPECT_EQ(DecodeByCode(c.code, c.content, c.seats), c.decoded);
}

// Uses the row's name instead of its index, so that a failing payload can be picked out and run
// alone.
INSTANTIATE_TEST_SUITE_P(Table, PayloadTest, ::testing::ValuesIn(kPayloads),
                         [](const auto& test) { return std::string(test.param.name); });

// The wire forms are spelled out rather than only decoded again: an encoder and a decoder changed
// in the same wrong way would still agree with each other.
TEST(RoomEventsTest, EncodersWriteTheTableLayoutAndDecodeBack) {
  EXPECT_EQ(Encode(DiceRollEvent{6, 1}), T("6;1"));
  EXPECT_EQ(Encode(PawnMoveEvent{3, 1, 6}), T("3;1;6"));
  EXPECT_EQ(Encode(NextPlayerTurnEvent{2}), I(2));
  EXPECT_EQ(Encode(ChatEmojiEvent{12, "A1"}), T("12;A1"));
  EXPECT_EQ(Encode(ChatAnimEmojiEvent{0, "A1"}), T("0;A1"));
  EXPECT_EQ(Encode(AddFriendEvent{"A1", "Bob", "B2"}), T("A1;Bob;B2"));
  EXPECT_EQ(Encode(FinishedGameEvent{"A1"}), T("A1"));
  EXPECT_EQ(Encode(ReadyToPlayEvent{}), I(0));
  for (const auto& none :
       {Encode(BeginPrivateGameEvent{}), Encode(StartWithBotsEvent{}), Encode(StartGameEvent{})})
    EXPECT_EQ(none, kNone);

  // Two seats make seat 1 the highest valid one, so the round trip also touches the upper edge of
  // the seat check.
  EXPECT_EQ(*DecodeDiceRoll(Encode(DiceRollEvent{6, 1}), 2), (DiceRollEvent{6, 1}));
  EXPECT_EQ(*DecodePawnMove(Encode(PawnMoveEvent{3, 1, 6}), 2), (PawnMoveEvent{3, 1, 6}));
  EXPECT_EQ(*DecodeChatEmoji(Encode(ChatEmojiEvent{12, "A1"})), (ChatEmojiEvent{12, "A1"}));
}

// Every phrase of the packs goes out unchanged unless it holds a special character, and every
// one arrives exactly as it was sent.
TEST(RoomEventsTest, ChatPhrasesKeepTheirLayoutAndArriveAsSent) {
  // The basic phrases and those of every extended pack go into one list, so a phrase added to
  // either is covered without touching this test.
  std::vector<std::string_view> phrases(StaticStrings::chatMessages.begin(),
                                        StaticStrings::chatMessages.end());
  for (const auto& pack : StaticStrings::chatMessagesExtended)
    phrases.insert(phrases.end(), pack.begin(), pack.end());
  int withSeparator = 0;
  for (std::string_view phrase : phrases) {
    // The sender id has no separator or escape in it, so any escaping seen on the wire comes from
    // the phrase.
    const ChatMessageEvent sent{std::string(phrase), "0123456789ABCDEF"};
    const EventContent wire = Encode(sent);
    // A phrase with neither ';' nor '\' must be sent byte for byte. The others are only counted
    // here, and the round trip below checks them.
    if (phrase.find_first_of(";\\") == std::string_view::npos)
      EXPECT_EQ(wire.text, std::string(phrase) + ";0123456789ABCDEF");
    else
      ++withSeparator;
    auto received = DecodeChatMessage(wire);
    ASSERT_TRUE(received) << phrase << ": " << received.error();
    EXPECT_EQ(*received, sent);
  }
  // Keeps the test from passing emptily: if no phrase held a special character, the escaping would
  // go unexercised.
  EXPECT_GE(withSeparator, 1) << "the packs hold ;D";
}

TEST(RoomEventsTest, TypedNamesWithSpecialCharactersReachTheirAddressee) {
  // Covers separators and escapes at the start, in the middle and at the end, next to each other,
  // and the empty name, which is allowed although empty ids are not.
  for (const std::string name : {";", "a;b", "\\", "\\;", ";;", "x\\", "\\\\;\\", "D;", ""}) {
    const AddFriendEvent sent{"A1", name, "B2"};
    auto received = DecodeAddFriend(Encode(sent));
    ASSERT_TRUE(received) << name << ": " << received.error();
    EXPECT_EQ(*received, sent) << name;
    // Counts the fields on the wire itself. Even the name ";;" must leave just two unescaped
    // separators, otherwise part of the name would move into the target id.
    EXPECT_EQ(SplitFields(Encode(sent).text)->size(), 3u) << name;
  }
}

TEST(RoomEventsTest, SenderSpeaksOnlyForItsOwnSeatAndId) {
  // Pairs each actor number with a player id. The seat list below holds ids by position, so a seat
  // check has to go from actor to id and then compare that id with the one in the seat.
  const RoomPlayers players = {{1, "A1"}, {2, "B2"}, {3, "C3"}};
  const MatchSeats seats = {"B2", "_BOT1", "A1"};  // C3 has no seat
  struct SeatCase {
    int actor;
    int seat;
    bool allowed;
  };
  // Actor 2 is B2 and seat 0 holds B2, so the first row is allowed. Actor 1 is A1, which sits in
  // seat 2, so seat 0 is refused. The last two rows step just outside the three seats on either
  // side.
  for (const SeatCase& c : std::vector<SeatCase>{{2, 0, true},
                                                 {1, 2, true},
                                                 {1, 0, false},  // another player's seat
                                                 {2, 1, false},  // a computer player's seat
                                                 {3, 0, false},
                                                 {9, 0, false},  // not in the room
                                                 {1, -1, false},
                                                 {1, 3, false}})
    EXPECT_EQ(MayActForSeat(players, seats, c.actor, c.seat), c.allowed)
        << "actor " << c.actor << " seat " << c.seat;

  // Events that carry an id instead of a seat are checked against the id the room gives for the
  // actor. An unknown actor or an empty id must be refused.
  EXPECT_TRUE(MayActAsPlayer(players, 2, "B2"));
  EXPECT_FALSE(MayActAsPlayer(players, 2, "A1"));
  EXPECT_FALSE(MayActAsPlayer(players, 9, "A1"));
  EXPECT_FALSE(MayActAsPlayer(players, 1, ""));
  // A player whose name looks like a computer player's still cannot take a computer seat.
  EXPECT_FALSE(MayActForSeat({{5, "_BOT1"}}, seats, 5, 1));
}

}  // namespace
}  // namespace kestrova
