/*
 * Builds the login scene in code and runs the start of the sign-in on it. The build functions
 * create the splash, the login screen and the dialogs hidden and leave handles to them in the
 * start controller, while their buttons call the session's social or online manager. Start creates
 * the long-lived controllers and asks for two permissions in turn; AfterPermissions then shows the
 * splash or the login screen and may schedule RunPlan, which presses the same buttons a player
 * would. The login context is shared by successive login scenes and remembers that the plan was
 * used.
 */
#include "menu/login_scene.h"

#include <spdlog/spdlog.h>

#include "account/preferences.h"
#include "assets/asset_names.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "core/static_strings.h"
#include "economy/coins.h"
#include "menu/offline_run.h"
#include "online/connection_windows.h"
#include "online/online_manager.h"
#include "platform/engine/engine.h"
#include "platform/engine/scene_build.h"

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
using engine::Vec2;

const Color kWarning = Color::FromBytes(190, 40, 30);

// The invalid-credentials notice of the e-mail login dialog.
constexpr const char* kLoginNoticeText = "That e-mail and password do not match an account.";

// Returns the object and not its input field, because the callers take handles of objects. Only
// the nickname passes a limit (20); the other fields keep 0.
GameObject& Field(GameObject& parent, std::string name, Vec2 position, const char* placeholder,
                  bool masked = false, int limit = 0) {
  auto& object = Child(parent, std::move(name), position, {480.f, 80.f});
  auto& field = object.Add<engine::InputField>();
  field.placeholder = placeholder;
  field.masked = masked;
  field.characterLimit = limit;
  return object;
}

// A dialog over the screen: a dimming layer, a panel and a title.
GameObject& Dialog(GameObject& root, std::string name, float height, const char* title,
                   GameObject** panelOut) {
  // The dimming layer is the dialog's outermost object and the one returned, so a handle to it
  // shows or hides the panel and its contents along with it.
  auto& backdrop = Child(root, std::move(name), {0.f, 0.f}, {720.f, 1280.f}, false);
  Pic(backdrop, "", Color{0.f, 0.f, 0.f, 0.55f});
  auto& panel = Child(backdrop, "Panel", {0.f, 0.f}, {620.f, height});
  Pic(panel, assets::kPanel);
  // The title's centre stays 70 below the panel's top edge whatever the height: a panel of 640
  // puts it at y = 640 / 2 - 70 = 250.
  Label(panel, "Title", {0.f, height / 2.f - 70.f}, {540.f, 56.f}, title, 40, kInk);
  *panelOut = &panel;
  return backdrop;
}

// A sign-in button with the balance a new account of that kind starts with.
GameObject& SignInButton(GameObject& parent, std::string name, float y, const char* sprite,
                         const std::string& caption, engine::Text** coins) {
  // The balance starts empty and its text object is handed back through `coins`; AfterPermissions
  // writes the amount into it later.
  auto& button = Child(parent, std::move(name), {0.f, y}, {560.f, 130.f});
  Pic(button, sprite);
  Label(button, "Label", {0.f, 22.f}, {520.f, 56.f}, caption, 36);
  // The coin lies on top of the button, so it is taken out of the hit test to leave taps on it to
  // the button.
  Pic(Child(button, "Coin", {-50.f, -30.f}, {40.f, 40.f}), assets::kCoin).raycastTarget = false;
  *coins = &Label(button, "Coins", {30.f, -30.f}, {160.f, 40.f}, "", 28, kGold);
  button.Add<engine::Button>();
  return button;
}

// The object must already have a Button, as those from SignInButton do; the component is used
// without a check.
void AddPress(GameObject& object, std::function<void()> fn) {
  object.Get<engine::Button>()->AddListener(std::move(fn));
}

