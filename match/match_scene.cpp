/*
 * Builds the match screen as a tree of objects in code and registers that builder as a scene. The
 * board comes first, because its pawns, dice and locks are then handed by pointer to the looks
 * component and to the match controller. Each widget group is created under the controller's
 * object and its pointers are stored in controller fields, while buttons and observers call back
 * into the controller or the looks by reference. Control therefore runs from a press to the
 * controller, and from board or match events to the looks. The last function tells a scene
 * snapshot which component kinds to keep, and has the board logic reset itself instead.
 */
#include "match/match_scene.h"

#include "assets/asset_names.h"
#include "core/app.h"
#include "economy/coin_counter.h"
#include "match/board_looks.h"
#include "match/game_gui.h"
#include "match/seat_widgets.h"
#include "platform/engine/engine.h"
#include "platform/engine/scene_snapshot.h"
#include "rules/board_builder.h"
#include "rules/dice.h"
#include "rules/ludo_game.h"
#include "rules/ludo_path.h"
#include "rules/ludo_pawn.h"
#include "social/social_features.h"

namespace kestrova {
namespace {

// Returns the new object so that callers can add components and keep its address in controller
// fields. Parts that a controller shows later are created with active set to false.
engine::GameObject& Child(engine::GameObject& parent, std::string name, engine::Vec2 position,
                          engine::Vec2 size, bool active = true) {
  auto& object = parent.AddChild(std::move(name));
  object.position = position;
  object.size = size;
  object.SetActive(active);
  return object;
}

// The returned picture lets a call site adjust it in place, as with raycastTarget for decorations,
// color for backdrops and filled for the timer ring.
engine::Picture& Pic(engine::GameObject& object, std::string sprite) {
  auto& picture = object.Add<engine::Picture>();
  picture.sprite = std::move(sprite);
  return picture;
}

// The text gets its own child object with a fixed size of 260 by 40. Callers that need another
// size overwrite it through gameObject(), as the results title does with 500 by 60.
engine::Text& Label(engine::GameObject& parent, std::string name, engine::Vec2 position,
                    std::string text, int fontSize = 26,
                    engine::Color colour = {0.1f, 0.1f, 0.1f, 1.f}) {
  auto& object = Child(parent, std::move(name), position, {260.f, 40.f});
  auto& label = object.Add<engine::Text>();
  label.text = std::move(text);
  label.fontSize = fontSize;
  label.color = colour;
  return label;
}

const engine::Color kWhite{1.f, 1.f, 1.f, 1.f};
const engine::Color kGold = engine::Color::FromBytes(255, 214, 92);

// Avatar frames by screen slot, beside their yards: bottom-left, top-left, top-right,
// bottom-right.
constexpr std::array<engine::Vec2, 4> kAvatarPositions = {
    {{-250.f, -470.f}, {-250.f, 500.f}, {250.f, 500.f}, {250.f, -470.f}}};

}  // namespace

// Must run with the App reachable through App::Of(engine), since the sign-in state is read while
// the tree is built. The returned controller lives in that tree, on the GameGui object.
GameGUIController& BuildMatchScene(engine::Engine& engine) {
  auto& root = engine.CreateObject("MatchScreen");
  Pic(Child(root, "Background", {0.f, 0.f}, {720.f, 1280.f}), assets::kBackground);

  rules::BoardObjects board = rules::BuildBoard(engine, root);
  board.logic->background = root.Find("Background");

  // Pawns that may move pulse with a halo behind them; stacks of three or more show their count.
  auto& looks = board.gameBoard->Add<BoardLooks>();
  // The observer holds a reference to the looks, so the component has to stay on the game board
  // for as long as the board logic reports events.
  board.logic->AddObserver([&looks](const rules::BoardEvent& e) { looks.OnBoardEvent(e); });
  board.gameBoard->Add<LooksDriver>().looks = &looks;
  for (auto& slotPawns : board.pawns) {
    for (auto* pawn : slotPawns) {
      auto& pawnObject = pawn->gameObject();
      auto& glow = Child(pawnObject, "Glow", {0.f, 0.f}, {84.f, 84.f}, false);
      // The halo is larger than the spot it marks, so it must not take taps meant for the pawn or
      // its neighbours.
      Pic(glow, assets::kPawnGlow).raycastTarget = false;
      // Index 0 puts the halo before the pawn's other children, so it is drawn behind them.
      glow.SetSiblingIndex(0);
      auto& badge = Child(pawnObject, "CountBadge", {14.f, 17.f}, {28.f, 28.f}, false);
      Pic(badge, assets::kCountBadge).raycastTarget = false;
      // The count text sits on the badge object itself, so showing or hiding the badge does the
      // same to the number.
      auto& count = badge.Add<engine::Text>();
      count.fontSize = 18;
      count.color = kWhite;
      // The braces fill the entry by position: pawn, halo, badge, count. Reordering the fields of
      // that entry type means reordering them here.
      looks.pawns.push_back({pawn, &glow, &badge, &count});
    }
  }

  auto& guiObject = Child(root, "GameGui", {0.f, 0.f}, {720.f, 1280.f});
  // The board logic and the match controller point at each other: this is one half of the link,
  // and gui.board below is the other.
  board.logic->GameGui = &guiObject;
  auto& gui = guiObject.Add<GameGUIController>();
  // A departed seat's pawns leave the board when the turn passes it, which may be later.
  gui.AddObserver([&looks](const MatchEvent& e) {
    // The flag is set here and not cleared by this observer, so after the first departure every
    // later turn start refreshes the badges as well.
    if (e.kind == MatchEvent::Kind::Departure) looks.departures = true;
    // One refresh at the departure is not enough. If a stack of three holds a departed seat's
    // pawn, it still counts three then, and drops to two only when a later turn passes that seat.
    if (e.kind == MatchEvent::Kind::Departure ||
        (e.kind == MatchEvent::Kind::TurnStart && looks.departures))
      looks.RefreshBadges();
  });
  gui.board = board.logic;
  gui.ludoBoard = board.boardPicture;

  // One index ties together everything at a screen position: slot 0 gets pawns, dice, lock, avatar
  // and timer of the local player, with its frame at the bottom left. These are screen slots, not
  // seat indices.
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
    // The avatar picture and the button share the frame object, so the whole picture is the tap
    // area.
    avatar.Avatar = &Pic(frame, "avatar_0");
    gui.PlayersAvatarsButton[slot] = &frame.Add<engine::Button>();
    // The ornamental border is a child lying over the avatar at 128 against 120 units. With
    // raycasts off, taps go through it to the button beneath.
    Pic(Child(frame, "Frame", {0.f, 0.f}, {128.f, 128.f}), assets::kAvatarFrame).raycastTarget =
        false;
    auto& namePlate = Child(frame, "NamePlate", {0.f, -84.f}, {224.f, 40.f});
    Pic(namePlate, assets::kPanelDark).raycastTarget = false;
    avatar.Name = &Label(namePlate, "Name", {0.f, 1.f}, "", 20, kWhite);
    avatar.Crown = &Child(frame, "Crown", {0.f, 70.f}, {64.f, 40.f}, false);
    Pic(*avatar.Crown, "crown");
    avatar.Position = &Child(frame, "Position", {45.f, 45.f}, {48.f, 48.f}, false);
    Pic(*avatar.Position, "badge_1");
    avatar.leftRoomObject = &Child(frame, "LeftRoom", {0.f, 0.f}, {120.f, 120.f}, false);
    Pic(*avatar.leftRoomObject, "left_room");
    gui.Players[slot] = &frame;

    auto& timerObject = Child(frame, "Timer", {0.f, 0.f}, {136.f, 136.f}, false);
    auto& ring = Pic(timerObject, "timer_ring");
    // Marks the ring as a filled picture, so that it can be drawn in part as the time runs down.
    ring.filled = true;
    auto& timer = timerObject.Add<UpdatePlayerTimer>();
    timer.timer = &ring;
    timer.GUIController = &guiObject;
    // True for slot 0 alone, because that slot belongs to the local player on every device.
    timer.myTimer = slot == 0;
    avatar.Timer = &timerObject;
    gui.PlayersTimers[slot] = &timerObject;

    auto& bubble = Child(frame, "ChatBubble", {0.f, 110.f}, {220.f, 70.f}, false);
    Pic(bubble, "chat_bubble");
    gui.PlayersChatBubbles[slot] = &bubble;
    // The controller's array holds objects, not text components, hence the step back through
    // gameObject(). Text and image are separate children so that a bubble can show either one; the
    // image starts hidden.
    gui.PlayersChatBubblesText[slot] = &Label(bubble, "Text", {0.f, 0.f}, "", 20).gameObject();
    auto& bubbleImage = Child(bubble, "Image", {0.f, 0.f}, {56.f, 56.f}, false);
    Pic(bubbleImage, "transparent");
    gui.PlayersChatBubblesImage[slot] = &bubbleImage;
  }

