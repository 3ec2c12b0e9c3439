// A resizable desktop window showing the engine's scene at a portrait 720 x 1280 design size,
// scaled uniformly and letterboxed. One frame of a program:
//
//   auto window = sdl::Window::Open(assets);   // null, logged, when there is no display
//   window->Attach(app.engine());              // device: screen size, screenshots, quit
//   while (window->PollInput(app.engine())) {  // taps, keys and text go into the scene
//     app.Tick(elapsedSeconds);
//     window->Present(app.engine());
//   }
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/sdl/device.h"
#include "platform/sdl/input.h"
#include "platform/sdl/renderer.h"

struct SDL_Window;
struct SDL_Renderer;

namespace kestrova::sdl {

class Assets;

class Window {
 public:
  struct Options {
    std::string title = "Kestrova";
    int width = 0;  // 0: fit 9:16 to the display
    int height = 0;
    bool softwareRenderer = false;
    bool hidden = false;
    bool fullscreen = false;  // the whole display, at its own resolution
  };

  // Why a window could not be opened: no display at all, or this window (its size, the
  // renderer) not.
  struct OpenError {
    bool noDisplay = false;
    std::string message;
  };
  static std::unique_ptr<Window> Open(Assets& assets, Options options, OpenError* error = nullptr);
  static std::unique_ptr<Window> Open(Assets& assets) { return Open(assets, Options{}); }
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void Attach(engine::Engine& engine);
  // Handles the waiting events; false once the window was closed or the game asked to quit.
  bool PollInput(engine::Engine& engine);
  void Present(engine::Engine& engine);
  // Draws a frame and saves the whole window as PNG.
  bool SaveScreenshot(engine::Engine& engine, const std::filesystem::path& path);

  Renderer& renderer() { return *renderer_; }
  Input& input() { return input_; }
  Viewport viewport() const;
  SDL_Window* sdl() const { return window_; }

 private:
  Window() = default;

  SDL_Window* window_ = nullptr;
  SDL_Renderer* sdlRenderer_ = nullptr;
  std::unique_ptr<Renderer> renderer_;
  Input input_;
  std::shared_ptr<Screen> screen_;
  bool closed_ = false;
  bool videoStarted_ = false;
};

}  // namespace kestrova::sdl
