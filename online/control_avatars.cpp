/*
 * Runs the matchmaking screen: the opponent seats, the private room's code, the start, cancel and
 * share buttons, and the count of players who come and go. BuildMatchmakingScreen creates the
 * objects and fills in the controller's pointers; MatchPlayer then sets the screen up for the
 * session's game type and shows it. PlayerJoined and PlayerDisconnected keep the seats in step
 * with the session's opponent data, and on the master client a join also decides whether to wait
 * or to start. Cancelling leaves the room, hides the screen and sets the long background timeout
 * again.
 */
#include "online/control_avatars.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "assets/asset_names.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "core/static_strings.h"
#include "online/online_manager.h"
#include "platform/engine/engine.h"
#include "platform/engine/scene_build.h"

namespace kestrova {

void ControlAvatars::Awake() {
  // The latest screen to wake takes over the entry, which is why OnDestroy compares before
  // clearing it.
  App::Of(engine()).session().controlAvatars = this;
}

void ControlAvatars::OnDestroy() {
  auto& session = App::Of(engine()).session();
  if (session.controlAvatars == this) session.controlAvatars = nullptr;
}

// Accepts null, so callers can pass parts that a layout does not have.
void ControlAvatars::SetShown(engine::GameObject* object, bool shown) {
  if (object) object->SetActive(shown);
}

void ControlAvatars::MatchPlayer(bool showBackButton) {
  const auto& session = App::Of(engine()).session();
  // Without an avatar in the session, the picture set by the builder stays.
  if (session.avatarMy && myAvatar)
    if (auto* picture = myAvatar->Get<engine::Picture>()) picture->sprite = *session.avatarMy;
  reset();
  // Set separately because reset() does not touch the back button.
  SetShown(backButton, showBackButton);
}

// Puts the screen in its state before anyone has joined, then shows it. It reads the session's
// type and JoinedByID, so both must be set beforehand. The player count and the opponents' data in
// the session are left as they are.
void ControlAvatars::reset() {
  auto& app = App::Of(engine());
  auto& session = app.session();
  // True for the creator of a private room, not for someone who joined by code. It decides the
  // code panel, the invite buttons and the background timeout.
  const bool ownPrivate = session.type == MyGameType::Private && !session.JoinedByID;
  // The start button is visible in a private game but cannot be pressed until it is made
  // interactable again.
  if (startButtonPrivate)
    if (auto* button = startButtonPrivate->Get<engine::Button>()) button->interactable = false;
  SetShown(startButtonPrivate, session.type == MyGameType::Private);
  // A public searcher who leaves the app is dropped at once; the creator of a private room may
  // leave it for a while, to share the code.
  app.room().SetBackgroundTimeout(ownPrivate ? StaticStrings::roomDisconnectTimeoutLong
                                             : StaticStrings::roomDisconnectTimeout);
  // A two-player game needs 2. Every other type, private included, needs 4 when four-player mode
  // is enabled and 2 otherwise.
  session.requiredPlayers =
      session.type == MyGameType::TwoPlayer ? 2 : (StaticStrings::isFourPlayerModeEnabled ? 4 : 2);
  SetShown(RoomIDObject, ownPrivate);
  // The placeholder stands until updateRoomID delivers the code.
  if (RoomIDText)
    if (auto* text = RoomIDText->Get<engine::Text>(); text && ownPrivate)
      text->text = kFetchingCode;
  // The two cancel buttons belong to different games: this one stays hidden until setCancelButton,
  // the other is shown only when the game is not private.
  SetShown(CancelButton, false);
  SetShown(cancelGameButton, session.type != MyGameType::Private);
  SetShown(FailedToJoinRoomWindow, false);
  // Slot 0 is always in use. The invite buttons for the other slots depend on four-player mode,
  // their waiting marks on the number of players required.
  for (std::size_t i = 0; i < OppoAvatar.size(); ++i) {
    const bool seatUsed = StaticStrings::isFourPlayerModeEnabled || i == 0;
    SetShown(InviteToJoinButtons[i], ownPrivate && seatUsed);
    SetShown(OppoAvatar[i], false);
    SetShown(OppoProgressBar[i], session.requiredPlayers != 2 || i == 0);
  }
  if (messageBubble)
    if (auto* text = messageBubble->Get<engine::Text>())
      text->text = std::string(StaticStrings::waitingForOpponent);
  // Shown last, once every part is in its new state. Without a canvas the controller's own object
  // is used, as in Hide().
  SetShown(matchPlayersCanvas ? matchPlayersCanvas : &gameObject(), true);
}

void ControlAvatars::updateRoomID(const std::string& code) {
  // Stored in the session even when there is no label to show it.
  App::Of(engine()).session().privateRoomID = code;
  if (RoomIDText)
    if (auto* text = RoomIDText->Get<engine::Text>()) text->text = code;
}

void ControlAvatars::setCancelButton() {
  if (App::Of(engine()).session().type == MyGameType::Private) SetShown(CancelButton, true);
}

// The slot indexes the opponent arrays without a check, so it must be one of their seats, counted
// from 0. The caller must have stored the opponent's id, name and avatar in the session first,
// since they are read here.
void ControlAvatars::PlayerJoined(int slot, const std::string& id) {
  auto& session = App::Of(engine()).session();
  const auto index = static_cast<std::size_t>(slot);
  // Counted before the id is compared so that joins and departures balance. If the count is 1 and
  // the opponent leaves before this call, the departure makes it 0 and this line brings it back to
  // 1.
  session.currentPlayersCount += 1;
  // Left meanwhile: its departure already counted it down.
  if (session.opponentsIDs[index] != id) return;
  if (playerJoin) playerJoin->Play();
  SetShown(InviteToJoinButtons[index], false);
  SetShown(OppoAvatar[index], true);
  if (session.opponentsAvatars[index] && OppoAvatarImage[index])
    if (auto* picture = OppoAvatarImage[index]->Get<engine::Picture>())
      picture->sprite = *session.opponentsAvatars[index];
  if (OppoName[index])
    if (auto* text = OppoName[index]->Get<engine::Text>())
      text->text = session.opponentsNames[index].value_or("");
  auto* manager = session.onlineManager;
  // Only the master client goes on, so a single machine decides when the game starts.
  if (!manager || !manager->IsMasterClient()) return;
  // With 4 required, a join that brings the count to 3 waits for another player and one that
  // brings it to 4 starts the game.
  if (session.currentPlayersCount < session.requiredPlayers)
    manager->WaitForNewPlayer();
  else
    manager->StartGame();
}

void ControlAvatars::PlayerDisconnected(int slot) {
  auto& session = App::Of(engine()).session();
  const auto index = static_cast<std::size_t>(slot);
  if (playerLeft) playerLeft->Play();
  session.currentPlayersCount -= 1;
  // Clearing the id is also what makes a late PlayerJoined for this opponent stop before it shows
  // the seat.
  session.opponentsIDs[index].reset();
  session.opponentsNames[index].reset();
  session.opponentsAvatars[index].reset();
  // Only the creator of a private room gets the invite button back for the freed seat.
  if (session.type == MyGameType::Private && !session.JoinedByID)
    SetShown(InviteToJoinButtons[index], true);
  SetShown(OppoAvatar[index], false);
}

// The reason goes to the log only; the window shows a fixed text.
void ControlAvatars::ShowJoinFailed(const std::string& reason) {
  spdlog::info("matchmaking screen: could not join ({})", reason);
  SetShown(FailedToJoinRoomWindow, true);
}

std::string ControlAvatars::ShareText() const {
  std::string code;
  // The code comes from the label on screen, not from the session, and is left empty when there is
  // no label.
  if (RoomIDText)
    if (auto* text = RoomIDText->Get<engine::Text>()) code = text->text;
  return std::string(StaticStrings::SharePrivateLinkMessage) + " " + code + "\n\n" +
         std::string(StaticStrings::SharePrivateLinkMessage2) + " " +
         StaticStrings::StorePageLink();
}

void ControlAvatars::ShareCode() {
  lastShared = ShareText();
  // The sheet's answer changes nothing here: whether the player sent the code is theirs to know.
  App::Of(engine()).shareSheet().ShareText(
      lastShared, kShareChooserTitle, [](const services::ShareOutcome& outcome) {
        // Cancelling is tested first, so a cancelled share is not logged as an error even if it
        // carries an error text.
        if (outcome.cancelled)
          spdlog::info("matchmaking screen: code share cancelled");
        else if (!outcome.error.empty())
          spdlog::error("matchmaking screen: code not shared: {}", outcome.error);
        else
          spdlog::info("matchmaking screen: code shared{}{}", outcome.where.empty() ? "" : " to ",
                       outcome.where);
      });
}

void ControlAvatars::StartGamePrivate() {
  // The number of players is not checked here, and without a manager the press does nothing.
  if (auto* manager = App::Of(engine()).session().onlineManager) manager->StartGame();
}

void ControlAvatars::cancelMatching() {
  // Hidden at once so that it cannot be pressed again during the delay. It also stays hidden when
  // the search goes on because somebody came.
  SetShown(cancelGameButton, false);
  Invoke("cancelMatching", kCancelDelay, [this] {
    // The room is looked at when the delay has passed, not when the button was pressed, so a
    // player who arrives in between keeps the search alive.
    auto& app = App::Of(engine());
    if (!app.room().OtherPlayers().empty()) return;  // somebody came: the search goes on
    if (auto* manager = app.session().onlineManager) manager->LeaveRoom();
    Hide();
    app.room().SetBackgroundTimeout(StaticStrings::roomDisconnectTimeoutLong);
  });
}

// Unlike cancelMatching, this leaves at once and does not ask whether other players are in the
// room.
void ControlAvatars::CancelWaitingForPlayer() {
  auto& app = App::Of(engine());
  if (auto* manager = app.session().onlineManager) manager->LeaveRoom();
  Hide();
  app.room().SetBackgroundTimeout(StaticStrings::roomDisconnectTimeoutLong);
}

void ControlAvatars::Hide() {
  // Closed along with the screen, since it is a separate flag that would otherwise still be set.
  SetShown(FailedToJoinRoomWindow, false);
  SetShown(matchPlayersCanvas ? matchPlayersCanvas : &gameObject(), false);
}

void ControlAvatars::OnApplicationPause(bool) {
  // The flag is ignored, so outgoing commands are sent both on pausing and on resuming.
  App::Of(engine()).room().SendOutgoingCommands();
}

// --- layout ------------------------------------------------------------------------------------

namespace {

using engine::ButtonWith;
using engine::Child;
using engine::Color;
using engine::GameObject;
using engine::kGold;
using engine::kInk;
using engine::Label;
using engine::Pic;

}  // namespace

// Builds the whole screen below `parent`; it is MatchPlayer that shows it. The button listeners
// capture the controller by reference, which holds because the buttons and the controller live
// under the same canvas.
ControlAvatars& BuildMatchmakingScreen(GameObject& parent) {
  auto& canvas = Child(parent, ControlAvatars::kObjectName, {0.f, 0.f}, {720.f, 1280.f}, false);
  Pic(canvas, assets::kBackground);
  auto& screen = canvas.Add<ControlAvatars>();
  screen.matchPlayersCanvas = &canvas;
  auto& joined =
      Child(canvas, "PlayerJoinSound", {0.f, 0.f}, {0.f, 0.f}).Add<engine::SoundSource>();
  joined.clip = assets::kPlayerJoined;
  screen.playerJoin = &joined;
  auto& left = Child(canvas, "PlayerLeftSound", {0.f, 0.f}, {0.f, 0.f}).Add<engine::SoundSource>();
  left.clip = assets::kPlayerLeft;
  screen.playerLeft = &left;
  Label(canvas, "MatchTitle", {0.f, 520.f}, {640.f, 60.f}, "Finding players", 46, kGold);

  auto& me = Child(canvas, "MyAvatar", {0.f, 330.f}, {180.f, 180.f});
  Pic(me, assets::kAvatarFrame);
  screen.myAvatar = &Child(me, "Picture", {0.f, 0.f}, {150.f, 150.f});
  Pic(*screen.myAvatar, assets::Avatar(0));
  auto& bubble = Label(canvas, "MessageBubble", {0.f, 200.f}, {520.f, 50.f},
                       std::string(StaticStrings::waitingForOpponent), 30);
  screen.messageBubble = &bubble.gameObject();

  for (std::size_t i = 0; i < 3; ++i) {
    // Seats 0, 1 and 2 are centred at -220, 0 and 220; at 200 wide that leaves gaps of 20.
    const float x = -220.f + 220.f * static_cast<float>(i);
    auto& seat = Child(canvas, "OppoSeat" + std::to_string(i), {x, 20.f}, {200.f, 260.f});
    Pic(seat, assets::kFrame, Color{0.05f, 0.09f, 0.16f, 0.85f});
    auto& waiting = Label(seat, "Waiting", {0.f, 30.f}, {180.f, 40.f}, "...", 40);
    // The "..." label is what the controller switches on and off as the seat's progress bar.
    screen.OppoProgressBar[i] = &waiting.gameObject();
    auto& frame = Child(seat, "OppoAvatar", {0.f, 30.f}, {150.f, 150.f}, false);
    Pic(frame, assets::kAvatarFrame);
    screen.OppoAvatar[i] = &frame;
    // The picture and the name below are children of the frame, so showing or hiding OppoAvatar
    // takes both along.
    screen.OppoAvatarImage[i] = &Child(frame, "Picture", {0.f, 0.f}, {126.f, 126.f});
    Pic(*screen.OppoAvatarImage[i], assets::Avatar(0));
    screen.OppoName[i] = &Label(frame, "Name", {0.f, -100.f}, {190.f, 36.f}, "", 24).gameObject();
    screen.InviteToJoinButtons[i] =
        &ButtonWith(seat, "Invite", {0.f, -95.f}, {170.f, 56.f}, assets::kButtonBlue, "Invite", 26,
                    [] { spdlog::info("matchmaking screen: invitations come with friends"); });
  }

  auto& code = Child(canvas, "RoomID", {0.f, -220.f}, {560.f, 150.f}, false);
  Pic(code, assets::kPanel);
  Label(code, "CodeCaption", {0.f, 40.f}, {500.f, 36.f}, "Private room code", 28, kInk);
  screen.RoomIDObject = &code;
  screen.RoomIDText = &Label(code, "RoomIDText", {-60.f, -22.f}, {260.f, 60.f},
                             ControlAvatars::kFetchingCode, 48, kInk)
                           .gameObject();
  ButtonWith(code, "ShareCode", {170.f, -22.f}, {160.f, 64.f}, assets::kButtonBlue, "Share", 28,
             [&screen] { screen.ShareCode(); });

  screen.startButtonPrivate =
      &ButtonWith(canvas, "StartPrivate", {-150.f, -400.f}, {260.f, 96.f}, assets::kButton, "START",
                  36, [&screen] { screen.StartGamePrivate(); });
  screen.CancelButton =
      &ButtonWith(canvas, "CancelPrivate", {150.f, -400.f}, {260.f, 96.f}, assets::kButtonRed,
                  "Cancel", 36, [&screen] { screen.CancelWaitingForPlayer(); });
  // Takes the middle of the row where the two private buttons stand left and right. They would
  // overlap, but reset() shows this one only when the game is not private and the others only when
  // it is.
  screen.cancelGameButton =
      &ButtonWith(canvas, "CancelSearch", {0.f, -400.f}, {300.f, 96.f}, assets::kButtonRed,
                  "Cancel", 36, [&screen] { screen.cancelMatching(); });
  // Shares its action with the private cancel button, so going back leaves the room without the
  // delay of the search's cancel button.
  screen.backButton =
      &ButtonWith(canvas, "MatchBack", {0.f, -530.f}, {240.f, 80.f}, assets::kButtonGrey, "Back",
                  30, [&screen] { screen.CancelWaitingForPlayer(); });

  auto& failed = Child(canvas, "FailedToJoinRoomWindow", {0.f, 0.f}, {720.f, 1280.f}, false);
  Pic(failed, "", Color{0.f, 0.f, 0.f, 0.6f});
  auto& panel = Child(failed, "JoinFailedPanel", {0.f, 0.f}, {600.f, 380.f});
  Pic(panel, assets::kPanel);
  Label(panel, "JoinFailedTitle", {0.f, 90.f}, {520.f, 50.f}, "Could not join the room", 36, kInk);
  Label(panel, "JoinFailedText", {0.f, 10.f}, {520.f, 70.f},
        "It is full, closed or no longer there.", 26, kInk);
  // Closes the whole matchmaking screen, not just this window.
  ButtonWith(panel, "JoinFailedOk", {0.f, -110.f}, {220.f, 86.f}, assets::kButton, "OK", 34,
             [&screen] { screen.Hide(); });
  screen.FailedToJoinRoomWindow = &failed;
  return screen;
}

}  // namespace kestrova
