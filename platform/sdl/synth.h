// The game's sounds, synthesized in code: short tones, chimes and filtered noise shaped by
// envelopes. Deterministic (a fixed noise seed per sound), so every build sounds the same.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "assets/asset_names.h"

namespace kestrova::sdl {

inline constexpr int kSampleRate = 44100;

// Mono 16-bit samples of a sound of the catalogue.
std::vector<std::int16_t> Synthesize(assets::Sound sound);
// The same by name; empty for a name that is not in the catalogue.
std::vector<std::int16_t> Synthesize(std::string_view name);

// A RIFF/WAVE file holding the samples, the form the mixer loads from memory.
std::vector<std::uint8_t> WaveFile(const std::vector<std::int16_t>& samples);

}  // namespace kestrova::sdl
