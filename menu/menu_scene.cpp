/*
 * Builds the menu's object tree in code and ties its buttons to the controllers. `BuildMenuScene`
 * makes the root and its `InitMenuScript` first; each builder then adds one part and stores
 * pointers to the elements that the controller later fills, shows or hides. Button listeners hold
 * references to the controller, which works because the buttons sit under the root that owns it.
 * The shared dialog is the exception: it is an object of its own, outside that root, and is built
 * only when the engine has none yet.
 */
#include "menu/menu_scene.h"

#include <string>
#include <utility>

#include "account/settings_window.h"
#include "assets/asset_names.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "economy/coin_counter.h"
#include "economy/coins.h"
#include "economy/menu_effects.h"
#include "menu/menu_controllers.h"
#include "online/control_avatars.h"
#include "online/game_configuration.h"
#include "platform/engine/engine.h"
#include "platform/engine/scene_build.h"
#include "social/friends_menu.h"

namespace kestrova {
namespace {

using engine::ButtonWith;
using engine::Child;
using engine::Color;
using engine::GameObject;
using engine::kGold;
using engine::kInk;
using engine::kMuted;
using engine::Label;
using engine::Pic;

// The slot colours of the board, for the seat markers of the table cards.
const std::array<Color, 4> kSeatColours = {
    Color::FromBytes(255, 163, 0), Color::FromBytes(8, 174, 30), Color::FromBytes(250, 12, 12),
    Color::FromBytes(0, 86, 255)};

// A full-screen dimming layer that keeps taps off what lies beneath a window.
GameObject& Backdrop(GameObject& parent, std::string name) {
  // The last argument leaves the layer hidden. Activating this one object later opens the whole
  // window, since the panel is built as its child.
  auto& object = Child(parent, std::move(name), {0.f, 0.f}, {720.f, 1280.f}, false);
  Pic(object, "", Color{0.f, 0.f, 0.f, 0.55f});
  return object;
}

// The panel and the link button hang from the root, not from `MenuCanvas`, so name, picture and
// coins stay in view when the tables replace the main entries.
void BuildPlayerPanel(GameObject& root, InitMenuScript& menu) {
  auto& panel = Child(root, "PlayerPanel", {0.f, 555.f}, {680.f, 130.f});
  Pic(panel, assets::kPanelDark);
  auto& avatarFrame = Child(panel, "AvatarFrame", {-265.f, 0.f}, {104.f, 104.f});
  Pic(avatarFrame, assets::kAvatarFrame);
  // The own picture opens the profile window.
  avatarFrame.Add<engine::Button>().AddListener([&menu] { menu.ShowProfile(); });
  auto& avatar = Child(avatarFrame, "Avatar", {0.f, 0.f}, {88.f, 88.f});
  // A stand-by picture; `InitMenuScript::Start` replaces it when the session holds the player's
  // own.
  menu.playerAvatar = &Pic(avatar, assets::Avatar(0));
  menu.playerName = &Label(panel, "PlayerName", {-70.f, 0.f}, {280.f, 50.f}, "", 30);

  auto& coins = Child(panel, "CoinsTab", {195.f, 0.f}, {230.f, 66.f});
  Pic(coins, assets::kFrame, Color{0.05f, 0.09f, 0.16f, 0.9f});
  auto& coin = Child(coins, "CoinIcon", {-90.f, 0.f}, {58.f, 58.f});
  Pic(coin, assets::kCoin);
  auto& pulse = coin.Add<MenuAnimation>();
  pulse.maxScale = 1.12f;
  auto& counter = Label(coins, "CoinsText", {20.f, 0.f}, {170.f, 50.f}, "0", 30, kGold);
  // The counter must sit on the same object as the text, because `InitMenuScript::Start` looks for
  // it there to refresh the balance at once.
  counter.gameObject().Add<UpdateCoinsFrameValue>();
  menu.coinsText = &counter;
  // Under the panel, left: linking the account to the social network, with its reward.
  auto& link = ButtonWith(root, "LinkButton", {-200.f, 462.f}, {280.f, 58.f}, assets::kButtonBlue,
                          "", 0, [&menu] { menu.LinkToSocialNetwork(); });
  // The button itself was given an empty caption; this label, the coin and the reward make up its
  // face instead.
  Label(link, "Label", {-85.f, 2.f}, {90.f, 40.f}, "Link", 26);
  // The coin lies over the button, so it must not catch taps meant for it.
  Pic(Child(link, "Coin", {-22.f, 0.f}, {34.f, 34.f}), assets::kCoin).raycastTarget = false;
  // Left empty here, since `InitMenuScript::Start` writes the reward from
  // `StaticStrings::CoinsForLinkToSocial`.
  menu.linkRewardText = &Label(link, "Reward", {62.f, 2.f}, {140.f, 40.f}, "", 24, kGold);
  menu.linkButton = &link;
  // Under the panel: what became of the coins' last save, when it is not simply stored.
  Label(panel, "CoinsStatus", {60.f, -80.f}, {560.f, 30.f}, "", 20, kGold)
      .gameObject()
      .Add<RecordSyncText>();
}

void BuildMainEntries(GameObject& root, InitMenuScript& menu) {
  // Groups everything that has to vanish when the table selection opens, so that the handlers need
  // to switch only this object.
  auto& canvas = Child(root, "MenuCanvas", {0.f, 0.f}, {720.f, 1280.f});
  menu.menuCanvas = &canvas;

  auto& title = Child(canvas, "GameTitle", {0.f, 250.f}, {640.f, 420.f});
  menu.gameTitle = &title;
  Pic(Child(title, "Emblem", {0.f, 50.f}, {300.f, 300.f}), assets::kTitleEmblem);
  Label(title, "Name", {0.f, -150.f}, {640.f, 110.f}, "KESTROVA", 92, kGold);
  Label(title, "Tagline", {0.f, -225.f}, {640.f, 40.f}, "Ludo for two to four players", 28);

  // The online tables, shown once the room service is there.
  auto& online = Child(canvas, "OnlineEntries", {0.f, -75.f}, {680.f, 96.f}, false);
  menu.onlineEntries = &online;
  // The numbers 0, 1 and 2 passed by these three buttons are the indexes that
  // `ShowGameConfiguration` turns into a match type, so both places must change together.
  ButtonWith(online, "TwoPlayersOnline", {-225.f, 0.f}, {215.f, 90.f}, assets::kButtonBlue,
             "2 Players", 32, [&menu] { menu.ShowGameConfiguration(0); });
  // Kept apart from the group, because `InitMenuScript::Start` can hide this button alone when
  // four-player mode is off.
  menu.FourPlayerMenuButton =
      &ButtonWith(online, "FourPlayersOnline", {0.f, 0.f}, {215.f, 90.f}, assets::kButtonBlue,
                  "4 Players", 32, [&menu] { menu.ShowGameConfiguration(1); });
  ButtonWith(online, "PrivateRoom", {225.f, 0.f}, {215.f, 90.f}, assets::kButtonBlue, "Private", 32,
             [&menu] { menu.ShowGameConfiguration(2); });
  ButtonWith(canvas, "PlayOffline", {0.f, -190.f}, {480.f, 120.f}, assets::kButton, "Play offline",
             44, [&menu] { menu.playOffline(); });
  ButtonWith(canvas, "SettingsButton", {-125.f, -330.f}, {230.f, 100.f}, assets::kButtonBlue,
             "Settings", 36, [&menu] { menu.ShowSettings(true); });
  ButtonWith(canvas, "FriendsButton", {125.f, -330.f}, {230.f, 100.f}, assets::kButtonBlue,
             "Friends", 36, [&menu] { menu.showFriendsScreen(); });
  ButtonWith(canvas, "ScreenshotButton", {-235.f, -460.f}, {215.f, 90.f}, assets::kButtonGrey,
             "Screenshot", 28, [&menu] { menu.TakeScreenshot(); });
  ButtonWith(canvas, "SwitchUserButton", {0.f, -460.f}, {215.f, 90.f}, assets::kButtonGrey,
             "Switch user", 28, [&menu] { menu.switchUser(); });
  ButtonWith(canvas, "QuitButton", {235.f, -460.f}, {215.f, 90.f}, assets::kButtonRed, "Quit", 32,
             [&menu] { menu.engine().device().Quit(); });
  Label(canvas, "Hint", {0.f, -575.f}, {640.f, 36.f}, "Esc quits", 22, Color{1.f, 1.f, 1.f, 0.55f});
}

// Works as a row of radio buttons: a tap stores the rule set in the session and repaints all
// three, so exactly one is blue afterwards.
void BuildRuleSetSelector(GameObject& canvas) {
  auto& row = Child(canvas, "RuleSets", {0.f, 350.f}, {660.f, 90.f});
  struct Choice {
    MyGameMode mode;
    const char* name;
  };
  // The order has to follow the values of `MyGameMode`, because the code below the loop uses the
  // session's mode directly as an index into the pictures.
  const std::array<Choice, 3> choices = {{{MyGameMode::Classic, "Classic"},
                                          {MyGameMode::Master, "Master"},
                                          {MyGameMode::Quick, "Quick"}}};
  // The listeners run long after this function has returned, so they share ownership of the array.
  // Sharing also lets the first button's listener reach the pictures that are filled in after it
  // was made; a copy taken then would lack them.
  auto pictures = std::make_shared<std::array<engine::Picture*, 3>>();
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // Gives -220, 0 and 220. With buttons 200 wide, this leaves gaps of 20.
    const float x = -220.f + 220.f * static_cast<float>(i);
    auto& button = Child(row, std::string("RuleSet") + choices[i].name, {x, 0.f}, {200.f, 76.f});
    (*pictures)[i] = &Pic(button, assets::kButtonGrey);
    Label(button, "Label", {0.f, 3.f}, button.size, choices[i].name, 30);
    // The mode is copied into the listener, since `choices` is gone once the function returns.
    button.Add<engine::Button>().AddListener([pictures, i, mode = choices[i].mode, &button] {
      App::Of(button.engine()).session().mode = mode;
      for (std::size_t j = 0; j < pictures->size(); ++j)
        (*pictures)[j]->sprite = j == i ? assets::kButtonBlue : assets::kButtonGrey;
    });
  }
  // The rule set the session holds is the chosen one when the screen opens.
  const auto current = static_cast<std::size_t>(App::Of(canvas.engine()).session().mode);
  // A mode beyond the three choices leaves every button grey instead of reading past the array.
  if (current < pictures->size()) (*pictures)[current]->sprite = assets::kButtonBlue;
}

void BuildTableCard(GameObject& canvas, const TableChoice& table, float y) {
  // The name comes from `TableButtonName` because "Play again" finds the card by it; a card named
  // otherwise could not be played again that way.
  auto& card = Child(canvas, TableButtonName(table.seats), {0.f, y}, {620.f, 210.f});
  Pic(card, assets::kTableCard);
  auto& clicked = card.Add<SelectedTabluButtonClicked>();
  // The seat count and stake shown on the card are the ones its click uses, as both come from the
  // same `table`.
  clicked.tableNumber = table.seats;
  clicked.fee = table.fee;
  card.Add<engine::Button>().AddListener([&clicked] { clicked.OnClick(); });

  Label(card, "Seats", {-140.f, 55.f}, {300.f, 50.f}, std::to_string(table.seats) + " players", 38,
        kInk);
  // Four seats put the markers at x = -225, -169, -113 and -57; each is 48 wide, so 8 remain
  // between them. There are four colours, so a table must not have more than four seats.
  for (int s = 0; s < table.seats; ++s) {
    auto& marker = Child(card, "Seat" + std::to_string(s),
                         {-225.f + 56.f * static_cast<float>(s), -10.f}, {48.f, 56.f});
    Pic(marker, assets::kPawn, kSeatColours[static_cast<std::size_t>(s)]).raycastTarget = false;
  }
  const Prizes prizes = PrizesFor(table.seats, table.fee);
  std::string prizeText = "1st " + CoinText(prizes.firstPlacePrize);
  // A table that pays only the winner gets no second entry, rather than one that reads zero.
  if (prizes.secondPlacePrize > 0) prizeText += "   2nd " + CoinText(prizes.secondPlacePrize);
  // Room for the four-seat line between the card's edge and the stake box.
  Label(card, "Prizes", {-125.f, -68.f}, {340.f, 36.f}, prizeText, 22, kMuted);

  auto& stake = Child(card, "Stake", {175.f, 0.f}, {220.f, 150.f});
  // The stake box looks like a button but is only decoration; taps on it must reach the card
  // beneath.
  Pic(stake, assets::kButton).raycastTarget = false;
  Label(stake, "Caption", {0.f, 38.f}, {200.f, 30.f}, "Stake", 24);
  Pic(Child(stake, "Coin", {-76.f, -14.f}, {40.f, 40.f}), assets::kCoin).raycastTarget = false;
  Label(stake, "Fee", {22.f, -14.f}, {150.f, 50.f}, CoinText(table.fee), 30);
}

void BuildTables(GameObject& root, InitMenuScript& menu) {
  // Built hidden; `playOffline` and `showSelectTableScene` bring it up in place of the main
  // entries.
  auto& canvas = Child(root, "TablesCanvas", {0.f, 0.f}, {720.f, 1280.f}, false);
  menu.tablesCanvas = &canvas;
  Label(canvas, "Title", {0.f, 440.f}, {640.f, 60.f}, "Choose a table", 46, kGold);
  BuildRuleSetSelector(canvas);
  // The first card is centred at 170 and the next at -65. Cards are 210 high, so a step of 235
  // leaves gaps of 25. A third would end at -405, still above the Back button, whose top is at
  // -472; a fourth would cover it.
  float y = 170.f;
  for (const auto& table : kOfflineTables) {
    BuildTableCard(canvas, table, y);
    y -= 235.f;
  }
  ButtonWith(canvas, "BackButton", {0.f, -520.f}, {300.f, 96.f}, assets::kButtonRed, "Back", 36,
             [&menu] { menu.backToMenuFromTableSelect(); });
}

void BuildSettingsWindow(GameObject& root, InitMenuScript& menu) {
  auto& backdrop = Backdrop(root, "SettingsWindow");
  menu.settingsWindow = &backdrop;
  auto& panel = Child(backdrop, "Panel", {0.f, 0.f}, {620.f, 720.f});
  Pic(panel, assets::kPanel);
  Label(panel, "Title", {0.f, 300.f}, {500.f, 60.f}, "Settings", 44, kInk);
  auto& window = panel.Add<SettingsWindowController>();
  window.gameMixer = menu.gameMixer;
  // Pairs each caption with the address of the controller's field for it, so the loop can both
  // draw the row and hand the new toggle over. A new setting needs its own line here and a larger
  // array size.
  const std::array<std::pair<const char*, engine::Toggle**>, 5> rows = {{
      {"Sounds", &window.Sounds},
      {"Vibration", &window.Vibrations},
      {"Notifications", &window.Notifications},
      {"Friend requests", &window.FriendsRequests},
      {"Private room invitations", &window.PrivateRoomRequests},
  }};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The rows lie at 180, 85, -10, -105 and -200. The last ends at -240, just above the Done
    // button, whose top is at -247, so a sixth row needs a new layout.
    const float y = 180.f - 95.f * static_cast<float>(i);
    auto& line = Child(panel, std::string(rows[i].first), {0.f, y}, {540.f, 80.f});
    Pic(line, assets::kFrame, Color{0.93f, 0.86f, 0.74f, 1.f});
    Label(line, "Caption", {-90.f, 0.f}, {340.f, 60.f}, rows[i].first, 28, kInk);
    auto& toggle = Child(line, "Toggle", {190.f, 0.f}, {110.f, 54.f});
    *rows[i].second = &toggle.Add<engine::Toggle>();
  }
  // Done and Close do the same thing: both merely hide the window, and neither applies or undoes a
  // change.
  ButtonWith(panel, "Done", {0.f, -290.f}, {260.f, 86.f}, assets::kButton, "Done", 34,
             [&menu] { menu.ShowSettings(false); });
  ButtonWith(panel, "Close", {270.f, 320.f}, {72.f, 72.f}, assets::kClose, "", 0,
             [&menu] { menu.ShowSettings(false); });
}

