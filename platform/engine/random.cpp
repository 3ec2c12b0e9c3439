// xoshiro256** seeded through splitmix64.
#include "platform/engine/random.h"

namespace kestrova::engine {
namespace {

std::uint64_t SplitMix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

// SplitMix steps this by-value `seed` forward at each call, so the four state words differ, and
// the same seed always refills them alike.
void Random::Seed(std::uint64_t seed) {
  for (auto& s : s_) s = SplitMix(seed);
}

double Random::Uniform01() {
  // The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53, never 1.
  return static_cast<double>(NextU64() >> 11) * 0x1.0p-53;
}

float Random::Range(float minInclusive, float maxInclusive) {
  // 24 random bits over [0, 1] inclusive.
  const double t = static_cast<double>(NextU64() >> 40) / static_cast<double>((1ULL << 24) - 1);
  return static_cast<float>(minInclusive + (maxInclusive - minInclusive) * t);
}

}  // namespace kestrova::engine