// Runs a manager's operation when a control is pressed; the manager may be gone by then.
template <class Fn>
std::function<void()> OnSocial(engine::Engine& engine, Fn fn) {
  // The manager is looked up at each press and not when the listener is made: the buttons are
  // built before AfterPermissions creates the social manager, and a press without a manager does
  // nothing. The engine is held by reference and must outlive the listener.
  return [&engine, fn] {
    if (auto* manager = App::Of(engine).session().socialNetworkManager) fn(*manager);
  };
}
// The same for the online manager, which is created in Start and so does not have to exist while
// the buttons are being built.
template <class Fn>
std::function<void()> OnOnline(engine::Engine& engine, Fn fn) {
  return [&engine, fn] {
    if (auto* manager = App::Of(engine).session().onlineManager) fn(*manager);
  };
}

void BuildTitle(GameObject& root) {
  auto& title = Child(root, "GameTitle", {0.f, 330.f}, {640.f, 420.f});
  Pic(Child(title, "Emblem", {0.f, 50.f}, {300.f, 300.f}), assets::kTitleEmblem);
  Label(title, "Name", {0.f, -150.f}, {640.f, 110.f}, "KESTROVA", 92, kGold);
  Label(title, "Tagline", {0.f, -225.f}, {640.f, 40.f}, "Ludo for two to four players", 28);
}

void BuildLoginScreen(GameObject& root, StartScriptController& start) {
  auto& engine = root.engine();
  auto& screen = Child(root, "LoginScreen", {0.f, -260.f}, {720.f, 640.f}, false);
  // Kept as a handle and resolved at the time of use, so that AfterPermissions can check whether
  // the object is still there.
  start.elements.loginScreen = engine.HandleOf(&screen);
  Label(screen, "Welcome", {0.f, 250.f}, {640.f, 44.f},
        "Sign in to play online and keep your coins", 26, Color{1.f, 1.f, 1.f, 0.85f});
  auto& social = SignInButton(screen, "SocialButton", 130.f, assets::kButtonBlue, "Social network",
                              &start.socialCoinsText);
  AddPress(social, OnSocial(engine, [](SocialNetworkManager& m) { m.SocialLoginWithoutLink(); }));
  start.elements.socialButton = engine.HandleOf(&social);
  auto& guest = SignInButton(screen, "GuestButton", -25.f, assets::kButton, "Play as guest",
                             &start.guestCoinsText);
  AddPress(guest, OnSocial(engine, [](SocialNetworkManager& m) { m.GuestLogin(); }));
  start.elements.guestButton = engine.HandleOf(&guest);
  auto& email = ButtonWith(
      screen, "EmailButton", {0.f, -165.f}, {560.f, 100.f}, assets::kButtonGrey, "E-mail account",
      34, OnSocial(engine, [](SocialNetworkManager& m) { m.IDLoginButtonPressed(); }));
  start.elements.emailButton = engine.HandleOf(&email);
}

// The splash has no button: while a remembered sign-in runs, it gives the player nothing to press.
void BuildSplash(GameObject& root, StartScriptController& start) {
  auto& splash = Child(root, "Splash", {0.f, -260.f}, {720.f, 400.f}, false);
  start.elements.splash = root.engine().HandleOf(&splash);
  auto& card = Child(splash, "Card", {0.f, 0.f}, {460.f, 150.f});
  Pic(card, assets::kPanelDark);
  Pic(Child(card, "Coin", {-160.f, 0.f}, {70.f, 70.f}), assets::kCoin);
  Label(card, "Loading", {35.f, 12.f}, {330.f, 50.f}, "Signing in...", 36, kGold);
  Label(card, "Hint", {35.f, -32.f}, {330.f, 30.f}, "Getting your coins ready", 22,
        Color{1.f, 1.f, 1.f, 0.7f});
}

