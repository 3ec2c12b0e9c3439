// The embedded backend's database in the data folder.
#include "apps/common/data_folder.h"

#include <spdlog/spdlog.h>

#include "server/backend/backend_store.h"
#include "server/backend/token_secret.h"

namespace kestrova {

std::shared_ptr<backend::BackendStore> OpenBackendStore(const std::filesystem::path& dataDir,
                                                        const Settings& settings,
                                                        std::string* error,
                                                        backend::ErrorCode* code) {
  auto fail = [&](const backend::Error& e, const std::string& context) {
    if (error)
      *error = context + ": " + std::string(backend::ErrorCodeName(e.code)) + ": " + e.message;
    if (code) *code = e.code;
    return nullptr;
  };
  bool created = false;
  auto secrets = backend::ResolveTokenSecrets(
      {settings.tokenSecret, settings.tokenSecretPrevious, settings.tokenSecretPreviousUntil},
      dataDir, &created);
  if (!secrets) return fail(secrets.error(), "token secret");
  if (created)
    spdlog::info("made a new token secret in {}",
                 (dataDir / backend::kTokenSecretFileName).string());
  backend::BackendConfig config;
  config.databasePath = (dataDir / kBackendFileName).string();
  config.titleId = settings.backendTitleId;
  config.tokenSecret = secrets.value().current;
  config.previousTokenSecrets = secrets.value().previous;
  auto store = backend::BackendStore::Open(config);
  if (!store) return fail(store.error(), (dataDir / kBackendFileName).string());
  return std::shared_ptr<backend::BackendStore>(std::move(store).value());
}

}  // namespace kestrova
