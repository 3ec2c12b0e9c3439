/*
 * Holds one process-wide Settings value, built on first use: Configure overwrites it, the
 * accessors read it, and until then they give the struct's defaults.
 */
#include "core/static_strings.h"

namespace kestrova {
namespace {
Settings& Current() {
  static Settings settings;
  return settings;
}
}  // namespace

void StaticStrings::Configure(const Settings& settings) {
  Current() = settings;
}
const Settings& StaticStrings::settings() {
  return Current();
}
std::string StaticStrings::StorePageLink() {
  return settings().storePagePrefix + settings().androidPackageName;
}

}  // namespace kestrova
