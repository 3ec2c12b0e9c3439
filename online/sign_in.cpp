// OnlineManager's account half: the four ways of signing in, linking, the first-title check, the
// token that opens the room and chat services, the own record, the menu, and switching the user.
#include <spdlog/spdlog.h>

#include <regex>

#include "account/preferences.h"
#include "account/protected_store.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "core/player_pictures.h"
#include "core/record_ops.h"
#include "core/static_strings.h"
#include "online/connection_windows.h"
#include "online/online_manager.h"
#include "online/social_network_manager.h"
#include "platform/engine/engine.h"
#include "platform/engine/random.h"

namespace kestrova {
namespace {

// A text of nothing but blanks gives an empty string. With " ab ", first is 1 and the last kept
// position 2, so 2 - 1 + 1 = 2 characters are taken.
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Needed before the cut: substr with npos as its start would throw.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Characters, not bytes: a multi-byte letter counts once.
std::size_t CodePoints(const std::string& text) {
  std::size_t n = 0;
  // In UTF-8 the bytes after a character's first have the form 10xxxxxx, so they are skipped. "é"
  // is the bytes C3 A9: C3 counts, A9 does not, and the result is 1.
  for (const unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The code alone when the backend gave no message, else both with a blank between, so no log line
// ends in a stray blank.
std::string ErrorText(const services::ServiceError& e) {
  return e.code + (e.message.empty() ? "" : " " + e.message);
}

// Does nothing while the session has no such window, so callers need no test of their own.
void ShowConnectionLost(App& app) {
  if (auto* window = app.session().connectionLost) window->showDialog();
}

}  // namespace

std::string GenerateGuestName(engine::Random& random) {
  std::string name = "Guest";
  // The upper bound of Range is exclusive, so a 9 never appears. That leaves 9^6 = 531,441 names,
  // and nothing here checks whether one is already in use.
  for (int i = 0; i < 6; ++i) name += static_cast<char>('0' + random.Range(0, 9));
  return name;
}

bool IsValidEmailAddress(const std::string& address) {
  // Longer addresses are refused by the backend anyway, and a bound keeps the matcher's
  // backtracking small.
  if (address.size() > 254) return false;
  static const std::regex pattern(
      R"re((?:"(?:.*[^\\])"|[0-9a-z](?:(?:\.(?!\.)|[-!#$%&'*+/=?^`{}|~\w])*[0-9a-z])?))re"
      R"re(@)re"
      R"re((?:\[\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\]|)re"
      R"re((?:[0-9a-z][-\w]*[0-9a-z]*\.)+[a-z0-9][-a-z0-9]{0,22}[a-z0-9]))re",
      std::regex::ECMAScript);
  return std::regex_match(address, pattern);
}

bool IsValidRegistration(const std::string& email, const std::string& password,
                         const std::string& nickname) {
  // Lengths are counted in characters, so a password of three two-byte letters has 6 bytes but
  // counts as 3 and is refused.
  return IsValidEmailAddress(email) && CodePoints(password) >= 6 && CodePoints(nickname) >= 1;
}

// --- the sign-in flows -----------------------------------------------------------------------

void OnlineManager::Report(SignInReport report) {
  // The callback is optional: a sign-in without one runs the same way and reports to nobody.
  if (onSignIn) onSignIn(report);
}

// Each flow calls this first in its success answer, because the record check, the display name and
// the room token that follow all use playerId.
void OnlineManager::SignedIn(const services::LoginResult& login) {
  playerId = login.playerId;
  newAccount = login.newlyCreated;
  spdlog::info("signed in as {}{}", playerId, newAccount ? " (new)" : "");
  // A device in no room is named after the player now; a real room service is named once it
  // is connected.
  if (!signIn.connectServices) App::Of(engine()).room().SetLocalPlayerName(playerId);
}

// The end of an attempt the player cannot mend by typing something else: canRetry stays false and
// the connection-lost window appears. Refused credentials and registrations build their own report
// instead.
void OnlineManager::SignInFailed(const std::string& what, const services::ServiceError& e) {
  auto& app = App::Of(engine());
  SignInReport report;
  report.error = what + ": " + ErrorText(e);
  spdlog::error("sign-in: {}", report.error);
  ShowConnectionLost(app);
  Report(report);
}

// The common tail of the sign-in flows. The display name is the player id, not the visible
// nickname; it is requested without waiting for the answer, and a failure is only logged, so it
// cannot hold up the way to the menu.
void OnlineManager::FinishSignIn(bool setDisplayName) {
  auto& app = App::Of(engine());
  if (setDisplayName) {
    if (auto* backend = app.backend())
      backend->SetDisplayName(
          playerId, [] {},
          [](const services::ServiceError& e) {
            spdlog::error("display name not set: {}", ErrorText(e));
          });
  }
  if (auto* social = app.session().socialNetworkManager) social->showLoadingCanvas();
  GetRoomServiceToken();
}

void OnlineManager::setInitNewAccountData(bool social) {
  record::setInitNewAccountData(App::Of(engine()), social);
}

// Runs beside the rest of the sign-in, which does not wait for it. Only the presence of the key
// counts, not its value. A failed read writes nothing, so a record that merely could not be
// fetched is not overwritten with initial values.
void OnlineManager::CheckIfFirstTitleLogin(const std::string& id, bool social) {
  auto& app = App::Of(engine());
  auto* backend = app.backend();
  if (!backend) return;
  // Held weakly so that a pending request does not keep the flag alive. The answer then makes two
  // tests: the lock fails once the manager is deleted, and the value is false from destroy() until
  // the object goes at the end of the frame. Nothing of this may be touched before both pass.
  std::weak_ptr<bool> alive = alive_;
  backend->GetRecord(
      id,
      [this, alive, social](services::Record record) {
        if (auto a = alive.lock(); !a || !*a) return;
        if (record.count(MyPlayerData::TitleFirstLogin) != 0) return;
        spdlog::info("record without {}: writing the initial values",
                     MyPlayerData::TitleFirstLogin);
        setInitNewAccountData(social);
      },
      [id](const services::ServiceError& e) {
        spdlog::error("first-title check of {}: the record was not read: {}", id, ErrorText(e));
      });
}

void OnlineManager::Login() {
  auto& app = App::Of(engine());
  auto* backend = app.backend();
  if (!backend) {
    SignInFailed("signing in", {"NoBackend", "this device has no backend"});
    return;
  }
  // Set before the request goes out, so an automatic dispatch that comes while the answer is
  // pending already sees it.
  signInStarted = true;
  const std::string deviceKey = Preferences(app).GetOrCreateUniqueIdentifier(engine().random());
  std::weak_ptr<bool> alive = alive_;
  backend->LoginWithDeviceKey(
      signIn.titleId, deviceKey, true,
      [this, &app, alive](services::LoginResult login) {
        if (auto a = alive.lock(); !a || !*a) return;
        SignedIn(login);
        // Collected first and sent as one update; the logged type is added in either case, so the
        // list is never empty.
        services::RecordChanges changes;
        // Only a new account gets a generated name. A returning one keeps what its record holds
        // and is merely checked for missing initial values.
        if (login.newlyCreated) {
          setInitNewAccountData(false);
          changes.emplace_back(MyPlayerData::PlayerName, GenerateGuestName(engine().random()));
        } else {
          CheckIfFirstTitleLogin(playerId, false);
        }
        changes.emplace_back(MyPlayerData::LoggedType, "Guest");
        record::UpdateUserData(app, changes);
        Preferences(app).SetLoggedType(LoggedType::Guest);
        // The record writes above have been requested but not awaited; the token request starts at
        // once.
        FinishSignIn(true);
      },
      [this, alive](const services::ServiceError& e) {
        if (auto a = alive.lock(); a && *a) SignInFailed("signing in", e);
      });
}

void OnlineManager::LoginWithEmailAccount() {
  auto& app = App::Of(engine());
  auto* social = app.session().socialNetworkManager;
  if (social) social->ShowLoginNotice(false);
  Preferences preferences(app);
  std::string email;
  std::string password;
  // Remembered credentials win over the dialog: while an address is stored, the fields are not
  // read.
  const auto rememberedEmail = preferences.GetRememberedEmail();
  // Kept for the refusal answer, which must know whether stored or typed credentials were turned
  // down.
  const bool remembered = rememberedEmail.has_value();
  if (remembered) {
    email = *rememberedEmail;
    password = preferences.GetRememberedPassword().value_or("");
  } else if (social) {
    email = social->FieldText(social->screen.loginEmail);
    password = social->FieldText(social->screen.loginPassword);
  }
  auto* backend = app.backend();
  if (!backend) return;
  signInStarted = true;
  std::weak_ptr<bool> alive = alive_;
  backend->LoginWithEmail(
      signIn.titleId, email, password,
      [this, &app, alive, email, password](services::LoginResult login) {
        if (auto a = alive.lock(); !a || !*a) return;
        SignedIn(login);
        // Fetched from the session again rather than captured, because the login screen may have
        // gone while the request was running.
        if (auto* screen = app.session().socialNetworkManager) screen->HideLoginDialog();
        Preferences prefs(app);
        if (!prefs.RememberCredentials(email, password))
          spdlog::warn("the e-mail credentials are kept for this run only");
        prefs.SetLoggedType(LoggedType::EmailAccount);
        if (login.newlyCreated)
          setInitNewAccountData(false);
        else
          CheckIfFirstTitleLogin(playerId, false);
        // The name is read by a second request that can outlast this answer, so it carries its own
        // hold on the flag.
        std::weak_ptr<bool> again = alive_;
        if (auto* reader = app.backend())
          reader->GetRecord(
              playerId,
              [this, &app, again](services::Record record) {
                if (auto a = again.lock(); !a || !*a) return;
                auto it = record.find(MyPlayerData::PlayerName);
                // A reference into the session: assigning to it below changes the session's name
                // directly.
                auto& name = app.session().nameMy;
                if (it != record.end()) {
                  name = it->second.value;
                } else {
                  // An account without a name (made elsewhere) is not given an empty one.
                  if (!name || name->empty()) name = GenerateGuestName(engine().random());
                  record::UpdateUserData(app, {{MyPlayerData::PlayerName, *name}});
                }
              },
              [](const services::ServiceError& e) {
                spdlog::error("e-mail sign-in: the record was not read: {}", ErrorText(e));
              });
        // False leaves the account's display name as it is. The token request does not wait for
        // the name read above; the own record, loaded later, sets the session's name again in
        // SetOwnRecord.
        FinishSignIn(false);
      },
      [this, &app, alive, remembered](const services::ServiceError& e) {
        if (auto a = alive.lock(); !a || !*a) return;
        spdlog::warn("e-mail sign-in refused: {}", e.code);  // never the address or password
        // Refused remembered credentials would be tried again at every attempt and the fields
        // never read: they are forgotten, so the player can type new ones.
        if (remembered) {
          // Address and password go together, so the next attempt finds no remembered address and
          // reads the fields.
          auto& store = ProtectedStore::For(app);
          store.Erase(Preferences::EmailAccountKey);
          store.Erase(Preferences::PasswordKey);
        }
        // The attempt is over, so a new one counts as the first again.
        signInStarted = false;
        if (auto* screen = app.session().socialNetworkManager) screen->ShowLoginRefused();
        SignInReport report;
        report.error = "e-mail sign-in refused: " + e.code;
        report.canRetry = true;
        report.screenText = "invalid credentials";
        Report(report);
      });
}

void OnlineManager::RegisterNewAccountWithID() {
  auto& app = App::Of(engine());
  auto* social = app.session().socialNetworkManager;
  if (!social) return;
  const std::string email = social->FieldText(social->screen.registerEmail);
  const std::string password = social->FieldText(social->screen.registerPassword);
  const std::string nickname = social->FieldText(social->screen.registerNickname);
  // Clears the notice of an earlier attempt, which would otherwise stay beside input that is now
  // valid.
  social->SetRegisterNotice(std::nullopt);
  // Checked before the backend is asked and before signInStarted is set, so bad input costs no
  // request and leaves the sign-in open.
  if (!IsValidRegistration(email, password, nickname)) {
    social->SetRegisterNotice(kInvalidInputText);
    SignInReport report;
    report.error = kInvalidInputText;
    report.canRetry = true;
    report.screenText = kInvalidInputText;
    Report(report);
    return;
  }
  auto* backend = app.backend();
  if (!backend) return;
  signInStarted = true;
  std::weak_ptr<bool> alive = alive_;
  backend->RegisterWithEmail(
      signIn.titleId, email, password,
      [this, &app, alive, email, password, nickname](services::LoginResult login) {
        if (auto a = alive.lock(); !a || !*a) return;
        // A registration that succeeds has made the account, whatever the answer's flag says.
        // SignedIn copies the flag into newAccount, and the final report takes it from there.
        login.newlyCreated = true;
        SignedIn(login);
        if (auto* screen = app.session().socialNetworkManager) screen->HideRegisterDialog();
        Preferences prefs(app);
        if (!prefs.RememberCredentials(email, password))
          spdlog::warn("the e-mail credentials are kept for this run only");
        prefs.SetLoggedType(LoggedType::EmailAccount);
        app.session().nameMy = nickname;
        setInitNewAccountData(false);
        record::UpdateUserData(app, {{MyPlayerData::LoggedType, "EmailAccount"},
                                     {MyPlayerData::PlayerName, nickname}});
        FinishSignIn(true);
      },
      [this, alive](const services::ServiceError& e) {
        if (auto a = alive.lock(); !a || !*a) return;
        signInStarted = false;
        // The player sees the backend's message if there is one, else the code. The log line below
        // gets the code alone, because a message could repeat what was typed.
        const std::string text = e.message.empty() ? e.code : e.message;
        spdlog::warn("registration refused: {}", e.code);
        if (auto* screen = App::Of(engine()).session().socialNetworkManager)
          screen->SetRegisterNotice(text);
        SignInReport report;
        report.error = "registration refused: " + text;
        report.canRetry = true;
        report.screenText = text;
        Report(report);
      });
}

void OnlineManager::resetPassword() {
  auto& app = App::Of(engine());
  auto* social = app.session().socialNetworkManager;
  if (!social) return;
  social->SetForgotInfo(std::nullopt);
  const std::string email = social->FieldText(social->screen.forgotEmail);
  auto* backend = app.backend();
  if (!backend) return;
  std::weak_ptr<bool> alive = alive_;
  // One handler for both outcomes, copied into each callback. It leaves signInStarted alone, as
  // asking for a mail is no sign-in, and the report allows a retry either way; its error stays
  // empty when the mail was sent.
  const auto answer = [this, alive](bool sent) {
    if (auto a = alive.lock(); !a || !*a) return;
    const char* text = sent ? kRecoverySentText : kRecoveryUnknownText;
    if (auto* screen = App::Of(engine()).session().socialNetworkManager)
      screen->SetForgotInfo(std::string(text));
    SignInReport report;
    report.canRetry = true;
    report.screenText = text;
    if (!sent) report.error = text;
    Report(report);
  };
  backend->SendRecoveryEmail(
      email, signIn.titleId, [answer] { answer(true); },
      [answer](const services::ServiceError& e) {
        spdlog::info("recovery mail not sent: {}", e.code);
        answer(false);
      });
}

void OnlineManager::LoginWithSocialNetwork() {
  auto& app = App::Of(engine());
  auto* backend = app.backend();
  const auto token = app.social().CurrentAccessToken();
  // A missing backend and a missing token end alike, before any request, through the same path as
  // a refusal by the backend.
  if (!backend || !token) {
    SignInFailed("social sign-in", {"NoAccessToken", "the social network gave no access token"});
    return;
  }
  signInStarted = true;
  std::weak_ptr<bool> alive = alive_;
  backend->LoginWithSocialToken(
      signIn.titleId, token->token, true,
      [this, &app, alive](services::LoginResult login) {
        if (auto a = alive.lock(); !a || !*a) return;
        auto& session = app.session();
        SignedIn(login);
        // A new account starts with the social initial values and the "fb" avatar. A returning one
        // keeps the avatar its record names, unless the name read below finds no name.
        if (login.newlyCreated) {
          setInitNewAccountData(true);
          record::UpdateUserData(app, {{MyPlayerData::AvatarIndex, "fb"}});
        } else {
          CheckIfFirstTitleLogin(playerId, true);
        }
        services::RecordChanges changes = {{MyPlayerData::LoggedType, "Facebook"},
                                           {MyPlayerData::FacebookID, session.socialId}};
        // A new account takes the social network's name from the session. For a returning one the
        // name in its record wins over the social one, so a name chosen in the game survives the
        // next sign-in.
        if (login.newlyCreated) {
          changes.emplace_back(MyPlayerData::PlayerName, session.nameMy.value_or(""));
        } else if (auto* reader = app.backend()) {
          std::weak_ptr<bool> again = alive_;
          reader->GetRecord(
              playerId,
              [&app, again](services::Record record) {
                if (auto a = again.lock(); !a || !*a) return;
                auto it = record.find(MyPlayerData::PlayerName);
                if (it != record.end()) {
                  app.session().nameMy = it->second.value;
                } else {
                  // The record has no name yet: the social name is stored now, together with the
                  // social picture as avatar.
                  record::UpdateUserData(
                      app, {{MyPlayerData::PlayerName, app.session().nameMy.value_or("")},
                            {MyPlayerData::AvatarIndex, "fb"}});
                }
              },
              [](const services::ServiceError& e) {
                spdlog::error("social sign-in: the record was not read: {}", ErrorText(e));
              });
        }
        // Written at each social sign-in, new account or not, so the record follows a changed
        // picture address.
        changes.emplace_back(MyPlayerData::PlayerAvatarUrl, session.socialPictureUrl);
        record::UpdateUserData(app, changes);
        FinishSignIn(true);
      },
      [this, alive](const services::ServiceError& e) {
        if (auto a = alive.lock(); a && *a) SignInFailed("social sign-in", e);
      });
}

// Works on the account that is already signed in: playerId stays, no token is requested and
// onSignIn is not called. The result shows in the menu itself, or as the connection-lost window.
void OnlineManager::LinkSocialNetworkAccount() {
  auto& app = App::Of(engine());
  auto* backend = app.backend();
  const auto token = app.social().CurrentAccessToken();
  if (!backend || !token) {
    spdlog::error("linking: the social network gave no access token");
    ShowConnectionLost(app);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  backend->LinkSocialAccount(
      token->token, true,
      [this, &app, alive] {
        if (auto a = alive.lock(); !a || !*a) return;
        auto& session = app.session();
        // The base of the reward is the balance in the session's copy of the record, not a fresh
        // read from the backend.
        const auto coins = session.myPlayerData.GetCoins();
        services::RecordChanges changes = {
            {MyPlayerData::LoggedType, "Facebook"},
            {MyPlayerData::FacebookID, session.socialId},
            {MyPlayerData::PlayerAvatarUrl, session.socialPictureUrl},
            {MyPlayerData::PlayerName, session.nameMy.value_or("")},
            {MyPlayerData::AvatarIndex, "fb"}};
        // A balance that cannot be read is never the base of a write: the reward waits.
        if (!record::AddToCounter(changes, MyPlayerData::Coins, coins,
                                  StaticStrings::CoinsForLinkToSocial))
          spdlog::error("linking: the link reward was not credited");
        // Sent even if the reward could not be added, so the link fields are stored either way.
        record::UpdateUserData(app, changes);
        Preferences(app).SetLoggedType(LoggedType::Facebook);
        spdlog::info("linked to the social account {}", session.socialId);
        // The menu may have been left before the answer came, so each object is resolved again and
        // changed only if it still exists and has the component.
        if (auto* avatar = engine().Resolve(session.playerAvatarMenu))
          if (auto* picture = avatar->Get<engine::Picture>(); picture && session.socialPicture)
            picture->sprite = *session.socialPicture;
        if (session.socialPicture) session.avatarMy = session.socialPicture;
        if (auto* name = engine().Resolve(session.playerNameMenu))
          if (auto* text = name->Get<engine::Text>()) text->text = session.nameMy.value_or("");
        // A linked account has nothing left to link, so the button goes.
        if (auto* link = engine().Resolve(session.linkButton)) link->SetActive(false);
      },
      [this, alive](const services::ServiceError& e) {
        if (auto a = alive.lock(); !a || !*a) return;
        spdlog::error("linking failed: {}", ErrorText(e));
        ShowConnectionLost(App::Of(engine()));
      });
}

// --- token, services and menu ----------------------------------------------------------------

void OnlineManager::GetRoomServiceToken(const std::string& ownPlayerId, const std::string& appId) {
  auto& app = App::Of(engine());
  playerId = ownPlayerId;
  appId_ = Trimmed(appId);
  // A failure left from an earlier attempt would make loadSceneMenu give up at its first check.
  connectFailure.reset();
  services::BackendService* backend = app.backend();
  if (!backend) {
    connectFailure = "no backend to ask for the room service's token";
    spdlog::error("room service: {}", *connectFailure);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  backend->GetRoomServiceToken(
      appId_,
      [this, alive](std::string token) {
        if (auto a = alive.lock(); a && *a) OnRoomServiceTokenReceived(token);
      },
      [alive](const services::ServiceError& e) {
        if (auto a = alive.lock(); !a || !*a) return;
        // The splash stays: nothing goes on without the token.
        spdlog::error("room service: no token: {}", ErrorText(e));
      });
}

void OnlineManager::OnRoomServiceTokenReceived(const std::string& token) {
  auto& app = App::Of(engine());
  authToken = token;
  // A device that plays offline skips the connection but still loads its record below.
  if (signIn.connectServices) {
    auto& room = app.room();
    services::RoomServiceSettings settings;
    settings.appId = appId_;
    settings.useHostedCloud = true;
    settings.preferredRegion = "eu";
    settings.transport = services::Transport::Udp;
    // Settings and credentials must both be in place before ConnectUsingSettings, which takes only
    // the version.
    room.ApplySettings(settings);
    services::AuthValues auth;
    auth.type = services::AuthType::Custom;
    auth.AddParameter(services::kAuthUsernameParameter, playerId);
    auth.AddParameter(services::kAuthTokenParameter, token);
    auth.userId = playerId;
    room.SetAuthValues(std::move(auth));
    // A refusal does not stop here. The record is still loaded, and the poll in loadSceneMenu then
    // finds connectFailure, shows the window and reports it.
    if (!room.ConnectUsingSettings(kGameVersion)) {
      connectFailure = "this device has no room service to connect to";
      spdlog::error("room service: {}", *connectFailure);
    } else {
      room.SetLocalPlayerName(playerId);
    }
  }
  // Connecting and loading the record run side by side; loadSceneMenu brings them together.
  getPlayerDataRequest();
  // The menu does not wait for the chat: the poll looks only at the master server and the lobby.
  if (signIn.connectServices) connectToChat();
}

void OnlineManager::SetOwnRecord(const services::Record& record) {
  auto& app = App::Of(engine());
  auto& session = app.session();
  session.myPlayerData = MyPlayerData::FromRecord(record);
  session.LoggedIn = true;
  const auto name = session.myPlayerData.Value(MyPlayerData::PlayerName);
  // An empty name counts as none.
  if (name && !name->empty()) {
    session.nameMy = *name;
  } else {
    // An account from before names were written: a name of this device's own.
    auto& storage = app.storage();
    // Generated once and then kept, so an account without a name shows the same one at each start
    // on this device until the local keys are deleted.
    if (!storage.HasKey(kGuestNameKey))
      storage.SetString(kGuestNameKey, GenerateGuestName(engine().random()));
    session.nameMy = storage.GetString(kGuestNameKey);
  }
  ApplyOwnAvatar(app);
}

void OnlineManager::getPlayerDataRequest() {
  auto& app = App::Of(engine());
  auto* backend = app.backend();
  if (!backend) return;
  std::weak_ptr<bool> alive = alive_;
  backend->GetRecord(
      playerId,
      [this, alive](services::Record record) {
        if (auto a = alive.lock(); !a || !*a) return;
        SetOwnRecord(record);
        // The poll starts only when the record is in the session, so the menu never opens without
        // it.
        loadSceneMenu();
      },
      [](const services::ServiceError& e) {
        // The splash stays.
        spdlog::error("the own record was not read: {}", ErrorText(e));
      });
}

void OnlineManager::loadSceneMenu() {
  // The first check comes after one interval, not at once. If the record arrives at 0.23 s and the
  // lobby is joined at 0.50 s, the checks fall at about 0.33, 0.43 and 0.53 s, and the last one
  // enters the menu.
  InvokeRepeating("loadSceneMenu", kMenuPoll, kMenuPoll, [this] {
    // Tested before connectFailure, so a connection that is up wins. Both ends cancel the poll
    // first, which keeps it to one report.
    if (!signIn.connectServices || (isInMaster && isInLobby)) {
      CancelInvoke("loadSceneMenu");
      EnterMenu();
    } else if (connectFailure) {
      CancelInvoke("loadSceneMenu");
      SignInReport report;
      report.playerId = playerId;
      report.newAccount = newAccount;
      report.error = "room service: " + *connectFailure;
      spdlog::error("sign-in: {}", report.error);
      ShowConnectionLost(App::Of(engine()));
      Report(report);
    }
  });
}

void OnlineManager::EnterMenu() {
  if (signIn.connectServices) spdlog::info("room service: on the master server and in the lobby");
  reachedMenu = true;
  engine().LoadScene(kMenuSceneName);
  SignInReport report;
  report.signedIn = true;
  report.playerId = playerId;
  report.newAccount = newAccount;
  Report(report);
}

void OnlineManager::connectToChat() {
  auto& app = App::Of(engine());
  // This method runs again for each reconnection; the flag keeps the listener from being added
  // twice.
  if (!chatListening_) {
    app.chat().AddChatListener(this);
    chatListening_ = true;
  }
  // The backend's tokens are each good for one service: the chat gets one of its own, for its
  // own application id, on the same session as the room service's.
  auto* backend = app.backend();
  if (!backend) return;
  const std::string chatApp = Trimmed(signIn.chatAppId);
  std::weak_ptr<bool> alive = alive_;
  backend->GetRoomServiceToken(
      chatApp,
      [this, &app, alive, chatApp](std::string token) {
        if (auto a = alive.lock(); !a || !*a) return;
        services::AuthValues auth;
        auth.type = services::AuthType::Custom;
        auth.AddParameter(services::kAuthUsernameParameter, playerId);
        auth.AddParameter(services::kAuthTokenParameter, token);
        auth.userId = playerId;
        // False means a connection exists or is being made; that one stays and the new token goes
        // unused.
        if (!app.chat().Connect(chatApp, kGameVersion, std::move(auth)))
          spdlog::warn("chat service: already connected or connecting");
      },
      [](const services::ServiceError& e) {
        // Without a token no connection is tried, so no disconnection follows and the retry below
        // does not start.
        spdlog::error("chat service: no token: {}", ErrorText(e));
      });
}

void OnlineManager::OnChatConnected() {
  chatConnected = true;
  // Only failures in a row count: after a connection that worked, the full number of attempts is
  // available again.
  chatAttempts_ = 0;
  spdlog::info("chat service: connected as {}", playerId);
}

void OnlineManager::OnChatDisconnected(services::ChatDisconnectCause cause) {
  chatConnected = false;
  using Cause = services::ChatDisconnectCause;
  spdlog::warn("chat service: disconnected ({})", services::ChatDisconnectCauseName(cause));
  // A connection is made again at once. Not when this client closed it, when the session was
  // ended or taken over elsewhere (it would only push the other one out), when the token was
  // refused, nor after a few attempts in a row that never reached the service.
  constexpr int kMaxAttempts = 3;
  if (cause == Cause::ClientRequest || cause == Cause::SessionEnded ||
      cause == Cause::ConnectedElsewhere || cause == Cause::AuthenticationRefused)
    return;
  // After a lost connection the count goes to 1 and the first reconnection starts; if each one
  // fails, 2 and 3 start two more, and 4 > 3 gives up.
  if (++chatAttempts_ > kMaxAttempts) {
    spdlog::error("chat service: not reached after {} attempts; given up", kMaxAttempts);
    return;
  }
  connectToChat();
}

// --- switching the user ----------------------------------------------------------------------

void OnlineManager::destroy() {
  // The timers call back into this object, so they are stopped before it goes.
  CancelMatchTimers();
  CancelInvoke("loadSceneMenu");
  *alive_ = false;
  Unlisten();  // gone for the session at once; the object goes at the end of the frame
  gameObject().Destroy();
}

void OnlineManager::switchUser() {
  auto& app = App::Of(engine());
  auto& session = app.session();
  if (session.socialNetworkManager) session.socialNetworkManager->destroy();
  if (session.connectionLost) session.connectionLost->destroy();
  session.avatarMy.reset();
  session.logged = false;
  session.LoggedIn = false;
  session.roomOwner = false;
  roomOwner = false;
  session.resetAllData();
  // A disconnection this client asks for is one of the causes OnChatDisconnected does not answer
  // with a new connection.
  if (chatListening_ && app.chat().IsConnected()) app.chat().Disconnect();
  engine().LoadScene(kLoginSceneName);
  // Last, because it ends this manager: its answers are cut off and it no longer listens.
  destroy();
}

void SwitchUserFromMenu(App& app) {
  auto& session = app.session();
  // Goes before the room service is disconnected below, so the manager no longer listens and does
  // not take that for a lost connection, which would sign the same player in again.
  if (session.onlineManager) session.onlineManager->destroy();
  if (session.socialNetworkManager) session.socialNetworkManager->destroy();
  if (session.connectionLost) session.connectionLost->destroy();
  session.avatarMy.reset();
  // switchUser keeps this picture, since the same player returns; here it would show up with the
  // next account.
  session.socialPicture.reset();
  session.LoggedIn = false;
  session.roomOwner = false;
  app.room().Disconnect();
  if (app.chat().IsConnected()) app.chat().Disconnect();
  // Takes the device key, the remembered credentials and the stored guest name with it, so the
  // next device sign-in makes a new key.
  Preferences(app).DeleteAll();
  session.resetAllData();
  // The next sign-in is another account: nothing of this one's record stays in view.
  session.myPlayerData = MyPlayerData();
  session.nameMy.reset();
  app.notifications().ClearAll();
  // Loaded last, so the login scene starts with an empty session and no local keys.
  app.engine().LoadScene(OnlineManager::kLoginSceneName);
}

}  // namespace kestrova
