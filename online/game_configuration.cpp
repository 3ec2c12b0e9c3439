/*
 * Turns the player's choice of rule set, stake and room code into session fields and then asks the
 * online manager for a room. The session is the shared state: the toggles write its mode,
 * UpdateBid its payoutCoins, and startGame reads the stake back for the coin check. A join by code
 * takes a longer path: JoinByRoomID copies the room's stake into the session, requests the join
 * and calls startGame, which sees JoinedByID and opens the matchmaking screen without creating a
 * room. The builders at the end create the screens hidden and wire their handlers.
 */
#include "online/game_configuration.h"

#include <spdlog/spdlog.h>

#include <limits>

#include "assets/asset_names.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "core/static_strings.h"
#include "online/control_avatars.h"
#include "online/online_manager.h"
#include "platform/engine/engine.h"
#include "platform/engine/scene_build.h"

namespace kestrova {

// The session keeps a handle, so the dialog is resolved anew at each call; when that gives
// nothing, the refusal is only logged.
void ShowNotEnoughCoins(engine::Engine& engine) {
  auto& session = App::Of(engine).session();
  if (auto* dialog = engine.Resolve(session.dialog))
    dialog->SetActive(true);
  else
    spdlog::warn("not enough coins, and no dialog to say so");
}

void GameConfigrationController::Show() {
  auto& session = App::Of(engine()).session();
  gameObject().SetActive(true);
  for (std::size_t i = 0; i < Toggles.size(); ++i) {
    // Show can run again without HideThisScreen in between, so old handlers go first; otherwise
    // they would pile up and one press would run several.
    Toggles[i]->RemoveAllListeners();
    Toggles[i]->AddListener([this, i](bool on) {
      // A toggle going off changes nothing by itself. The index test is needed because Toggles and
      // modes are separate lists, matched only by position.
      if (!on || i >= modes.size()) return;
      App::Of(engine()).session().mode = modes[i];
      // One rule set at a time.
      for (std::size_t j = 0; j < Toggles.size(); ++j)
        if (j != i) Toggles[j]->SetIsOnWithoutNotify(false);
    });
  }
  // Applied to the session too, so a stake left by an earlier choice or a join by code does not
  // carry over.
  currentBidIndex = 0;
  UpdateBid(true);
  // Set silently, so the handlers above do not run; the session's mode is therefore written
  // separately.
  for (std::size_t i = 0; i < Toggles.size(); ++i) Toggles[i]->SetIsOnWithoutNotify(i == 0);
  if (!modes.empty()) session.mode = modes[0];
  const bool isPrivate = session.type == MyGameType::Private;
  if (TitleText)
    TitleText->text = isPrivate                                ? "Private Room"
                      : session.type == MyGameType::FourPlayer ? "Four Players"
                                                               : "Two Players";
  if (ButtonTextPrivate) ButtonTextPrivate->text = isPrivate ? "CREATE CODE" : "PLAY";
  if (privateRoomJoin) privateRoomJoin->SetActive(isPrivate);
}

// Takes the handlers off the toggles, so they change nothing until Show adds new ones.
void GameConfigrationController::HideThisScreen() {
  for (auto* toggle : Toggles) toggle->RemoveAllListeners();
  if (privateRoomJoin) privateRoomJoin->SetActive(false);
  currentBidIndex = 0;
  // False leaves payoutCoins in the session alone; only the text and the two stake buttons go back
  // to index 0.
  UpdateBid(false);
  for (std::size_t i = 0; i < Toggles.size(); ++i) Toggles[i]->SetIsOnWithoutNotify(i == 0);
  gameObject().SetActive(false);
}

void GameConfigrationController::ChangeGameMode(bool on, MyGameMode mode) {
  if (on) App::Of(engine()).session().mode = mode;
}

// Brings the text, the session's stake and the buttons in line with currentBidIndex. The index
// must already be valid, as it is used unchecked in both stake tables. At index 0 the minus button
// is off, at the last index the plus button.
void GameConfigrationController::UpdateBid(bool apply) {
  constexpr int kLast = static_cast<int>(StaticStrings::bidValues.size()) - 1;
  const auto index = static_cast<std::size_t>(currentBidIndex);
  if (bidText) bidText->text = std::string(StaticStrings::bidValuesStrings[index]);
  if (apply) App::Of(engine()).session().payoutCoins = StaticStrings::bidValues[index];
  if (MinusButton) MinusButton->interactable = currentBidIndex != 0;
  if (PlusButton) PlusButton->interactable = currentBidIndex != kLast;
}

void GameConfigrationController::IncreaseBid() {
  // Tested before the step, so at the last stake nothing changes and UpdateBid is not handed an
  // index equal to the table's size.
  if (currentBidIndex < static_cast<int>(StaticStrings::bidValues.size()) - 1) {
    ++currentBidIndex;
    UpdateBid(true);
  }
}

void GameConfigrationController::DecreaseBid() {
  if (currentBidIndex >= 1) {
    --currentBidIndex;
    UpdateBid(true);
  }
}

void GameConfigrationController::SetbidIndex(int index) {
  // An index outside the table is ignored rather than clamped, and the current stake stays.
  if (index < 0 || index >= static_cast<int>(StaticStrings::bidValues.size())) return;
  currentBidIndex = index;
  UpdateBid(true);
}

void GameConfigrationController::startGame() {
  auto& session = App::Of(engine()).session();
  // An unknown balance counts as 0 and fails against any stake above 0. Equality passes: 500 coins
  // are enough for a stake of 500.
  if (session.myPlayerData.GetCoins().value_or(0) < session.payoutCoins) {
    ShowNotEnoughCoins(engine());
    return;
  }
  auto* manager = session.onlineManager;
  if (!manager) {
    spdlog::error("configuration: no room service to play on");
    return;
  }
  // startRandomGame opens the matchmaking screen itself, while the private path below has to open
  // it here.
  if (session.type != MyGameType::Private) {
    manager->startRandomGame();
    return;
  }
  // After a join by code, JoinByRoomID has already requested the room, and creating another would
  // compete with that join.
  if (!session.JoinedByID) manager->CreatePrivateRoom();
  if (auto* screen = session.controlAvatars) screen->MatchPlayer(false);
}

void GameConfigrationController::setCreatedProvateRoom() {
  // With the flag down, the next startGame of a private session creates a room instead of only
  // opening the screen.
  App::Of(engine()).session().JoinedByID = false;
}

// The controls are set directly: the join button starts off, yet the too-short hint stays hidden
// until the text changes.
void EnterPrivateCodeDialogController::Show() {
  gameObject().SetActive(true);
  if (field) field->text.clear();
  if (confirmationText) confirmationText->SetActive(false);
  if (join) join->interactable = false;
  if (failedDialog) failedDialog->SetActive(false);
}

// With three characters the hint shows and the button is off; the fourth reverses both. Only the
// length counts here, and JoinByRoomID finds out whether the code exists.
void EnterPrivateCodeDialogController::onValueChanged(const std::string& text) {
  const auto n = text.size();
  if (confirmationText) confirmationText->SetActive(n < 4);
  if (join) join->interactable = n > 3;
}

// Looks the code up in the room list first, because the stake has to be known and compared with
// the balance before a join is requested.
void EnterPrivateCodeDialogController::JoinByRoomID() {
  auto& app = App::Of(engine());
  auto& session = app.session();
  session.JoinedByID = true;
  session.payoutCoins = 0;
  const std::string code = field ? field->text : std::string();
  const auto rooms = app.room().RoomList();
  bool matched = false;
  for (const auto& room : rooms) {
    if (room.name != code) continue;
    matched = true;
    // CreatePrivateRoom lists the creator's stake under this key, which is why it can be read
    // without being in the room.
    const auto pc = room.properties.find("pc");
    if (pc != room.properties.end() && pc->second.asInt()) {
      session.payoutCoins = *pc->second.asInt();
      // startGame repeats this comparison, so the two agree. With a stake of 2500 and 1000 coins
      // no join goes out and startGame shows the coin dialog; with 3000 coins the join is
      // requested and startGame opens the matchmaking screen.
      if (session.myPlayerData.GetCoins().value_or(0) >= session.payoutCoins &&
          session.onlineManager)
        session.onlineManager->JoinRoomByName(room.name);
    } else {
      // A listed room that is no private room can never be afforded.
      session.payoutCoins = std::numeric_limits<std::int32_t>::max();
    }
    if (GameConfiguration) GameConfiguration->startGame();
  }
  if (!matched && failedDialog) failedDialog->SetActive(true);
}

// --- layout ------------------------------------------------------------------------------------

namespace {

using engine::Child;
using engine::Color;
using engine::GameObject;
using engine::kGold;
using engine::kInk;
using engine::kMuted;
using engine::Label;
using engine::Pic;
using engine::Vec2;

// Like engine::ButtonWith, but it answers the button and can hand out its caption.
template <class Fn>
engine::Button& CaptionedButton(GameObject& parent, std::string name, Vec2 position, Vec2 size,
                                const char* sprite, const std::string& caption, int fontSize,
                                Fn onPress, engine::Text** label = nullptr) {
  // The caption fills the button's whole size. A caller that must change the caption later passes
  // `label` and gets a pointer to it.
  auto& object = Child(parent, std::move(name), position, size);
  Pic(object, sprite);
  auto& text = Label(object, "Label", {0.f, 3.f}, size, caption, fontSize);
  if (label) *label = &text;
  auto& button = object.Add<engine::Button>();
  button.AddListener(std::move(onPress));
  return button;
}

EnterPrivateCodeDialogController& BuildCodeDialog(GameObject& root,
                                                  GameConfigrationController& config) {
  // The controller sits on the full-screen backdrop, so activating its own object in Show brings
  // up the dimming layer and the panel together.
  auto& backdrop = Child(root, "EnterCodeDialog", {0.f, 0.f}, {720.f, 1280.f}, false);
  Pic(backdrop, "", Color{0.f, 0.f, 0.f, 0.55f});
  auto& dialog = backdrop.Add<EnterPrivateCodeDialogController>();
  dialog.GameConfiguration = &config;
  auto& panel = Child(backdrop, "CodePanel", {0.f, 0.f}, {600.f, 520.f});
  Pic(panel, assets::kPanel);
  Label(panel, "CodeTitle", {0.f, 190.f}, {520.f, 56.f}, "Join a private room", 40, kInk);
  Label(panel, "CodeHint", {0.f, 120.f}, {520.f, 40.f}, "Type the four-digit room code", 26,
        kMuted);
  auto& input = Child(panel, "CodeInput", {0.f, 30.f}, {320.f, 90.f});
  auto& field = input.Add<engine::InputField>();
  field.placeholder = "0000";
  // Has to match the length test in onValueChanged and the four digits of DrawRoomCode.
  field.characterLimit = 4;
  dialog.field = &field;
  field.AddListener([&dialog](const std::string& text) { dialog.onValueChanged(text); });
  // The label's object is kept rather than its text, since the dialog switches the whole line on
  // and off.
  dialog.confirmationText = &Label(panel, "CodeTooShort", {0.f, -45.f}, {520.f, 36.f},
                                   "The code has four digits", 24, Color::FromBytes(190, 40, 30))
                                 .gameObject();
  dialog.join = &CaptionedButton(panel, "JoinByCode", {-130.f, -170.f}, {230.f, 86.f},
                                 assets::kButton, "JOIN", 34, [&dialog] { dialog.JoinByRoomID(); });
  CaptionedButton(panel, "CloseCode", {130.f, -170.f}, {230.f, 86.f}, assets::kButtonGrey, "Back",
                  34, [&backdrop] { backdrop.SetActive(false); });

  // Added after the panel, so it is drawn over the code dialog while it is open.
  auto& failed = Child(backdrop, "NoSuchRoom", {0.f, 0.f}, {720.f, 1280.f}, false);
  Pic(failed, "", Color{0.f, 0.f, 0.f, 0.4f});
  auto& failedPanel = Child(failed, "NoSuchRoomPanel", {0.f, 0.f}, {560.f, 320.f});
  Pic(failedPanel, assets::kPanel);
  Label(failedPanel, "NoSuchRoomText", {0.f, 50.f}, {500.f, 90.f}, "No open room has that code", 32,
        kInk);
  CaptionedButton(failedPanel, "NoSuchRoomOk", {0.f, -90.f}, {220.f, 86.f}, assets::kButton, "OK",
                  34, [&failed] { failed.SetActive(false); });
  dialog.failedDialog = &failed;
  return dialog;
}

}  // namespace

GameConfigrationController& BuildGameConfigurationScreen(GameObject& parent) {
  auto& root = Child(parent, "GameConfiguration", {0.f, 0.f}, {720.f, 1280.f}, false);
  Pic(root, assets::kBackground);
  auto& config = root.Add<GameConfigrationController>();
  config.TitleText = &Label(root, "ConfigTitle", {0.f, 470.f}, {640.f, 70.f}, "", 52, kGold);

  auto& modes = Child(root, "RuleSetPanel", {0.f, 220.f}, {620.f, 330.f});
  Pic(modes, assets::kPanel);
  Label(modes, "RuleSetCaption", {0.f, 120.f}, {560.f, 44.f}, "Rule set", 32, kInk);
  // Each toggle is appended in the order of modes, the pairing by index that Show relies on.
  for (std::size_t i = 0; i < config.modes.size(); ++i) {
    const std::string name(Name(config.modes[i]));
    // Rows step down by 75: the first three stand at 45, -30 and -105.
    auto& row =
        Child(modes, "Mode" + name, {0.f, 45.f - 75.f * static_cast<float>(i)}, {520.f, 66.f});
    Label(row, "Caption", {-90.f, 0.f}, {300.f, 56.f}, name, 32, kInk);
    auto& toggle = Child(row, "Toggle", {170.f, 0.f}, {110.f, 54.f});
    config.Toggles.push_back(&toggle.Add<engine::Toggle>());
  }

  auto& stake = Child(root, "StakePanel", {0.f, -95.f}, {620.f, 220.f});
  Pic(stake, assets::kPanel);
  Label(stake, "StakeCaption", {0.f, 70.f}, {560.f, 44.f}, "Stake", 32, kInk);
  config.MinusButton =
      &CaptionedButton(stake, "DecreaseBid", {-200.f, -25.f}, {100.f, 90.f}, assets::kButtonRed,
                       "-", 48, [&config] { config.DecreaseBid(); });
  config.PlusButton =
      &CaptionedButton(stake, "IncreaseBid", {200.f, -25.f}, {100.f, 90.f}, assets::kButton, "+",
                       48, [&config] { config.IncreaseBid(); });
  // The coin is decoration and must not catch presses.
  Pic(Child(stake, "BidCoin", {-75.f, -25.f}, {56.f, 56.f}), assets::kCoin).raycastTarget = false;
  config.bidText = &Label(stake, "BidText", {30.f, -25.f}, {180.f, 70.f}, "500", 48, kInk);

  CaptionedButton(
      root, "ConfigPlay", {0.f, -300.f}, {420.f, 120.f}, assets::kButton, "PLAY", 46,
      [&config] { config.startGame(); }, &config.ButtonTextPrivate);
  config.privateRoomJoin = &CaptionedButton(root, "PrivateRoomJoin", {0.f, -430.f}, {420.f, 96.f},
                                            assets::kButtonBlue, "Join with a code", 34,
                                            [&config] {
                                              // codeDialog is still null while this handler is
                                              // being built; it is read at the press, after the
                                              // dialog has been assigned below.
                                              if (config.codeDialog) config.codeDialog->Show();
                                            })
                                .gameObject();
  // Off until Show finds a private session.
  config.privateRoomJoin->SetActive(false);
  CaptionedButton(root, "ConfigBack", {0.f, -555.f}, {260.f, 86.f}, assets::kButtonGrey, "Back", 32,
                  [&config] { config.HideThisScreen(); });
  // Last, so that it is drawn over the screen.
  config.codeDialog = &BuildCodeDialog(root, config);
  return config;
}

}  // namespace kestrova
