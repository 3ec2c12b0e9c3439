// The menu scene's controllers: the menu itself (its start steps and the handlers of its
// controls), the table buttons of the table selection screen, the back key that quits, and the
// shared message dialog that survives scene loads.
#pragma once

#include <cstdint>
#include <string>

#include "core/settings.h"
#include "platform/engine/device.h"
#include "platform/engine/scene_object.h"

namespace kestrova {

class ControlAvatars;
class FriendsMenu;
class GameConfigrationController;

class InitMenuScript : public engine::Controller {
 public:
  // Screen elements, set by the layout. Entries of screens that are not built are left null.
  engine::GameObject* rateWindow = nullptr;
  engine::Text* playerName = nullptr;
  engine::Picture* playerAvatar = nullptr;
  engine::GameObject* menuCanvas = nullptr;
  engine::GameObject* tablesCanvas = nullptr;
  engine::GameObject* gameTitle = nullptr;
  engine::Text* coinsText = nullptr;
  engine::GameObject* TheMillButton = nullptr;  // table-selection entry shown only online
  engine::GameObject* dialog = nullptr;         // the not-enough-coins dialog
  engine::GameObject* FourPlayerMenuButton = nullptr;
  engine::GameObject* settingsWindow = nullptr;
  ControlAvatars* matchPlayer = nullptr;  // the matchmaking screen
  GameConfigrationController* GameConfigurationScreen = nullptr;
  engine::GameObject* onlineEntries = nullptr;  // shown only with a room service
  FriendsMenu* friendsMenu = nullptr;           // the friends screen
  engine::GameObject* linkButton = nullptr;     // links the account to the social network
  engine::Text* linkRewardText = nullptr;
  // The mixer whose "EnableSounds" parameter mutes the game; the engine's when not set.
  engine::AudioSink* gameMixer = nullptr;
  // Installation settings: the store page of the rating window.
  Settings settings;

  void Start() override;
  void OnDestroy() override;

  void playOffline();
  // Opens the configuration screen for a two-player (0), four-player (1) or private (2) match.
  void ShowGameConfiguration(int index);
  void showSelectTableScene(bool challenge);
  void backToMenuFromTableSelect();
  void setTableNumber();
  // Stores "GameRated" and opens the game's store page.
  void QuitApp();
  // Saves "TestScreenshot.png" in the device's data folder.
  void TakeScreenshot();
  void ShowSettings(bool shown);
  // The friends button: opens the friends screen with its list loaded anew.
  void showFriendsScreen();
  // Opens the profile window over the menu (the player panel's avatar).
  void ShowProfile();
  // The link button: the social network's login, which links this account.
  void LinkToSocialNetwork();
  // Signs out: every local key goes and the login screen shows.
  void switchUser();
  // Where TakeScreenshot saves: next to the local storage, or the working folder without one.
  std::string ScreenshotPath() const;
};

// One table of the table selection screen.
class SelectedTabluButtonClicked : public engine::Controller {
 public:
  std::int32_t tableNumber = 2;  // seats at the table
  std::int32_t fee = 500;        // the stake of a match there

  void OnClick();
};

// Quits the program when the back key (Escape) goes down.
class QuitOnEscapeOrBack : public engine::Controller {
 public:
  void Update(double dt) override;
};

// The shared message dialog: the first instance is kept across scene loads; any later one
// destroys itself, so every scene sees the same dialog.
class DialogGUIController : public engine::Controller {
 public:
  static constexpr const char* kObjectName = "SharedDialog";

  engine::Text* message = nullptr;

  void Awake() override;
  // The shared instance of the engine, if one exists.
  static DialogGUIController* Shared(engine::Engine& engine);
  void Show(const std::string& text);
  void Hide();
  bool shown() const;
};

}  // namespace kestrova
