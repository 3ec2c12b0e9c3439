// Anti-aliasing comes from the distance field: a pixel's coverage is how far its centre lies
// inside the edge, over a ramp one pixel wide.
#include "platform/sdl/paint.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestrova::sdl {
namespace {

constexpr float kPi = 3.14159265358979f;

std::uint8_t ToByte(float v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.f, 1.f) * 255.f));
}
float FromByte(std::uint8_t v) {
  return static_cast<float>(v) / 255.f;
}
float Dot(Vec2 a, Vec2 b) {
  return a.x * b.x + a.y * b.y;
}
float Length(Vec2 a) {
  return std::sqrt(Dot(a, a));
}

}  // namespace

// A negative size counts as zero. The pixel buffer is sized from the two clamped members, so they
// must be declared before it; it starts fully transparent, four bytes a pixel.
Image::Image(int width, int height)
    : width_(std::max(0, width)),
      height_(std::max(0, height)),
      pixels_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4, 0) {}

Color Image::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {0.f, 0.f, 0.f, 0.f};
  const std::uint8_t* p = &pixels_[(static_cast<std::size_t>(y) * width_ + x) * 4];
  return {FromByte(p[0]), FromByte(p[1]), FromByte(p[2]), FromByte(p[3])};
}

void Image::Set(int x, int y, Color c) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  std::uint8_t* p = &pixels_[(static_cast<std::size_t>(y) * width_ + x) * 4];
  p[0] = ToByte(c.r);
  p[1] = ToByte(c.g);
  p[2] = ToByte(c.b);
  p[3] = ToByte(c.a);
}

void Image::Blend(int x, int y, Color c, float coverage) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  const float sa = std::clamp(c.a * coverage, 0.f, 1.f);
  if (sa <= 0.f) return;
  std::uint8_t* p = &pixels_[(static_cast<std::size_t>(y) * width_ + x) * 4];
  // Opaque paint and empty pixels need no mixing: the common case of filled shapes.
  if (sa >= 1.f || p[3] == 0) {
    p[0] = ToByte(c.r);
    p[1] = ToByte(c.g);
    p[2] = ToByte(c.b);
    p[3] = ToByte(sa);
    return;
  }
  const Color d = At(x, y);
  // Source-over with unpremultiplied colours: paint at 0.5 over a pixel at alpha 0.5 gives 0.75,
  // and the colour is then two thirds paint and one third what was there.
  const float oa = sa + d.a * (1.f - sa);
  if (oa <= 0.f) return;
  const auto channel = [&](float s, float dc) { return (s * sa + dc * d.a * (1.f - sa)) / oa; };
  Set(x, y, {channel(c.r, d.r), channel(c.g, d.g), channel(c.b, d.b), oa});
}

Color Image::Sample(float x, float y) const {
  // Pixel centres lie at half coordinates, so x = 2.5 gives fx = 2 and tx = 0, which is pixel 2
  // alone, while x = 3 mixes pixels 2 and 3 equally.
  const float fx = x - 0.5f;
  const float fy = y - 0.5f;
  const int x0 = static_cast<int>(std::floor(fx));
  const int y0 = static_cast<int>(std::floor(fy));
  const float tx = fx - static_cast<float>(x0);
  const float ty = fy - static_cast<float>(y0);
  // Interpolate premultiplied colour so transparent neighbours do not darken the edge.
  float r = 0, g = 0, b = 0, a = 0;
  const auto add = [&](int px, int py, float w) {
    const Color c = At(px, py);
    r += c.r * c.a * w;
    g += c.g * c.a * w;
    b += c.b * c.a * w;
    a += c.a * w;
  };
  add(x0, y0, (1 - tx) * (1 - ty));
  add(x0 + 1, y0, tx * (1 - ty));
  add(x0, y0 + 1, (1 - tx) * ty);
  add(x0 + 1, y0 + 1, tx * ty);
  if (a <= 1e-6f) return {0.f, 0.f, 0.f, 0.f};
  return {r / a, g / a, b / a, a};
}