  // Prize boxes above the board, between the top avatars.
  auto& firstPrize = Child(guiObject, "FirstPrize", {-92.f, 500.f}, {176.f, 56.f});
  // The two boxes just fit between the top avatars. At x = -92 and 176 wide, this one spans -180
  // to -4, its twin 4 to 180, and the timer rings at x = 250 reach in to 182.
  Pic(firstPrize, assets::kPrizeBox);
  gui.firstPrizeText = &Label(firstPrize, "Amount", {20.f, 0.f}, "0", 24, kGold);
  Label(firstPrize, "Caption", {0.f, 40.f}, "1st prize", 18, kWhite);
  gui.firstPrizeObject = &firstPrize;
  auto& secondPrize = Child(guiObject, "SecondPrize", {92.f, 500.f}, {176.f, 56.f});
  Pic(secondPrize, assets::kPrizeBox);
  gui.secondPrizeText = &Label(secondPrize, "Amount", {20.f, 0.f}, "0", 24, kGold);
  Label(secondPrize, "Caption", {0.f, 40.f}, "2nd prize", 18, kWhite);
  gui.SecondPrizeObject = &secondPrize;

  auto& tip = Child(guiObject, "TipButton", {0.f, -560.f}, {250.f, 66.f}, false);
  Pic(tip, assets::kButton);
  Label(tip, "Label", {0.f, 2.f}, "Watch or leave", 24, kWhite);
  tip.Add<engine::Button>().AddListener([&gui] { gui.TIPButton(); });
  gui.TIPButtonObject = &tip;
  auto& tipPanel = Child(guiObject, "TipPanel", {0.f, -440.f}, {600.f, 140.f}, false);
  Pic(tipPanel, assets::kPanel);
  Label(tipPanel, "Text", {0.f, 0.f}, "You have finished. Keep watching, or leave from the menu.",
        20);
  gui.TIPObject = &tipPanel;

