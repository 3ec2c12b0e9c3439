#include "platform/sdl/renderer.h"

#include <SDL.h>
#include <SDL_ttf.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "assets/asset_names.h"
#include "platform/sdl/assets.h"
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

SDL_Vertex Vertex(const Affine& m, Vec2 local, SDL_Color colour, float u, float v) {
  const Vec2 p = m(local);
  // SDL refuses the whole mesh when a coordinate strays outside 0..1 by a rounding error.
  return {{p.x, p.y}, colour, {std::clamp(u, 0.f, 1.f), std::clamp(v, 0.f, 1.f)}};
}

// Local point on the rectangle's edge in the direction `angle` (radians clockwise from up).
Vec2 EdgePoint(float angle, float hw, float hh) {
  const float dx = std::sin(angle);
  const float dy = std::cos(angle);
  float t = 1e30f;
  if (std::abs(dx) > 1e-6f) t = std::min(t, hw / std::abs(dx));
  if (std::abs(dy) > 1e-6f) t = std::min(t, hh / std::abs(dy));
  return {dx * t, dy * t};
}

const Color kPressed{0.75f, 0.75f, 0.75f, 1.f};
const Color kDisabled{0.85f, 0.85f, 0.85f, 0.7f};
const Color kInk = Color::FromBytes(30, 42, 56);
const Color kPlaceholder = Color::FromBytes(140, 150, 162);

}  // namespace

Renderer::Renderer(SDL_Renderer* renderer, Assets& assets) : renderer_(renderer), assets_(assets) {}

Renderer::~Renderer() {
  for (auto& [key, entry] : textures_) SDL_DestroyTexture(entry.texture);
  for (auto& [key, entry] : texts_) SDL_DestroyTexture(entry.texture);
}

void Renderer::Draw(engine::Engine& engine) {
  engine_ = &engine;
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
  SDL_RenderSetClipRect(renderer_, nullptr);
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  const SDL_Color bar = ToSdl(barColor);
  SDL_SetRenderDrawColor(renderer_, bar.r, bar.g, bar.b, 255);
  SDL_RenderClear(renderer_);
  const SDL_Rect design{static_cast<int>(std::lround(viewport_.offsetX)),
                        static_cast<int>(std::lround(viewport_.offsetY)),
                        static_cast<int>(std::lround(kDesignWidth * viewport_.scale)),
                        static_cast<int>(std::lround(kDesignHeight * viewport_.scale))};
  const SDL_Color clear = ToSdl(clearColor);
  SDL_SetRenderDrawColor(renderer_, clear.r, clear.g, clear.b, 255);
  SDL_RenderFillRect(renderer_, &design);
  // Objects outside the design area stay out of the bars.
  SDL_RenderSetClipRect(renderer_, &design);
  WalkScene(engine, viewport_,
            [this](engine::GameObject& object, const Affine& m) { DrawObject(object, m); });
  SDL_RenderSetClipRect(renderer_, nullptr);
  if (frame_ % 120 == 0) Evict();
}