Image Image::Downsampled() const {
  Image out(std::max(1, width_ / 2), std::max(1, height_ / 2));
  for (int y = 0; y < out.height_; ++y) {
    for (int x = 0; x < out.width_; ++x) {
      float r = 0, g = 0, b = 0, a = 0;
      for (int k = 0; k < 4; ++k) {
        // The two bits of k pick the column and row within a 2 x 2 block. With an odd size above
        // one, the last column or row is left out: 5 pixels give 2, read from 0 to 3.
        const Color c = At(x * 2 + (k & 1), y * 2 + (k >> 1));
        r += c.r * c.a;
        g += c.g * c.a;
        b += c.b * c.a;
        a += c.a;
      }
      out.Set(x, y, a > 0 ? Color{r / a, g / a, b / a, a / 4.f} : Color{0, 0, 0, 0});
    }
  }
  return out;
}

Image Image::Greyscale() const {
  Image out = *this;
  for (std::size_t i = 0; i + 3 < out.pixels_.size(); i += 4) {
    const float l = 0.299f * FromByte(out.pixels_[i]) + 0.587f * FromByte(out.pixels_[i + 1]) +
                    0.114f * FromByte(out.pixels_[i + 2]);
    out.pixels_[i] = out.pixels_[i + 1] = out.pixels_[i + 2] = ToByte(l);
  }
  return out;
}

Image Image::RotatedQuarters(int quarters) const {
  // The remainder of a negative number is negative in C++, so 4 is added: -1 becomes 3.
  const int k = ((quarters % 4) + 4) % 4;
  if (k == 0) return *this;
  Image out(k == 2 ? width_ : height_, k == 2 ? height_ : width_);
  const auto* in = reinterpret_cast<const std::uint32_t*>(pixels_.data());
  auto* o = reinterpret_cast<std::uint32_t*>(out.pixels_.data());
  for (int y = 0; y < out.height_; ++y)
    for (int x = 0; x < out.width_; ++x) {
      int sx = 0, sy = 0;
      // One quarter turns counter-clockwise on screen: the output's top-left pixel comes from the
      // source's top-right, (width_ - 1, 0). Three quarters take it from the bottom-left, a
      // clockwise turn.
      if (k == 1) {
        sx = width_ - 1 - y;
        sy = x;
      } else if (k == 2) {
        sx = width_ - 1 - x;
        sy = height_ - 1 - y;
      } else {
        sx = y;
        sy = height_ - 1 - x;
      }
      o[static_cast<std::size_t>(y) * out.width_ + x] =
          in[static_cast<std::size_t>(sy) * width_ + sx];
    }
  return out;
}

bool Image::Opaque() const {
  if (empty()) return false;
  for (std::size_t i = 3; i < pixels_.size(); i += 4)
    if (pixels_[i] != 255) return false;
  return true;
}

namespace {

// Source taps of each output pixel along one axis: the first source pixel, how many, and where
// their weights start in one flat table.
struct Taps {
  std::vector<int> first, count, start;
  std::vector<float> weights;
};

// Works out which source pixels feed each output pixel and with what weights; ResampleInto calls
// it once across and once down. The weights of one output pixel add up to 1, so flat colour stays
// flat. Both lengths must be positive.
Taps AxisTaps(int sourceLength, int outputLength) {
  Taps t;
  t.first.resize(static_cast<std::size_t>(outputLength));
  t.count.resize(static_cast<std::size_t>(outputLength));
  t.start.resize(static_cast<std::size_t>(outputLength));
  const double scale = static_cast<double>(sourceLength) / outputLength;
  for (int i = 0; i < outputLength; ++i) {
    const auto at = static_cast<std::size_t>(i);
    t.start[at] = static_cast<int>(t.weights.size());
    if (scale > 1.0) {
      // Shrinking: every source pixel weighs by how much of it the output pixel covers.
      const double lo = i * scale;
      const double hi = (i + 1) * scale;
      const int first = static_cast<int>(std::floor(lo));
      // For 3 pixels into 2, scale is 1.5: output 0 spans 0 to 1.5 and takes pixel 0 with 1 / 1.5
      // and pixel 1 with 0.5 / 1.5. Subtracting 1 after the ceil leaves out a pixel that the span
      // merely touches.
      const int last = std::min(sourceLength - 1, static_cast<int>(std::ceil(hi)) - 1);
      t.first[at] = first;
      t.count[at] = last - first + 1;
      for (int j = first; j <= last; ++j)
        t.weights.push_back(static_cast<float>(
            (std::min(hi, j + 1.0) - std::max(lo, static_cast<double>(j))) / scale));
    } else {
      // Growing: bilinear between the two nearest pixel centres, clamped at the edges.
      const double centre = (i + 0.5) * scale - 0.5;
      // For 2 pixels into 4, output 1 has its centre at 0.25 and mixes 0.75 of pixel 0 with 0.25
      // of pixel 1. Output 0 lands at -0.25, where both ends clamp to pixel 0 and one tap is
      // enough.
      const int j0 = static_cast<int>(std::floor(centre));
      const float f = static_cast<float>(centre - j0);
      const int a = std::clamp(j0, 0, sourceLength - 1);
      const int b = std::clamp(j0 + 1, 0, sourceLength - 1);
      t.first[at] = a;
      if (a == b) {
        t.count[at] = 1;
        t.weights.push_back(1.f);
      } else {
        t.count[at] = 2;
        t.weights.push_back(1.f - f);
        t.weights.push_back(f);
      }
    }
  }
  return t;
}

}  // namespace

