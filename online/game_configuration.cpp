#include "online/game_configuration.h"

#include <spdlog/spdlog.h>

#include <limits>

#include "core/app.h"
#include "core/game_manager.h"
#include "core/static_strings.h"
#include "online/control_avatars.h"
#include "online/online_manager.h"
#include "platform/engine/engine.h"

namespace kestrova {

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
    Toggles[i]->RemoveAllListeners();
    Toggles[i]->AddListener([this, i](bool on) {
      if (!on || i >= modes.size()) return;
      App::Of(engine()).session().mode = modes[i];
      // One rule set at a time.
      for (std::size_t j = 0; j < Toggles.size(); ++j)
        if (j != i) Toggles[j]->SetIsOnWithoutNotify(false);
    });
  }
  currentBidIndex = 0;
  UpdateBid(true);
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

void GameConfigrationController::HideThisScreen() {
  for (auto* toggle : Toggles) toggle->RemoveAllListeners();
  if (privateRoomJoin) privateRoomJoin->SetActive(false);
  currentBidIndex = 0;
  UpdateBid(false);
  for (std::size_t i = 0; i < Toggles.size(); ++i) Toggles[i]->SetIsOnWithoutNotify(i == 0);
  gameObject().SetActive(false);
}

void GameConfigrationController::ChangeGameMode(bool on, MyGameMode mode) {
  if (on) App::Of(engine()).session().mode = mode;
}

void GameConfigrationController::UpdateBid(bool apply) {
  constexpr int kLast = static_cast<int>(StaticStrings::bidValues.size()) - 1;
  const auto index = static_cast<std::size_t>(currentBidIndex);
  if (bidText) bidText->text = std::string(StaticStrings::bidValuesStrings[index]);
  if (apply) App::Of(engine()).session().payoutCoins = StaticStrings::bidValues[index];
  if (MinusButton) MinusButton->interactable = currentBidIndex != 0;
  if (PlusButton) PlusButton->interactable = currentBidIndex != kLast;
}

void GameConfigrationController::IncreaseBid() {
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
  if (index < 0 || index >= static_cast<int>(StaticStrings::bidValues.size())) return;
  currentBidIndex = index;
  UpdateBid(true);
}

void GameConfigrationController::startGame() {
  auto& session = App::Of(engine()).session();
  if (session.myPlayerData.GetCoins().value_or(0) < session.payoutCoins) {
    ShowNotEnoughCoins(engine());
    return;
  }
  auto* manager = session.onlineManager;
  if (!manager) {
    spdlog::error("configuration: no room service to play on");
    return;
  }
  if (session.type != MyGameType::Private) {
    manager->startRandomGame();
    return;
  }
  if (!session.JoinedByID) manager->CreatePrivateRoom();
  if (auto* screen = session.controlAvatars) screen->MatchPlayer(false);
}

void GameConfigrationController::setCreatedProvateRoom() {
  App::Of(engine()).session().JoinedByID = false;
}

void EnterPrivateCodeDialogController::Show() {
  gameObject().SetActive(true);
  if (field) field->text.clear();
  if (confirmationText) confirmationText->SetActive(false);
  if (join) join->interactable = false;
  if (failedDialog) failedDialog->SetActive(false);
}

void EnterPrivateCodeDialogController::onValueChanged(const std::string& text) {
  const auto n = text.size();
  if (confirmationText) confirmationText->SetActive(n < 4);
  if (join) join->interactable = n > 3;
}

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
    const auto pc = room.properties.find("pc");
    if (pc != room.properties.end() && pc->second.asInt()) {
      session.payoutCoins = *pc->second.asInt();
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

}  // namespace kestrova
