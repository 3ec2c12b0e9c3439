/*
 * Draws the game's scene through SDL once per Draw call, turning each object's picture, toggle,
 * input field and text into textures cached under keys of their look. With exactSize off, objects
 * are drawn in scene order as stretched triangles. With it on, CollectItems first gives each
 * object a signature, pixel bounds and a count of unchanged frames; settled objects may be baked
 * into one layer texture that is copied first, and the others are drawn over it. Draw sets
 * engine_, frame_ and viewport_ before the rest, because signatures, animation, the blinking caret
 * and cache ages depend on them. Evict later drops textures that have gone unused.
 */
#include "platform/sdl/renderer.h"

#include <SDL.h>
#include <SDL_ttf.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "assets/asset_names.h"
#include "platform/sdl/art.h"
#include "platform/sdl/assets.h"
#include "platform/sdl/paint.h"
#include "platform/sdl/scene_walk.h"

namespace kestrova::sdl {
namespace {

using engine::Color;
using engine::Vec2;

constexpr float kPi = 3.14159265358979f;

SDL_Color ToSdl(Color c) {
  const auto byte = [](float v) {
    return static_cast<Uint8>(std::lround(std::clamp(v, 0.f, 1.f) * 255.f));
  };
  return {byte(c.r), byte(c.g), byte(c.b), byte(c.a)};
}

Color Multiply(Color a, Color b) {
  return {a.r * b.r, a.g * b.g, a.b * b.b, a.a * b.a};
}

// `local` has y pointing up and is in the object's own units; the map takes it to output pixels,
// where y points down.
SDL_Vertex Vertex(const Affine& m, Vec2 local, SDL_Color colour, float u, float v) {
  const Vec2 p = m(local);
  // SDL refuses the whole mesh when a coordinate strays outside 0..1 by a rounding error.
  return {{p.x, p.y}, colour, {std::clamp(u, 0.f, 1.f), std::clamp(v, 0.f, 1.f)}};
}

// Local point on the rectangle's edge in the direction `angle` (radians clockwise from up).
Vec2 EdgePoint(float angle, float hw, float hh) {
  // A ray from the centre is stretched until it meets the nearer side. With hw 50 and hh 20 at 45
  // degrees, the sides are 70.7 and 28.3 away, so the shorter wins and the point is (20, 20).
  const float dx = std::sin(angle);
  const float dy = std::cos(angle);
  float t = 1e30f;
  // A direction almost parallel to a side never reaches it, and skipping it avoids a division by
  // zero. Sine and cosine are not both near zero, so one of the two lines replaces the starting
  // value.
  if (std::abs(dx) > 1e-6f) t = std::min(t, hw / std::abs(dx));
  if (std::abs(dy) > 1e-6f) t = std::min(t, hh / std::abs(dy));
  return {dx * t, dy * t};
}

// Which quarter turn `m` gives a local rectangle on screen (counter-clockwise, screen y down);
// -1 when it is turned by another angle, mirrored or flattened.
int QuarterOf(const Affine& m) {
  const float sx = m.ScaleX();
  const float sy = m.ScaleY();
  // A flattened map has no usable direction, and the tolerances below are relative to these
  // scales.
  if (sx < 1e-6f || sy < 1e-6f) return -1;
  constexpr float eps = 1e-4f;
  if (std::abs(m.b) <= eps * sx && std::abs(m.c) <= eps * sy) {
    // Local y points up and screen y down, so an unturned object has a positive `a` and a negative
    // `d`. Equal signs mean a mirror image, which gets -1.
    if (m.a > 0.f && m.d < 0.f) return 0;
    if (m.a < 0.f && m.d > 0.f) return 2;
    return -1;
  }
  if (std::abs(m.a) <= eps * sx && std::abs(m.d) <= eps * sy) {
    // Both negative is one turn counter-clockwise, both positive is three; opposite signs are a
    // mirror and fall through to -1.
    if (m.b < 0.f && m.c < 0.f) return 1;
    if (m.b > 0.f && m.c > 0.f) return 3;
  }
  return -1;
}

// The output pixels a local rectangle covers under a square map: the corner and the size each
// truncated, as SDL places a stretched rectangle, so a picture lands where it always did.
SDL_Rect ScreenRect(const Affine& m, Vec2 min, Vec2 max) {
  // The flip of y puts the local minimum at the bottom of the screen, so the two mapped corners
  // are sorted again before use.
  const Vec2 p = m(min);
  const Vec2 q = m(max);
  const float x = std::min(p.x, q.x);
  const float y = std::min(p.y, q.y);
  // The size is cut from the exact difference, not from the cut corners: from 10.6 to 20.4 gives x
  // 10 and width 9, which ends at 19.
  return {static_cast<int>(x), static_cast<int>(y), static_cast<int>(std::max(p.x, q.x) - x),
          static_cast<int>(std::max(p.y, q.y) - y)};
}

// Mixes a value into a running 64-bit signature.
struct Hasher {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  void Add(std::uint64_t v) {
    // The running value feeds into each step, so the order of the added values matters as well as
    // the values themselves.
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  // Hashes the bit pattern without any tolerance, so even the smallest change of a coordinate or
  // colour gives another signature.
  void Add(float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    Add(static_cast<std::uint64_t>(bits));
  }
  void Add(Color c) {
    Add(c.r);
    Add(c.g);
    Add(c.b);
    Add(c.a);
  }
  void Add(const std::string& s) { Add(static_cast<std::uint64_t>(std::hash<std::string>{}(s))); }
};

// Sets every output pixel of a nine-sliced picture at its drawn size: corners resampled to
// their drawn size, edges and middle stretched between them.
Image NineSliced(const Image& src, const Slice& s, int width, int height, const int* borders) {
  // `borders` holds left, top, right and bottom in output pixels, and opposite borders must fit
  // within the size together; DrawSquare trims them so that they do.
  Image out(width, height);
  const std::array<int, 4> sx = {0, s.left, src.width() - s.right, src.width()};
  const std::array<int, 4> sy = {0, s.top, src.height() - s.bottom, src.height()};
  // Four cuts make three columns: with width 100 and borders of 10 and 20, they run 0 to 10, 10 to
  // 80 and 80 to 100. The source cuts above pair with these index by index.
  const std::array<int, 4> dx = {0, borders[0], width - borders[2], width};
  const std::array<int, 4> dy = {0, borders[1], height - borders[3], height};
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t i = 0; i < 3; ++i)
      ResampleInto(src, sx[i], sy[j], sx[i + 1] - sx[i], sy[j + 1] - sy[j], out, dx[i], dy[j],
                   dx[i + 1] - dx[i], dy[j + 1] - dy[j]);
  return out;
}

// The far edges are exclusive, so boxes that only touch, such as 0 to 10 and 10 to 20, do not
// overlap.
bool Overlaps(int ax0, int ay0, int ax1, int ay1, int bx0, int by0, int bx1, int by1) {
  return ax0 < bx1 && bx0 < ax1 && ay0 < by1 && by0 < ay1;
}

// A nine-slice's borders in local units (left, top, right, bottom): fixed units per image pixel,
// shrunk evenly when the rectangle is smaller than two of them.
std::array<float, 4> SliceBorders(const Slice& s, Vec2 size) {
  float l = static_cast<float>(s.left) * s.unitsPerPixel;
  float r = static_cast<float>(s.right) * s.unitsPerPixel;
  float t = static_cast<float>(s.top) * s.unitsPerPixel;
  float b = static_cast<float>(s.bottom) * s.unitsPerPixel;
  // Borders of 30 and 30 in a width of 40 are scaled by 40/60 to 20 each, and the middle column
  // vanishes. Width and height are treated apart, so a wide but low rectangle only shrinks its top
  // and bottom.
  if (l + r > size.x) {
    const float k = size.x / (l + r);
    l *= k;
    r *= k;
  }
  if (t + b > size.y) {
    const float k = size.y / (t + b);
    t *= k;
    b *= k;
  }
  return {l, t, r, b};
}

// The design area on the output, in whole pixels.
SDL_Rect DesignRect(const Viewport& viewport) {
  // The clip, the background, the bars and the layer copy all take this one rounding, so they meet
  // without a gap or an overlapping pixel.
  return {static_cast<int>(std::lround(viewport.offsetX)),
          static_cast<int>(std::lround(viewport.offsetY)),
          static_cast<int>(std::lround(kDesignWidth * viewport.scale)),
          static_cast<int>(std::lround(kDesignHeight * viewport.scale))};
}

// Multiplied into a button's picture colour: a pressed one darkens, while a disabled one also
// turns partly transparent and takes the greyscale texture.
const Color kPressed{0.75f, 0.75f, 0.75f, 1.f};
const Color kDisabled{0.85f, 0.85f, 0.85f, 0.7f};
// Used for typed text and the caret; the next colour is for the placeholder.
const Color kInk = Color::FromBytes(30, 42, 56);
const Color kPlaceholder = Color::FromBytes(140, 150, 162);

}  // namespace

Renderer::Renderer(SDL_Renderer* renderer, Assets& assets, Options options)
    : renderer_(renderer),
      assets_(assets),
      options_(options),
      // The target's own format: a software target copies such pixels without converting.
      textureFormat_(options.exactSize ? SDL_PIXELFORMAT_ARGB8888 : SDL_PIXELFORMAT_RGBA32) {
  // Only the exact-size path of Draw handles the layer, so the option is switched off without it.
  if (!options_.exactSize) options_.staticLayer = false;
  SDL_RendererInfo info{};
  // MakeTexture reads this to choose how a texture is filled. If SDL cannot describe the renderer,
  // it counts as not software.
  software_ = SDL_GetRendererInfo(renderer_, &info) == 0 && (info.flags & SDL_RENDERER_SOFTWARE);
}

// The SDL renderer is borrowed and must outlive this object, because SDL destroys a renderer's
// textures along with it.
Renderer::~Renderer() {
  ForgetTextures();
}

// Empties the three texture caches and the layer but keeps the object and size histories. The next
// Draw makes whatever it needs again.
void Renderer::ForgetTextures() {
  for (auto& [key, entry] : textures_) SDL_DestroyTexture(entry.texture);
  for (auto& [key, entry] : exact_) SDL_DestroyTexture(entry.texture);
  for (auto& [key, entry] : texts_) SDL_DestroyTexture(entry.texture);
  textures_.clear();
  exact_.clear();
  texts_.clear();
  DropLayer();
}

void Renderer::Draw(engine::Engine& engine) {
  engine_ = &engine;
  // Counted before anything is drawn, so each cache entry used in this call is stamped with the
  // same number, by which Evict later judges its age.
  ++frame_;
  // Pictures the game put by name since the last frame (a player's photo) become sprites.
  assets_.SyncRuntimePictures(engine.pictures());
  int w = 0;
  int h = 0;
  if (SDL_GetRendererOutputSize(renderer_, &w, &h) != 0) {
    spdlog::error("renderer: no output size: {}", SDL_GetError());
    return;
  }
  viewport_ = Viewport::Fit(w, h);
  // A clip left from earlier drawing would cut off the bars, which lie outside the design area.
  SDL_RenderSetClipRect(renderer_, nullptr);
  const SDL_Rect design = DesignRect(viewport_);
  const SDL_Color bar = ToSdl(barColor);
  const SDL_Color clear = ToSdl(clearColor);

  if (!options_.exactSize) {
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
    // The whole output takes the bar colour first and the design area is painted over it, so this
    // path needs no separate bar rectangles.
    SDL_SetRenderDrawColor(renderer_, bar.r, bar.g, bar.b, 255);
    SDL_RenderClear(renderer_);
    SDL_SetRenderDrawColor(renderer_, clear.r, clear.g, clear.b, 255);
    SDL_RenderFillRect(renderer_, &design);
    // Objects outside the design area stay out of the bars.
    SDL_RenderSetClipRect(renderer_, &design);
    WalkScene(engine, viewport_,
              [this](engine::GameObject& object, const Affine& m) { DrawObject(object, m); });
    SDL_RenderSetClipRect(renderer_, nullptr);
    if (frame_ % 120 == 0) Evict();
    assets_.SaveDrawnPictures(1);
    return;
  }

  // Has to come before the layer decisions, which read the signatures, bounds and stable counts it
  // gathers. Every item starts outside the layer.
  CollectItems(engine);
  if (options_.staticLayer && SDL_RenderTargetSupported(renderer_)) {
    const bool sameSize = layer_ && layerWidth_ == w && layerHeight_ == h;
    bool grows = false;
    if (sameSize && LayerStillValid()) {
      // Objects that have settled since the last build join it, at most every few frames. A plan
      // that adds none marks exactly the objects already in the layer (they are settled, and
      // nothing before them overlaps them), so the marks stand either way.
      if (frame_ >= layerFrame_ + kStableFrames && PlanLayer(grows) && grows) BuildLayer(w, h);
    } else {
      // The validity check may have stopped halfway with some objects already marked, so planning
      // starts again from an empty layer.
      for (Item& item : items_) item.inLayer = false;
      if (PlanLayer(grows)) {
        BuildLayer(w, h);
      } else {
        // Nothing has settled yet, for example on a new screen; the old layer must go or the copy
        // below would show stale art.
        DropLayer();
      }
    }
  } else {
    DropLayer();
  }

  // The bars around the design area; the area itself is covered below.
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(renderer_, bar.r, bar.g, bar.b, 255);
  // The top and bottom bars span the full width and the side bars only the design height, so no
  // corner is painted twice. On a 1000 by 600 output with the design at y 50 and 500 high, the
  // first two are 50 high and the sides have no width and are skipped.
  const std::array<SDL_Rect, 4> bars = {
      SDL_Rect{0, 0, w, design.y}, SDL_Rect{0, design.y + design.h, w, h - design.y - design.h},
      SDL_Rect{0, design.y, design.x, design.h},
      SDL_Rect{design.x + design.w, design.y, w - design.x - design.w, design.h}};
  for (const SDL_Rect& r : bars)
    if (r.w > 0 && r.h > 0) SDL_RenderFillRect(renderer_, &r);
  SDL_RenderSetClipRect(renderer_, &design);
  std::size_t direct = 0;
  if (layer_) {
    // The layer is as large as the output, so the same rectangle serves as source and target and
    // pixels are copied one to one, replacing what was there.
    SDL_SetTextureBlendMode(layer_, SDL_BLENDMODE_NONE);
    SDL_RenderCopy(renderer_, layer_, &design, &design);
  } else if (items_.empty() || !OpaqueCover(items_.front())) {
    // No clear under a picture that covers the whole area without a hole.
    SDL_SetRenderDrawColor(renderer_, clear.r, clear.g, clear.b, 255);
    SDL_RenderFillRect(renderer_, &design);
  }
  for (const Item& item : items_) {
    // If BuildLayer could not make its texture it has cleared these marks, and every object is
    // drawn here in the same frame.
    if (item.inLayer) continue;
    DrawObject(*item.object, item.toScreen);
    ++direct;
  }
  SDL_RenderSetClipRect(renderer_, nullptr);
  stats_.directItems = direct;
  stats_.layerItems = layer_ ? layerItems_.size() : 0;
  if (frame_ % 120 == 0) Evict();
  // One picture a frame to the disk cache, after the frame that needed it.
  assets_.SaveDrawnPictures(1);
}

void Renderer::CollectItems(engine::Engine& engine) {
  items_.clear();
  WalkScene(engine, viewport_, [&](engine::GameObject& object, const Affine& m) {
    // A button alone shows nothing and only changes how a picture looks, so it does not make an
    // item by itself.
    if (!object.Get<engine::Picture>() && !object.Get<engine::Text>() &&
        !object.Get<engine::Toggle>() && !object.Get<engine::InputField>())
      return;
    // The item keeps a raw pointer to the object, good for this frame only, while the layer and
    // the history remember objects by id. Bounds fills in the rectangle next.
    Item item{&object, m, object.id(), Signature(object, m), 0, 0, 0, 0, 0, false};
    Bounds(object, m, item);
    // Updated in place, so a frame of known objects allocates nothing.
    auto [it, fresh] = history_.try_emplace(item.id);
    // Counts frames in a row with the same signature: 0 at first sight or after a change, then 1,
    // 2 and so on. The cap of 1,048,576 keeps the counter from overflowing on a screen left open.
    if (!fresh && it->second.signature == item.signature)
      item.stable = std::min(it->second.stable + 1, 1 << 20);
    it->second = {item.signature, item.stable, frame_};
    items_.push_back(item);
  });
  // Objects not drawn this frame start again from nothing when they come back.
  std::erase_if(history_, [&](const auto& entry) { return entry.second.frame != frame_; });
}

// What is hashed here decides when an object counts as changed. A visible value that is left out
// would not bring an object out of the baked layer when it changes.
std::uint64_t Renderer::Signature(engine::GameObject& object, const Affine& m) {
  Hasher h;
  h.Add(object.id());
  // The map includes the viewport's scale and offset, so resizing the output changes the
  // signatures along with the positions.
  for (float v : {m.a, m.b, m.c, m.d, m.tx, m.ty, object.size.x, object.size.y}) h.Add(v);
  if (const auto* button = object.Get<engine::Button>()) {
    h.Add(static_cast<std::uint64_t>(button->interactable));
    // Only the button being pressed gets a 1, so pressing and releasing each count as a change.
    h.Add(static_cast<std::uint64_t>(pressed && pressed == engine_->HandleOf(&object)));
  }
  const auto spriteOf = [&](const std::string& name) {
    if (name.empty()) return;
    const Sprite* sprite = assets_.FindSprite(name);
    // A missing sprite is hashed as all ones, so the object counts as changed once its picture
    // turns up.
    h.Add(sprite ? sprite->id : ~std::uint64_t{0});
    // An animated sprite changes the signature only when its frame advances, not on every draw.
    if (sprite) h.Add(static_cast<std::uint64_t>(FrameIndex(*sprite)));
  };
  if (const auto* picture = object.Get<engine::Picture>()) {
    // Each kind of component adds its own number first, so equal values in different components do
    // not look alike.
    h.Add(std::uint64_t{1});
    spriteOf(picture->sprite);
    h.Add(picture->color);
    h.Add(static_cast<std::uint64_t>(picture->filled));
    h.Add(picture->fillAmount);
  }
  if (const auto* toggle = object.Get<engine::Toggle>()) {
    h.Add(std::uint64_t{2});
    // Packs two flags into one number: on and usable is 3, on but disabled is 2, off and usable is
    // 1.
    h.Add(static_cast<std::uint64_t>(toggle->isOn()) * 2 + toggle->interactable);
  }
  if (const auto* field = object.Get<engine::InputField>()) {
    h.Add(std::uint64_t{3});
    h.Add(field->text);
    h.Add(field->placeholder);
    const double now = engine_->Now();
    // The second term is the caret's blink phase: a focused field gives 3 at 3.2 seconds and 2 at
    // 3.7, so the caret is redrawn when it appears or vanishes.
    h.Add(static_cast<std::uint64_t>(field->focused) * 2 + (std::fmod(now, 1.0) < 0.5));
  }
  if (const auto* text = object.Get<engine::Text>()) {
    h.Add(std::uint64_t{4});
    h.Add(text->text);
    h.Add(text->color);
    h.Add(static_cast<std::uint64_t>(text->fontSize));
  }
  return h.h;
}

void Renderer::Bounds(engine::GameObject& object, const Affine& m, Item& item) {
  // The limits start inside out, so the first corner replaces them all.
  float minX = 1e9f, minY = 1e9f, maxX = -1e9f, maxY = -1e9f;
  // Takes half extents around the object's centre and maps all four corners, because a turned
  // rectangle's outermost points may be any of them.
  const auto add = [&](float hw, float hh) {
    for (const Vec2 corner : {Vec2{-hw, hh}, Vec2{hw, hh}, Vec2{hw, -hh}, Vec2{-hw, -hh}}) {
      const Vec2 p = m(corner);
      minX = std::min(minX, p.x);
      minY = std::min(minY, p.y);
      maxX = std::max(maxX, p.x);
      maxY = std::max(maxY, p.y);
    }
  };
  add(object.size.x / 2.f, object.size.y / 2.f);
  // A text may reach past its object (a long word, more lines than fit).
  if (const auto* text = object.Get<engine::Text>(); text && !text->text.empty()) {
    const float sx = m.ScaleX();
    const float sy = m.ScaleY();
    // The size and the wrap width below are worked out as in DrawText, so both share one cached
    // texture. Looking it up here also renews its age, which keeps texts in the static layer from
    // being evicted while they are shown.
    const int pixels = static_cast<int>(std::lround(static_cast<float>(text->fontSize) * sy));
    if (sx > 1e-4f && sy > 1e-4f && pixels >= 2) {
      const int wrap = std::max(0, static_cast<int>(std::lround(object.size.x * sx)));
      // The texture's size is in output pixels and is divided by the scales to give the local
      // units that `add` expects.
      if (const TextEntry* entry = TextTexture(text->text, pixels, wrap))
        add(static_cast<float>(entry->width) / sx / 2.f,
            static_cast<float>(entry->height) / sy / 2.f);
    }
  }
  // A pixel of margin for rounding and for filtering at the edges.
  item.x0 = static_cast<int>(std::floor(minX)) - 2;
  item.y0 = static_cast<int>(std::floor(minY)) - 2;
  item.x1 = static_cast<int>(std::ceil(maxX)) + 2;
  item.y1 = static_cast<int>(std::ceil(maxY)) + 2;
}

bool Renderer::LayerStillValid() {
  // Every object in the layer must still be drawn, the same way and in the same order, and no
  // object drawn on its own may come before one of them and overlap it.
  std::size_t next = 0;
  std::vector<const Item*> direct;
  for (Item& item : items_) {
    item.inLayer = false;
    // Both lists are in draw order, so one pass with a single index is enough. With 7 and 9 in the
    // layer and 7, 8, 9 drawn now, 8 is set aside as direct and the layer holds only if 8 does not
    // overlap 9.
    if (next < layerItems_.size() && item.id == layerItems_[next].first) {
      if (item.signature != layerItems_[next].second) return false;
      for (const Item* d : direct)
        if (Overlaps(d->x0, d->y0, d->x1, d->y1, item.x0, item.y0, item.x1, item.y1)) return false;
      item.inLayer = true;
      ++next;
    } else {
      direct.push_back(&item);
    }
  }
  // Entries left over mean that an object of the layer has vanished or moved to another place in
  // the order.
  return next == layerItems_.size();
}

bool Renderer::PlanLayer(bool& grows) {
  // In draw order: an object that has settled joins unless something drawn on its own before it
  // overlaps it (the layer is drawn first, so it would end up over that object).
  std::vector<const Item*> direct;
  std::size_t count = 0;
  grows = false;
  for (Item& item : items_) {
    // An object still changing would force a rebuild each time, so it has to stay the same for
    // kStableFrames frames first.
    bool join = item.stable >= kStableFrames;
    if (join)
      for (const Item* d : direct)
        if (Overlaps(d->x0, d->y0, d->x1, d->y1, item.x0, item.y0, item.x1, item.y1)) {
          // An object kept out joins the direct list itself, so it can in turn hold back later
          // objects that overlap it.
          join = false;
          break;
        }
    // The old mark still tells whether the object is in the present layer, so it is read before
    // being overwritten. A plan that only repeats the layer leaves `grows` false and saves a
    // rebuild.
    if (join && !item.inLayer) grows = true;
    item.inLayer = join;
    if (join) {
      ++count;
    } else {
      direct.push_back(&item);
    }
  }
  return count > 0;
}

// Expects the marks set by PlanLayer. An existing texture of the right size is painted over rather
// than made again.
void Renderer::BuildLayer(int width, int height) {
  if (!layer_ || layerWidth_ != width || layerHeight_ != height) {
    DropLayer();
    layer_ = SDL_CreateTexture(renderer_, textureFormat_, SDL_TEXTUREACCESS_TARGET, width, height);
    if (!layer_) {
      spdlog::warn("renderer: no static layer: {}", SDL_GetError());
      // Without a layer the objects must be drawn directly in this same frame, and turning the
      // option off stops the attempt from being repeated on each later one.
      for (Item& item : items_) item.inLayer = false;
      options_.staticLayer = false;
      return;
    }
    layerWidth_ = width;
    layerHeight_ = height;
  }
  const SDL_Rect design = DesignRect(viewport_);
  SDL_SetRenderTarget(renderer_, layer_);
  // Set after the switch of target, because changing the target replaces the clip in force.
  SDL_RenderSetClipRect(renderer_, &design);
  layerItems_.clear();
  bool first = true;
  for (const Item& item : items_) {
    if (!item.inLayer) continue;
    // Unless the lowest object covers the whole area, the background is filled first. Otherwise
    // the previous build would show through the gaps and through transparent pixels.
    if (first && !OpaqueCover(item)) {
      const SDL_Color clear = ToSdl(clearColor);
      SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
      SDL_SetRenderDrawColor(renderer_, clear.r, clear.g, clear.b, 255);
      SDL_RenderFillRect(renderer_, &design);
    }
    first = false;
    // The same routine as for direct drawing, so an object does not change its look by moving into
    // the layer.
    DrawObject(*item.object, item.toScreen);
    // Ids and signatures are kept in draw order, which LayerStillValid relies on when it compares
    // them with the next frame.
    layerItems_.emplace_back(item.id, item.signature);
  }
  SDL_RenderSetClipRect(renderer_, nullptr);
  SDL_SetRenderTarget(renderer_, nullptr);
  // The wait before settled objects may be added starts again from here.
  layerFrame_ = frame_;
  ++stats_.layerBuilds;
}

// Also works when there is no layer. Clearing the size and the list with it means the next layer
// has to be planned from nothing.
void Renderer::DropLayer() {
  if (layer_) SDL_DestroyTexture(layer_);
  layer_ = nullptr;
  layerWidth_ = layerHeight_ = 0;
  layerItems_.clear();
}

// True only when this one picture fills each pixel of the design area with full opacity, so the
// caller may leave out the background fill.
bool Renderer::OpaqueCover(const Item& item) {
  engine::GameObject& object = *item.object;
  const auto* picture = object.Get<engine::Picture>();
  if (!picture || picture->sprite.empty() || picture->color.a < 1.f || picture->filled)
    return false;
  // These can change the look: a disabled button, for instance, is drawn partly transparent.
  if (object.Get<engine::Button>() || object.Get<engine::Toggle>() ||
      object.Get<engine::InputField>())
    return false;
  const Sprite* sprite = assets_.FindSprite(picture->sprite);
  // The opacity test looks at the first frame only, so animated sprites are turned down, as are
  // nine-slices.
  if (!sprite || sprite->frames.size() != 1 || sprite->slice.active()) return false;
  // Checking every pixel is slow, so the answer is worked out once per sprite id and remembered.
  auto [it, fresh] = opaqueSprites_.try_emplace(sprite->id, false);
  if (fresh) it->second = sprite->frames.front().Opaque();
  if (!it->second || QuarterOf(item.toScreen) < 0) return false;
  const SDL_Rect r = ScreenRect(item.toScreen, {-object.size.x / 2.f, -object.size.y / 2.f},
                                {object.size.x / 2.f, object.size.y / 2.f});
  const SDL_Rect design = DesignRect(viewport_);
  // The picture may reach past the area but not fall short: one cut to 1279 pixels on an area 1280
  // wide leaves a column bare, and the background is needed.
  return r.x <= design.x && r.y <= design.y && r.x + r.w >= design.x + design.w &&
         r.y + r.h >= design.y + design.h;
}

void Renderer::DrawObject(engine::GameObject& object, const Affine& m) {
  // DrawSquare reads this to keep a separate size history for each object that shows the same
  // sprite.
  current_ = object.id();
  Color look{1.f, 1.f, 1.f, 1.f};
  bool grey = false;
  if (const auto* button = object.Get<engine::Button>()) {
    if (!button->interactable) {
      // The tint and the greyscale texture work together; the tint alone would leave the art's own
      // colours visible.
      look = kDisabled;
      grey = true;
    } else if (pressed && pressed == engine_->HandleOf(&object)) {
      look = kPressed;
    }
  }
  const auto* picture = object.Get<engine::Picture>();
  if (picture) {
    DrawPicture(m, object.size, picture->sprite, Multiply(picture->color, look), grey,
                picture->filled, picture->fillAmount);
  }
  if (object.Get<engine::Toggle>()) DrawToggle(object, m);
  if (object.Get<engine::InputField>()) {
    // A field without a picture of its own gets the standard box; one that has a picture has just
    // been drawn with it.
    if (!picture) DrawPicture(m, object.size, assets::kInputField, look, grey);
    DrawInputField(object, m);
  }
  if (const auto* text = object.Get<engine::Text>()) {
    // The text keeps its own colour, so pressing or disabling a button changes its picture but not
    // the label on the same object.
    DrawText(text->text, m, object.size, text->color, static_cast<float>(text->fontSize));
  }
}

void Renderer::DrawSolid(const Affine& m, Vec2 min, Vec2 max, Color color) {
  const SDL_Color c = ToSdl(color);
  // A square map lets the rectangle be filled in whole pixels with hard edges; other angles need
  // the triangles below.
  if (options_.exactSize && QuarterOf(m) >= 0) {
    const SDL_Rect r = ScreenRect(m, min, max);
    SDL_SetRenderDrawBlendMode(renderer_, c.a == 255 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(renderer_, c.r, c.g, c.b, c.a);
    if (r.w > 0 && r.h > 0) SDL_RenderFillRect(renderer_, &r);
    return;
  }
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  // Corners run clockwise from the top left. Local y points up, so `max.y` is the top edge.
  const std::array<SDL_Vertex, 4> v = {
      Vertex(m, {min.x, max.y}, c, 0, 0), Vertex(m, {max.x, max.y}, c, 1, 0),
      Vertex(m, {max.x, min.y}, c, 1, 1), Vertex(m, {min.x, min.y}, c, 0, 1)};
  // Two triangles that share the diagonal from corner 0 to corner 2.
  static constexpr std::array<int, 6> quad = {0, 1, 2, 0, 2, 3};
  SDL_RenderGeometry(renderer_, nullptr, v.data(), 4, quad.data(), 6);
}

void Renderer::DrawPicture(const Affine& m, Vec2 size, const std::string& spriteName, Color color,
                           bool grey, bool filled, float fillAmount) {
  const float hw = size.x / 2.f;
  const float hh = size.y / 2.f;
  if (hw <= 0.f || hh <= 0.f || color.a <= 0.f) return;
  if (filled && fillAmount <= 0.f) return;

  SDL_Texture* texture = nullptr;
  const Sprite* sprite = nullptr;
  if (!spriteName.empty()) {
    sprite = assets_.FindSprite(spriteName);
    // A name that finds no sprite draws nothing, while an empty name goes on with a null texture
    // and gives a rectangle in the plain colour.
    if (!sprite) return;
  }
  // A partial wipe is not a rectangle and skips the exact copy. DrawSquare may also decline, and
  // then the stretched drawing below takes over.
  if (options_.exactSize && !(filled && fillAmount < 1.f) &&
      DrawSquare(m, size, sprite, color, grey))
    return;
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  if (sprite) {
    const float drawn = std::max(size.x * m.ScaleX(), 1e-3f);
    // Image pixels per output pixel, from which TextureFor picks a reduced level. A picture 512
    // wide drawn 100 wide gives 5.12. A nine-slice goes by its border scale instead, since its
    // middle may be stretched at will.
    const float ratio = sprite->slice.active()
                            ? 1.f / std::max(sprite->slice.unitsPerPixel * m.ScaleX(), 1e-3f)
                            : static_cast<float>(sprite->frames.front().width()) / drawn;
    texture = TextureFor(*sprite, ratio, grey);
    if (!texture) return;
  }
  const SDL_Color c = ToSdl(color);

  if (filled && fillAmount < 1.f) {
    // Radial wipe: a fan from the centre through the rectangle's edge, exact at the corners.
    const float end = std::clamp(fillAmount, 0.f, 1.f) * 2.f * kPi;
    const float corner = std::atan2(hw, hh);
    std::vector<float> angles = {0.f};
    // Each corner already passed needs its own point, or a straight edge between its neighbours
    // would cut it off.
    for (float a : {corner, kPi - corner, kPi + corner, 2.f * kPi - corner})
      if (a > 0.f && a < end) angles.push_back(a);
    angles.push_back(end);
    std::vector<SDL_Vertex> v;
    v.push_back(Vertex(m, {0.f, 0.f}, c, 0.5f, 0.5f));
    for (float a : angles) {
      const Vec2 p = EdgePoint(a, hw, hh);
      // Texture coordinates follow from the position in the rectangle, so the wipe uncovers the
      // picture without distorting it; v is flipped because it runs downward.
      v.push_back(Vertex(m, p, c, (p.x + hw) / (2.f * hw), (hh - p.y) / (2.f * hh)));
    }
    std::vector<int> idx;
    // Each triangle joins the centre, which is vertex 0, with two neighbouring edge points.
    for (int i = 1; i + 1 < static_cast<int>(v.size()); ++i) idx.insert(idx.end(), {0, i, i + 1});
    SDL_RenderGeometry(renderer_, texture, v.data(), static_cast<int>(v.size()), idx.data(),
                       static_cast<int>(idx.size()));
    return;
  }

  if (sprite && sprite->slice.active()) {
    const Slice& s = sprite->slice;
    const Image& img = sprite->frames.front();
    const auto [l, t, r, b] = SliceBorders(s, size);
    const std::array<float, 4> xs = {-hw, -hw + l, hw - r, hw};
    const std::array<float, 4> ys = {hh, hh - t, -hh + b, -hh};
    const float iw = static_cast<float>(img.width());
    const float ih = static_cast<float>(img.height());
    // The cuts are fractions of the picture, so they hold for a reduced level of the texture too.
    const std::array<float, 4> us = {0.f, static_cast<float>(s.left) / iw,
                                     1.f - static_cast<float>(s.right) / iw, 1.f};
    const std::array<float, 4> vs = {0.f, static_cast<float>(s.top) / ih,
                                     1.f - static_cast<float>(s.bottom) / ih, 1.f};
    std::array<SDL_Vertex, 16> v{};
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        v[static_cast<std::size_t>(y * 4 + x)] =
            Vertex(m, {xs[static_cast<std::size_t>(x)], ys[static_cast<std::size_t>(y)]}, c,
                   us[static_cast<std::size_t>(x)], vs[static_cast<std::size_t>(y)]);
    std::array<int, 54> idx{};
    std::size_t n = 0;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) {
        const int i = y * 4 + x;
        // The grid is four points wide, so the point below `i` is `i + 4`. The middle cell starts
        // at 5 and gives the triangles 5, 6, 10 and 5, 10, 9.
        for (int k : {i, i + 1, i + 5, i, i + 5, i + 4}) idx[n++] = k;
      }
    SDL_RenderGeometry(renderer_, texture, v.data(), 16, idx.data(), 54);
    return;
  }

  const std::array<SDL_Vertex, 4> v = {Vertex(m, {-hw, hh}, c, 0, 0), Vertex(m, {hw, hh}, c, 1, 0),
                                       Vertex(m, {hw, -hh}, c, 1, 1),
                                       Vertex(m, {-hw, -hh}, c, 0, 1)};
  static constexpr std::array<int, 6> quad = {0, 1, 2, 0, 2, 3};
  SDL_RenderGeometry(renderer_, texture, v.data(), 4, quad.data(), 6);
}

// Returns the drawn width in local units, or 0 when nothing is drawn. With `left` the text is a
// single unwrapped run starting there; without it, it is centred and wrapped to the object's
// width.
float Renderer::DrawText(const std::string& text, const Affine& m, Vec2 size, Color color,
                         float fontUnits, const float* left) {
  if (text.empty() || color.a <= 0.f) return 0.f;
  const float sx = m.ScaleX();
  const float sy = m.ScaleY();
  if (sx <= 1e-4f || sy <= 1e-4f) return 0.f;
  // Letters are rendered at their size on the output: 24 units at a scale of 1.5 ask for a 36
  // pixel font, which is then not enlarged.
  const int pixels = static_cast<int>(std::lround(fontUnits * sy));
  if (pixels < 2) return 0.f;
  const int wrap = left ? 0 : std::max(0, static_cast<int>(std::lround(size.x * sx)));
  const TextEntry* entry = TextTexture(text, pixels, wrap);
  if (!entry) return 0.f;
  const float w = static_cast<float>(entry->width) / sx;
  const float h = static_cast<float>(entry->height) / sy;
  const float x0 = left ? *left : -w / 2.f;
  const SDL_Color c = ToSdl(color);
  // Only upright text is copied directly; turned text goes through the triangles.
  if (options_.exactSize && QuarterOf(m) == 0) {
    // At its own size: a copy, with the colour as the modulation of the white letters.
    const Vec2 corner = m({x0, h / 2.f});
    // The corner is cut to whole pixels and the size is the texture's own, so the letters are not
    // resampled.
    const SDL_Rect r{static_cast<int>(corner.x), static_cast<int>(corner.y), entry->width,
                     entry->height};
    SDL_SetTextureColorMod(entry->texture, c.r, c.g, c.b);
    SDL_SetTextureAlphaMod(entry->texture, c.a);
    SDL_RenderCopy(renderer_, entry->texture, nullptr, &r);
    return w;
  }
  const std::array<SDL_Vertex, 4> v = {
      Vertex(m, {x0, h / 2.f}, c, 0, 0), Vertex(m, {x0 + w, h / 2.f}, c, 1, 0),
      Vertex(m, {x0 + w, -h / 2.f}, c, 1, 1), Vertex(m, {x0, -h / 2.f}, c, 0, 1)};
  static constexpr std::array<int, 6> quad = {0, 1, 2, 0, 2, 3};
  // The texture is shared through the cache and may still carry the tint of an earlier copy; here
  // the vertices carry the colour.
  SDL_SetTextureColorMod(entry->texture, 255, 255, 255);
  SDL_SetTextureAlphaMod(entry->texture, 255);
  SDL_RenderGeometry(renderer_, entry->texture, v.data(), 4, quad.data(), 6);
  return w;
}

void Renderer::DrawToggle(engine::GameObject& object, const Affine& m) {
  const auto& toggle = *object.Get<engine::Toggle>();
  const bool grey = !toggle.interactable;
  const Color fade{1.f, 1.f, 1.f, grey ? 0.6f : 1.f};
  const Color track =
      toggle.isOn() ? Color::FromBytes(60, 200, 90) : Color::FromBytes(150, 156, 166);
  const Vec2 size = object.size;
  DrawPicture(m, size, assets::kToggleTrack, Multiply(track, fade), grey);
  const float knob = std::min(size.x, size.y) * 0.92f;
  // How far the knob's centre moves from the middle. A 100 by 40 toggle has a knob of 36.8 and
  // moves it 30 each way, leaving 1.6 at the end; a toggle taller than wide keeps it centred.
  const float travel = std::max(0.f, size.x / 2.f - size.y / 2.f);
  // The shift is applied before the object's own map, so the knob follows the track when the
  // toggle is scaled or turned.
  const Affine at = m * Affine{1.f, 0.f, 0.f, 1.f, toggle.isOn() ? travel : -travel, 0.f};
  DrawPicture(at, {knob, knob}, assets::kToggleKnob, fade, grey);
}

void Renderer::DrawInputField(engine::GameObject& object, const Affine& m) {
  const auto& field = *object.Get<engine::InputField>();
  const Vec2 size = object.size;
  const bool empty = field.text.empty();
  std::string masked;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so a two-byte letter
  // gives one star and not two.
  if (field.masked && !empty)
    for (const unsigned char c : field.text)
      if ((c & 0xC0) != 0x80) masked += '*';
  const std::string& shown = empty ? field.placeholder : field.masked ? masked : field.text;
  // Text size and padding follow the height: a field 200 by 50 gets a font of 21 and a padding of
  // 14, with 172 left for the text.
  const float fontUnits = size.y * 0.42f;
  const float pad = size.y * 0.28f;
  const float available = std::max(0.f, size.x - 2.f * pad);

  // Clip to the field's box on screen, inside the design area.
  SDL_Rect previous;
  // Kept so the surrounding clip can be put back at the end; without that, later objects would be
  // cut to this field.
  SDL_RenderGetClipRect(renderer_, &previous);
  float minX = 1e9f, minY = 1e9f, maxX = -1e9f, maxY = -1e9f;
  for (const Vec2 corner : {Vec2{-size.x / 2.f + pad / 2.f, size.y / 2.f},
                            Vec2{size.x / 2.f - pad / 2.f, -size.y / 2.f},
                            Vec2{-size.x / 2.f + pad / 2.f, -size.y / 2.f},
                            Vec2{size.x / 2.f - pad / 2.f, size.y / 2.f}}) {
    const Vec2 p = m(corner);
    minX = std::min(minX, p.x);
    minY = std::min(minY, p.y);
    maxX = std::max(maxX, p.x);
    maxY = std::max(maxY, p.y);
  }
  SDL_Rect box{static_cast<int>(std::floor(minX)), static_cast<int>(std::floor(minY)),
               static_cast<int>(std::ceil(maxX - minX)), static_cast<int>(std::ceil(maxY - minY))};
  SDL_Rect clip;
  // Nothing of the field is visible, and the clip has not been touched yet, so returning here
  // needs no repair.
  if (!SDL_IntersectRect(&box, &previous, &clip)) return;
  SDL_RenderSetClipRect(renderer_, &clip);

  // Measure first, so a long text shows its end where the caret is.
  float width = 0.f;
  if (!shown.empty()) {
    // The same size and the same lack of wrapping as in the DrawText call below, which then finds
    // this texture in the cache.
    const int pixels = static_cast<int>(std::lround(fontUnits * m.ScaleY()));
    if (const TextEntry* entry = pixels >= 2 ? TextTexture(shown, pixels, 0) : nullptr)
      width = static_cast<float>(entry->width) / std::max(m.ScaleX(), 1e-4f);
  }
  float left = -size.x / 2.f + pad;
  // With 172 available and a text 200 wide, the start moves 28 to the left, its end lands on the
  // right padding and the clip hides the front. A placeholder is not shifted.
  if (!empty && width > available) left -= width - available;
  DrawText(shown, m, size, empty ? kPlaceholder : kInk, fontUnits, &left);

  const double now = engine_ ? engine_->Now() : 0.0;
  // The caret shows during the first half of each second of engine time.
  if (field.focused && std::fmod(now, 1.0) < 0.5) {
    const float x = empty ? left : left + width;
    // About two output pixels in local units, so the caret keeps its thickness at any scale; it
    // stands half that width away from the text.
    const float caret = 2.f / std::max(m.ScaleX(), 1e-4f);
    DrawSolid(m, {x + caret * 0.5f, -size.y * 0.3f}, {x + caret * 1.5f, size.y * 0.3f}, kInk);
  }
  SDL_RenderSetClipRect(renderer_, &previous);
}

std::size_t Renderer::FrameIndex(const Sprite& sprite) const {
  if (sprite.frames.size() <= 1 || sprite.fps <= 0.f) return 0;
  const double now = engine_ ? engine_->Now() : 0.0;
  // The frame comes from the clock alone, so all objects with one sprite run in step. Four frames
  // at 10 per second at 1.37 seconds give 13, and 13 modulo 4 is frame 1. A negative time counts
  // as zero, which keeps the remainder valid.
  const auto n = static_cast<long long>(std::floor(std::max(0.0, now) * sprite.fps));
  return static_cast<std::size_t>(n % static_cast<long long>(sprite.frames.size()));
}

SDL_Texture* Renderer::TextureFor(const Sprite& sprite, float ratio, bool grey) {
  const std::size_t index = FrameIndex(sprite);
  const Image& base = sprite.frames[index];
  // Each level halves the picture, so a large picture drawn small keeps its edges smooth.
  int level = ratio >= 2.f ? static_cast<int>(std::floor(std::log2(ratio))) : 0;
  // Limited to five halvings, and then reduced until the shorter side keeps at least 8 pixels. A
  // ratio of 20 asks for level 4, but a picture of 64 would shrink to 4, so level 3 is used.
  level = std::clamp(level, 0, 5);
  while (level > 0 && std::min(base.width(), base.height()) >> level < 8) --level;
  const TextureKey key{sprite.id, index, level, grey};
  if (auto it = textures_.find(key); it != textures_.end()) {
    it->second.lastFrame = frame_;
    return it->second.texture;
  }
  Image image = base;
  for (int i = 0; i < level; ++i) image = image.Downsampled();
  // Greying comes after shrinking, when there are fewer pixels to convert.
  if (grey) image = image.Greyscale();
  SDL_Texture* texture = MakeTexture(image);
  if (!texture) return nullptr;
  // Only a texture that was made is stored, so a failure is tried again at the next draw.
  textures_[key] = {texture, frame_};
  return texture;
}

SDL_Texture* Renderer::MakeTexture(const Image& image, bool* opaque) {
  // In this format the picture's bytes already lie as SDL wants them and go up unconverted.
  const bool direct = textureFormat_ == SDL_PIXELFORMAT_RGBA32;
  // A software target's texture is its pixels: filled in place. A graphics card's is filled
  // from one converted copy (a streaming one would keep that copy for as long as it lives).
  const bool inPlace = !direct && software_;
  SDL_Texture* texture = SDL_CreateTexture(
      renderer_, textureFormat_, inPlace ? SDL_TEXTUREACCESS_STREAMING : SDL_TEXTUREACCESS_STATIC,
      image.width(), image.height());
  if (!texture) {
    spdlog::error("renderer: cannot make a texture: {}", SDL_GetError());
    return nullptr;
  }
  // Every alpha is combined in with a bitwise and, so the value stays 0xFF only if all of them are
  // 255; a single 254 is enough to change it.
  Uint32 alphas = 0xFF;
  const auto convert = [&](void* pixels, int pitch) {
    // ARGB8888 in the machine's byte order.
    const std::uint8_t* p = image.data();
    for (int y = 0; y < image.height(); ++y) {
      // A locked texture's rows may be longer than the picture's, so each row's start is worked
      // out from the pitch, while the source simply runs on.
      auto* row = reinterpret_cast<Uint32*>(static_cast<std::uint8_t*>(pixels) +
                                            static_cast<std::size_t>(y) * pitch);
      for (int x = 0; x < image.width(); ++x, p += 4) {
        alphas &= p[3];
        row[x] = (Uint32{p[3]} << 24) | (Uint32{p[0]} << 16) | (Uint32{p[1]} << 8) | Uint32{p[2]};
      }
    }
  };
  if (direct) {
    SDL_UpdateTexture(texture, nullptr, image.data(), image.width() * 4);
    // No conversion loop has seen the alphas here, so the picture is scanned, and only if the
    // caller asks.
    if (opaque) alphas = image.Opaque() ? 0xFF : 0;
  } else if (inPlace) {
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) != 0) {
      spdlog::error("renderer: cannot fill a texture: {}", SDL_GetError());
      SDL_DestroyTexture(texture);
      return nullptr;
    }
    convert(pixels, pitch);
    SDL_UnlockTexture(texture);
  } else {
    std::vector<Uint32> argb(static_cast<std::size_t>(image.width()) *
                             static_cast<std::size_t>(image.height()));
    convert(argb.data(), image.width() * 4);
    SDL_UpdateTexture(texture, nullptr, argb.data(), image.width() * 4);
  }
  // An empty picture would leave the starting value untouched and pass as opaque, so it is
  // excluded.
  if (opaque) *opaque = alphas == 0xFF && !image.empty();
  SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
  SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
  return texture;
}