// Scales a rectangle of src into one of dst, replacing what is there instead of blending. The
// source rectangle must lie inside src, as its pixels are read without bounds tests. The two must
// not share pixels, because source rows are read while output rows are being written.
void ResampleInto(const Image& src, int sx, int sy, int sw, int sh, Image& dst, int dx, int dy,
                  int dw, int dh) {
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  const Taps xt = AxisTaps(sw, dw);
  const Taps yt = AxisTaps(sh, dh);
  // Each source row is resampled across once, in premultiplied colour, into a small ring of
  // rows: the output rows' taps only move down, so a ring as deep as the most taps suffices.
  const std::size_t dRow = static_cast<std::size_t>(dw) * 4;
  const int depth = *std::max_element(yt.count.begin(), yt.count.end()) + 1;
  std::vector<float> ring(static_cast<std::size_t>(depth) * dRow);
  std::vector<int> held(static_cast<std::size_t>(depth), -1);
  // An opaque rectangle (the backgrounds) needs no premultiplying: a plain weighted average.
  bool opaque = true;
  for (int y = 0; y < sh && opaque; ++y) {
    const std::uint8_t* p = src.data() + (static_cast<std::size_t>(sy + y) * src.width() + sx) * 4;
    for (int x = 0; x < sw; ++x)
      if (p[x * 4 + 3] != 255) {
        opaque = false;
        break;
      }
  }
  std::vector<float> pre(static_cast<std::size_t>(sw) * 4);
  const auto across = [&](int y) -> const float* {
    // Source row y lives in slot y % depth, and held tells which row a slot has now. One output
    // row needs at most depth - 1 consecutive rows, so no two of them land in the same slot.
    const auto slot = static_cast<std::size_t>(y % depth);
    float* out = &ring[slot * dRow];
    if (held[slot] == y) return out;
    held[slot] = y;
    const std::uint8_t* in = src.data() + (static_cast<std::size_t>(sy + y) * src.width() + sx) * 4;
    if (opaque) {
      for (std::size_t i = 0; i < pre.size(); ++i) pre[i] = in[i];
    } else {
      for (std::size_t i = 0; i < pre.size(); i += 4) {
        // Byte scale is kept: 200 at alpha 128 is stored as 25600, and dividing by the mixed alpha
        // of 128 at the end brings back 200.
        const float a = in[i + 3];
        pre[i + 0] = in[i + 0] * a;
        pre[i + 1] = in[i + 1] * a;
        pre[i + 2] = in[i + 2] * a;
        pre[i + 3] = a;
      }
    }
    for (int x = 0; x < dw; ++x) {
      const auto at = static_cast<std::size_t>(x);
      const float* w = &xt.weights[static_cast<std::size_t>(xt.start[at])];
      const float* p = &pre[static_cast<std::size_t>(xt.first[at]) * 4];
      float v[4] = {0.f, 0.f, 0.f, 0.f};
      for (int k = 0; k < xt.count[at]; ++k, p += 4)
        for (int c = 0; c < 4; ++c) v[c] += w[k] * p[c];
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = v[c];
    }
    return out;
  };
  std::vector<float> line(dRow);
  for (int y = 0; y < dh; ++y) {
    if (dy + y < 0 || dy + y >= dst.height()) continue;
    const auto at = static_cast<std::size_t>(y);
    std::fill(line.begin(), line.end(), 0.f);
    const float* w = &yt.weights[static_cast<std::size_t>(yt.start[at])];
    for (int k = 0; k < yt.count[at]; ++k) {
      const float* p = across(yt.first[at] + k);
      const float wk = w[k];
      for (std::size_t i = 0; i < dRow; ++i) line[i] += wk * p[i];
    }
    std::uint8_t* q = dst.data() + (static_cast<std::size_t>(dy + y) * dst.width() + dx) * 4;
    if (opaque && dx >= 0 && dx + dw <= dst.width()) {
      for (std::size_t i = 0; i < dRow; ++i)
        q[i] = static_cast<std::uint8_t>(std::min(255.f, line[i] + 0.5f));
      continue;
    }
    for (int x = 0; x < dw; ++x, q += 4) {
      if (dx + x < 0 || dx + x >= dst.width()) continue;
      const float* v = &line[static_cast<std::size_t>(x) * 4];
      const float a = v[3];
      if (a <= 0.5f) {
        q[0] = q[1] = q[2] = q[3] = 0;
        continue;
      }
      const float inv = 1.f / a;
      q[0] = static_cast<std::uint8_t>(std::min(255.f, v[0] * inv + 0.5f));
      q[1] = static_cast<std::uint8_t>(std::min(255.f, v[1] * inv + 0.5f));
      q[2] = static_cast<std::uint8_t>(std::min(255.f, v[2] * inv + 0.5f));
      q[3] = static_cast<std::uint8_t>(std::min(255.f, a + 0.5f));
    }
  }
}