  auto& leave = Child(guiObject, "LeaveButton", {0.f, 594.f}, {140.f, 64.f});
  Pic(leave, assets::kButtonRed);
  Label(leave, "Label", {0.f, 2.f}, "Leave", 26, kWhite);
  // Goes through RequestLeave, not LeaveGame, so that a player still in the match is asked before
  // losing the stake.
  leave.Add<engine::Button>().AddListener([&gui] { gui.RequestLeave(); });

  // Beside Leave: the store link on the social network (only for a player signed in with it)
  // and a screenshot through the platform's share sheet.
  auto& share = Child(guiObject, "SocialShareButton", {-150.f, 598.f}, {140.f, 56.f},
                      social::SignedInSocially(App::Of(engine)));
  // Whether this button shows is decided once, when it is created. Nothing in this builder changes
  // it after a later sign-in.
  Pic(share, assets::kButtonBlue);
  Label(share, "Label", {0.f, 2.f}, "Share", 22, kWhite);
  share.Add<engine::Button>().AddListener([&gui] { gui.SocialShare(); });
  auto& screenshot = Child(guiObject, "ShareScreenShotButton", {150.f, 598.f}, {140.f, 56.f});
  Pic(screenshot, assets::kButtonGrey);
  Label(screenshot, "Label", {0.f, 2.f}, "Snapshot", 20, kWhite);
  screenshot.Add<engine::Button>().AddListener([&gui] { gui.ShareScreenShot(); });

