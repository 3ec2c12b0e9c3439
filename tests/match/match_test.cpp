// Match setup, the turn cycle, finishing, departures, the turn timer and the results window.
#include <gtest/gtest.h>

#include "core/record_ops.h"
#include "match_fixture.h"

namespace kestrova {
namespace {

using services::EventContent;

TEST(Setup, SeatsFollowByteOrderOfIdsAndTheLocalPlayerSitsInSlotZero) {
  // Two seats: "a3" sorts before "me"; the opponent sits opposite, in slot 2.
  MatchFixture two({{"a3", "Ann"}}, MyGameMode::Classic, MyGameType::TwoPlayer);
  EXPECT_EQ(two.gui->playerObjects[0]->id, "a3");
  EXPECT_EQ(two.gui->myIndex, 1);
  EXPECT_EQ(two.gui->playerObjects[0]->AvatarObject, two.gui->Players[2]);
  EXPECT_FALSE(two.gui->Players[1]->activeSelf());
  EXPECT_EQ(two.gui->firstPlacePrize, 1000);
  EXPECT_EQ(two.gui->secondPlacePrize, 0);
  EXPECT_FALSE(two.gui->SecondPrizeObject->activeSelf());
  EXPECT_EQ(two.gui->firstPrizeObject->position, two.gui->SecondPrizeObject->position);

  // Four seats where the local player sorts third: the fourth seat in slot 1, then 0 and 1.
  MatchFixture four({{"zz", "Z"}, {"_BOT0", "B"}, {"ab", "A"}});
  const auto& seats = four.gui->playerObjects;
  ASSERT_EQ(seats.size(), 4u);
  EXPECT_EQ(seats[0]->id, "_BOT0");  // '_' (0x5F) sorts before lower-case letters
  EXPECT_EQ(seats[1]->id, "ab");
  EXPECT_EQ(seats[2]->id, "me");
  EXPECT_EQ(seats[3]->AvatarObject, four.gui->Players[1]);
  EXPECT_EQ(seats[0]->AvatarObject, four.gui->Players[2]);
  EXPECT_EQ(seats[1]->AvatarObject, four.gui->Players[3]);
  EXPECT_EQ(four.gui->firstPlacePrize, 1500);
  EXPECT_EQ(four.gui->secondPlacePrize, 500);
  EXPECT_EQ(four.pawn(3, 0).playerIndex, 3);
  EXPECT_EQ(four.session().myPlayerIndex, 2);
}

TEST(Setup, TakesTheStakeWithOneMoreGameAndAnnouncesReadiness) {
  MatchFixture f({{"_BOT0", "B"}}, MyGameMode::Master);
  EXPECT_EQ(f.session().myPlayerData.Value("Coins"), "4500");
  EXPECT_EQ(f.session().myPlayerData.Value("GamesPlayed"), "4");
  ASSERT_FALSE(f.room().attempts.empty());
  EXPECT_EQ(f.room().attempts.front().code, 179);
  EXPECT_TRUE(f.session().needToKillOpponentToEnterHome);
  for (auto& seat : f.gui->playerObjects) EXPECT_TRUE(seat->homeLockObjects->activeSelf());
  f.Run(0.11);
  EXPECT_TRUE(f.gui->AllPlayersReady());  // one human, one computer: both ready
}

TEST(Setup, PrivateMatchStartsWhenTwoOfThreeAreReady) {
  MatchFixture f({{"x1", "X"}, {"x2", "Y"}}, MyGameMode::Classic, MyGameType::Private);
  EXPECT_EQ(f.gui->requiredToStart, 2);
  f.Run(0.15);
  EXPECT_FALSE(f.gui->AllPlayersReady());
  f.session().readyPlayersCount += 1;  // a ReadyToPlay arrived
  f.Run(0.11);
  EXPECT_TRUE(f.gui->AllPlayersReady());
}

TEST(Setup, PlayersMissingFromTheRoomCountAsGone) {
  // "x1" and "x2" never arrived in the room: both count as ready and departed.
  MatchFixture f({{"x1", "X"}, {"x2", "Y"}}, MyGameMode::Classic, MyGameType::Private, 0,
                 {"x1", "x2"});
  // The local player, last one playing, takes first place and the prize at once.
  EXPECT_TRUE(f.gui->FinishWindowActive);
  ASSERT_EQ(f.gui->playersFinished.size(), 1u);
  EXPECT_EQ(f.gui->playersFinished[0]->id, "me");
  EXPECT_EQ(f.session().myPlayerData.Value("Coins"), std::to_string(4500 + 1000));
  EXPECT_EQ(f.session().myPlayerData.Value("FourPlayerWins"), "2");  // no wins counter
}

TEST(TurnCycle, FinishedSeatsAreSkippedAndForeignHandOversIgnored) {
  MatchFixture f({{"p1", "A"}, {"p2", "B"}, {"p3", "C"}}, MyGameMode::Classic,
                 MyGameType::FourPlayer, /*firstSeat=*/1);
  // Seats: me, p1, p2, p3. Seat 2 has finished.
  f.gui->SetFinishGame("p2", false);
  f.gui->OnEvent(172, EventContent::Int(1), 2);
  EXPECT_EQ(f.gui->currentPlayerIndex(), 3);
  f.gui->OnEvent(172, EventContent::Int(1), 2);  // not the current seat: ignored
  EXPECT_EQ(f.gui->currentPlayerIndex(), 3);
  f.gui->OnEvent(172, EventContent::Text("3"), 4);  // wrong content kind: ignored
  EXPECT_EQ(f.gui->currentPlayerIndex(), 3);
}

TEST(TurnCycle, DepartureDuringItsOwnTurnMovesOnAndSendsItsPawnsHome) {
  MatchFixture f({{"p1", "A"}, {"p2", "B"}, {"p3", "C"}}, MyGameMode::Classic,
                 MyGameType::FourPlayer, 1);
  f.pawn(1, 0).PlaceAt(10);
  f.pawn(1, 1).PlaceAt(20);
  f.gui->board->ResyncCore();
  f.gui->board->matchCore()->FirstTurn();  // the match has begun at seat 1
  f.gui->FollowCore();
  auto* square = f.pawn(1, 0).square();
  f.gui->PlayerLeft("p1");
  EXPECT_EQ(f.gui->currentPlayerIndex(), 2);
  EXPECT_EQ(f.gui->ActivePlayersInRoom(), 3);
  EXPECT_FALSE(f.avatar(1).Active);
  EXPECT_TRUE(f.avatar(1).leftRoomObject->activeSelf());
  EXPECT_TRUE(square->pawns.empty());
  f.Run(0.3);
  EXPECT_EQ(f.pawn(1, 0).currentPosition, -1);
  EXPECT_EQ(f.pawn(1, 0).gameObject().position, f.pawn(1, 0).initPosition);
}

TEST(Finishing, TwoSeatExchangeOnBothDevices) {
  // The winner's device: it finishes first, sends its finish, and waits for the other's.
  MatchFixture winner({{"zz", "Z"}}, MyGameMode::Quick, MyGameType::TwoPlayer);
  winner.gui->SetFinishGame("me", true);
  EXPECT_EQ(winner.room().attempts.back().code, 178);
  EXPECT_EQ(winner.room().attempts.back().content.text, "me");
  EXPECT_FALSE(winner.gui->FinishWindowActive);
  EXPECT_EQ(winner.session().myPlayerData.Value("Coins"), "5500");  // 5000 - 500 + 1000
  EXPECT_EQ(winner.session().myPlayerData.Value("TwoPlayerWins"), "2");
  EXPECT_EQ(winner.session().myPlayerData.Value("TotalEarnings"), "1100");
  winner.gui->OnEvent(178, EventContent::Text("zz"), 2);
  EXPECT_TRUE(winner.gui->FinishWindowActive);
  // Credited once, whatever arrives later.
  winner.gui->SetFinishGame("me", true);
  EXPECT_EQ(winner.session().myPlayerData.Value("Coins"), "5500");

  // The other device: the opponent's finish makes it the last one playing, in second place.
  MatchFixture loser({{"aa", "A"}}, MyGameMode::Quick, MyGameType::TwoPlayer);
  // Its pawn came home on this board too, as the replay of its moves brings it.
  loser.gui->playerObjects[static_cast<std::size_t>(loser.SeatOf("aa"))]->finishedPawns = 1;
  loser.gui->board->ResyncCore();  // and in the match's rule core
  loser.gui->OnEvent(178, EventContent::Text("aa"), 2);
  ASSERT_EQ(loser.gui->playersFinished.size(), 2u);
  EXPECT_EQ(loser.gui->playersFinished[0]->id, "aa");
  EXPECT_EQ(loser.gui->playersFinished[1]->id, "me");
  EXPECT_EQ(loser.room().attempts.back().code, 178);
  EXPECT_TRUE(loser.gui->FinishWindowActive);
  EXPECT_EQ(loser.session().myPlayerData.Value("Coins"), "4500");  // no second prize for two
  auto* results = loser.gui->GameFinishWindow;
  EXPECT_TRUE(results->AvatarsMain[0]->activeSelf());
  EXPECT_TRUE(results->AvatarsMain[1]->activeSelf());
  EXPECT_TRUE(results->Backgrounds[1]->activeSelf());
  EXPECT_FALSE(results->Backgrounds[0]->activeSelf());
  EXPECT_FALSE(results->PrizeMainObjects[1]->activeSelf());
}

TEST(Finishing, LocalFirstThenTheLastComputerSeatIsRankedAfterTheOther) {
  MatchFixture f({{"_BOT1", "B1"}, {"_BOT2", "B2"}, {"zz", "Z"}});
  // Seats: _BOT1, _BOT2, me, zz.
  f.gui->SetFinishGame("me", true);
  EXPECT_TRUE(f.gui->TIPButtonObject->activeSelf());
  EXPECT_EQ(f.session().myPlayerData.Value("Coins"), "6000");  // 5000 - 500 + 1500
  EXPECT_EQ(f.session().myPlayerData.Value("FourPlayerWins"), "3");
  f.gui->PlayerLeft("zz");
  EXPECT_FALSE(f.gui->FinishWindowActive);
  f.gui->board->matchCore()->RemoteFinish(0);  // _BOT1 brings home its last pawn: second place
  f.gui->FollowCore();
  ASSERT_TRUE(f.gui->FinishWindowActive);
  ASSERT_EQ(f.gui->playersFinished.size(), 3u);
  EXPECT_EQ(f.gui->playersFinished[1]->id, "_BOT1");
  EXPECT_EQ(f.gui->playersFinished[2]->id, "_BOT2");
  auto* results = f.gui->GameFinishWindow;
  EXPECT_TRUE(results->AvatarsMain[2]->activeSelf());
  EXPECT_FALSE(results->AvatarsMain[3]->activeSelf());  // the departed seat has no row
  EXPECT_TRUE(results->PrizeMainObjects[1]->activeSelf());
  EXPECT_EQ(results->prizeText[0]->text, "1 500");  // grouped like every coin amount
  // Each row's coins won or lost in this match: the prize less the stake of 500.
  EXPECT_EQ(results->coinChanges[0]->text, "+1 000");
  EXPECT_EQ(results->coinChanges[1]->text, "0");
  EXPECT_EQ(results->coinChanges[2]->text, "-500");
  // Leaving after the window counts the game locally and returns to the menu.
  f.gui->LeaveGame(true);
  f.app.Tick(0.0);
  EXPECT_EQ(f.app.storage().GetInt("GamesPlayed", 1), 2);
  EXPECT_EQ(f.app.engine().sceneName(), "MenuScene");
}

TEST(Timer, WarnsOnceAtAQuarterAndTheLocalTimerHandsTheTurnOn) {
  MatchFixture f({{"zz", "Z"}}, MyGameMode::Classic, MyGameType::TwoPlayer);
  auto& audio = static_cast<engine::NullAudio&>(f.app.engine().audio());
  f.session().readyPlayersCount += 1;  // the opponent's ReadyToPlay
  f.Run(0.11);                         // the first turn starts: the local player's (seat 0)
  ASSERT_EQ(f.gui->currentPlayerIndex(), 0);
  auto* timer = f.gui->PlayersTimers[0]->Get<UpdatePlayerTimer>();
  EXPECT_TRUE(f.gui->PlayersTimers[0]->activeSelf());
  f.Run(14.9);
  EXPECT_EQ(audio.CountOf("timer_warning"), 0);
  f.Run(0.2);
  EXPECT_EQ(audio.CountOf("timer_warning"), 1);
  timer->Pause();
  timer->restartTimer();
  EXPECT_FLOAT_EQ(timer->fill(), 1.f);
  f.Run(20.1);  // runs out: the turn passes and is announced
  EXPECT_EQ(f.gui->currentPlayerIndex(), 1);
  EXPECT_EQ(f.room().attempts.back().code, 172);
  EXPECT_EQ(f.room().attempts.back().content.intValue, 0);
  EXPECT_EQ(audio.CountOf("timer_warning"), 1);  // once per slot and match
  // A remote human's timer running out changes nothing here.
  f.Run(25.0);
  EXPECT_EQ(f.gui->currentPlayerIndex(), 1);
}

TEST(Record, ElevenKeysGoOutAsTenThenOne) {
  struct Recorder : services::BackendService {
    std::vector<services::RecordChanges> updates;
    void UpdateRecord(const services::RecordChanges& c, bool, services::DoneCallback,
                      services::ErrorCallback) override {
      updates.push_back(c);
    }
    void LoginWithDeviceKey(const std::string&, const std::string&, bool,
                            std::function<void(services::LoginResult)>,
                            services::ErrorCallback) override {}
    void LoginWithEmail(const std::string&, const std::string&, const std::string&,
                        std::function<void(services::LoginResult)>,
                        services::ErrorCallback) override {}
    void LoginWithSocialToken(const std::string&, const std::string&, bool,
                              std::function<void(services::LoginResult)>,
                              services::ErrorCallback) override {}
    void RegisterWithEmail(const std::string&, const std::string&, const std::string&,
                           std::function<void(services::LoginResult)>,
                           services::ErrorCallback) override {}
    void LinkSocialAccount(const std::string&, bool, services::DoneCallback,
                           services::ErrorCallback) override {}
    void SetDisplayName(const std::string&, services::DoneCallback,
                        services::ErrorCallback) override {}
    void GetRecord(const std::string&, std::function<void(services::Record)>,
                   services::ErrorCallback) override {}
    void GetFriends(bool, std::function<void(std::vector<services::FriendInfo>)>,
                    services::ErrorCallback) override {}
    void AddFriend(const std::string&, services::DoneCallback, services::ErrorCallback) override {}
    void RemoveFriend(const std::string&, services::DoneCallback,
                      services::ErrorCallback) override {}
    void SendRecoveryEmail(const std::string&, const std::string&, services::DoneCallback,
                           services::ErrorCallback) override {}
    void GetRoomServiceToken(const std::string&, std::function<void(std::string)>,
                             services::ErrorCallback) override {}
  };
  App app;
  auto recorder = std::make_shared<Recorder>();
  app.SetBackend(recorder);
  app.session().myPlayerData = MyPlayerData(MyPlayerData::Map{{"Coins", "300"}});
  record::setInitNewAccountData(app, false);
  ASSERT_EQ(recorder->updates.size(), 2u);
  EXPECT_EQ(recorder->updates[0].size(), 10u);
  EXPECT_EQ(recorder->updates[0].front().first, "TotalEarnings");
  EXPECT_EQ(recorder->updates[0].back().first, "TitleFirstLogin");
  ASSERT_EQ(recorder->updates[1].size(), 1u);
  EXPECT_EQ(recorder->updates[1][0].first, "FortuneWheelLastFreeTime");
  // Keys the local copy lacks are sent but not added to it.
  EXPECT_FALSE(app.session().myPlayerData.Value("Emoji"));
  EXPECT_EQ(app.session().myPlayerData.Value("Coins"), "5000");

  record::addCoinsRequest(app, -5500);
  EXPECT_EQ(app.session().myPlayerData.Value("Coins"), "-500");
  app.session().myPlayerData = MyPlayerData(MyPlayerData::Map{{"Coins", "lots"}});
  const auto sent = recorder->updates.size();
  record::addCoinsRequest(app, 10);  // an unreadable balance is never the base of a write
  EXPECT_EQ(recorder->updates.size(), sent);
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

TEST(PlayerInfo, WinRateRoundsHalvesToEven) {
  EXPECT_EQ(PlayerInfoController::WinRate(3, 8), "38%");  // 37.5
  EXPECT_EQ(PlayerInfoController::WinRate(1, 8), "12%");  // 12.5
  EXPECT_EQ(PlayerInfoController::WinRate(5, 8), "62%");  // 62.5
  EXPECT_EQ(PlayerInfoController::WinRate(2, 3), "67%");
  EXPECT_EQ(PlayerInfoController::WinRate(0, 8), "0%");
  EXPECT_EQ(PlayerInfoController::WinRate(3, 0), "0%");
}

TEST(PlayerInfo, ComputerSeatShowsItsMadeUpRecordAndUnreadableValuesShowADash) {
  MatchFixture f(std::vector<Opponent>{{"_BOT0", "B"}});
  const auto& bot = *f.gui->playerObjects[0];
  ASSERT_TRUE(bot.isBot);
  f.gui->ButtonClick(bot.id);
  const int played = std::stoi(f.gui->playerInfo->gamesPlayed->text);
  EXPECT_TRUE(played >= 500 && played <= 999) << played;
  EXPECT_TRUE(f.gui->playerInfo->window->activeSelf());
  EXPECT_FALSE(f.gui->playerInfo->editButton->activeSelf());

  f.gui->playerInfo->FillData("", "Broken", MyPlayerData(MyPlayerData::Map{{"Coins", "x"}}));
  EXPECT_EQ(f.gui->playerInfo->coins->text, "-");
  EXPECT_EQ(f.gui->playerInfo->winRate->text, "-");
}

}  // namespace
}  // namespace kestrova