void Renderer::DrawObject(engine::GameObject& object, const Affine& m) {
  Color look{1.f, 1.f, 1.f, 1.f};
  bool grey = false;
  if (const auto* button = object.Get<engine::Button>()) {
    if (!button->interactable) {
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
    if (!picture) DrawPicture(m, object.size, assets::kInputField, look, grey);
    DrawInputField(object, m);
  }
  if (const auto* text = object.Get<engine::Text>()) {
    DrawText(text->text, m, object.size, text->color, static_cast<float>(text->fontSize));
  }
}

void Renderer::DrawSolid(const Affine& m, Vec2 min, Vec2 max, Color color) {
  const SDL_Color c = ToSdl(color);
  const std::array<SDL_Vertex, 4> v = {
      Vertex(m, {min.x, max.y}, c, 0, 0), Vertex(m, {max.x, max.y}, c, 1, 0),
      Vertex(m, {max.x, min.y}, c, 1, 1), Vertex(m, {min.x, min.y}, c, 0, 1)};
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
    if (!sprite) return;
    const float drawn = std::max(size.x * m.ScaleX(), 1e-3f);
    const float ratio = sprite->slice.active()
                            ? 1.f / std::max(sprite->slice.unitsPerPixel * m.ScaleX(), 1e-3f)
                            : static_cast<float>(sprite->frames.front().width()) / drawn;
    texture = TextureFor(*sprite, engine_ ? engine_->Now() : 0.0, ratio, grey);
    if (!texture) return;
  }
  const SDL_Color c = ToSdl(color);

  if (filled && fillAmount < 1.f) {
    // Radial wipe: a fan from the centre through the rectangle's edge, exact at the corners.
    const float end = std::clamp(fillAmount, 0.f, 1.f) * 2.f * kPi;
    const float corner = std::atan2(hw, hh);
    std::vector<float> angles = {0.f};
    for (float a : {corner, kPi - corner, kPi + corner, 2.f * kPi - corner})
      if (a > 0.f && a < end) angles.push_back(a);
    angles.push_back(end);
    std::vector<SDL_Vertex> v;
    v.push_back(Vertex(m, {0.f, 0.f}, c, 0.5f, 0.5f));
    for (float a : angles) {
      const Vec2 p = EdgePoint(a, hw, hh);
      v.push_back(Vertex(m, p, c, (p.x + hw) / (2.f * hw), (hh - p.y) / (2.f * hh)));
    }
    std::vector<int> idx;
    for (int i = 1; i + 1 < static_cast<int>(v.size()); ++i) idx.insert(idx.end(), {0, i, i + 1});
    SDL_RenderGeometry(renderer_, texture, v.data(), static_cast<int>(v.size()), idx.data(),
                       static_cast<int>(idx.size()));
    return;
  }

  if (sprite && sprite->slice.active()) {
    const Slice& s = sprite->slice;
    const Image& img = sprite->frames.front();
    float l = static_cast<float>(s.left) * s.unitsPerPixel;
    float r = static_cast<float>(s.right) * s.unitsPerPixel;
    float t = static_cast<float>(s.top) * s.unitsPerPixel;
    float b = static_cast<float>(s.bottom) * s.unitsPerPixel;
    // A rectangle smaller than its corners shrinks them evenly.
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
    const std::array<float, 4> xs = {-hw, -hw + l, hw - r, hw};
    const std::array<float, 4> ys = {hh, hh - t, -hh + b, -hh};
    const float iw = static_cast<float>(img.width());
    const float ih = static_cast<float>(img.height());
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

float Renderer::DrawText(const std::string& text, const Affine& m, Vec2 size, Color color,
                         float fontUnits, const float* left) {
  if (text.empty() || color.a <= 0.f) return 0.f;
  const float sx = m.ScaleX();
  const float sy = m.ScaleY();
  if (sx <= 1e-4f || sy <= 1e-4f) return 0.f;
  const int pixels = static_cast<int>(std::lround(fontUnits * sy));
  if (pixels < 2) return 0.f;
  const int wrap = left ? 0 : std::max(0, static_cast<int>(std::lround(size.x * sx)));
  const TextEntry* entry = TextTexture(text, pixels, wrap);
  if (!entry) return 0.f;
  const float w = static_cast<float>(entry->width) / sx;
  const float h = static_cast<float>(entry->height) / sy;
  const float x0 = left ? *left : -w / 2.f;
  const SDL_Color c = ToSdl(color);
  const std::array<SDL_Vertex, 4> v = {
      Vertex(m, {x0, h / 2.f}, c, 0, 0), Vertex(m, {x0 + w, h / 2.f}, c, 1, 0),
      Vertex(m, {x0 + w, -h / 2.f}, c, 1, 1), Vertex(m, {x0, -h / 2.f}, c, 0, 1)};
  static constexpr std::array<int, 6> quad = {0, 1, 2, 0, 2, 3};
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
  const float travel = std::max(0.f, size.x / 2.f - size.y / 2.f);
  const Affine at = m * Affine{1.f, 0.f, 0.f, 1.f, toggle.isOn() ? travel : -travel, 0.f};
  DrawPicture(at, {knob, knob}, assets::kToggleKnob, fade, grey);
}

void Renderer::DrawInputField(engine::GameObject& object, const Affine& m) {
  const auto& field = *object.Get<engine::InputField>();
  const Vec2 size = object.size;
  const bool empty = field.text.empty();
  const std::string& shown = empty ? field.placeholder : field.text;
  const float fontUnits = size.y * 0.42f;
  const float pad = size.y * 0.28f;
  const float available = std::max(0.f, size.x - 2.f * pad);

  // Clip to the field's box on screen, inside the design area.
  SDL_Rect previous;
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
  if (!SDL_IntersectRect(&box, &previous, &clip)) return;
  SDL_RenderSetClipRect(renderer_, &clip);

  // Measure first, so a long text shows its end where the caret is.
  float width = 0.f;
  if (!shown.empty()) {
    const int pixels = static_cast<int>(std::lround(fontUnits * m.ScaleY()));
    if (const TextEntry* entry = pixels >= 2 ? TextTexture(shown, pixels, 0) : nullptr)
      width = static_cast<float>(entry->width) / std::max(m.ScaleX(), 1e-4f);
  }
  float left = -size.x / 2.f + pad;
  if (!empty && width > available) left -= width - available;
  DrawText(shown, m, size, empty ? kPlaceholder : kInk, fontUnits, &left);

  const double now = engine_ ? engine_->Now() : 0.0;
  if (field.focused && std::fmod(now, 1.0) < 0.5) {
    const float x = empty ? left : left + width;
    const float caret = 2.f / std::max(m.ScaleX(), 1e-4f);
    DrawSolid(m, {x + caret * 0.5f, -size.y * 0.3f}, {x + caret * 1.5f, size.y * 0.3f}, kInk);
  }
  SDL_RenderSetClipRect(renderer_, &previous);
}

SDL_Texture* Renderer::TextureFor(const Sprite& sprite, double now, float ratio, bool grey) {
  std::size_t index = 0;
  if (sprite.frames.size() > 1 && sprite.fps > 0.f) {
    const auto n = static_cast<long long>(std::floor(std::max(0.0, now) * sprite.fps));
    index = static_cast<std::size_t>(n % static_cast<long long>(sprite.frames.size()));
  }
  const Image& base = sprite.frames[index];
  // Each level halves the picture, so a large picture drawn small keeps its edges smooth.
  int level = ratio >= 2.f ? static_cast<int>(std::floor(std::log2(ratio))) : 0;
  level = std::clamp(level, 0, 5);
  while (level > 0 && std::min(base.width(), base.height()) >> level < 8) --level;
  const TextureKey key{sprite.id, index, level, grey};
  if (auto it = textures_.find(key); it != textures_.end()) {
    it->second.lastFrame = frame_;
    return it->second.texture;
  }
  Image image = base;
  for (int i = 0; i < level; ++i) image = image.Downsampled();
  if (grey) image = image.Greyscale();
  SDL_Texture* texture = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGBA32,
                                           SDL_TEXTUREACCESS_STATIC, image.width(), image.height());
  if (!texture) {
    spdlog::error("renderer: cannot make a texture: {}", SDL_GetError());
    return nullptr;
  }
  SDL_UpdateTexture(texture, nullptr, image.data(), image.width() * 4);
  SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
  SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
  textures_[key] = {texture, frame_};
  return texture;
}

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
  const bool lines = text.find('\n') != std::string::npos;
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
    if (item.second.lastFrame + 300 >= frame_) return false;
    SDL_DestroyTexture(item.second.texture);
    return true;
  });
  std::erase_if(textures_, [&](auto& item) {
    if (item.second.lastFrame + 1800 >= frame_) return false;
    SDL_DestroyTexture(item.second.texture);
    return true;
  });
}

}  // namespace kestrova::sdl