  // Player information window.
  auto& infoWindow = Child(guiObject, "PlayerInfo", {0.f, 0.f}, {620.f, 760.f}, false);
  Pic(infoWindow, assets::kPanel);
  auto& info = infoWindow.Add<PlayerInfoController>();
  info.window = &infoWindow;
  auto& infoAvatar = Child(infoWindow, "Avatar", {0.f, 250.f}, {150.f, 150.f});
  info.avatar = &Pic(infoAvatar, "avatar_0");
  auto& own = Child(infoWindow, "OwnAvatar", {-240.f, 320.f}, {70.f, 70.f});
  info.ownAvatar = &Pic(own, "avatar_0");
  info.playerName = &Label(infoWindow, "Name", {0.f, 150.f}, "", 30);
  const char* rows[] = {"Earnings",      "Played",         "Coins",  "Won",
                        "TwoPlayerWins", "FourPlayerWins", "WinRate"};
  // Runs parallel to the row names above: entry i is the field that receives the value label of
  // row i. It holds addresses of pointers, so the loop can fill the fields of info directly.
  std::array<engine::Text**, 7> targets = {
      &info.totalEarnings, &info.gamesPlayed,    &info.coins,  &info.gamesWon,
      &info.twoPlayerWins, &info.fourPlayerWins, &info.winRate};
  for (std::size_t i = 0; i < 7; ++i) {
    // Rows step down by 60 and are 50 high, leaving gaps of 10: row 0 lies at y = 80 and row 6 at
    // y = -280. The row name serves as both object name and caption.
    auto& line =
        Child(infoWindow, rows[i], {0.f, 80.f - 60.f * static_cast<float>(i)}, {560.f, 50.f});
    Label(line, "Caption", {-140.f, 0.f}, rows[i], 22);
    *targets[i] = &Label(line, "Value", {160.f, 0.f}, "", 22);
    // Index 5 is FourPlayerWins. The whole line is kept so that caption and value can be hidden
    // together; inserting or moving a row means changing this number.
    if (i == 5) info.fourPlayerWinsLine = &line;
  }
  info.editButton = &Child(infoWindow, "EditProfile", {-150.f, -330.f}, {220.f, 64.f});
  Pic(*info.editButton, "button");
  info.addFriendButton = &Child(infoWindow, "AddFriend", {150.f, -330.f}, {220.f, 64.f});
  Pic(*info.addFriendButton, "button");
  auto& closeInfo = Child(infoWindow, "Close", {270.f, 340.f}, {60.f, 60.f});
  Pic(closeInfo, assets::kClose);
  // Closing only hides the window, so the pointers stored in info stay valid for the next opening.
  closeInfo.Add<engine::Button>().AddListener([&infoWindow] { infoWindow.SetActive(false); });
  gui.playerInfo = &info;

