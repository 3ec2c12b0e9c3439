// Small value types shared by the scene model and the renderer.
#pragma once

#include <cmath>

namespace kestrova::engine {

// Plain float aggregates, passed and returned by value; their equality is exact per component, so
// computed values can differ by rounding alone.
struct Vec2 {
  float x = 0.f;
  float y = 0.f;
  friend Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
  friend Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
  friend Vec2 operator*(Vec2 a, float s) { return {a.x * s, a.y * s}; }
  friend bool operator==(Vec2, Vec2) = default;
};

// The factor isn't clamped: from 10 to 20, 0.5 gives 15 and 1.5 gives 25.
inline Vec2 Lerp(Vec2 a, Vec2 b, float t) {
  return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}
inline float Distance(Vec2 a, Vec2 b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// Defaults to 1 on each axis, where Vec2 defaults to 0.
struct Vec3 {
  float x = 1.f;
  float y = 1.f;
  float z = 1.f;
  friend Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
  friend bool operator==(Vec3, Vec3) = default;
};

// Colour with components in 0..1.
struct Color {
  float r = 1.f;
  float g = 1.f;
  float b = 1.f;
  float a = 1.f;
  // Bytes outside 0..255 aren't clamped: 51 gives 0.2, but 510 gives 2.
  static Color FromBytes(int r, int g, int b, int a = 255) {
    return {static_cast<float>(r) / 255.f, static_cast<float>(g) / 255.f,
            static_cast<float>(b) / 255.f, static_cast<float>(a) / 255.f};
  }
  friend bool operator==(Color, Color) = default;
};

}  // namespace kestrova::engine