Image Resized(const Image& src, int width, int height) {
  if (width == src.width() && height == src.height()) return src;
  Image out(width, height);
  ResampleInto(src, 0, 0, src.width(), src.height(), out, 0, 0, width, height);
  return out;
}

namespace shape {

// The distance functions here share one rule: below zero inside, zero on the edge, above zero
// outside, in the units of the points. Canvas::Fill and the combining functions count on that
// sign.
Sdf Circle(Vec2 c, float r) {
  return [=](Vec2 p) { return Length(p - c) - r; };
}

Sdf Ellipse(Vec2 c, float rx, float ry) {
  // Scaled-circle approximation; exact enough for the edge ramp of round shapes.
  return [=](Vec2 p) {
    const Vec2 q{(p.x - c.x) / rx, (p.y - c.y) / ry};
    const float k = Length(q);
    if (k < 1e-6f) return -std::min(rx, ry);
    const Vec2 g{q.x / rx, q.y / ry};
    // Dividing by the slope turns the scaled distance back into pixels: with radii 10 and 5, a
    // point 12 to the right has k = 1.2 and Length(g) = 0.12, so 0.2 * 1.2 / 0.12 = 2. At the
    // centre the slope vanishes, hence the separate answer above.
    return (k - 1.f) * k / std::max(Length(g), 1e-6f);
  };
}

Sdf RoundRect(Vec2 c, float halfW, float halfH, float radius) {
  radius = std::min({radius, halfW, halfH});
  return [=](Vec2 p) {
    // qx and qy measure from the corner circles' centres. With halves 10 and 5 and radius 2, a
    // point 12 to the right has qx = 4 and qy = -3, so the result is 4 - 2 = 2.
    const float qx = std::abs(p.x - c.x) - halfW + radius;
    const float qy = std::abs(p.y - c.y) - halfH + radius;
    const float outside = Length({std::max(qx, 0.f), std::max(qy, 0.f)});
    return outside + std::min(std::max(qx, qy), 0.f) - radius;
  };
}

Sdf Ring(Vec2 c, float radius, float thickness) {
  // radius is the middle of the band: 10 with thickness 4 paints from 8 to 12.
  return [=](Vec2 p) { return std::abs(Length(p - c) - radius) - thickness / 2.f; };
}

Sdf Capsule(Vec2 a, Vec2 b, float r) {
  return [=](Vec2 p) {
    const Vec2 pa = p - a;
    const Vec2 ba = b - a;
    // h is the nearest point's place along the segment, held to 0..1 so the ends are round. If a
    // and b coincide, the floor on the divisor keeps h finite and a circle results.
    const float h = std::clamp(Dot(pa, ba) / std::max(Dot(ba, ba), 1e-6f), 0.f, 1.f);
    return Length(pa - ba * h) - r;
  };
}

Sdf Polygon(std::vector<Vec2> v) {
  return [v = std::move(v)](Vec2 p) {
    const std::size_t n = v.size();
    // Fewer than three corners enclose nothing, so each point counts as far outside and Fill
    // paints nothing.
    if (n < 3) return 1e9f;
    float d = Dot(p - v[0], p - v[0]);
    float s = 1.f;
    for (std::size_t i = 0, j = n - 1; i < n; j = i, ++i) {
      const Vec2 e = v[j] - v[i];
      const Vec2 w = p - v[i];
      const Vec2 b = w - e * std::clamp(Dot(w, e) / std::max(Dot(e, e), 1e-9f), 0.f, 1.f);
      d = std::min(d, Dot(b, b));
      // An edge whose height range holds p and that lies to one side of it flips the sign, so an
      // odd number of crossings means inside, whichever way the corners run. Testing >= at one end
      // and < at the other counts a shared corner once.
      const bool c1 = p.y >= v[i].y;
      const bool c2 = p.y < v[j].y;
      const bool c3 = e.x * w.y > e.y * w.x;
      if ((c1 && c2 && c3) || (!c1 && !c2 && !c3)) s = -s;
    }
    return s * std::sqrt(d);
  };
}

Sdf Star(Vec2 c, float outer, float inner, int points) {
  std::vector<Vec2> v;
  for (int i = 0; i < points * 2; ++i) {
    const float r = (i % 2 == 0) ? outer : inner;
    // Starts straight up, as y points down, then alternates outer and inner corners: 5 points make
    // 10 corners, 36 degrees apart.
    const float a = -kPi / 2.f + static_cast<float>(i) * kPi / static_cast<float>(points);
    v.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
  }
  return Polygon(std::move(v));
}

// The smaller distance wins, so a point is inside when it is inside either shape. For Intersect
// the larger value wins, and Subtract negates b first, which turns its outside into its inside.
Sdf Union(Sdf a, Sdf b) {
  return [a = std::move(a), b = std::move(b)](Vec2 p) { return std::min(a(p), b(p)); };
}
Sdf Intersect(Sdf a, Sdf b) {
  return [a = std::move(a), b = std::move(b)](Vec2 p) { return std::max(a(p), b(p)); };
}
Sdf Subtract(Sdf a, Sdf b) {
  return [a = std::move(a), b = std::move(b)](Vec2 p) { return std::max(a(p), -b(p)); };
}
Sdf Offset(Sdf a, float by) {
  return [a = std::move(a), by](Vec2 p) { return a(p) - by; };
}

}  // namespace shape

