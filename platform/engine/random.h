// Seedable uniform random source. Our own generator and distributions, so a seed gives the
// same numbers with every compiler and standard library.
#pragma once

#include <cstdint>

namespace kestrova::engine {

class Random {
 public:
  explicit Random(std::uint64_t seed = 0x6b657374726f7661ULL) { Seed(seed); }

  void Seed(std::uint64_t seed);
  // xoshiro256**.
  std::uint64_t NextU64() {
    const std::uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  // Uniform integer in [minInclusive, maxExclusive); returns minInclusive for an empty range.
  // Inline, so that a constant range divides by a constant.
  int Range(int minInclusive, int maxExclusive) {
    if (maxExclusive <= minInclusive) return minInclusive;
    const std::uint64_t span = static_cast<std::uint64_t>(static_cast<std::int64_t>(maxExclusive) -
                                                          static_cast<std::int64_t>(minInclusive));
    // Rejection sampling keeps every value equally likely.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
    std::uint64_t r = NextU64();
    while (r >= limit) r = NextU64();
    return static_cast<int>(static_cast<std::int64_t>(minInclusive) +
                            static_cast<std::int64_t>(r % span));
  }
  // Uniform real in [minInclusive, maxInclusive].
  float Range(float minInclusive, float maxInclusive);
  // Uniform real in [0, 1).
  double Uniform01();

 private:
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4] = {};
};

}  // namespace kestrova::engine
