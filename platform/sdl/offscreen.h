// The renderer drawing into an SDL surface with SDL's software renderer: no display, no window,
// no video driver. Screen tests read its pixels; `--headless` runs draw here; screenshots save
// it as PNG.
//
//   sdl::Assets assets;
//   sdl::Offscreen screen(assets);           // 720 x 1280 unless told otherwise
//   screen.Draw(app.engine());
//   engine::Color c = screen.PixelAtDesign({0.f, 0.f});
//   screen.SavePng("frame.png");
#pragma once

#include <filesystem>
#include <memory>

#include "platform/sdl/device.h"
#include "platform/sdl/input.h"
#include "platform/sdl/paint.h"
#include "platform/sdl/renderer.h"

struct SDL_Surface;

namespace kestrova::sdl {

class Assets;

class Offscreen {
 public:
  explicit Offscreen(Assets& assets, int width = kDesignWidth, int height = kDesignHeight,
                     Renderer::Options options = {});
  ~Offscreen();
  Offscreen(const Offscreen&) = delete;
  Offscreen& operator=(const Offscreen&) = delete;

  // False when the surface or its renderer could not be made (logged).
  bool ok() const { return renderer_ != nullptr; }
  int width() const;
  int height() const;

  void Draw(engine::Engine& engine);

  // Pixels of the last frame.
  engine::Color Pixel(int x, int y) const;
  engine::Color PixelAtDesign(engine::Vec2 design) const;
  Image Capture() const;
  bool SavePng(const std::filesystem::path& path) const;

  // Letterbox of this target (also before the first frame).
  Viewport viewport() const { return Viewport::Fit(width(), height()); }
  Renderer& renderer() { return *renderer_; }
  Input& input() { return input_; }

  // Gives the engine a device whose size is this target's and whose screenshots draw a frame
  // here and save it.
  void Attach(engine::Engine& engine);

 private:
  SDL_Surface* surface_ = nullptr;
  struct SDL_Renderer* sdlRenderer_ = nullptr;
  std::unique_ptr<Renderer> renderer_;
  Input input_;
  std::shared_ptr<Screen> screen_;
};

}  // namespace kestrova::sdl
