// The default clock and random sources of the backend.
#include "server/backend/sources.h"

#include <sodium.h>

#include <chrono>
#include <memory>

namespace kestrova::backend {

// Builds the callables that supply time and random numbers. The clock and the secure source keep
// no state of their own, while the seeded one advances a counter.
UnixClock SystemClock() {
  return [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  };
}

RandomSource SecureRandom() {
  [[maybe_unused]] const int rc = sodium_init();
  return [] {
    std::uint64_t value = 0;
    randombytes_buf(&value, sizeof value);
    return value;
  };
}

RandomSource SeededRandom(std::uint64_t seed) {
  // Copying a std::function copies its lambda, so the state is shared through a pointer: copies
  // continue one sequence instead of each repeating it.
  auto state = std::make_shared<std::uint64_t>(seed);
  return [state] {
    std::uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
}

}  // namespace kestrova::backend