namespace paint {

Paint Solid(Color c) {
  return [c](Vec2) { return c; };
}

Paint Linear(Vec2 p0, Color c0, Vec2 p1, Color c1) {
  const Vec2 d = p1 - p0;
  // With both ends in one place the floor avoids dividing by zero, and the whole area takes c0.
  const float len2 = std::max(Dot(d, d), 1e-6f);
  return [=](Vec2 p) { return Mix(c0, c1, std::clamp(Dot(p - p0, d) / len2, 0.f, 1.f)); };
}

Paint Radial(Vec2 centre, float radius, Color inner, Color outer) {
  return
      [=](Vec2 p) { return Mix(inner, outer, std::clamp(Length(p - centre) / radius, 0.f, 1.f)); };
}

}  // namespace paint

Color Mix(Color a, Color b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
          a.a + (b.a - a.a) * t};
}

Color Shade(Color c, float factor) {
  // From 1 up the colour moves toward white: 1.5 goes half way, 2 and more is white. Below 1 it
  // darkens by the factor. Alpha stays in both cases.
  if (factor >= 1.f) return Mix(c, {1.f, 1.f, 1.f, c.a}, std::min(1.f, factor - 1.f));
  return {c.r * factor, c.g * factor, c.b * factor, c.a};
}

Color WithAlpha(Color c, float a) {
  return {c.r, c.g, c.b, a};
}

