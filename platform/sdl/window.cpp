/*
 * Opens an SDL window with a renderer and ties it to an engine. Open builds the video subsystem,
 * the window, the SDL renderer and the Renderer in that order, and the destructor takes them down
 * in reverse. Attach hands the engine a device that shares a Screen with the window: the callbacks
 * in it reach back into the window, and its quit flag ends the caller's frame loop. In each frame
 * PollInput feeds events to the input handler before Present draws and shows the scene.
 */
#include "platform/sdl/window.h"

#include <SDL.h>
#include <SDL_image.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>

#include "platform/sdl/assets.h"
#include "platform/sdl/audio.h"

namespace kestrova::sdl {

std::unique_ptr<Window> Window::Open(Assets& assets, Options options, OpenError* error) {
  // Gives the caller the reason, if it asked for one, and a null window. The half-built `w` is
  // then destroyed, so each step stores its result in `w` as soon as it succeeds.
  const auto fail = [error](bool noDisplay, std::string message) {
    if (error) *error = {noDisplay, std::move(message)};
    return nullptr;
  };
  std::unique_ptr<Window> w(new Window());
  QuietPlatformLogs();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    spdlog::error("window: no display: {}", SDL_GetError());
    return fail(true, SDL_GetError());
  }
  w->videoStarted_ = true;
  // Without a display SDL falls back to drivers that draw nowhere; a window there would be a
  // program nobody sees. They are used only when asked for by name (SDL_VIDEODRIVER).
  const char* driver = SDL_GetCurrentVideoDriver();
  const char* asked = SDL_getenv("SDL_VIDEODRIVER");
  const std::string name = driver ? driver : "";
  // The match with the variable is exact: a list such as "x11,dummy" does not count as asking for
  // "dummy".
  if ((name == "offscreen" || name == "dummy") && !(asked && name == asked)) {
    spdlog::error("window: no display (only SDL's '{}' video driver is available)", name);
    return fail(true, "only SDL's '" + name + "' video driver is available");
  }
  int width = options.width;
  int height = options.height;
  // One missing dimension discards the other too, which keeps the 9:16 shape.
  if (width <= 0 || height <= 0) {
    SDL_Rect usable{0, 0, kDesignWidth / 2, kDesignHeight / 2};
    if (SDL_GetDisplayUsableBounds(0, &usable) != 0) usable = {0, 0, 800, 900};
    // 1000 usable rows give a height of 900 and a width of 900 * 720 / 1280 = 506; 1600 rows give
    // 1440, held to 1280, and a width of 720. Multiplying first matters, as 720 / 1280 alone is 0
    // in integers.
    height = std::clamp(usable.h * 9 / 10, 480, kDesignHeight);
    width = height * kDesignWidth / kDesignHeight;
  }
  // SDL reads this hint when a texture is created, so it has to be set before any texture exists.
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
  Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (options.hidden) flags |= SDL_WINDOW_HIDDEN;
  if (options.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  w->window_ = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED,
                                SDL_WINDOWPOS_CENTERED, width, height, flags);
  if (!w->window_) {
    spdlog::error("window: cannot open a window: {}", SDL_GetError());
    return fail(false, SDL_GetError());
  }
  SDL_SetWindowMinimumSize(w->window_, kDesignWidth / 4, kDesignHeight / 4);
  if (!options.softwareRenderer)
    w->sdlRenderer_ =
        SDL_CreateRenderer(w->window_, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
  // Covers both a software renderer asked for and an accelerated one that failed.
  if (!w->sdlRenderer_) {
    if (!options.softwareRenderer)
      spdlog::warn("window: no accelerated renderer ({}); drawing in software", SDL_GetError());
    w->sdlRenderer_ = SDL_CreateRenderer(w->window_, -1, SDL_RENDERER_SOFTWARE);
  }
  if (!w->sdlRenderer_) {
    spdlog::error("window: no renderer: {}", SDL_GetError());
    return fail(false, std::string("no renderer: ") + SDL_GetError());
  }
  w->renderer_ = std::make_unique<Renderer>(w->sdlRenderer_, assets);
  // Text input runs only while a field has the focus, so keys stay keys otherwise.
  SDL_StopTextInput();
  w->input_.onTextInput = [](bool on) {
    if (on) {
      SDL_StartTextInput();
    } else {
      SDL_StopTextInput();
    }
  };
  return w;
}

Window::~Window() {
  // The engine's device shares this Screen and may outlive the window, so the callbacks that
  // capture `this` are emptied first.
  if (screen_) *screen_ = Screen{};
  // The Renderer works on the raw SDL renderer and must go before it.
  renderer_.reset();
  if (sdlRenderer_) SDL_DestroyRenderer(sdlRenderer_);
  if (window_) SDL_DestroyWindow(window_);
  if (videoStarted_) SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
}

// Measured afresh in output pixels at each call, so a resize needs no event handling here.
Viewport Window::viewport() const {
  int w = kDesignWidth;
  int h = kDesignHeight;
  SDL_GetRendererOutputSize(sdlRenderer_, &w, &h);
  return Viewport::Fit(w, h);
}

// Attaching again empties the earlier Screen, which cuts an older device off from this window. The
// capture callback holds the engine by reference, so the engine must still exist when it runs.
void Window::Attach(engine::Engine& engine) {
  if (screen_) *screen_ = Screen{};
  screen_ = std::make_shared<Screen>();
  screen_->capture = [this, &engine](const std::string& path) {
    return SaveScreenshot(engine, path);
  };
  screen_->width = [this] { return viewport().width; };
  screen_->height = [this] { return viewport().height; };
  engine.SetDevice(std::make_unique<Device>(screen_));
}

bool Window::PollInput(engine::Engine& engine) {
  const Viewport view = viewport();
  int ww = 1;
  int wh = 1;
  SDL_GetWindowSize(window_, &ww, &wh);
  // Converts window points to output pixels, which differ on high-density displays: 1440 pixels
  // across 720 points give 2. The lower bound of 1 prevents a division by zero.
  const engine::Vec2 pointScale{
      static_cast<float>(view.width) / static_cast<float>(std::max(1, ww)),
      static_cast<float>(view.height) / static_cast<float>(std::max(1, wh))};
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    if (event.type == SDL_QUIT) {
      // The rest of the queue is still handled. The flag is never cleared, so later calls return
      // false as well.
      closed_ = true;
      continue;
    }
    if (event.type == SDL_RENDER_TARGETS_RESET || event.type == SDL_RENDER_DEVICE_RESET) {
      renderer_->ForgetTextures();  // the static layer's contents (or every texture) are gone
      continue;
    }
    input_.Handle(engine, view, event, pointScale);
  }
  return !closed_ && !(screen_ && screen_->quitRequested);
}