// Returns false when the caller should draw the stretched version, and true when the matter is
// settled, even if nothing was drawn.
bool Renderer::DrawSquare(const Affine& m, Vec2 size, const Sprite* sprite, Color color,
                          bool grey) {
  const int quarters = QuarterOf(m);
  if (quarters < 0) return false;
  const SDL_Rect rect = ScreenRect(m, {-size.x / 2.f, -size.y / 2.f}, {size.x / 2.f, size.y / 2.f});
  // Less than a pixel in either direction: reported as done, so the stretched path does not draw
  // it after all.
  if (rect.w <= 0 || rect.h <= 0) return true;
  const SDL_Color c = ToSdl(color);
  if (!sprite) {
    SDL_SetRenderDrawBlendMode(renderer_, c.a == 255 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(renderer_, c.r, c.g, c.b, c.a);
    SDL_RenderFillRect(renderer_, &rect);
    return true;
  }
  const std::size_t frame = FrameIndex(*sprite);
  // A size that changes from frame to frame (a pulse) is stretched from the levels instead.
  auto& history = sizes_[{current_, sprite->id, grey}];
  if (history.width != rect.w || history.height != rect.h) {
    if (history.width != 0) {  // a first sight is no change
      // A pause of more than 30 frames wipes the earlier changes. A pulse with a new size each
      // frame passes the limit at its fourth change, which spares making an exact texture for each
      // of its sizes.
      if (frame_ > history.lastChange + 30) history.changes = 0;
      ++history.changes;
      history.lastChange = frame_;
    }
    history.width = rect.w;
    history.height = rect.h;
  }
  history.lastUse = frame_;
  // Only while it is changing: a few frames after, the picture is made at its size again. The
  // choice depends only on when the size changed, so a renderer that skipped frames (an object
  // in its static layer) chooses as one that drew every frame.
  if (history.changes > 3 && frame_ <= history.lastChange + kStableFrames / 2) return false;

  // The picture's own width and height before its turn.
  const bool across = quarters % 2 == 1;
  // A picture turned on its side swaps its measures: 40 by 100 on screen comes from 100 by 40
  // before the turn, and the borders are measured that way too.
  const int localW = across ? rect.h : rect.w;
  const int localH = across ? rect.w : rect.h;
  std::array<int, 4> borders{};
  const int* bordersOrNull = nullptr;
  if (sprite->slice.active()) {
    // The corners as the stretched picture sizes them.
    const auto [l, t, r, b] = SliceBorders(sprite->slice, size);
    const float px = static_cast<float>(localW) / size.x;
    const float py = static_cast<float>(localH) / size.y;
    borders = {static_cast<int>(std::lround(l * px)), static_cast<int>(std::lround(t * py)),
               static_cast<int>(std::lround(r * px)), static_cast<int>(std::lround(b * py))};
    // Rounding can make two borders wider than the picture: 2.5 and 2.5 in 5 pixels become 3 and
    // 3, so the second is cut to 2.
    borders[2] = std::min(borders[2], localW - borders[0]);
    borders[3] = std::min(borders[3], localH - borders[1]);
    bordersOrNull = borders.data();
  }
  const ExactEntry* entry =
      ExactTexture(*sprite, frame, grey, quarters, localW, localH, bordersOrNull);
  // No texture could be made; the object is left out for this frame rather than stretched.
  if (!entry) return true;
  // Tint, alpha and blend mode are set for each draw because objects with different looks may
  // share the cached texture.
  SDL_SetTextureColorMod(entry->texture, c.r, c.g, c.b);
  SDL_SetTextureAlphaMod(entry->texture, c.a);
  SDL_SetTextureBlendMode(entry->texture,
                          entry->opaque && c.a == 255 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
  SDL_RenderCopy(renderer_, entry->texture, nullptr, &rect);
  return true;
}

// `width` and `height` are those before the turn. The pointer leads into the cache, so it is meant
// for use at once and not for keeping past an Evict.
const Renderer::ExactEntry* Renderer::ExactTexture(const Sprite& sprite, std::size_t frame,
                                                   bool grey, int quarters, int width, int height,
                                                   const int* borders) {
  const ExactKey key{sprite.id,
                     frame,
                     grey,
                     quarters,
                     width,
                     height,
                     borders ? borders[0] : 0,
                     borders ? borders[1] : 0,
                     borders ? borders[2] : 0,
                     borders ? borders[3] : 0};
  if (auto it = exact_.find(key); it != exact_.end()) {
    it->second.lastFrame = frame_;
    return &it->second;
  }
  const Image& base = sprite.frames[frame];
  // Has to live until the texture is made, because `source` may refer to it.
  const Image grey_ = grey ? base.Greyscale() : Image{};
  const Image& source = grey ? grey_ : base;
  // At its own size and unturned the art goes up as it is (no copy).
  const bool asIs =
      !borders && quarters == 0 && width == source.width() && height == source.height();
  Image local;
  if (!asIs)
    local = borders ? NineSliced(source, sprite.slice, width, height, borders)
                    : Resized(source, width, height);
  // Resizing and slicing work in the picture's own orientation, so the turn comes last; it only
  // moves pixels and loses nothing.
  if (quarters != 0) local = local.RotatedQuarters(quarters);
  bool opaque = false;
  SDL_Texture* texture = MakeTexture(asIs ? source : local, &opaque);
  if (!texture) return nullptr;
  return &(exact_[key] = ExactEntry{texture, opaque, frame_});
}

// The letters are rendered in white and the colour is left out of the key, so one texture serves a
// text in any colour.
const Renderer::TextEntry* Renderer::TextTexture(const std::string& text, int pixelSize, int wrap) {
  TextKey key{text, pixelSize, wrap};
  if (auto it = texts_.find(key); it != texts_.end()) {
    it->second.lastFrame = frame_;
    return &it->second;
  }
  TTF_Font* font = assets_.Font(pixelSize);
  if (!font) return nullptr;
  int w = 0;
  int h = 0;
  TTF_SizeUTF8(font, text.c_str(), &w, &h);
  const SDL_Color white{255, 255, 255, 255};
  // A line break needs the wrapping renderer even when the text is narrow enough.
  const bool lines = text.find('\n') != std::string::npos;
  // The text wraps only if it is too wide: 300 pixels in a space of 200 wrap at 200, while 150
  // with a line break passes 0, which breaks at the line breaks alone.
  SDL_Surface* surface =
      (wrap > 0 && w > wrap) || lines
          ? TTF_RenderUTF8_Blended_Wrapped(font, text.c_str(), white,
                                           static_cast<Uint32>(w > wrap ? wrap : 0))
          : TTF_RenderUTF8_Blended(font, text.c_str(), white);
  if (!surface) {
    spdlog::warn("renderer: cannot draw text '{}': {}", text, TTF_GetError());
    return nullptr;
  }
  SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer_, surface);
  // The size is taken from the surface before that is freed; DrawText and Bounds work from these
  // numbers.
  TextEntry entry{texture, surface->w, surface->h, frame_};
  SDL_FreeSurface(surface);
  if (!texture) return nullptr;
  SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
  SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
  return &(texts_[std::move(key)] = entry);
}

void Renderer::Evict() {
  // Texts change often (timers, chat); pictures rarely. Drop what has not been drawn lately.
  std::erase_if(texts_, [&](auto& item) {
    // A text last used at frame 100 is kept through frame 400. Draw calls this every 120 frames,
    // so it goes at frame 480.
    if (item.second.lastFrame + 300 >= frame_) return false;
    // The entry holds a plain pointer, so the texture is destroyed by hand before the entry is
    // erased.
    SDL_DestroyTexture(item.second.texture);
    return true;
  });
  std::erase_if(textures_, [&](auto& item) {
    if (item.second.lastFrame + 1800 >= frame_) return false;
    SDL_DestroyTexture(item.second.texture);
    return true;
  });
  // Pictures in the static layer are not drawn every frame; keep theirs for a rebuild.
  std::erase_if(exact_, [&](auto& item) {
    if (item.second.lastFrame + 1800 >= frame_) return false;
    SDL_DestroyTexture(item.second.texture);
    return true;
  });
  // No texture hangs on these. An object that returns later starts as at first sight, with no
  // changes counted against it.
  std::erase_if(sizes_, [&](auto& item) { return item.second.lastUse + 300 < frame_; });
}

}  // namespace kestrova::sdl
