// How design units reach the screen. The scene root's units are design pixels of a portrait
// 720 x 1280 screen, origin at the centre, y up; the output is scaled uniformly to fit and the
// rest is letterboxed. Objects compose position, rotation and scale down the tree as affine maps.
#pragma once

#include <cmath>
#include <optional>

#include "platform/engine/math.h"

namespace kestrova::engine {
class GameObject;
}

namespace kestrova::sdl {

inline constexpr int kDesignWidth = 720;
inline constexpr int kDesignHeight = 1280;

// x' = a x + c y + tx, y' = b x + d y + ty.
struct Affine {
  float a = 1.f, b = 0.f, c = 0.f, d = 1.f, tx = 0.f, ty = 0.f;

  engine::Vec2 operator()(engine::Vec2 p) const {
    return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty};
  }
  // This map after `o`: (*this)(o(p)).
  Affine operator*(const Affine& o) const {
    return {a * o.a + c * o.b, b * o.a + d * o.b,        a * o.c + c * o.d,
            b * o.c + d * o.d, a * o.tx + c * o.ty + tx, b * o.tx + d * o.ty + ty};
  }
  std::optional<Affine> Inverse() const {
    const float det = a * d - b * c;
    if (std::abs(det) < 1e-12f) return std::nullopt;
    const float ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
    return Affine{ia, ib, ic, id, -(ia * tx + ic * ty), -(ib * tx + id * ty)};
  }
  // Output units per local unit along each local axis.
  float ScaleX() const { return std::hypot(a, b); }
  float ScaleY() const { return std::hypot(c, d); }
};

// Position, then rotation (degrees, counter-clockwise), then scale, relative to the parent.
Affine LocalTransform(const engine::GameObject& object);

struct Viewport {
  int width = kDesignWidth;  // output pixels
  int height = kDesignHeight;
  float scale = 1.f;    // output pixels per design pixel
  float offsetX = 0.f;  // left edge of the design area
  float offsetY = 0.f;  // top edge of the design area

  static Viewport Fit(int outputWidth, int outputHeight);
  Affine DesignToScreen() const {
    return {scale,
            0.f,
            0.f,
            -scale,
            offsetX + kDesignWidth / 2.f * scale,
            offsetY + kDesignHeight / 2.f * scale};
  }
  engine::Vec2 ToScreen(engine::Vec2 design) const { return DesignToScreen()(design); }
  engine::Vec2 ToDesign(engine::Vec2 pixel) const {
    return {(pixel.x - offsetX) / scale - kDesignWidth / 2.f,
            kDesignHeight / 2.f - (pixel.y - offsetY) / scale};
  }
};

}  // namespace kestrova::sdl
