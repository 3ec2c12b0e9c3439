/*
 * Carries out the menu's start steps and taps, mostly by switching screens on and off and writing
 * the player's choice into the app's session, where later code reads it. A tap on offline play
 * sets `offlineMode` and swaps the menu for the tables; a tap on a table then checks the stake
 * against the player's coins, records the table, payout and match type, prepares the match and
 * loads the game scene. The message dialog sits under the engine's kept root, so a lookup there
 * finds the same one from every menu.
 */
#include "menu/menu_controllers.h"

#include <spdlog/spdlog.h>

#include "account/picture_chooser.h"
#include "account/preferences.h"
#include "account/profile.h"
#include "account/profile_window.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "core/static_strings.h"
#include "economy/coin_counter.h"
#include "economy/coins.h"
#include "match/offline_match.h"
#include "match/seat_widgets.h"
#include "menu/menu_scene.h"
#include "online/control_avatars.h"
#include "online/game_configuration.h"
#include "online/online_manager.h"
#include "online/social_network_manager.h"
#include "platform/engine/engine.h"
#include "social/friends_menu.h"

namespace kestrova {
namespace {

// Ignores null, so the handlers can name elements that the layout left out without testing each
// one.
void Show(engine::GameObject* object, bool shown) {
  if (object) object->SetActive(shown);
}

}  // namespace

void InitMenuScript::Start() {
  App& app = App::Of(engine());
  auto& session = app.session();
  Preferences preferences(app);

  ApplySoundSetting(preferences, gameMixer ? *gameMixer : engine().audio());
  Show(FourPlayerMenuButton, StaticStrings::isFourPlayerModeEnabled);
  // Both conditions are needed: with no online manager, or with one whose sign-in has no
  // `connectServices`, the online buttons are hidden.
  Show(onlineEntries, session.onlineManager && session.onlineManager->signIn.connectServices);
  if (linkRewardText)
    linkRewardText->text = "+ " + std::to_string(StaticStrings::CoinsForLinkToSocial);
  session.linkButton = engine().HandleOf(linkButton);
  if (preferences.GetLoggedType() == LoggedType::Facebook) Show(linkButton, false);

  // The dialog kept from an earlier menu is the one every scene shares.
  if (auto* shared = DialogGUIController::Shared(engine())) dialog = &shared->gameObject();
  // The session outlives this scene, so it gets handles instead of pointers. A reader resolves
  // them at the time of use and tests for null, as `SelectedTabluButtonClicked::OnClick` does with
  // the dialog.
  session.dialog = engine().HandleOf(dialog);
  session.tablesCanvas = engine().HandleOf(tablesCanvas);
  if (matchPlayer) {
    session.matchPlayerObject = engine().HandleOf(&matchPlayer->gameObject());
    session.MatchPlayersCanvas = session.matchPlayerObject;
    session.backButtonMatchPlayers = engine().HandleOf(matchPlayer->backButton);
  }
  if (playerName) playerName->text = session.nameMy.value_or("");
  // Without a picture of the player's own in the session, the one the layout put there stays.
  if (playerAvatar && session.avatarMy) playerAvatar->sprite = *session.avatarMy;
  session.playerAvatarMenu =
      engine().HandleOf(playerAvatar ? &playerAvatar->gameObject() : nullptr);
  session.playerNameMenu = engine().HandleOf(playerName ? &playerName->gameObject() : nullptr);
  session.coinsTextMenu = engine().HandleOf(coinsText ? &coinsText->gameObject() : nullptr);
  // The first frame shows the balance already, not the counter's "0" until its first refresh.
  if (auto* counter = coinsText ? coinsText->gameObject().Get<UpdateCoinsFrameValue>() : nullptr)
    counter->CheckAndUpdateValue();
  // This is a raw pointer, unlike the handles above, so `OnDestroy` has to take it back.
  session.initMenuScript = this;

  // The window is tested first, so a menu without one does not use up the prompt.
  if (rateWindow && preferences.TakeRatingPrompt()) rateWindow->SetActive(true);
  if (!session.startupNotice.empty()) {
    if (auto* shared = DialogGUIController::Shared(engine())) shared->Show(session.startupNotice);
    // Cleared so that the next menu does not show the same notice again.
    session.startupNotice.clear();
  }

  // "Play again" in the results: the same table, with the same checks as a tap on it.
  if (session.playAgain) {
    // Reset before anything else, or the next return to the menu would start another match by
    // itself.
    session.playAgain = false;
    // Has to come before the click below, which takes its offline branch only when `offlineMode`
    // is set.
    playOffline();
    if (auto* table = engine().Find(TableButtonName(session.tableNumber))) {
      if (auto* clicked = table->Get<SelectedTabluButtonClicked>()) clicked->OnClick();
    } else {
      spdlog::error("menu: no table {} to play again at", session.tableNumber);
    }
  }
}

void InitMenuScript::ShowProfile() {
  // The window's name serves as the open flag, so a second tap does not stack another window on
  // the first.
  if (gameObject().Find(kProfileWindowName)) return;  // already open
  ProfileWindowSetup setup;
  setup.playerName = playerName;
  setup.playerAvatar = playerAvatar;
  setup.avatars = StaticGameVariablesController::Get(engine()).avatars;
  setup.picturesFolder = settings.picturesFolder.empty()
                             ? DefaultPicturesFolder()
                             : std::filesystem::path(settings.picturesFolder);
  BuildProfileWindow(gameObject(), setup);
}

void InitMenuScript::OnDestroy() {
  auto& session = App::Of(engine()).session();
  // Only the menu that is registered clears the pointer. If a newer menu has already put itself
  // there, the old one's end must not wipe it out.
  if (session.initMenuScript == this) session.initMenuScript = nullptr;
}

// An index outside 0 to 2 leaves the match type as it was, but the screen still opens and offline
// mode still ends.
void InitMenuScript::ShowGameConfiguration(int index) {
  auto& session = App::Of(engine()).session();
  if (index == 0) session.type = MyGameType::TwoPlayer;
  if (index == 1) session.type = MyGameType::FourPlayer;
  if (index == 2) session.type = MyGameType::Private;
  session.offlineMode = false;
  if (GameConfigurationScreen) GameConfigurationScreen->Show();
}

void InitMenuScript::playOffline() {
  auto& session = App::Of(engine()).session();
  session.offlineMode = true;
  session.roomOwner = true;
  session.inviteFriendActivated = false;
  Show(TheMillButton, false);
  Show(menuCanvas, false);
  Show(tablesCanvas, true);
}

void InitMenuScript::showSelectTableScene(bool challenge) {
  auto& session = App::Of(engine()).session();
  // A challenge keeps the invitation flag; any other way to the tables drops it.
  if (!challenge) session.inviteFriendActivated = false;
  Show(TheMillButton, !session.offlineMode);
  Show(menuCanvas, false);
  Show(tablesCanvas, true);
}

void InitMenuScript::backToMenuFromTableSelect() {
  // Without this reset, a table opened later from an online entry would still be played offline.
  App::Of(engine()).session().offlineMode = false;
  Show(tablesCanvas, false);
  Show(menuCanvas, true);
}

// Takes the number from the text on screen. If the text is missing or does not parse, the session
// keeps its earlier table number.
void InitMenuScript::setTableNumber() {
  auto* object = engine().Find("TextTableNumber");
  auto* text = object ? object->Get<engine::Text>() : nullptr;
  if (!text) {
    spdlog::error("menu: no text named TextTableNumber to read the table number from");
    return;
  }
  const auto number = ParseInt32(text->text);
  if (!number) {
    spdlog::error("menu: table number '{}' is not a number", text->text);
    return;
  }
  App::Of(engine()).session().tableNumber = *number;
}

void InitMenuScript::QuitApp() {
  // Recorded when the player goes to the store, whether or not a rating is given there.
  Preferences(App::Of(engine())).SetGameRated();
  engine().device().OpenUrl(settings.storePagePrefix + settings.androidPackageName);
  Show(rateWindow, false);
}

std::string InitMenuScript::ScreenshotPath() const {
  const auto& file = App::Of(engine()).storage().file();
  const auto folder = file.empty() ? std::filesystem::path{} : file.parent_path();
  return (folder / "TestScreenshot.png").string();
}

void InitMenuScript::TakeScreenshot() {
  const std::string path = ScreenshotPath();
  if (engine().device().CaptureScreenshot(path))
    spdlog::info("screenshot saved: {}", path);
  else
    spdlog::error("screenshot not saved: {}", path);
}

void InitMenuScript::ShowSettings(bool shown) {
  Show(settingsWindow, shown);
}

void InitMenuScript::showFriendsScreen() {
  if (friendsMenu) friendsMenu->OpenFriends();
}

void InitMenuScript::LinkToSocialNetwork() {
  if (auto* social = App::Of(engine()).session().socialNetworkManager)
    social->SocialLinkAccount();
  else
    spdlog::warn("menu: no social network manager to link the account with");
}

void InitMenuScript::switchUser() {
  SwitchUserFromMenu(App::Of(engine()));
}

void SelectedTabluButtonClicked::OnClick() {
  App& app = App::Of(engine());
  auto& session = app.session();
  session.GameScene = "GameScene";
  session.requiredPlayers = tableNumber;
  // The stake is checked ahead of both modes, so a player short of coins gets the dialog and
  // neither the table number nor the payout changes.
  if (!CanAfford(session.myPlayerData, fee)) {
    if (auto* dialog = engine().Resolve(session.dialog)) {
      dialog->SetActive(true);
    } else {
      spdlog::error("menu: not enough coins for table {}, and no dialog to say so", tableNumber);
    }
    return;
  }
  session.tableNumber = tableNumber;
  if (session.offlineMode) {
    session.payoutCoins = fee;
    // Two seats give `TwoPlayer`; any other count, such as 4, gives `FourPlayer`.
    session.type = tableNumber == 2 ? MyGameType::TwoPlayer : MyGameType::FourPlayer;
    PrepareOfflineMatch(app, tableNumber);
    // Keeps a second tap from loading the game scene again.
    if (!session.gameSceneStarted) {
      engine().LoadScene(session.GameScene);
      session.gameSceneStarted = true;
    }
    return;
  }
  // Online tables need matchmaking, which this build does not have.
  session.tableNumber = tableNumber;
  session.payoutCoins = fee;
  spdlog::warn("menu: table {} is for online play, which is not available", tableNumber);
}

void QuitOnEscapeOrBack::Update(double) {
  if (engine().backKeyDown()) engine().device().Quit();
}

void DialogGUIController::Awake() {
  // The first instance finds no other and goes on to be kept. A later one finds the kept one,
  // destroys itself and must return here, before it is kept too.
  if (auto* shared = Shared(engine()); shared && shared != this) {
    gameObject().Destroy();
    return;
  }
  engine().KeepAcrossLoads(gameObject());
}

DialogGUIController* DialogGUIController::Shared(engine::Engine& engine) {
  for (const auto& child : engine.keptRoot().children()) {
    // An object waiting to be destroyed is still in the list, and returning it would hand out a
    // dialog about to vanish.
    if (child->destroyPending()) continue;
    if (auto* dialog = child->Get<DialogGUIController>()) return dialog;
  }
  return nullptr;
}

void DialogGUIController::Show(const std::string& text) {
  if (message) message->text = text;
  gameObject().SetActive(true);
}

void DialogGUIController::Hide() {
  gameObject().SetActive(false);
}

bool DialogGUIController::shown() const {
  return gameObject().activeSelf();
}

}  // namespace kestrova
