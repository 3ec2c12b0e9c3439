// Time and randomness as the backend sees them, both injectable: tests replace the clock to
// control expiry and last-updated times, and seed the random source to get the same ids.
#pragma once

#include <cstdint>
#include <functional>

namespace kestrova::backend {

// Whole seconds since the Unix epoch.
using UnixClock = std::function<std::int64_t()>;
UnixClock SystemClock();

// Uniform 64-bit values.
using RandomSource = std::function<std::uint64_t()>;
// Unpredictable values from the operating system (libsodium); the production default.
RandomSource SecureRandom();
// The same sequence for the same seed (SplitMix64): for tests and simulations only, since
// anyone who knows the seed can predict every id it gives.
RandomSource SeededRandom(std::uint64_t seed);

}  // namespace kestrova::backend
