#include "match/match_scene.h"

#include "match/game_gui.h"
#include "match/seat_widgets.h"
#include "platform/engine/engine.h"
#include "rules/board_builder.h"
#include "rules/dice.h"
#include "rules/ludo_game.h"
#include "rules/ludo_pawn.h"

namespace kestrova {
namespace {

engine::GameObject& Child(engine::GameObject& parent, std::string name, engine::Vec2 position,
                          engine::Vec2 size, bool active = true) {
  auto& object = parent.AddChild(std::move(name));
  object.position = position;
  object.size = size;
  object.SetActive(active);
  return object;
}

engine::Picture& Pic(engine::GameObject& object, std::string sprite) {
  auto& picture = object.Add<engine::Picture>();
  picture.sprite = std::move(sprite);
  return picture;
}

engine::Text& Label(engine::GameObject& parent, std::string name, engine::Vec2 position,
                    std::string text, int fontSize = 26) {
  auto& object = Child(parent, std::move(name), position, {260.f, 40.f});
  auto& label = object.Add<engine::Text>();
  label.text = std::move(text);
  label.fontSize = fontSize;
  return label;
}

// Avatar frames by screen slot, beside their yards: bottom-left, top-left, top-right,
// bottom-right.
constexpr std::array<engine::Vec2, 4> kAvatarPositions = {
    {{-250.f, -470.f}, {-250.f, 470.f}, {250.f, 470.f}, {250.f, -470.f}}};

}  // namespace

GameGUIController& BuildMatchScene(engine::Engine& engine) {
  auto& root = engine.CreateObject("MatchScreen");
  Pic(Child(root, "Background", {0.f, 0.f}, {720.f, 1280.f}), "match_background");

  rules::BoardObjects board = rules::BuildBoard(engine, root);
  board.logic->background = root.Find("Background");

  auto& guiObject = Child(root, "GameGui", {0.f, 0.f}, {720.f, 1280.f});
  board.logic->GameGui = &guiObject;
  auto& gui = guiObject.Add<GameGUIController>();
  gui.board = board.logic;
  gui.ludoBoard = board.boardPicture;

  for (std::size_t slot = 0; slot < 4; ++slot) {
    for (std::size_t p = 0; p < 4; ++p)
      gui.PlayersPawns[slot][p] = &board.pawns[slot][p]->gameObject();
    gui.PlayersDices[slot] = &board.dice[slot]->gameObject();
    gui.diceBackgrounds[slot] = board.dice[slot]->gameObject().Get<engine::Picture>();
    gui.HomeLockObjects[slot] = board.homeLocks[slot];

    auto& frame =
        Child(guiObject, "Player" + std::to_string(slot), kAvatarPositions[slot], {120.f, 120.f});
    auto& avatar = frame.Add<PlayerAvatarController>();
    avatar.MainObject = &frame;
    avatar.Avatar = &Pic(frame, "avatar_0");
    gui.PlayersAvatarsButton[slot] = &frame.Add<engine::Button>();
    avatar.Name = &Label(frame, "Name", {0.f, -80.f}, "", 22);
    avatar.Crown = &Child(frame, "Crown", {0.f, 70.f}, {64.f, 40.f}, false);
    Pic(*avatar.Crown, "crown");
    avatar.Position = &Child(frame, "Position", {45.f, 45.f}, {48.f, 48.f}, false);
    Pic(*avatar.Position, "badge_1");
    avatar.leftRoomObject = &Child(frame, "LeftRoom", {0.f, 0.f}, {120.f, 120.f}, false);
    Pic(*avatar.leftRoomObject, "left_room");
    gui.Players[slot] = &frame;

    auto& timerObject = Child(frame, "Timer", {0.f, 0.f}, {136.f, 136.f}, false);
    auto& ring = Pic(timerObject, "timer_ring");
    ring.filled = true;
    auto& timer = timerObject.Add<UpdatePlayerTimer>();
    timer.timer = &ring;
    timer.GUIController = &guiObject;
    timer.myTimer = slot == 0;
    avatar.Timer = &timerObject;
    gui.PlayersTimers[slot] = &timerObject;

    auto& bubble = Child(frame, "ChatBubble", {0.f, 110.f}, {220.f, 70.f}, false);
    Pic(bubble, "chat_bubble");
    gui.PlayersChatBubbles[slot] = &bubble;
    gui.PlayersChatBubblesText[slot] = &Label(bubble, "Text", {0.f, 0.f}, "", 20).gameObject();
    auto& bubbleImage = Child(bubble, "Image", {0.f, 0.f}, {56.f, 56.f}, false);
    Pic(bubbleImage, "transparent");
    gui.PlayersChatBubblesImage[slot] = &bubbleImage;
  }

  // Prize boxes above the board.
  auto& firstPrize = Child(guiObject, "FirstPrize", {-110.f, 360.f}, {200.f, 60.f});
  Pic(firstPrize, "prize_box");
  gui.firstPrizeText = &Label(firstPrize, "Amount", {20.f, 0.f}, "0");
  gui.firstPrizeObject = &firstPrize;
  auto& secondPrize = Child(guiObject, "SecondPrize", {110.f, 360.f}, {200.f, 60.f});
  Pic(secondPrize, "prize_box");
  gui.secondPrizeText = &Label(secondPrize, "Amount", {20.f, 0.f}, "0");
  gui.SecondPrizeObject = &secondPrize;

  auto& tip = Child(guiObject, "TipButton", {0.f, -560.f}, {300.f, 70.f}, false);
  Pic(tip, "button");
  Label(tip, "Label", {0.f, 0.f}, "Watch or leave");
  tip.Add<engine::Button>().AddListener([&gui] { gui.TIPButton(); });
  gui.TIPButtonObject = &tip;
  auto& tipPanel = Child(guiObject, "TipPanel", {0.f, -440.f}, {600.f, 140.f}, false);
  Pic(tipPanel, "panel");
  Label(tipPanel, "Text", {0.f, 0.f}, "You have finished. Keep watching, or leave from the menu.",
        20);
  gui.TIPObject = &tipPanel;

  auto& leave = Child(guiObject, "LeaveButton", {300.f, 600.f}, {80.f, 60.f});
  Pic(leave, "button_leave");
  leave.Add<engine::Button>().AddListener([&gui] { gui.LeaveGame(false); });

  // Player information window.
  auto& infoWindow = Child(guiObject, "PlayerInfo", {0.f, 0.f}, {620.f, 760.f}, false);
  Pic(infoWindow, "panel");
  auto& info = infoWindow.Add<PlayerInfoController>();
  info.window = &infoWindow;
  auto& infoAvatar = Child(infoWindow, "Avatar", {0.f, 250.f}, {150.f, 150.f});
  info.avatar = &Pic(infoAvatar, "avatar_0");
  auto& own = Child(infoWindow, "OwnAvatar", {-240.f, 320.f}, {70.f, 70.f});
  info.ownAvatar = &Pic(own, "avatar_0");
  info.playerName = &Label(infoWindow, "Name", {0.f, 150.f}, "", 30);
  const char* rows[] = {"Earnings",      "Played",         "Coins",  "Won",
                        "TwoPlayerWins", "FourPlayerWins", "WinRate"};
  std::array<engine::Text**, 7> targets = {
      &info.totalEarnings, &info.gamesPlayed,    &info.coins,  &info.gamesWon,
      &info.twoPlayerWins, &info.fourPlayerWins, &info.winRate};
  for (std::size_t i = 0; i < 7; ++i) {
    auto& line =
        Child(infoWindow, rows[i], {0.f, 80.f - 60.f * static_cast<float>(i)}, {560.f, 50.f});
    Label(line, "Caption", {-140.f, 0.f}, rows[i], 22);
    *targets[i] = &Label(line, "Value", {160.f, 0.f}, "", 22);
    if (i == 5) info.fourPlayerWinsLine = &line;
  }
  info.editButton = &Child(infoWindow, "EditProfile", {-150.f, -330.f}, {220.f, 64.f});
  Pic(*info.editButton, "button");
  info.addFriendButton = &Child(infoWindow, "AddFriend", {150.f, -330.f}, {220.f, 64.f});
  Pic(*info.addFriendButton, "button");
  auto& closeInfo = Child(infoWindow, "Close", {270.f, 340.f}, {60.f, 60.f});
  Pic(closeInfo, "button_close");
  closeInfo.Add<engine::Button>().AddListener([&infoWindow] { infoWindow.SetActive(false); });
  gui.playerInfo = &info;

  // Results window: one row per place, two prize boxes.
  auto& windowObject = Child(guiObject, "GameFinishWindow", {0.f, 0.f}, {640.f, 900.f}, false);
  Pic(windowObject, "panel");
  auto& results = windowObject.Add<GameFinishWindowController>();
  results.Window = &windowObject;
  for (std::size_t slot = 0; slot < 4; ++slot) {
    const float y = 250.f - 130.f * static_cast<float>(slot);
    auto& row = Child(windowObject, "Row" + std::to_string(slot), {0.f, y}, {580.f, 110.f}, false);
    results.AvatarsMain[slot] = &row;
    auto& highlight = Child(row, "Highlight", {0.f, 0.f}, {580.f, 110.f}, false);
    Pic(highlight, "row_highlight");
    results.Backgrounds[slot] = &highlight;
    auto& place = Child(row, "Place", {-240.f, 0.f}, {60.f, 60.f});
    Pic(place, "badge_" + std::to_string(slot + 1));
    results.placeIndicators[slot] = &place;
    auto& picture = Child(row, "Avatar", {-140.f, 0.f}, {90.f, 90.f});
    results.AvatarsImage[slot] = &Pic(picture, "avatar_0");
    results.Names[slot] = &Label(row, "Name", {60.f, 0.f}, "", 26);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    auto& box = Child(windowObject, i == 0 ? "FirstPrize" : "SecondPrize",
                      {i == 0 ? -140.f : 140.f, -320.f}, {220.f, 70.f});
    Pic(box, "prize_box");
    results.PrizeMainObjects[i] = &box;
    results.prizeText[i] = &Label(box, "Amount", {20.f, 0.f}, "0");
  }
  auto& exit = Child(windowObject, "Exit", {0.f, -410.f}, {260.f, 70.f});
  Pic(exit, "button");
  Label(exit, "Label", {0.f, 0.f}, "Menu");
  exit.Add<engine::Button>().AddListener([&gui] { gui.LeaveGame(true); });
  gui.GameFinishWindow = &results;
  return gui;
}

void RegisterMatchScene(engine::Engine& engine) {
  engine.RegisterScene(kGameSceneName, [](engine::Engine& e) { BuildMatchScene(e); });
}

}  // namespace kestrova
