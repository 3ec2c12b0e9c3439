/*
 * Brings the social network up at the start of the game and carries the player from a remembered
 * or newly chosen sign-in to the online manager, which does the actual login or account link.
 * Start leads through InitCallback to initSession, which picks the path by the stored login type;
 * the social path runs on through BeginSocialSession, and the answer to the picture request
 * triggers the login or link. The session holds the state shared with the rest of the game, such
 * as linkAccount and socialId. Network answers arrive later, so the callbacks that use the manager
 * first check alive_. The remaining methods switch the login screens and dialogs.
 */
#include "online/social_network_manager.h"

#include <spdlog/spdlog.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "account/preferences.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "core/player_pictures.h"
#include "online/online_manager.h"
#include "social/social_features.h"

namespace kestrova {

// Hands back the registered manager if there is one, so repeated calls create no second object.
// The registration itself happens in Awake, not here.
SocialNetworkManager& SocialNetworkManager::Create(engine::Engine& engine) {
  auto& session = App::Of(engine).session();
  if (session.socialNetworkManager) return *session.socialNetworkManager;
  auto& object = engine.CreateObject(kObjectName);
  auto& manager = object.Add<SocialNetworkManager>();
  engine.KeepAcrossLoads(object);
  return manager;
}

// The first manager to register wins. A later one only marks itself here, and Start and OnDestroy
// read that mark; the check against this keeps a repeated Awake from marking the registered
// manager as its own duplicate.
void SocialNetworkManager::Awake() {
  auto& session = App::Of(engine()).session();
  if (session.socialNetworkManager && session.socialNetworkManager != this) {
    duplicate_ = true;
    spdlog::warn("a second social network manager was created; it removes itself");
    return;
  }
  session.socialNetworkManager = this;
}

void SocialNetworkManager::Start() {
  if (duplicate_) {
    gameObject().Destroy();
    return;
  }
  auto& app = App::Of(engine());
  auto& session = app.session();
  // The flag lives in the session, not in the manager, so a manager created later in the same
  // session does not initialise the network or sign in again.
  if (session.logged) return;
  auto& social = app.social();
  if (!social.IsInitialized()) {
    std::weak_ptr<bool> alive = alive_;
    // Set before Init is called, so that a callback arriving at once still finds the flag to clear
    // and it cannot stay set afterwards.
    initPending_ = true;
    social.Init(
        [this, alive](const std::string& error) {
          if (auto a = alive.lock(); a && *a) InitCallback(error);
        },
        // The network's own screens cover the game meanwhile: the game stands still.
        [&app](bool gameShown) { social::OnHideGame(app, gameShown); });
  } else {
    social.ActivateApp();
    initSession();
  }
  session.logged = true;
}

// May run twice for one manager, since destroy calls it directly. The second run is harmless: the
// pointer is cleared only while it still names this manager, so a successor registered in between
// stays registered.
void SocialNetworkManager::OnDestroy() {
  *alive_ = false;
  if (duplicate_) return;
  auto& session = App::Of(engine()).session();
  if (session.socialNetworkManager == this) session.socialNetworkManager = nullptr;
}

void SocialNetworkManager::destroy() {
  OnDestroy();  // gone for the session at once; the object goes at the end of the frame
  gameObject().Destroy();
}

OnlineManager* SocialNetworkManager::online() const {
  return App::Of(engine()).session().onlineManager;
}

void SocialNetworkManager::InitCallback(const std::string& error) {
  initPending_ = false;
  // Reads and resets the waiting press in one step, so one press leads to at most one login
  // attempt.
  const bool loginWaited = std::exchange(loginWaits_, false);
  if (!error.empty()) {
    spdlog::info("social network: not initialised: {}", error);
    if (loginWaited) SetLoginButtonsUsable(true);  // the player chooses another way
    // Without the network a remembered social sign-in cannot run (the player chooses again);
    // the device and e-mail sign-ins do not need it.
    const auto type = Preferences(App::Of(engine())).GetLoggedType();
    // With no stored type this comparison is false and initSession runs, which then returns
    // without doing anything.
    if (type == LoggedType::Facebook)
      ShowLoginScreen();
    else
      initSession();
    return;
  }
  App::Of(engine()).social().ActivateApp();
  // A press that waited takes precedence over the remembered sign-in. Whether it was a link or a
  // plain login is still recorded in the session's linkAccount.
  if (loginWaited) {
    SocialLogin();
    return;
  }
  initSession();
}

// Chooses the sign-in from the stored type, so a caller that wants a particular path must store
// the type first, as AuthCallback does.
void SocialNetworkManager::initSession() {
  auto& app = App::Of(engine());
  auto* manager = online();
  const auto type = Preferences(app).GetLoggedType();
  if (!type || !manager) return;  // the login screen stays
  // The player was quicker than the network's initialisation and has signed in already.
  if (manager->signInStarted && *type != LoggedType::Facebook) return;
  switch (*type) {
    case LoggedType::Facebook:
      BeginSocialSession();
      return;
    case LoggedType::Guest:
      manager->Login();
      return;
    case LoggedType::EmailAccount:
      manager->LoginWithEmailAccount();
      return;
  }
}

// Needs an access token, and only starts the work: the name and picture requests go out side by
// side, and the online manager is called from the picture's answer. LoggedIn therefore means that
// a social session exists, not that the online login has finished.
void SocialNetworkManager::BeginSocialSession() {
  auto& app = App::Of(engine());
  const auto token = app.social().CurrentAccessToken();
  if (!token) {
    // The network forgot the session: the player chooses again.
    spdlog::warn("social network: no access token for the social sign-in");
    ShowLoginScreen();
    return;
  }
  app.session().socialId = token->userId;
  callApiToGetName();
  getMyProfilePicture(token->userId);
  LoggedIn = true;
}

// LoggedIn is set only by the social path, so this blocks a guest login on top of a social
// session, not a second guest login.
void SocialNetworkManager::GuestLogin() {
  if (LoggedIn) return;
  if (auto* manager = online()) manager->Login();
}

void SocialNetworkManager::SocialLoginWithoutLink() {
  App::Of(engine()).session().linkAccount = false;
  SocialLogin();
}

void SocialNetworkManager::SocialLinkAccount() {
  App::Of(engine()).session().linkAccount = true;
  SocialLogin();
}

// Covers three situations: a social session with a link wanted repeats the link, a social session
// without one goes on to the game, and no session opens the network's login. The two public entry
// points set linkAccount first because this choice depends on it.
void SocialNetworkManager::SocialLogin() {
  // The link button again after a failed link: the network's session is there, the link is
  // tried again (not a public search).
  if (LoggedIn && App::Of(engine()).session().linkAccount) {
    BeginSocialSession();
    return;
  }
  if (LoggedIn) {
    if (auto* manager = online()) manager->JoinRoomAndStartGame();
    return;
  }
  // Locked before the wait or the request, so a second press cannot start another login.
  // AuthCallback unlocks the buttons when the login fails, and InitCallback does so when the
  // awaited initialisation fails.
  SetLoginButtonsUsable(false);
  if (initPending_) {
    loginWaits_ = true;  // InitCallback presses on
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  App::Of(engine()).social().LogIn({kPermissions[0], kPermissions[1], kPermissions[2]},
                                   [this, alive](const services::SocialLoginResult& result) {
                                     if (auto a = alive.lock(); a && *a) AuthCallback(result);
                                   });
}

void SocialNetworkManager::AuthCallback(const services::SocialLoginResult& result) {
  auto& app = App::Of(engine());
  if (!result.signedIn || !app.social().IsLoggedIn()) {
    if (!result.error.empty()) spdlog::warn("social network: login failed: {}", result.error);
    SetLoginButtonsUsable(true);
    return;
  }
  if (const auto token = app.social().CurrentAccessToken()) app.session().socialId = token->userId;
  if (app.session().linkAccount) {
    // The account signs in socially from now on only once the link has succeeded: a failed
    // link must not leave the next start signing in to another account.
    BeginSocialSession();
    return;
  }
  // Must come before initSession, which reads the type back; with the old type still stored it
  // would take the guest or e-mail path, or none.
  Preferences(app).SetLoggedType(LoggedType::Facebook);
  showLoadingCanvas();
  initSession();
}

void SocialNetworkManager::IDLoginButtonPressed() {
  Show(screen.loginScreen, false);
  Show(screen.loginDialog, true);
}

void SocialNetworkManager::showRegisterDialog() {
  Show(screen.loginDialog, false);
  Show(screen.registerDialog, true);
}

void SocialNetworkManager::showForgetPasswordDialog() {
  Show(screen.loginDialog, false);
  Show(screen.forgotDialog, true);
}

void SocialNetworkManager::CloseLoginDialog() {
  ClearField(screen.loginEmail);
  ClearField(screen.loginPassword);
  ShowLoginNotice(false);
  Show(screen.loginDialog, false);
  Show(screen.loginScreen, true);
}

// Returns to the login screen, although the dialog was opened from the login dialog. The fields
// are emptied so that the password and the rest are not there when it opens again.
void SocialNetworkManager::CloseRegisterDialog() {
  ClearField(screen.registerEmail);
  ClearField(screen.registerPassword);
  ClearField(screen.registerNickname);
  SetRegisterNotice(std::nullopt);
  Show(screen.registerDialog, false);
  Show(screen.loginScreen, true);
}

void SocialNetworkManager::CloseForgetPasswordDialog() {
  ClearField(screen.forgotEmail);
  SetForgotInfo(std::nullopt);
  Show(screen.forgotDialog, false);
  Show(screen.loginScreen, true);
}

void SocialNetworkManager::showLoadingCanvas() {
  Show(screen.loginScreen, false);
  Show(screen.splash, true);
}

void SocialNetworkManager::ShowLoginScreen() {
  Show(screen.splash, false);
  Show(screen.loginScreen, true);
  SetLoginButtonsUsable(true);
}

void SocialNetworkManager::callApiToGetName() {
  std::weak_ptr<bool> alive = alive_;
  App::Of(engine()).social().GraphRead(kNamePath, [this, alive](const services::SocialAnswer& a) {
    if (auto live = alive.lock(); !live || !*live) return;
    if (!a.error.empty()) {
      spdlog::warn("social network: own name not read: {}", a.error);
      return;
    }
    // Parsing without exceptions gives a discarded value for malformed text, which fails the
    // object test below. So {"name":"Ana"} sets nameMy to Ana, while {"name":5} or broken text
    // leaves it as it was and logs a warning.
    const auto json = nlohmann::json::parse(a.raw, nullptr, false);
    if (json.is_object() && json.contains("name") && json["name"].is_string())
      App::Of(engine()).session().nameMy = json["name"].get<std::string>();
    else
      spdlog::warn("social network: the own name's answer has no name");
  });
}

// Besides fetching the picture, this continues the sign-in: linkAccount, read when the answer
// arrives, decides between linking and logging in.
void SocialNetworkManager::getMyProfilePicture(const std::string& socialUserId) {
  std::weak_ptr<bool> alive = alive_;
  App::Of(engine()).social().GraphRead(kPicturePath, [this, alive, socialUserId](
                                                         const services::SocialAnswer& a) {
    if (auto live = alive.lock(); !live || !*live) return;
    auto& app = App::Of(engine());
    auto& session = app.session();
    if (!a.error.empty()) {
      spdlog::warn("social network: own picture of {} not read: {}", socialUserId, a.error);
      return;
    }
    session.socialPictureUrl = social::PictureUrl(a.raw);
    // The download callbacks hold the app and not this manager, so they need no alive_ check and
    // the picture still arrives if the manager has gone.
    if (!session.socialPictureUrl.empty()) {
      // The picture's bytes are kept by name; the window decodes them when it draws them.
      app.downloads().Get(
          session.socialPictureUrl,
          [&app](std::string bytes) {
            // Only what decodes as a picture within bounds is kept.
            auto picture = CheckedPicture(std::move(bytes));
            if (!picture) {
              spdlog::warn("social network: the own picture is not usable: {}", picture.error());
              return;
            }
            // Stored before the session names it, so whoever looks up avatarMy finds a picture
            // under that name.
            app.engine().pictures().Put(kOwnSocialPictureName, std::move(picture).value());
            app.session().avatarMy = kOwnSocialPictureName;
            app.session().socialPicture = kOwnSocialPictureName;
          },
          [](const std::string& error) {
            spdlog::warn("social network: own picture not downloaded: {}", error);
          });
    } else {
      spdlog::warn("social network: the own picture's answer has no address");
    }
    // Not waiting for the picture: the sign-in takes the address.
    if (auto* manager = online()) {
      if (session.linkAccount)
        manager->LinkSocialNetworkAccount();
      else
        manager->LoginWithSocialNetwork();
    }
  });
}

void SocialNetworkManager::SetLoginButtonsUsable(bool usable) {
  for (auto handle : {screen.guestButton, screen.socialButton})
    if (auto* object = engine().Resolve(handle))
      if (auto* button = object->Get<engine::Button>()) button->interactable = usable;
}

void SocialNetworkManager::ShowLoginNotice(bool shown) {
  Show(screen.loginNotice, shown);
}

// Hides both the splash and the login screen, as either may be showing when the refusal comes.
void SocialNetworkManager::ShowLoginRefused() {
  Show(screen.splash, false);
  Show(screen.loginScreen, false);
  Show(screen.loginDialog, true);
  ShowLoginNotice(true);
}

// Unlike CloseLoginDialog, this keeps the typed text and does not bring back the login screen.
void SocialNetworkManager::HideLoginDialog() {
  Show(screen.loginDialog, false);
}

// No text hides the notice and leaves the old wording in the label. An empty string still counts
// as text, so it shows a blank notice.
void SocialNetworkManager::SetRegisterNotice(const std::optional<std::string>& text) {
  auto* object = engine().Resolve(screen.registerNotice);
  if (!object) return;
  if (auto* label = object->Get<engine::Text>(); label && text) label->text = *text;
  object->SetActive(text.has_value());
}

void SocialNetworkManager::HideRegisterDialog() {
  Show(screen.registerDialog, false);
}

void SocialNetworkManager::SetForgotInfo(const std::optional<std::string>& text) {
  auto* object = engine().Resolve(screen.forgotInfo);
  if (!object) return;
  if (auto* label = object->Get<engine::Text>(); label && text) label->text = *text;
  object->SetActive(text.has_value());
}

// Returns an empty string for a missing object or input as well, so callers cannot tell that from
// a field left blank.
std::string SocialNetworkManager::FieldText(engine::ObjectHandle field) const {
  auto* object = engine().Resolve(field);
  auto* input = object ? object->Get<engine::InputField>() : nullptr;
  return input ? input->text : std::string();
}

// The handle is resolved on each call, and one that no longer leads to an object is skipped, so
// the dialog methods can run when their screens are absent.
void SocialNetworkManager::Show(engine::ObjectHandle handle, bool shown) const {
  if (auto* object = engine().Resolve(handle)) object->SetActive(shown);
}

void SocialNetworkManager::ClearField(engine::ObjectHandle field) const {
  auto* object = engine().Resolve(field);
  if (auto* input = object ? object->Get<engine::InputField>() : nullptr) input->SetText("");
}

}  // namespace kestrova
