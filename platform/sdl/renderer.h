// Draws an engine's scene with an SDL renderer (a window's or a software one over a surface).
// It only reads the scene model:
//   - objects: active ones only, in sibling order, each with position/rotation/scale composed
//     down the tree; an object's rectangle is its size under its own scale, centred on it;
//   - Picture: the sprite stretched over the rectangle (nine-sliced for sliced sprites),
//     multiplied by color; an empty sprite name draws a plain rectangle of that colour; a
//     filled picture is wiped radially from twelve o'clock, clockwise, over fillAmount;
//   - Button: a held button draws darker, a button that is not interactable draws grey and faded;
//   - Toggle: a switch (track and knob) over the rectangle; InputField: a field with its text or
//     placeholder and a blinking caret while focused; Text: centred, wrapped to the width;
//   - animated sprites (dice rolling, animated emojis) pick their frame from the engine clock.
// Textures are made on demand per sprite and size level, and kept for this renderer.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "platform/engine/engine.h"
#include "platform/sdl/viewport.h"

struct SDL_Renderer;
struct SDL_Texture;

namespace kestrova::sdl {

class Assets;
struct Sprite;

class Renderer {
 public:
  Renderer(SDL_Renderer* renderer, Assets& assets);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // One frame into the renderer's target (not presented): bars, then the scene, then the objects
  // kept across scene loads.
  void Draw(engine::Engine& engine);

  // The letterbox of the last frame, for mapping pointer positions.
  const Viewport& viewport() const { return viewport_; }
  SDL_Renderer* sdl() const { return renderer_; }
  Assets& assets() const { return assets_; }

  // The object whose button the pointer holds down; drawn with the pressed look.
  engine::ObjectHandle pressed;

  engine::Color barColor = engine::Color::FromBytes(8, 12, 20);
  engine::Color clearColor = engine::Color::FromBytes(19, 35, 58);

  std::size_t texturesHeld() const { return textures_.size() + texts_.size(); }

 private:
  struct TextKey {
    std::string text;
    int pixelSize;
    int wrap;
    auto operator<=>(const TextKey&) const = default;
  };
  struct TextEntry {
    SDL_Texture* texture = nullptr;
    int width = 0;
    int height = 0;
    std::uint64_t lastFrame = 0;
  };
  struct TextureEntry {
    SDL_Texture* texture = nullptr;
    std::uint64_t lastFrame = 0;
  };
  using TextureKey =
      std::tuple<std::uint64_t, std::size_t, int, bool>;  // sprite, frame, level, grey

  void DrawObject(engine::GameObject& object, const Affine& toScreen);
  void DrawPicture(const Affine& m, engine::Vec2 size, const std::string& spriteName,
                   engine::Color color, bool grey, bool filled = false, float fillAmount = 1.f);
  void DrawSolid(const Affine& m, engine::Vec2 min, engine::Vec2 max, engine::Color color);
  // Centred in `size`, wrapped to its width; or, with `left`, one line starting there. Returns
  // the text's width in local units (0 when nothing was drawn).
  float DrawText(const std::string& text, const Affine& m, engine::Vec2 size, engine::Color color,
                 float fontUnits, const float* left = nullptr);
  void DrawToggle(engine::GameObject& object, const Affine& m);
  void DrawInputField(engine::GameObject& object, const Affine& m);
  SDL_Texture* TextureFor(const Sprite& sprite, double now, float ratio, bool grey);
  const TextEntry* TextTexture(const std::string& text, int pixelSize, int wrap);
  void Evict();

  SDL_Renderer* renderer_;
  Assets& assets_;
  Viewport viewport_;
  engine::Engine* engine_ = nullptr;
  std::uint64_t frame_ = 0;
  std::map<TextureKey, TextureEntry> textures_;
  std::map<TextKey, TextEntry> texts_;
};

}  // namespace kestrova::sdl