void Window::Present(engine::Engine& engine) {
  renderer_->pressed = input_.pressed();
  renderer_->Draw(engine);
  SDL_RenderPresent(sdlRenderer_);
}

bool Window::SaveScreenshot(engine::Engine& engine, const std::filesystem::path& path) {
  // Draws anew and reads before any present, because the back buffer's contents are undefined
  // after SDL_RenderPresent.
  renderer_->pressed = input_.pressed();
  renderer_->Draw(engine);
  const Viewport view = viewport();
  SDL_Surface* surface =
      SDL_CreateRGBSurfaceWithFormat(0, view.width, view.height, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!surface) {
    spdlog::error("window: cannot capture: {}", SDL_GetError());
    return false;
  }
  bool ok = SDL_RenderReadPixels(sdlRenderer_, nullptr, SDL_PIXELFORMAT_ARGB8888, surface->pixels,
                                 surface->pitch) == 0;
  if (!ok) spdlog::error("window: cannot read the screen: {}", SDL_GetError());
  // A failed read skips the save, but both paths go on to free the surface.
  if (ok && IMG_SavePNG(surface, path.c_str()) != 0) {
    spdlog::error("window: cannot save {}: {}", path.string(), IMG_GetError());
    ok = false;
  }
  SDL_FreeSurface(surface);
  return ok;
}

}  // namespace kestrova::sdl