  // Results window: one row per place, two prize boxes.
  // Its controller sits on a shown holder, so that it starts with the scene and not when the
  // window first opens (its start hides the window).
  auto& resultsHolder = Child(guiObject, "GameFinishWindowController", {0.f, 0.f}, {0.f, 0.f});
  auto& results = resultsHolder.Add<GameFinishWindowController>();
  auto& backdrop = Child(guiObject, "GameFinishWindow", {0.f, 0.f}, {720.f, 1280.f}, false);
  Pic(backdrop, "").color = {0.f, 0.f, 0.f, 0.55f};
  // The controller gets the full-screen backdrop, not the panel. Rows, prizes and buttons all hang
  // below it, so one switch shows or hides them along with the dimming.
  results.Window = &backdrop;
  auto& windowObject = Child(backdrop, "Panel", {0.f, 0.f}, {640.f, 900.f});
  Pic(windowObject, assets::kPanel);
  Label(windowObject, "Title", {0.f, 385.f}, "Results", 44, engine::Color{0.16f, 0.12f, 0.08f, 1.f})
      .gameObject()
      .size = {500.f, 60.f};
  // Here slot counts places in the results, not screen slots: row 0 is the first place and carries
  // badge_1. Rows start hidden, since a match may have fewer than four seats.
  for (std::size_t slot = 0; slot < 4; ++slot) {
    // Gives 270, 145, 20 and -105. With rows 110 high that leaves gaps of 15, and the last row
    // ends at -160, above the prize captions.
    const float y = 270.f - 125.f * static_cast<float>(slot);
    auto& row = Child(windowObject, "Row" + std::to_string(slot), {0.f, y}, {580.f, 110.f}, false);
    results.AvatarsMain[slot] = &row;
    auto& highlight = Child(row, "Highlight", {0.f, 0.f}, {580.f, 110.f}, false);
    Pic(highlight, assets::kRowHighlight);
    results.Backgrounds[slot] = &highlight;
    auto& place = Child(row, "Place", {-240.f, 0.f}, {60.f, 60.f});
    Pic(place, "badge_" + std::to_string(slot + 1));
    results.placeIndicators[slot] = &place;
    auto& picture = Child(row, "Avatar", {-140.f, 0.f}, {90.f, 90.f});
    results.AvatarsImage[slot] = &Pic(picture, "avatar_0");
    auto& name = Label(row, "Name", {40.f, 0.f}, "", 30);
    name.gameObject().size = {250.f, 50.f};
    results.Names[slot] = &name;
    auto& change = Label(row, "Change", {215.f, 0.f}, "", 26);
    // Narrowed from the default 260 so that the text, centred at 215, ends at 285 and stays inside
    // the row's half width of 290.
    change.gameObject().size = {140.f, 50.f};
    results.coinChanges[slot] = &change;
  }
  for (std::size_t i = 0; i < 2; ++i) {
    auto& box = Child(windowObject, i == 0 ? "FirstPrize" : "SecondPrize",
                      {i == 0 ? -140.f : 140.f, -250.f}, {240.f, 72.f});
    Pic(box, assets::kPrizeBox);
    results.PrizeMainObjects[i] = &box;
    results.prizeText[i] = &Label(box, "Amount", {26.f, 0.f}, "0", 30, kGold);
    Label(box, "Place", {0.f, 52.f}, i == 0 ? "1st prize" : "2nd prize", 22,
          engine::Color{0.47f, 0.38f, 0.27f, 1.f});
  }
  // The balance the backend holds, and whether the match's coins are stored yet.
  auto& balance = Label(windowObject, "Balance", {0.f, -306.f}, "", 22,
                        engine::Color{0.16f, 0.12f, 0.08f, 1.f});
  balance.gameObject().size = {600.f, 32.f};
  balance.gameObject().Add<RecordSyncText>().showBalance = true;
  auto& exit = Child(windowObject, "Exit", {-145.f, -370.f}, {260.f, 86.f});
  Pic(exit, assets::kButtonBlue);
  Label(exit, "Label", {0.f, 2.f}, "Menu", 34, kWhite);
  // The true argument marks leaving from the results window. No question comes first, because the
  // match is already over here.
  exit.Add<engine::Button>().AddListener([&gui] { gui.LeaveGame(true); });
  auto& again = Child(windowObject, "PlayAgain", {145.f, -370.f}, {260.f, 86.f});
  Pic(again, assets::kButton);
  Label(again, "Label", {0.f, 2.f}, "Play again", 32, kWhite);
  again.Add<engine::Button>().AddListener([&gui] { gui.PlayAgain(); });
  gui.GameFinishWindow = &results;

