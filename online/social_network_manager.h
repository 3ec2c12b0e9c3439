// The long-lived social-network controller: created in the login scene, kept across scene loads
// and registered in the session until the user is switched or the room service is lost. It
// initialises the social network's client once per process, dispatches the automatic sign-in on
// the local "LoggedType", runs the login screen's buttons and dialogs, asks the network for the
// own name and picture, and hands the sign-in or the link on to OnlineManager.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/engine/engine.h"
#include "platform/engine/scene_object.h"
#include "platform/services/social_network.h"

namespace kestrova {

class OnlineManager;

// The login scene's elements the manager works with. Handles, since the manager outlives the
// scene that built them; each login scene sets them again.
struct LoginScreenElements {
  engine::ObjectHandle loginScreen;
  engine::ObjectHandle splash;
  engine::ObjectHandle guestButton;
  engine::ObjectHandle socialButton;
  engine::ObjectHandle emailButton;
  engine::ObjectHandle loginDialog;
  engine::ObjectHandle loginEmail;
  engine::ObjectHandle loginPassword;
  engine::ObjectHandle loginNotice;
  engine::ObjectHandle registerDialog;
  engine::ObjectHandle registerEmail;
  engine::ObjectHandle registerPassword;
  engine::ObjectHandle registerNickname;
  engine::ObjectHandle registerNotice;  // an object with a Text
  engine::ObjectHandle forgotDialog;
  engine::ObjectHandle forgotEmail;
  engine::ObjectHandle forgotInfo;  // an object with a Text
};

class SocialNetworkManager : public engine::Controller {
 public:
  static constexpr const char* kObjectName = "SocialNetworkManager";
  // The read permissions of the network's login.
  static constexpr const char* kPermissions[] = {"public_profile", "email", "user_friends"};
  // Graph paths of the own name and picture.
  static constexpr const char* kNamePath = "me?fields=name";
  static constexpr const char* kPicturePath = "me?fields=picture.width(200).height(200)";

  // The registered one, or a new one on its own object kept across loads.
  static SocialNetworkManager& Create(engine::Engine& engine);

  void Awake() override;
  void Start() override;
  void OnDestroy() override;

  // The social session is signed in.
  bool LoggedIn = false;
  LoginScreenElements screen;

  void initSession();
  // The social session's own name and picture, then the sign-in or the link.
  void BeginSocialSession();
  void InitCallback(const std::string& error);
  // Login screen buttons.
  void GuestLogin();
  void SocialLoginWithoutLink();
  // The menu's link button.
  void SocialLinkAccount();
  void SocialLogin();
  void AuthCallback(const services::SocialLoginResult& result);
  void IDLoginButtonPressed();
  void showRegisterDialog();
  void showForgetPasswordDialog();
  void CloseLoginDialog();
  void CloseRegisterDialog();
  void CloseForgetPasswordDialog();
  // Hides the login screen and shows the splash.
  void showLoadingCanvas();
  // The network's own name and picture.
  void callApiToGetName();
  void getMyProfilePicture(const std::string& socialUserId);
  void destroy();

  // What OnlineManager's flows do to the screen.
  void SetLoginButtonsUsable(bool usable);
  void ShowLoginScreen();
  void ShowLoginNotice(bool shown);
  // A refused e-mail sign-in: the login dialog with its notice, whatever was shown before.
  void ShowLoginRefused();
  void HideLoginDialog();
  void SetRegisterNotice(const std::optional<std::string>& text);
  void HideRegisterDialog();
  void SetForgotInfo(const std::optional<std::string>& text);
  std::string FieldText(engine::ObjectHandle field) const;

  bool duplicate() const { return duplicate_; }

 private:
  OnlineManager* online() const;
  void Show(engine::ObjectHandle handle, bool shown) const;
  void ClearField(engine::ObjectHandle field) const;

  bool duplicate_ = false;
  // Answers of the network check this before touching a manager that may be gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The network's initialisation has not answered yet, and a login pressed meanwhile waits for
  // it.
  bool initPending_ = false;
  bool loginWaits_ = false;
};

}  // namespace kestrova