void BuildLoginDialog(GameObject& root, StartScriptController& start) {
  auto& engine = root.engine();
  GameObject* panel = nullptr;
  auto& dialog = Dialog(root, "LoginDialog", 640.f, "E-mail sign-in", &panel);
  start.elements.loginDialog = engine.HandleOf(&dialog);
  start.elements.loginEmail = engine.HandleOf(&Field(*panel, "LoginEmail", {0.f, 150.f}, "E-mail"));
  start.elements.loginPassword =
      engine.HandleOf(&Field(*panel, "LoginPassword", {0.f, 55.f}, "Password", true));
  // The wording is fixed here, so this notice only has to be made visible. The messages of the
  // other two dialogs start empty and need a text as well.
  auto& notice =
      Label(*panel, "LoginNotice", {0.f, -15.f}, {560.f, 36.f}, kLoginNoticeText, 22, kWarning)
          .gameObject();
  notice.SetActive(false);
  start.elements.loginNotice = engine.HandleOf(&notice);
  ButtonWith(*panel, "LoginButton", {0.f, -100.f}, {400.f, 96.f}, assets::kButton, "Sign in", 36,
             OnOnline(engine, [](OnlineManager& m) { m.LoginWithEmailAccount(); }));
  ButtonWith(*panel, "RegisterButton", {-140.f, -225.f}, {260.f, 86.f}, assets::kButtonBlue,
             "Register", 30,
             OnSocial(engine, [](SocialNetworkManager& m) { m.showRegisterDialog(); }));
  ButtonWith(*panel, "ForgotButton", {140.f, -225.f}, {260.f, 86.f}, assets::kButtonGrey,
             "Forgot password?", 24,
             OnSocial(engine, [](SocialNetworkManager& m) { m.showForgetPasswordDialog(); }));
  // The close button's centre is 40 below the panel's top edge: 640 / 2 - 280. The other dialogs
  // keep the same distance (680 / 2 - 300 and 600 / 2 - 260), so a change of a dialog's height
  // needs a new y here too.
  ButtonWith(*panel, "CloseLogin", {270.f, 280.f}, {72.f, 72.f}, assets::kClose, "", 0,
             OnSocial(engine, [](SocialNetworkManager& m) { m.CloseLoginDialog(); }));
}

void BuildRegisterDialog(GameObject& root, StartScriptController& start) {
  auto& engine = root.engine();
  GameObject* panel = nullptr;
  auto& dialog = Dialog(root, "RegisterDialog", 680.f, "New account", &panel);
  start.elements.registerDialog = engine.HandleOf(&dialog);
  start.elements.registerEmail =
      engine.HandleOf(&Field(*panel, "RegisterEmail", {0.f, 170.f}, "E-mail"));
  start.elements.registerPassword = engine.HandleOf(
      &Field(*panel, "RegisterPassword", {0.f, 75.f}, "Password (6 characters or more)", true));
  start.elements.registerNickname =
      engine.HandleOf(&Field(*panel, "RegisterNickname", {0.f, -20.f}, "Nickname", false, 20));
  auto& notice =
      Label(*panel, "RegisterNotice", {0.f, -90.f}, {560.f, 36.f}, "", 22, kWarning).gameObject();
  notice.SetActive(false);
  start.elements.registerNotice = engine.HandleOf(&notice);
  ButtonWith(*panel, "RegisterConfirm", {0.f, -200.f}, {400.f, 96.f}, assets::kButton, "Register",
             36, OnOnline(engine, [](OnlineManager& m) { m.RegisterNewAccountWithID(); }));
  ButtonWith(*panel, "CloseRegister", {270.f, 300.f}, {72.f, 72.f}, assets::kClose, "", 0,
             OnSocial(engine, [](SocialNetworkManager& m) { m.CloseRegisterDialog(); }));
}

