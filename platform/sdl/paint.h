// A small anti-aliased painter for the game's generated art: RGBA images, shapes given as signed
// distance functions (so every edge is smooth at any size), gradients, soft shadows, and image
// stamping with an affine transform. Pure C++, no SDL: the art is the same bytes on every machine.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/engine/math.h"

namespace kestrova::sdl {

using engine::Color;
using engine::Vec2;

// Straight (not premultiplied) RGBA, 8 bits per channel, rows top to bottom.
class Image {
 public:
  Image() = default;
  Image(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  const std::uint8_t* data() const { return pixels_.data(); }
  std::uint8_t* data() { return pixels_.data(); }

  Color At(int x, int y) const;
  void Set(int x, int y, Color c);
  // Source-over blend of `c` with the given coverage (0..1).
  void Blend(int x, int y, Color c, float coverage);
  // Bilinear sample at a position in pixels (pixel centres at +0.5), transparent outside.
  Color Sample(float x, float y) const;
  // Half size with a box filter; used for the smaller levels of a texture.
  Image Downsampled() const;
  // Luminance copy, used for the look of disabled controls.
  Image Greyscale() const;
  // Turned counter-clockwise (as seen on screen) by `quarters` times 90 degrees: an exact
  // permutation of the pixels.
  Image RotatedQuarters(int quarters) const;
  // Whether every pixel is fully opaque (such a picture can be copied without blending).
  bool Opaque() const;
  bool operator==(const Image&) const = default;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

// Resamples the rectangle (sx, sy, sw, sh) of `src` onto the rectangle (dx, dy, dw, dh) of `dst`,
// replacing what is there: an area average where it shrinks, bilinear where it grows, in
// premultiplied colour and clamped to the source rectangle's edges (so the pieces of a
// nine-slice do not bleed into each other).
void ResampleInto(const Image& src, int sx, int sy, int sw, int sh, Image& dst, int dx, int dy,
                  int dw, int dh);
// The whole picture at `width` x `height` (a copy when the size is the same).
Image Resized(const Image& src, int width, int height);

// Signed distance in pixels from a point to a shape's edge: negative inside.
using Sdf = std::function<float(Vec2)>;
using Paint = std::function<Color(Vec2)>;

struct Box {
  float x0, y0, x1, y1;
};

namespace shape {
Sdf Circle(Vec2 c, float r);
Sdf Ellipse(Vec2 c, float rx, float ry);
Sdf RoundRect(Vec2 c, float halfW, float halfH, float radius);
Sdf Ring(Vec2 c, float radius, float thickness);
Sdf Capsule(Vec2 a, Vec2 b, float r);
Sdf Polygon(std::vector<Vec2> points);
// A star of `points` tips, the first pointing up.
Sdf Star(Vec2 c, float outer, float inner, int points);
Sdf Union(Sdf a, Sdf b);
Sdf Intersect(Sdf a, Sdf b);
Sdf Subtract(Sdf a, Sdf b);
Sdf Offset(Sdf a, float by);  // grows (positive) or shrinks the shape
}  // namespace shape

namespace paint {
Paint Solid(Color c);
Paint Linear(Vec2 p0, Color c0, Vec2 p1, Color c1);
Paint Radial(Vec2 centre, float radius, Color inner, Color outer);
}  // namespace paint

Color Mix(Color a, Color b, float t);
Color Shade(Color c, float factor);  // factor > 1 lightens toward white, < 1 darkens
Color WithAlpha(Color c, float a);
Color Hex(std::uint32_t rgb, float alpha = 1.f);

class Canvas {
 public:
  explicit Canvas(Image& image) : image_(image) {}
  int width() const { return image_.width(); }
  int height() const { return image_.height(); }

  // Fills the shape within `bounds` (pixels); `softness` widens the edge ramp (soft shadows).
  void Fill(const Box& bounds, const Sdf& sdf, const Paint& paint, float softness = 1.f);
  void Fill(const Box& bounds, const Sdf& sdf, Color color, float softness = 1.f) {
    Fill(bounds, sdf, paint::Solid(color), softness);
  }
  // Stroke of a shape's outline, `width` pixels wide, centred on the edge.
  void Stroke(const Box& bounds, const Sdf& sdf, Color color, float width);
  // Draws `src` centred at `centre`, scaled and rotated (degrees, counter-clockwise on screen),
  // multiplied by `tint`.
  void Stamp(const Image& src, Vec2 centre, float scale, float degrees = 0.f,
             Color tint = {1.f, 1.f, 1.f, 1.f});
  Box Whole() const {
    return {0.f, 0.f, static_cast<float>(width()), static_cast<float>(height())};
  }

 private:
  Image& image_;
};

// Bounds of a circle or rectangle, padded for the edge ramp.
Box Around(Vec2 c, float halfW, float halfH, float pad = 2.f);

}  // namespace kestrova::sdl