  // Asked before a running match is left: it goes on behind the question.
  auto& confirm = Child(guiObject, "LeaveConfirm", {0.f, 0.f}, {720.f, 1280.f}, false);
  // Added after the other children of the controller's object, so the question is drawn over the
  // board controls and the results window.
  Pic(confirm, "").color = {0.f, 0.f, 0.f, 0.55f};
  auto& question = Child(confirm, "Panel", {0.f, 0.f}, {600.f, 400.f});
  Pic(question, assets::kPanel);
  Label(question, "Title", {0.f, 110.f}, "Leave the match?", 40,
        engine::Color{0.16f, 0.12f, 0.08f, 1.f})
      .gameObject()
      .size = {540.f, 60.f};
  auto& message =
      Label(question, "Message", {0.f, 20.f}, "", 26, engine::Color{0.47f, 0.38f, 0.27f, 1.f});
  message.gameObject().size = {520.f, 90.f};
  auto& stay = Child(question, "StayInMatch", {-135.f, -120.f}, {240.f, 86.f});
  Pic(stay, assets::kButton);
  Label(stay, "Label", {0.f, 2.f}, "Stay", 34, kWhite);
  // Both answers only call the controller, which also holds the dialog's pointer; hiding the
  // question is left to it.
  stay.Add<engine::Button>().AddListener([&gui] { gui.CancelLeave(); });
  auto& go = Child(question, "ConfirmLeave", {135.f, -120.f}, {240.f, 86.f});
  Pic(go, assets::kButtonRed);
  Label(go, "Label", {0.f, 2.f}, "Leave", 34, kWhite);
  go.Add<engine::Button>().AddListener([&gui] { gui.ConfirmLeave(); });
  gui.leaveConfirm = &confirm;
  // The message is created empty and filled by the controller, because its wording belongs to the
  // running match.
  gui.leaveMessage = &message;
  return gui;
}

void RegisterMatchScene(engine::Engine& engine) {
  // The builder uses the engine passed in when the scene is built, so nothing is captured. The
  // returned controller is dropped because the tree already holds it.
  engine.RegisterScene(kGameSceneName, [](engine::Engine& e) { BuildMatchScene(e); });
}

// Kinds are listed by type. A new component kind whose fields change during a match has to be
// added here if a restored scene is to get its starting values back.
void KeepMatchSceneKinds(engine::SceneSnapshot& snapshot) {
  snapshot.Keep<rules::LudoPathObjectController>();
  snapshot.Keep<rules::LudoPawnController>();
  snapshot.Keep<rules::GameDiceController>();
  snapshot.Keep<rules::DiceController2>();
  snapshot.Keep<BoardLooks>();
  snapshot.Keep<LooksDriver>();
  snapshot.Keep<GameGUIController>();
  snapshot.Keep<PlayerAvatarController>();
  snapshot.Keep<UpdatePlayerTimer>();
  snapshot.Keep<PlayerInfoController>();
  snapshot.Keep<GameFinishWindowController>();
  snapshot.Keep<RecordSyncText>();
  snapshot.Keep<StaticGameVariablesController>();
  // It holds the match's rule core, which is not copied: it resets itself.
  snapshot.Keep(typeid(rules::LudoGameController), [](engine::Component& live) {
    // The cast holds because this callback is registered under exactly this type.
    auto& board = static_cast<rules::LudoGameController&>(live);
    // The observer count is read when the outer function runs, not at the reset. If it is 2 then
    // and 5 by the time of the reset, ResetForNewMatch still receives 2. The board itself is held
    // by reference and must outlive the returned function.
    return std::function<void()>(
        [&board, observers = board.observerCount()] { board.ResetForNewMatch(observers); });
  });
}

}  // namespace kestrova