Color Hex(std::uint32_t rgb, float alpha) {
  return Color::FromBytes(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                          static_cast<int>(rgb & 0xFF),
                          static_cast<int>(std::lround(alpha * 255.f)));
}

// Asks sdf at each pixel centre within bounds and blends paint in by the coverage found. bounds is
// a hard limit: what the shape has beyond it, its soft edge included, is cut off.
void Canvas::Fill(const Box& bounds, const Sdf& sdf, const Paint& paint, float softness) {
  const int x0 = std::max(0, static_cast<int>(std::floor(bounds.x0)));
  const int y0 = std::max(0, static_cast<int>(std::floor(bounds.y0)));
  const int x1 = std::min(width(), static_cast<int>(std::ceil(bounds.x1)));
  const int y1 = std::min(height(), static_cast<int>(std::ceil(bounds.y1)));
  const float ramp = std::max(softness, 1e-3f);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const Vec2 p{static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f};
      // On the edge coverage is 0.5. With softness 4 it runs from 1 at 2 pixels inside to 0 at 2
      // pixels outside, so bounds need half the softness as margin.
      const float coverage = std::clamp(0.5f - sdf(p) / ramp, 0.f, 1.f);
      if (coverage > 0.f) image_.Blend(x, y, paint(p), coverage);
    }
  }
}

void Canvas::Stroke(const Box& bounds, const Sdf& sdf, Color color, float width) {
  // Folding the distance with abs makes a band centred on the edge, half the width to each side,
  // so bounds must leave at least width / 2 around the shape.
  Fill(
      bounds, [&](Vec2 p) { return std::abs(sdf(p)) - width / 2.f; }, paint::Solid(color));
}

void Canvas::Stamp(const Image& src, Vec2 centre, float scale, float degrees, Color tint) {
  if (src.empty() || scale <= 0.f) return;
  const float rad = degrees * kPi / 180.f;
  const float cs = std::cos(rad);
  const float sn = std::sin(rad);
  const float hw = static_cast<float>(src.width()) * scale / 2.f;
  const float hh = static_cast<float>(src.height()) * scale / 2.f;
  const float reach = std::sqrt(hw * hw + hh * hh) + 1.f;
  const int x0 = std::max(0, static_cast<int>(centre.x - reach));
  const int y0 = std::max(0, static_cast<int>(centre.y - reach));
  const int x1 = std::min(width(), static_cast<int>(centre.x + reach) + 1);
  const int y1 = std::min(height(), static_cast<int>(centre.y + reach) + 1);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      // Screen y points down, so a counter-clockwise turn on screen is a clockwise one here.
      const float dx = static_cast<float>(x) + 0.5f - centre.x;
      const float dy = static_cast<float>(y) + 0.5f - centre.y;
      // Each target pixel is turned back into the source, so no holes appear. At 90 degrees and
      // scale 1, a pixel one above the centre, dy = -1, reads one to the right of the source's
      // centre: the right side now points up.
      const float u = (dx * cs - dy * sn) / scale + static_cast<float>(src.width()) / 2.f;
      const float v = (dx * sn + dy * cs) / scale + static_cast<float>(src.height()) / 2.f;
      Color c = src.Sample(u, v);
      if (c.a <= 0.f) continue;
      c = {c.r * tint.r, c.g * tint.g, c.b * tint.b, c.a * tint.a};
      image_.Blend(x, y, c, 1.f);
    }
  }
}

// pad is the room for what reaches past the shape, such as a soft edge or half a stroke.
Box Around(Vec2 c, float halfW, float halfH, float pad) {
  return {c.x - halfW - pad, c.y - halfH - pad, c.x + halfW + pad, c.y + halfH + pad};
}

}  // namespace kestrova::sdl
