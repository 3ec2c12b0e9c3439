/*
 * Owns a chain of three: a pixel surface, an SDL software renderer drawing into it, and the scene
 * renderer on top; if a link fails, the later ones stay null and drawing does nothing. Drawing and
 * reading are separate, so pixel reads and saved files show what the last draw left. An attached
 * device reaches back in through callbacks in a shared Screen, which are emptied before the target
 * goes.
 */
#include "platform/sdl/offscreen.h"

#include <SDL.h>
#include <SDL_image.h>
#include <spdlog/spdlog.h>

#include <cmath>

#include "platform/sdl/assets.h"

namespace kestrova::sdl {

Offscreen::Offscreen(Assets& assets, int width, int height, Renderer::Options options) {
  surface_ = SDL_CreateRGBSurfaceWithFormat(0, std::max(1, width), std::max(1, height), 32,
                                            SDL_PIXELFORMAT_ARGB8888);
  if (!surface_) {
    spdlog::error("offscreen: cannot make a {}x{} surface: {}", width, height, SDL_GetError());
    return;
  }
  sdlRenderer_ = SDL_CreateSoftwareRenderer(surface_);
  if (!sdlRenderer_) {
    spdlog::error("offscreen: no software renderer: {}", SDL_GetError());
    return;
  }
  renderer_ = std::make_unique<Renderer>(sdlRenderer_, assets, options);
}

Offscreen::~Offscreen() {
  // The device may outlive this object and shares the Screen, so its callbacks, which hold this,
  // go first; then each layer is freed before the one it draws on.
  if (screen_) *screen_ = Screen{};
  renderer_.reset();
  if (sdlRenderer_) SDL_DestroyRenderer(sdlRenderer_);
  if (surface_) SDL_FreeSurface(surface_);
}

int Offscreen::width() const {
  return surface_ ? surface_->w : 0;
}
int Offscreen::height() const {
  return surface_ ? surface_->h : 0;
}

void Offscreen::Draw(engine::Engine& engine) {
  if (!renderer_) return;
  renderer_->pressed = input_.pressed();
  renderer_->Draw(engine);
  // SDL may queue draw commands; the flush carries them out before the surface's memory is read
  // directly.
  SDL_RenderFlush(sdlRenderer_);
}

engine::Color Offscreen::Pixel(int x, int y) const {
  if (!surface_ || x < 0 || y < 0 || x >= surface_->w || y >= surface_->h) return {0, 0, 0, 0};
  const auto* row = static_cast<const std::uint8_t*>(surface_->pixels) +
                    static_cast<std::size_t>(y) * static_cast<std::size_t>(surface_->pitch);
  const Uint32 value = reinterpret_cast<const Uint32*>(row)[x];
  Uint8 r, g, b, a;
  SDL_GetRGBA(value, surface_->format, &r, &g, &b, &a);
  return engine::Color::FromBytes(r, g, b, a);
}

engine::Color Offscreen::PixelAtDesign(engine::Vec2 design) const {
  const engine::Vec2 p = viewport().ToScreen(design);
  // Rounding down keeps -0.3 outside as -1, where a plain cast would give pixel 0.
  return Pixel(static_cast<int>(std::floor(p.x)), static_cast<int>(std::floor(p.y)));
}

Image Offscreen::Capture() const {
  return ImageFromSurface(surface_);
}

bool Offscreen::SavePng(const std::filesystem::path& path) const {
  if (!surface_) return false;
  if (IMG_SavePNG(surface_, path.c_str()) != 0) {
    spdlog::error("offscreen: cannot save {}: {}", path.string(), IMG_GetError());
    return false;
  }
  return true;
}

void Offscreen::Attach(engine::Engine& engine) {
  if (screen_) *screen_ = Screen{};
  screen_ = std::make_shared<Screen>();
  screen_->capture = [this, &engine](const std::string& path) {
    Draw(engine);
    return SavePng(path);
  };
  screen_->width = [this] { return width(); };
  screen_->height = [this] { return height(); };
  engine.SetDevice(std::make_unique<Device>(screen_));
}

}  // namespace kestrova::sdl
