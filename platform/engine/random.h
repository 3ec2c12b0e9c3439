// Seedable uniform random source. Our own generator and distributions, so a seed gives the
// same numbers with every compiler and standard library.
#pragma once

#include <cstdint>

namespace kestrova::engine {

class Random {
 public:
  explicit Random(std::uint64_t seed = 0x6b657374726f7661ULL) { Seed(seed); }

  void Seed(std::uint64_t seed);
  std::uint64_t NextU64();
  // Uniform integer in [minInclusive, maxExclusive); returns minInclusive for an empty range.
  int Range(int minInclusive, int maxExclusive);
  // Uniform real in [minInclusive, maxInclusive].
  float Range(float minInclusive, float maxInclusive);
  // Uniform real in [0, 1).
  double Uniform01();

 private:
  std::uint64_t s_[4] = {};
};

}  // namespace kestrova::engine
