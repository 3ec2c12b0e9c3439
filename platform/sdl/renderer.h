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
//
// What makes a frame cheap on the software renderer:
//   - a picture that lies square to the screen (turned by a multiple of 90 degrees, the board
//     included) is drawn from a texture made once at exactly its drawn size and turn, so a
//     frame copies pixels instead of resampling them; opaque ones are copied without blending;
//   - the static layer: pictures and texts that stayed the same for a while, and that nothing
//     changing lies under, are drawn once into a screen-sized texture, which each frame copies
//     before the rest. A change to any of them (found by comparing each object's drawing
//     signature with the last frame's) rebuilds it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/sdl/viewport.h"

struct SDL_Renderer;
struct SDL_Texture;

namespace kestrova::sdl {

class Assets;
struct Sprite;
class Image;

class Renderer {
 public:
  struct Options {
    // Keep what does not change in one screen-sized texture (needs render-target support).
    bool staticLayer = true;
    // Square pictures from textures at their drawn size in the target's format, opaque ones
    // copied. Off: every picture is a halved level of its art stretched by SDL and blended (the
    // way frames were drawn before), kept to compare against.
    bool exactSize = true;
  };

  // How the last frames were drawn.
  struct Stats {
    std::uint64_t layerBuilds = 0;  // times the static layer was drawn
    std::size_t layerItems = 0;     // objects in the static layer in the last frame
    std::size_t directItems = 0;    // objects drawn on their own in the last frame
  };

  Renderer(SDL_Renderer* renderer, Assets& assets, Options options);
  Renderer(SDL_Renderer* renderer, Assets& assets) : Renderer(renderer, assets, Options{}) {}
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
  const Options& options() const { return options_; }
  const Stats& stats() const { return stats_; }

  // The object whose button the pointer holds down; drawn with the pressed look.
  engine::ObjectHandle pressed;

  engine::Color barColor = engine::Color::FromBytes(8, 12, 20);
  engine::Color clearColor = engine::Color::FromBytes(19, 35, 58);

  // Forgets every texture (they are made again as needed): for a renderer that lost its
  // targets or its device (SDL_RENDER_TARGETS_RESET, SDL_RENDER_DEVICE_RESET).
  void ForgetTextures();

  // Frames an object's drawing must stay the same before it joins the static layer.
  static constexpr int kStableFrames = 10;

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
  // A picture made at its drawn size: sprite, frame, grey, quarter turns, width, height, and
  // the four nine-slice borders in output pixels (zero for a picture that is not sliced).
  struct ExactKey {
    std::uint64_t sprite;
    std::size_t frame;
    bool grey;
    int quarters;
    int width, height;
    int left, top, right, bottom;
    auto operator<=>(const ExactKey&) const = default;
  };
  struct ExactEntry {
    SDL_Texture* texture = nullptr;
    bool opaque = false;
    std::uint64_t lastFrame = 0;
  };
  // A sprite frame whose drawn size keeps changing (a pulse, a zoom) is stretched from its
  // levels instead of being remade at every size.
  struct SizeHistory {
    int width = 0, height = 0;
    int changes = 0;
    std::uint64_t lastChange = 0;
    std::uint64_t lastUse = 0;
  };
  // One object to draw this frame, with what it looks like (its signature) and where.
  struct Item {
    engine::GameObject* object;
    Affine toScreen;
    std::uint64_t id;
    std::uint64_t signature;
    int x0, y0, x1, y1;  // screen bounds
    int stable;          // frames its signature has stayed the same
    bool inLayer;
  };

  void DrawObject(engine::GameObject& object, const Affine& toScreen);
  void DrawPicture(const Affine& m, engine::Vec2 size, const std::string& spriteName,
                   engine::Color color, bool grey, bool filled = false, float fillAmount = 1.f);
  // A picture square to the screen from a texture at its drawn size; false when `m` turns it
  // by other than quarter turns or mirrors it.
  bool DrawSquare(const Affine& m, engine::Vec2 size, const Sprite* sprite, engine::Color color,
                  bool grey);
  void DrawSolid(const Affine& m, engine::Vec2 min, engine::Vec2 max, engine::Color color);
  // Centred in `size`, wrapped to its width; or, with `left`, one line starting there. Returns
  // the text's width in local units (0 when nothing was drawn).
  float DrawText(const std::string& text, const Affine& m, engine::Vec2 size, engine::Color color,
                 float fontUnits, const float* left = nullptr);
  void DrawToggle(engine::GameObject& object, const Affine& m);
  void DrawInputField(engine::GameObject& object, const Affine& m);
  SDL_Texture* TextureFor(const Sprite& sprite, float ratio, bool grey);
  const ExactEntry* ExactTexture(const Sprite& sprite, std::size_t frame, bool grey, int quarters,
                                 int width, int height, const int* borders);
  // `opaque`, when given, tells whether every pixel is fully opaque.
  SDL_Texture* MakeTexture(const Image& image, bool* opaque = nullptr);
  const TextEntry* TextTexture(const std::string& text, int pixelSize, int wrap);
  std::size_t FrameIndex(const Sprite& sprite) const;
  bool OpaqueCover(const Item& item);
  void Evict();

  // The static layer.
  void CollectItems(engine::Engine& engine);
  std::uint64_t Signature(engine::GameObject& object, const Affine& m);
  void Bounds(engine::GameObject& object, const Affine& m, Item& item);
  bool LayerStillValid();
  // Marks the items the layer would hold now; true when there are any, and `grows` when one of
  // them is not in it yet.
  bool PlanLayer(bool& grows);
  void BuildLayer(int width, int height);
  void DropLayer();

  SDL_Renderer* renderer_;
  Assets& assets_;
  Options options_;
  Stats stats_;
  Viewport viewport_;
  engine::Engine* engine_ = nullptr;
  std::uint64_t frame_ = 0;
  std::uint32_t textureFormat_;
  bool software_ = false;  // SDL's software renderer: textures are surfaces
  std::map<TextureKey, TextureEntry> textures_;
  std::map<ExactKey, ExactEntry> exact_;
  std::map<std::tuple<std::uint64_t, std::uint64_t, bool>, SizeHistory> sizes_;  // object, sprite
  std::uint64_t current_ = 0;  // the object being drawn
  std::map<TextKey, TextEntry> texts_;
  std::unordered_map<std::uint64_t, bool> opaqueSprites_;  // sprite id: first frame opaque

  std::vector<Item> items_;
  // Per object id drawn in the last frame: its signature, how long it has stayed the same, and
  // the frame it was last seen in.
  struct History {
    std::uint64_t signature = 0;
    int stable = 0;
    std::uint64_t frame = 0;
  };
  std::unordered_map<std::uint64_t, History> history_;
  SDL_Texture* layer_ = nullptr;
  int layerWidth_ = 0;
  int layerHeight_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> layerItems_;  // id, signature, in order
  std::uint64_t layerFrame_ = 0;                                     // frame of the last build
};

}  // namespace kestrova::sdl