void BuildForgotDialog(GameObject& root, StartScriptController& start) {
  auto& engine = root.engine();
  GameObject* panel = nullptr;
  auto& dialog = Dialog(root, "ForgotDialog", 600.f, "Forgotten password", &panel);
  start.elements.forgotDialog = engine.HandleOf(&dialog);
  Label(*panel, "Hint", {0.f, 150.f}, {560.f, 60.f},
        "Type your account's e-mail: we send you a mail to set a new password.", 22, kMuted);
  start.elements.forgotEmail =
      engine.HandleOf(&Field(*panel, "ForgotEmail", {0.f, 60.f}, "E-mail"));
  auto& info = Label(*panel, "ForgotInfo", {0.f, -20.f}, {560.f, 36.f}, "", 22, kInk).gameObject();
  info.SetActive(false);
  start.elements.forgotInfo = engine.HandleOf(&info);
  ButtonWith(*panel, "SendRecovery", {0.f, -130.f}, {400.f, 96.f}, assets::kButton, "Send", 36,
             OnOnline(engine, [](OnlineManager& m) { m.resetPassword(); }));
  ButtonWith(*panel, "CloseForgot", {270.f, 260.f}, {72.f, 72.f}, assets::kClose, "", 0,
             OnSocial(engine, [](SocialNetworkManager& m) { m.CloseForgetPasswordDialog(); }));
}

// An unknown name, or an object without an input field, is passed over silently. A field renamed
// in a build function must therefore be renamed in RunPlan as well, or the plan leaves it unfilled
// without any message.
void SetField(engine::Engine& engine, const char* name, const std::string& text) {
  auto* object = engine.Find(name);
  if (auto* field = object ? object->Get<engine::InputField>() : nullptr) field->SetText(text);
}

}  // namespace

void StartScriptController::Start() {
  // The long-lived controllers of the sign-in, kept across scenes from here on.
  ConnectionLostController::Create(engine());
  ReconnectWindowController::Create(engine());
  auto& online = OnlineManager::Create(engine());
  online.signIn.titleId = context->settings.backendTitleId;
  online.signIn.roomAppId = context->settings.roomServiceAppId;
  online.signIn.chatAppId = context->settings.chatServiceAppId;
  online.signIn.connectServices = context->options.connection == RoomConnection::Online;
  // The callback captures the context and not `this`, because the online manager is kept across
  // scenes and may report after this controller is gone. A later login scene sets the callback
  // again from its own Start.
  online.onSignIn = [context = context](const SignInReport& report) {
    StartResult result;
    result.signedIn = report.signedIn;
    result.playerId = report.playerId;
    result.newAccount = report.newAccount;
    result.error = report.error;
    result.canRetry = report.canRetry;
    result.screenText = report.screenText;
    // The notice comes from the start-up and not from the report, so it goes with each result,
    // those of later sign-ins included.
    result.notice = context->notice;
    if (context->done) context->done(result);
  };

  // Voice and video of a match need both; the answers do not change what follows. A permission
  // granted before is answered at once by the platform, without a question.
  std::weak_ptr<bool> alive = alive_;
  // The answer may arrive after this controller is gone, and `next` reaches into it. The weak
  // pointer does not keep the flag alive, so an answer is dropped when the flag has gone or is
  // false; otherwise a refusal is only logged and the start goes on.
  const auto ask = [this, alive](const char* name, std::function<void()> next) {
    engine().permissions().Request(name, [alive, name, next](bool granted) {
      if (auto a = alive.lock(); !a || !*a) return;
      if (!granted) spdlog::info("permission {} not granted", name);
      next();
    });
  };
  // The questions come one after the other: the camera is asked for from the microphone's answer,
  // and AfterPermissions runs from the camera's. `ask` is copied into the callback because the
  // local one ends with Start, possibly before the first answer.
  ask(kMicrophonePermission,
      [this, ask] { ask(kCameraPermission, [this] { AfterPermissions(); }); });
}

