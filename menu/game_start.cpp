/*
 * Prepares an app for its first scene: it registers the match, menu and login scenes, hands over
 * the backend client and loads the login scene, which takes the sign-in from there. The login
 * context is shared with the registered login scene, so settings, options and callback live on
 * after StartGame returns. When the storage reports a load problem, one notice goes into both that
 * context and the session.
 */
#include "menu/game_start.h"

#include <spdlog/spdlog.h>

#include <cassert>

#include "account/preferences.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "match/match_scene.h"
#include "menu/login_scene.h"
#include "menu/menu_scene.h"

namespace kestrova {

std::string PreferencesResetNotice(const std::string& problem, bool keyRecovered) {
  return "Your preferences file " + problem +
         ": the settings, the rating prompt and how you signed in last are back to their "
         "defaults. " +
         (keyRecovered ? std::string("Your account and coins are kept.")
                       : std::string("The device key was lost with it, so this is a new account."));
}

void StartGame(App& app, std::shared_ptr<services::BackendService> client, const Settings& settings,
               std::function<void(const StartResult&)> done, StartOptions options) {
  assert(client && "the program gives the start-up its backend client");
  RegisterMatchScene(app.engine());
  RegisterMenuScene(app.engine(), settings);
  app.SetBackend(std::move(client));

  auto context = std::make_shared<LoginContext>();
  context->settings = settings;
  context->options = std::move(options);
  context->done = std::move(done);
  if (const auto& problem = app.storage().loadProblem()) {
    // Whether the account survives depends on the device key's own file.
    Preferences preferences(app);
    // Looked up first, so that a key is created only when none is left; an existing one is not
    // touched here.
    const bool hadKey = preferences.GetUniqueIdentifier().has_value();
    if (!hadKey) preferences.GetOrCreateUniqueIdentifier(app.engine().random());
    context->notice = PreferencesResetNotice(*problem, preferences.deviceKeyRecovered());
    spdlog::warn("{}", context->notice);
    app.session().startupNotice = context->notice;
  }
  RegisterLoginScene(app.engine(), context);
  app.engine().LoadScene(kLoginSceneName);
}

void StartGame(App& app, std::shared_ptr<services::BackendService> backend,
               const Settings& settings, std::function<void(const StartResult&)> done,
               RoomConnection connection) {
  // The plan keeps its default kind, Guest: with no sign-in remembered, a start through this
  // overload presses the guest button by itself.
  StartOptions options;
  options.connection = connection;
  StartGame(app, std::move(backend), settings, std::move(done), std::move(options));
}

}  // namespace kestrova
