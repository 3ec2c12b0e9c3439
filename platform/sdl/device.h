// The device services of a desktop: screen size and screen capture from the window (or the
// off-screen target) it is bound to, quitting, opening web pages, and a vibration that only
// counts (a desktop has no motor).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/device.h"

namespace kestrova::sdl {

// What a window or off-screen target lends the device. The target clears it when it goes away,
// so a device that outlives its window reports a failed capture instead of touching freed memory.
struct Screen {
  std::function<bool(const std::string&)> capture;  // draws a frame and saves it as PNG
  std::function<int()> width;
  std::function<int()> height;
  bool quitRequested = false;
};

class Device : public engine::Device {
 public:
  explicit Device(std::shared_ptr<Screen> screen);

  void Vibrate() override { ++vibrations_; }
  // Only http and https addresses are opened; anything else is logged and refused, so a text
  // from outside can never start another kind of handler.
  void OpenUrl(const std::string& url) override;
  void Quit() override;
  bool CaptureScreenshot(const std::string& path) override;
  int ScreenWidth() const override;
  int ScreenHeight() const override;

  int vibrations() const { return vibrations_; }
  const std::vector<std::string>& openedUrls() const { return openedUrls_; }
  // The system's handler by default; tests put their own here.
  std::function<bool(const std::string&)> urlOpener;

 private:
  std::shared_ptr<Screen> screen_;
  int vibrations_ = 0;
  std::vector<std::string> openedUrls_;
};

}  // namespace kestrova::sdl
