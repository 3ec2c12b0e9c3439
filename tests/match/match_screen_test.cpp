// What the match screen shows and asks: the leave question, the computer seats' faces, the
// count on a stack of pawns, the pulse of a pawn that may move, and the labelled prizes.
#include <gtest/gtest.h>

#include <set>

#include "economy/coins.h"
#include "match/board_looks.h"
#include "match_fixture.h"

namespace kestrova {
namespace {

// Presses a control by object name between frames, as a tap does.
bool Press(MatchFixture& f, std::string_view name) {
  auto* object = f.app.engine().Find(name);
  auto* button = object ? object->Get<engine::Button>() : nullptr;
  if (!button || !object->activeInHierarchy()) return false;
  bool pressed = false;
  f.app.engine().RunDeferred([&] { pressed = button->Press(); });
  return pressed;
}

bool Shown(MatchFixture& f, std::string_view name) {
  auto* object = f.app.engine().Find(name);
  return object && object->activeInHierarchy();
}

UpdatePlayerTimer& TimerOfSeat(MatchFixture& f, int seat) {
  return *f.gui->TimerOf(*f.gui->playerObjects.at(static_cast<std::size_t>(seat)));
}

TEST(Leaving, AsksFirstWhileTheMatchGoesOnAndLeavesOnlyWhenConfirmed) {
  // Seats: _BOT0, me. The computer seat begins, so the match runs by itself behind the question.
  MatchFixture f({{"_BOT0", "B"}}, MyGameMode::Classic, MyGameType::TwoPlayer);
  f.Run(0.2);
  ASSERT_TRUE(f.gui->AllPlayersReady());
  ASSERT_EQ(f.gui->currentPlayerIndex(), f.SeatOf("_BOT0"));

  ASSERT_TRUE(Press(f, "LeaveButton"));
  EXPECT_TRUE(Shown(f, "LeaveConfirm"));
  EXPECT_EQ(f.app.engine().Find("LeaveConfirm")->Find("Message")->Get<engine::Text>()->text,
            "Leaving now loses\nyour stake of 500 coins.");
  // The match goes on: the computer's timer runs down and its turn passes to the local seat.
  const float before = TimerOfSeat(f, f.SeatOf("_BOT0")).fill();
  f.Run(0.5);
  EXPECT_LT(TimerOfSeat(f, f.SeatOf("_BOT0")).fill(), before);
  f.Run(8.0);
  EXPECT_EQ(f.gui->currentPlayerIndex(), f.SeatOf("me"));
  EXPECT_TRUE(Shown(f, "LeaveConfirm"));

  ASSERT_TRUE(Press(f, "StayInMatch"));
  f.app.Tick(0.0);
  EXPECT_FALSE(Shown(f, "LeaveConfirm"));
  EXPECT_EQ(f.app.engine().sceneName(), kGameSceneName);

  // The back key asks the same question, and a second press answers it with "stay".
  f.app.engine().PressBackKey();
  f.app.Tick(0.0);
  EXPECT_TRUE(Shown(f, "LeaveConfirm"));
  f.app.engine().PressBackKey();
  f.app.Tick(0.0);
  EXPECT_FALSE(Shown(f, "LeaveConfirm"));
  EXPECT_EQ(f.app.engine().sceneName(), kGameSceneName);

  ASSERT_TRUE(Press(f, "LeaveButton"));
  ASSERT_TRUE(Press(f, "ConfirmLeave"));
  f.app.Tick(0.0);
  EXPECT_EQ(f.app.engine().sceneName(), "MenuScene");
  EXPECT_EQ(f.session().myPlayerData.Value("Coins"), "4500");  // the stake stays lost
}

TEST(Leaving, AfterTheLocalFinishThereIsNothingToLoseAndTheResultsOpen) {
  MatchFixture f({{"p1", "A"}, {"p2", "B"}});
  f.gui->SetFinishGame("me", true);
  ASSERT_FALSE(f.gui->FinishWindowActive);
  ASSERT_TRUE(Press(f, "LeaveButton"));
  EXPECT_FALSE(Shown(f, "LeaveConfirm"));
  EXPECT_TRUE(f.gui->FinishWindowActive);
  // With the results open, the back key leaves.
  f.app.engine().PressBackKey();
  f.app.Tick(0.0);
  f.app.Tick(0.0);
  EXPECT_EQ(f.app.engine().sceneName(), "MenuScene");
}

TEST(Leaving, AQuestionStillOpenWhenTheMatchEndsIsClosed) {
  MatchFixture f({{"p1", "A"}}, MyGameMode::Classic, MyGameType::TwoPlayer);
  ASSERT_TRUE(Press(f, "LeaveButton"));
  ASSERT_TRUE(Shown(f, "LeaveConfirm"));
  f.gui->PlayerLeft("p1");  // the other player leaves: the local player wins
  EXPECT_TRUE(f.gui->FinishWindowActive);
  EXPECT_FALSE(Shown(f, "LeaveConfirm"));
}

// Computer seats' faces: the seats as matchmaking leaves them, every face the computer seats get.
struct FaceCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> seats;  // id, avatar
};

class BotFaces : public testing::TestWithParam<FaceCase> {};

TEST_P(BotFaces, NeverAHumansFaceNeverTwiceAndTheSameForTheSameScript) {
  std::vector<std::shared_ptr<PlayerObject>> seats;
  for (const auto& [id, avatar] : GetParam().seats)
    seats.push_back(std::make_shared<PlayerObject>(id, id, avatar));
  std::vector<std::string> faces;
  for (int i = 0; i < 7; ++i) faces.push_back("avatar_" + std::to_string(i));

  std::set<std::vector<std::string>> outcomes;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const auto chosen = ChooseBotAvatars(seats, faces, seed);
    ASSERT_EQ(chosen.size(), seats.size());
    std::set<std::string> worn;
    for (std::size_t i = 0; i < seats.size(); ++i) {
      if (!seats[i]->isBot) {
        EXPECT_TRUE(chosen[i].empty());
        worn.insert(seats[i]->avatar.empty() ? "avatar_0" : seats[i]->avatar);
      }
    }
    for (std::size_t i = 0; i < seats.size(); ++i) {
      if (!seats[i]->isBot) continue;
      EXPECT_NE(std::find(faces.begin(), faces.end(), chosen[i]), faces.end()) << chosen[i];
      EXPECT_TRUE(worn.insert(chosen[i]).second) << "seed " << seed << ": " << chosen[i];
    }
    EXPECT_EQ(ChooseBotAvatars(seats, faces, seed), chosen);  // same seed, same faces
    outcomes.insert(chosen);
  }
  EXPECT_GT(outcomes.size(), 5u);  // the seed does choose
}

