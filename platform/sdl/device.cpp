/*
 * Serves the engine's device calls through a Screen shared with the window or off-screen target,
 * which may empty its callbacks at any time. Size and capture calls therefore test both the
 * pointer and the callback, falling back to the design size or a logged failure, while quitting
 * just raises a flag there.
 */
#include "platform/sdl/device.h"

#include <SDL.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "platform/sdl/viewport.h"

namespace kestrova::sdl {

Device::Device(std::shared_ptr<Screen> screen) : screen_(std::move(screen)) {
  urlOpener = [](const std::string& url) { return SDL_OpenURL(url.c_str()) == 0; };
}

void Device::OpenUrl(const std::string& url) {
  std::string scheme = url.substr(0, url.find(':'));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool control =
      std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20; });
  // A word without a colon counts whole as the scheme, so "http" alone gets past the scheme test
  // and is stopped by the missing "://".
  if ((scheme != "http" && scheme != "https") || url.find("://") == std::string::npos || control) {
    spdlog::error("device: refusing to open '{}': only http and https addresses are opened", url);
    return;
  }
  openedUrls_.push_back(url);
  if (urlOpener && !urlOpener(url))
    spdlog::error("device: cannot open {}: {}", url, SDL_GetError());
}

void Device::Quit() {
  if (screen_) screen_->quitRequested = true;
}

bool Device::CaptureScreenshot(const std::string& path) {
  if (!screen_ || !screen_->capture) {
    spdlog::error("device: no screen to capture into {}", path);
    return false;
  }
  return screen_->capture(path);
}

int Device::ScreenWidth() const {
  return screen_ && screen_->width ? screen_->width() : kDesignWidth;
}
int Device::ScreenHeight() const {
  return screen_ && screen_->height ? screen_->height() : kDesignHeight;
}

}  // namespace kestrova::sdl