void BuildRateWindow(GameObject& root, InitMenuScript& menu) {
  auto& backdrop = Backdrop(root, "RateWindow");
  // `InitMenuScript::Start` opens the window through this pointer when the rating prompt is due.
  menu.rateWindow = &backdrop;
  auto& panel = Child(backdrop, "Panel", {0.f, 0.f}, {600.f, 420.f});
  Pic(panel, assets::kPanel);
  Pic(Child(panel, "Star", {0.f, 130.f}, {100.f, 100.f}), assets::kStar);
  Label(panel, "Text", {0.f, 20.f}, {520.f, 100.f}, "Enjoying the game? Rate it in the store!", 32,
        kInk);
  // `QuitApp` notes the game as rated, opens the store page and hides this window, despite its
  // name.
  ButtonWith(panel, "Rate", {-130.f, -130.f}, {230.f, 86.f}, assets::kButton, "Rate", 34,
             [&menu] { menu.QuitApp(); });
  // Only hides the window, so putting it off does not mark the game as rated.
  ButtonWith(panel, "Later", {130.f, -130.f}, {230.f, 86.f}, assets::kButtonGrey, "Later", 34,
             [&backdrop] { backdrop.SetActive(false); });
}

// The shared dialog: kept across scene loads by its controller, so its buttons refer only to
// objects of its own.
void BuildDialog(engine::Engine& engine, InitMenuScript& menu) {
  // A later menu shares the dialog the first one built.
  if (auto* shared = DialogGUIController::Shared(engine)) {
    // The new menu still needs the pointer, even though it builds nothing here.
    menu.dialog = &shared->gameObject();
    return;
  }
  // Made by the engine and not as a child of the menu's root, as it has to outlive that root when
  // another scene loads.
  auto& backdrop = engine.CreateObject(DialogGUIController::kObjectName);
  backdrop.size = {720.f, 1280.f};
  Pic(backdrop, "", Color{0.f, 0.f, 0.f, 0.55f});
  auto& dialog = backdrop.Add<DialogGUIController>();
  // Stays hidden until a notice or a stake the player cannot afford calls for it.
  backdrop.SetActive(false);
  menu.dialog = &backdrop;
  auto& panel = Child(backdrop, "Panel", {0.f, 0.f}, {600.f, 400.f});
  Pic(panel, assets::kPanel);
  Pic(Child(panel, "Coin", {0.f, 120.f}, {96.f, 96.f}), assets::kCoin);
  Label(panel, "Title", {0.f, 40.f}, {520.f, 50.f}, "Not enough coins", 38, kInk);
  // `DialogGUIController::Show` replaces this text with the message it is given.
  dialog.message = &Label(panel, "Message", {0.f, -30.f}, {520.f, 70.f},
                          "Pick a table with a smaller stake.", 26, kMuted);
  ButtonWith(panel, "Ok", {0.f, -130.f}, {240.f, 86.f}, assets::kButton, "OK", 34,
             [&dialog] { dialog.Hide(); });
}

}  // namespace