INSTANTIATE_TEST_SUITE_P(
    Seats, BotFaces,
    testing::Values(
        FaceCase{"OneComputerAgainstTheLocalFace", {{"_BOT0", ""}, {"me", "avatar_3"}}},
        FaceCase{"ThreeComputersAndAHumanWithoutPicture",
                 {{"_BOT0", "avatar_3"}, {"_BOT1", "avatar_3"}, {"_BOT2", ""}, {"me", ""}}},
        FaceCase{"TwoHumansTwoComputers",
                 {{"_BOT1", ""}, {"_BOT2", ""}, {"ann", "avatar_5"}, {"me", "avatar_6"}}},
        FaceCase{"AHumanWithAnOwnPicture", {{"_BOT0", ""}, {"me", "photo_of_me"}}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(BotFaces, TheMatchGivesComputerSeatsFacesOfTheirOwnFromTheSharedScript) {
  const auto setUp = [](App& app) { app.session().avatarMy = "avatar_2"; };
  MatchFixture a({{"_BOT0", "B0"}, {"_BOT1", "B1"}, {"_BOT2", "B2"}}, MyGameMode::Classic,
                 MyGameType::FourPlayer, 0, {}, setUp);
  // The same script on another device whose own draws went differently.
  MatchFixture b({{"_BOT0", "B0"}, {"_BOT1", "B1"}, {"_BOT2", "B2"}}, MyGameMode::Classic,
                 MyGameType::FourPlayer, 0, {}, [&](App& app) {
                   setUp(app);
                   app.engine().random().Seed(99);
                   app.session().opponentsAvatars = {"avatar_2", "avatar_2", "avatar_2"};
                 });
  std::set<std::string> worn = {"avatar_2"};
  for (std::size_t i = 0; i < a.gui->playerObjects.size(); ++i) {
    const auto& seat = *a.gui->playerObjects[i];
    EXPECT_EQ(seat.avatar, b.gui->playerObjects[i]->avatar) << seat.id;
    if (!seat.isBot) continue;
    EXPECT_TRUE(worn.insert(seat.avatar).second) << seat.id << " wears " << seat.avatar;
    EXPECT_EQ(a.gui->AvatarOf(seat)->Avatar->sprite, seat.avatar);
  }
}

TEST(StackCount, ThreeOrFourPawnsOfOneSeatShowTheirNumberOnTheFrontOne) {
  MatchFixture f({{"_BOT0", "B"}, {"p1", "A"}, {"p2", "C"}});
  auto& badges = *f.app.engine().Find("GameBoard")->Get<BoardLooks>();
  const int me = f.SeatOf("me");
  const int bot = f.SeatOf("_BOT0");
  const auto badgeOf = [&](int seat, int pawn) -> engine::GameObject& {
    return *f.pawn(seat, pawn).gameObject().Find("CountBadge");
  };
  // Route index 8 of the local seat is an ordinary ring square; two of its pawns stand there.
  f.pawn(me, 0).PlaceAt(8);
  f.pawn(me, 1).PlaceAt(8);
  badges.RefreshBadges();
  for (int p = 0; p < 4; ++p) EXPECT_FALSE(badgeOf(me, p).activeSelf());
  auto* square = f.pawn(me, 0).square();
  ASSERT_EQ(square->pawns.size(), 2u);

  f.pawn(me, 2).PlaceAt(8);
  badges.RefreshBadges();
  const auto stacks = StacksOn(*square, me);
  ASSERT_EQ(stacks.size(), 1u);
  EXPECT_EQ(stacks[0].count, 3);
  // The badge sits on the one drawn on top, and only there.
  auto* front = stacks[0].front;
  for (int p = 0; p < 3; ++p)
    EXPECT_LE(f.pawn(me, p).gameObject().SiblingIndex(), front->gameObject().SiblingIndex());
  EXPECT_TRUE(front->gameObject().Find("CountBadge")->activeSelf());
  EXPECT_EQ(front->gameObject().Find("CountBadge")->Get<engine::Text>()->text, "3");
  int shown = 0;
  for (int p = 0; p < 4; ++p) shown += badgeOf(me, p).activeSelf() ? 1 : 0;
  EXPECT_EQ(shown, 1);

  f.pawn(me, 3).PlaceAt(8);
  badges.RefreshBadges();
  EXPECT_EQ(
      StacksOn(*square, me).at(0).front->gameObject().Find("CountBadge")->Get<engine::Text>()->text,
      "4");
  // Another seat's pawns on the square are counted apart: one of them shows nothing.
  const auto route = f.pawn(me, 0).path;
  for (int k = 0; k < f.pawn(bot, 0).routeLength(); ++k) {
    if (f.pawn(bot, 0).path[static_cast<std::size_t>(k)] != square) continue;
    f.pawn(bot, 0).PlaceAt(k);
  }
  ASSERT_EQ(square->pawns.size(), 5u);
  badges.RefreshBadges();
  ASSERT_EQ(StacksOn(*square, me).size(), 1u);
  EXPECT_EQ(StacksOn(*square, me)[0].seat, me);
  EXPECT_FALSE(badgeOf(bot, 0).activeSelf());

  // A pawn that walks off takes its count along.
  square->RemovePawn(&f.pawn(me, 3));
  square->RemovePawn(&f.pawn(me, 2));
  badges.RefreshBadges();
  for (int p = 0; p < 4; ++p) EXPECT_FALSE(badgeOf(me, p).activeSelf());
}

TEST(StackCount, APawnThatWalksOntoAStackOrOffItChangesTheCountWhenItLands) {
  MatchFixture f({{"_BOT0", "B"}, {"p1", "A"}, {"p2", "C"}});
  auto& looks = *f.app.engine().Find("GameBoard")->Get<BoardLooks>();
  const int me = f.SeatOf("me");
  for (int p = 0; p < 3; ++p) f.pawn(me, p).PlaceAt(8);
  f.pawn(me, 3).PlaceAt(6);
  looks.RefreshBadges();
  auto* square = f.pawn(me, 0).square();
  const auto countShown = [&] {
    for (int p = 0; p < 4; ++p) {
      auto* badge = f.pawn(me, p).gameObject().Find("CountBadge");
      if (badge->activeSelf()) return badge->Get<engine::Text>()->text;
    }
    return std::string("none");
  };
  ASSERT_EQ(countShown(), "3");

  // A pawn walks as a move makes it (the count is the board's view, whatever the rules).
  const auto play = [&](int pawn, int roll) { f.pawn(me, pawn).Walk(roll, roll, false); };
  // The fourth walks two squares onto the stack: its count follows once it has landed.
  play(3, 2);
  f.Run(0.1);
  EXPECT_EQ(countShown(), "3");  // still on its way: the count is of the pawns standing
  f.Run(0.5);
  ASSERT_EQ(square->pawns.size(), 4u);
  EXPECT_EQ(countShown(), "4");

  // One walks off: two are left, which their layout shows well enough.
  play(0, 1);
  f.Run(0.5);
  EXPECT_EQ(countShown(), "3");
  play(1, 1);
  f.Run(0.5);
  EXPECT_EQ(countShown(), "none");
}

TEST(Pulse, AMovablePawnPulsesOnTheClockAndRestsWhenItMayNotMove) {
  // Between beats the pulse is small and faint, in the middle of one large and bright.
  EXPECT_FLOAT_EQ(PulseAt(0.0).scale, 1.f);
  EXPECT_GT(PulseAt(kPulsePeriod / 2).scale, 1.15f);
  EXPECT_GT(PulseAt(kPulsePeriod / 2).glow, PulseAt(0.0).glow + 0.5f);
  EXPECT_FLOAT_EQ(PulseAt(kPulsePeriod * 3 + 0.1).scale, PulseAt(0.1).scale);

  // Seats: _BOT0, me; the local seat begins and rolls a 6: its yard pawns may move.
  MatchFixture f({{"_BOT0", "B"}}, MyGameMode::Classic, MyGameType::TwoPlayer, 1);
  f.Run(0.2);
  auto& pawn = f.pawn(f.SeatOf("me"), 0);
  auto* glow = pawn.gameObject().Find("Glow");
  ASSERT_NE(glow, nullptr);
  EXPECT_EQ(glow->SiblingIndex(), 0);  // behind the figure
  // What the dice does when its roll has been shown.
  const int me = f.SeatOf("me");
  f.gui->board->Report({rules::BoardEvent::Kind::Roll, me, -1, 6});
  f.gui->board->RollShown(me, 6);
  ASSERT_TRUE(pawn.highlight->activeSelf());
  std::set<float> scales;
  for (int i = 0; i < 8; ++i) {
    f.Run(kPulsePeriod / 8);
    EXPECT_TRUE(glow->activeSelf());
    EXPECT_FLOAT_EQ(pawn.pawnTop->scale.x, PulseAt(f.app.engine().Now()).scale);
    EXPECT_FLOAT_EQ(pawn.highlight->scale.x, pawn.pawnTop->scale.x);
    scales.insert(pawn.pawnTop->scale.x);
  }
  EXPECT_GT(scales.size(), 3u);
  pawn.Highlight(false);
  f.Run(0.05);
  EXPECT_FALSE(glow->activeSelf());
  EXPECT_FLOAT_EQ(pawn.pawnTop->scale.x, 1.f);
  // With no pawn highlighted every pawn rests.
  f.gui->board->Unhighlight();
  f.Run(0.05);
  for (int p = 0; p < 4; ++p) EXPECT_FLOAT_EQ(f.pawn(me, p).pawnTop->scale.x, 1.f);
}

// The results opened by the local player's leave after its finish, while others still play: a
// row whose place is open shows its change once it can no longer win a prize.
TEST(Results, OpenPlacesShowTheirChangeOnlyOnceNoPrizeIsLeftForThem) {
  struct Case {
    const char* name;
    std::vector<std::string> finishers;  // in order; "me" last of them
    std::vector<std::string> changes;    // by row
  };
  const Case cases[] = {
      {"FirstOfFour", {"me"}, {"+1 000", "playing", "playing", "playing"}},
      {"SecondOfFour", {"p1", "me"}, {"+1 000", "0", "-500", "-500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatchFixture f({{"p1", "A"}, {"p2", "B"}, {"p3", "C"}});
    for (const auto& id : c.finishers) f.gui->SetFinishGame(id, id == "me");
    ASSERT_FALSE(f.gui->FinishWindowActive);
    ASSERT_TRUE(Press(f, "LeaveButton"));  // after the local finish: the results
    ASSERT_TRUE(f.gui->FinishWindowActive);
    const auto& results = *f.gui->GameFinishWindow;
    for (std::size_t row = 0; row < 4; ++row)
      EXPECT_EQ(results.coinChanges[row]->text, c.changes[row]) << "row " << row;
  }
}

TEST(Prizes, TheBoardLabelsItsPrizesAndGroupsTheirDigits) {
  MatchFixture f({{"p1", "A"}, {"p2", "B"}, {"p3", "C"}}, MyGameMode::Classic,
                 MyGameType::FourPlayer, 0, {},
                 [](App& app) { app.session().payoutCoins = 10000; });
  EXPECT_EQ(f.gui->firstPrizeText->text, "30 000");
  EXPECT_EQ(f.gui->secondPrizeText->text, CoinText(10000));
  EXPECT_EQ(f.gui->firstPrizeObject->Find("Caption")->Get<engine::Text>()->text, "1st prize");
  EXPECT_EQ(f.gui->SecondPrizeObject->Find("Caption")->Get<engine::Text>()->text, "2nd prize");
}

}  // namespace
}  // namespace kestrova