void StartScriptController::AfterPermissions() {
  auto& app = App::Of(engine());
  Preferences preferences(app);
  // Returning here leaves both the splash and the login screen hidden, creates no social manager
  // and does not mark the plan as used.
  if (context->options.clearStorage) {
    spdlog::info("login screen: the clear-storage option deletes every local key");
    preferences.DeleteAll();
    return;
  }
  if (socialCoinsText) socialCoinsText->text = CoinText(StaticStrings::initCoinsCountSocial);
  if (guestCoinsText) guestCoinsText->text = CoinText(StaticStrings::initCoinsCountGuest);
  // Decides two things below: which part is shown (the splash for a remembered sign-in, else the
  // login screen) and whether the plan may run at all.
  const bool remembered = preferences.HasLoggedType();
  // The plan answers the first login scene only; a later one waits for the player.
  const bool planDue = !context->planUsed;
  // Marked even when a remembered sign-in makes the plan needless. The mark is in the shared
  // context, so if the user is switched afterwards, the next login scene does not sign in by the
  // plan.
  context->planUsed = true;
  if (auto* object = engine().Resolve(remembered ? elements.splash : elements.loginScreen))
    object->SetActive(true);
  auto& social = SocialNetworkManager::Create(engine());
  // The handles belong to this scene's objects, so each login scene has to hand over its own set.
  social.screen = elements;
  if (!remembered && planDue && context->options.plan.kind != LoginPlan::Kind::Player) {
    // After the managers' first frame, as a player's first tap would come.
    Invoke("RunPlan", 0.1, [this] { RunPlan(); });
  }
}

// Works through named buttons and fields instead of calling the managers, so a plan takes the same
// path as a player's taps. The names must match those given in the build functions.
void StartScriptController::RunPlan() {
  const LoginPlan& plan = context->options.plan;
  auto& e = engine();
  using Kind = LoginPlan::Kind;
  switch (plan.kind) {
    case Kind::Player:
      return;
    case Kind::Guest:
      PressButton(e, "GuestButton");
      return;
    case Kind::Social:
      PressButton(e, "SocialButton");
      return;
    case Kind::Email:
      // The order is a player's: open the dialog, fill in the fields, then confirm. The last press
      // starts the sign-in, so both fields have to be filled before it.
      PressButton(e, "EmailButton");
      SetField(e, "LoginEmail", plan.email);
      SetField(e, "LoginPassword", plan.password);
      PressButton(e, "LoginButton");
      return;
    case Kind::Register:
      // The button that leads to registration is in the e-mail dialog, so that dialog is opened
      // first; the forgotten-password dialog below is reached the same way.
      PressButton(e, "EmailButton");
      PressButton(e, "RegisterButton");
      SetField(e, "RegisterEmail", plan.email);
      SetField(e, "RegisterPassword", plan.password);
      SetField(e, "RegisterNickname", plan.nickname);
      PressButton(e, "RegisterConfirm");
      return;
    case Kind::Recover:
      PressButton(e, "EmailButton");
      PressButton(e, "ForgotButton");
      SetField(e, "ForgotEmail", plan.email);
      PressButton(e, "SendRecovery");
      return;
  }
}

StartScriptController& BuildLoginScene(engine::Engine& engine,
                                       std::shared_ptr<LoginContext> context) {
  auto& root = engine.CreateObject("LoginRoot");
  root.size = {720.f, 1280.f};
  Pic(root, assets::kBackground);
  // Added before the build functions run, because they write their handles and the two balance
  // texts into it.
  auto& start = root.Add<StartScriptController>();
  // Set only after Add has returned, so Start, which reads the context at once, must not run from
  // within Add.
  start.context = std::move(context);
  BuildTitle(root);
  BuildLoginScreen(root, start);
  BuildSplash(root, start);
  BuildLoginDialog(root, start);
  BuildRegisterDialog(root, start);
  BuildForgotDialog(root, start);
  return start;
}

void RegisterLoginScene(engine::Engine& engine, std::shared_ptr<LoginContext> context) {
  // The registered function keeps its own share of the context and gives each scene it builds
  // another. The callback, the notice and the mark of the used plan thus carry over when the login
  // scene is loaded again.
  engine.RegisterScene(kLoginSceneName, [context = std::move(context)](engine::Engine& e) {
    BuildLoginScene(e, context);
  });
}

}  // namespace kestrova