// The one place that forms the name, so the card built here and the search in
// `InitMenuScript::Start` agree: 4 seats give "Table4".
std::string TableButtonName(int seats) {
  return "Table" + std::to_string(seats);
}

InitMenuScript& BuildMenuScene(engine::Engine& engine, const Settings& settings) {
  auto& root = engine.CreateObject("MenuScreen");
  root.size = {720.f, 1280.f};
  Pic(root, assets::kBackground);
  // Added before any builder runs, because each of them writes its elements into this controller
  // or captures it in a listener.
  auto& menu = root.Add<InitMenuScript>();
  menu.settings = settings;
  root.Add<QuitOnEscapeOrBack>();

  BuildMainEntries(root, menu);
  BuildTables(root, menu);
  BuildPlayerPanel(root, menu);
  // These three screens are built elsewhere; the controller keeps only pointers to them, while
  // their objects hang from the root.
  menu.GameConfigurationScreen = &BuildGameConfigurationScreen(root);
  menu.matchPlayer = &BuildMatchmakingScreen(root);
  menu.friendsMenu = &BuildFriendsScreen(root);
  BuildSettingsWindow(root, menu);
  BuildRateWindow(root, menu);
  BuildDialog(engine, menu);
  // The reference is good only as long as the root object that owns the controller.
  return menu;
}

void RegisterMenuScene(engine::Engine& engine, Settings settings) {
  // The settings are moved into the builder and stay there, so each load of the scene starts a new
  // menu from the same values.
  engine.RegisterScene(kMenuSceneName, [settings = std::move(settings)](engine::Engine& e) {
    BuildMenuScene(e, settings);
  });
}

}  // namespace kestrova
