// The embedded backend's database in the data folder.
#include "apps/common/data_folder.h"

#include "server/backend/backend_store.h"

namespace kestrova {

std::shared_ptr<backend::BackendStore> OpenBackendStore(const std::filesystem::path& dataDir,
                                                        const Settings& settings,
                                                        std::string* error) {
  backend::BackendConfig config;
  config.databasePath = (dataDir / kBackendFileName).string();
  config.titleId = settings.backendTitleId;
  config.tokenSecret = settings.tokenSecret;
  auto store = backend::BackendStore::Open(config);
  if (!store) {
    if (error)
      *error =
          std::string(backend::ErrorCodeName(store.error().code)) + ": " + store.error().message;
    return nullptr;
  }
  return std::shared_ptr<backend::BackendStore>(std::move(store).value());
}

}  // namespace kestrova
