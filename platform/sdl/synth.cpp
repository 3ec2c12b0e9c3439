/*
 * Computes short mono 16-bit sound effects from sine tones and filtered noise. Each recipe mixes
 * notes into a float buffer of fixed length, which is then levelled and converted to samples. A
 * table indexed by the sound's enum value picks the recipe, and the samples can be wrapped as a
 * WAV file. Noise comes from seeded generators, so a sound comes out the same on each call.
 */
#include "platform/sdl/synth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "assets/asset_names.h"

namespace kestrova::sdl {
namespace {

constexpr double kTau = 6.283185307179586;

// Notes add onto what the buffer already holds, so they may overlap, and whatever runs past the
// end is cut off. Noise and NextUnit advance the same generator, so reordering those calls in a
// recipe changes its sound.
class Track {
 public:
  explicit Track(double seconds, std::uint32_t seed = 1)
      : samples_(static_cast<std::size_t>(seconds * kSampleRate), 0.f), noise_(seed) {}

  // A tone with a quick attack and an exponential decay; `glide` multiplies the pitch over the
  // note. Harmonics give a rounder, bell-like or woody colour.
  void Tone(double at, double length, double freq, double amp, double decay = 6.0,
            double glide = 1.0, std::initializer_list<double> harmonics = {1.0}) {
    // Times are in seconds and must not be negative, since they become unsigned sample positions.
    const auto first = static_cast<std::size_t>(at * kSampleRate);
    const auto count = static_cast<std::size_t>(length * kSampleRate);
    double phase = 0.0;
    for (std::size_t i = 0; i < count && first + i < samples_.size(); ++i) {
      const double t = static_cast<double>(i) / kSampleRate;
      const double f = freq * std::pow(glide, t / length);
      // The phase is summed step by step because the pitch moves during a glide; computing it from
      // the current pitch and time would bend the wave wrongly. A 880 Hz note with glide 0.25 ends
      // at 220 Hz.
      phase += kTau * f / kSampleRate;
      // The 4 ms ramp keeps the note from starting with a click. Decay is per second: at 6, the
      // level is down to about 5 percent after half a second.
      const double env = std::min(1.0, t / 0.004) * std::exp(-decay * t);
      double v = 0.0;
      int k = 1;
      // The n-th weight belongs to n times the base pitch, so {1.0, 0.3} adds the octave at 30
      // percent.
      for (double h : harmonics) v += h * std::sin(phase * k++);
      samples_[first + i] += static_cast<float>(amp * env * v);
    }
  }

  // A burst of low-passed noise: clicks, rattles and thuds.
  void Noise(double at, double length, double amp, double decay, double smoothing) {
    const auto first = static_cast<std::size_t>(at * kSampleRate);
    const auto count = static_cast<std::size_t>(length * kSampleRate);
    double low = 0.0;
    for (std::size_t i = 0; i < count && first + i < samples_.size(); ++i) {
      const double t = static_cast<double>(i) / kSampleRate;
      // One-pole low-pass: each sample moves this fraction of the way to the new noise value.
      // Small values sound dull, and 1 would leave the noise unfiltered.
      low += (NextNoise() - low) * smoothing;
      samples_[first + i] += static_cast<float>(amp * std::exp(-decay * t) * low);
    }
  }

  // Linear congruential step that relies on 32-bit wraparound. The top 24 bits are divided by
  // 2^24, so the result is at least 0 and below 1.
  double NextUnit() {
    noise_ = noise_ * 1664525u + 1013904223u;
    return static_cast<double>(noise_ >> 8) / 16777216.0;
  }

  std::vector<std::int16_t> Finish() const {
    // Starting above zero keeps the division below defined for a silent track.
    float peak = 1e-6f;
    for (float s : samples_) peak = std::max(peak, std::abs(s));
    // Only ever turns the mix down: a peak of 1.7 gives gain 0.5, while a peak of 0.5 keeps gain
    // 1.
    const float gain = std::min(1.f, 0.85f / peak);
    std::vector<std::int16_t> out(samples_.size());
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      // Short fade at the end so no sound stops with a click.
      const std::size_t left = samples_.size() - i;
      const float fade = left < 256 ? static_cast<float>(left) / 256.f : 1.f;
      out[i] = static_cast<std::int16_t>(std::lround(samples_[i] * gain * fade * 32767.f));
    }
    return out;
  }

 private:
  double NextNoise() { return NextUnit() * 2.0 - 1.0; }
  std::vector<float> samples_;
  std::uint32_t noise_;
};

const double kC5 = 523.25, kE5 = 659.25, kG5 = 783.99, kC6 = 1046.5, kA4 = 440.0, kE4 = 329.63,
             kG4 = 392.0, kD5 = 587.33;

std::vector<std::int16_t> DiceRoll() {
  Track t(0.62, 11);
  // Dice tumbling in a cup: a run of clicks that thin out, each a noise tick plus a woody knock.
  double at = 0.0;
  for (int i = 0; i < 14; ++i) {
    const double amp = 0.9 - 0.04 * i;
    t.Noise(at, 0.03, amp, 140.0, 0.55);
    t.Tone(at, 0.05, 900.0 + 500.0 * t.NextUnit(), amp * 0.35, 80.0, 0.8, {1.0, 0.4});
    // 25 to 53 ms at random, plus 2.5 ms more for each click already played, so the run slows
    // down.
    at += 0.025 + 0.028 * t.NextUnit() + 0.0025 * i;
  }
  t.Tone(at, 0.08, 220.0, 0.5, 40.0, 0.7, {1.0, 0.5, 0.2});
  return t.Finish();
}

// Variants 0, 1 and 2 sound at 480, 550 and 620 Hz, each with its own noise seed.
std::vector<std::int16_t> StepSound(int variant) {
  Track t(0.12, 20 + static_cast<std::uint32_t>(variant));
  const double f = 480.0 + 70.0 * variant;
  t.Tone(0.0, 0.11, f, 0.8, 45.0, 0.85, {1.0, 0.35, 0.15});
  t.Noise(0.0, 0.02, 0.3, 200.0, 0.4);
  return t.Finish();
}

std::vector<std::int16_t> PawnCaptured() {
  Track t(0.6, 31);
  t.Tone(0.0, 0.45, 880.0, 0.6, 4.0, 0.25, {1.0, 0.3});
  // The thud starts while the falling tone, which lasts until 0.45 s, is still fading.
  t.Noise(0.34, 0.25, 0.7, 18.0, 0.08);
  t.Tone(0.34, 0.25, 110.0, 0.7, 14.0, 0.7, {1.0, 0.5});
  return t.Finish();
}

std::vector<std::int16_t> PawnHome() {
  Track t(0.9, 41);
  const double notes[] = {kC5, kE5, kG5, kC6};
  for (int i = 0; i < 4; ++i) t.Tone(0.08 * i, 0.6, notes[i], 0.45, 5.0, 1.0, {1.0, 0.3, 0.12});
  return t.Finish();
}

std::vector<std::int16_t> Win() {
  Track t(1.9, 51);
  const double run[] = {kG4, kC5, kE5, kG5};
  for (int i = 0; i < 4; ++i) t.Tone(0.12 * i, 0.3, run[i], 0.4, 6.0, 1.0, {1.0, 0.5, 0.25});
  // The chord follows the four-note run and ends at 1.85 s, just inside the track.
  for (double f : {kC5, kE5, kG5, kC6}) t.Tone(0.5, 1.35, f, 0.3, 2.2, 1.0, {1.0, 0.4, 0.2, 0.1});
  for (int i = 0; i < 10; ++i)
    t.Tone(0.55 + 0.09 * i, 0.15, 2000.0 + 900.0 * t.NextUnit(), 0.06, 25.0);
  return t.Finish();
}

std::vector<std::int16_t> MyTurn() {
  Track t(0.55, 61);
  t.Tone(0.0, 0.4, kE5, 0.5, 7.0, 1.0, {1.0, 0.25});
  t.Tone(0.12, 0.42, kA4 * 2.0, 0.5, 6.0, 1.0, {1.0, 0.25});
  return t.Finish();
}

std::vector<std::int16_t> TimerWarning() {
  // Ticks that speed up over the last seconds of a turn.
  Track t(5.0, 71);
  double at = 0.0;
  double gap = 0.5;
  while (at < 4.9) {
    t.Tone(at, 0.08, 1320.0, 0.5, 45.0, 1.0, {1.0, 0.2});
    at += gap;
    // Each gap is 7 percent shorter than the last: 0.5, 0.465, then about 0.432 s, with 0.16 s as
    // the floor.
    gap = std::max(0.16, gap * 0.93);
  }
  return t.Finish();
}

std::vector<std::int16_t> PlayerJoined() {
  Track t(0.45, 81);
  t.Tone(0.0, 0.3, kG4, 0.5, 9.0, 1.0, {1.0, 0.3});
  t.Tone(0.11, 0.33, kD5, 0.5, 8.0, 1.0, {1.0, 0.3});
  return t.Finish();
}

std::vector<std::int16_t> PlayerLeft() {
  Track t(0.5, 91);
  t.Tone(0.0, 0.3, kD5, 0.45, 9.0, 1.0, {1.0, 0.3});
  // The second note is lower and also sags, from about 330 to 310 Hz.
  t.Tone(0.13, 0.36, kE4, 0.45, 7.0, 0.94, {1.0, 0.3});
  return t.Finish();
}

std::vector<std::int16_t> OpponentTurn() {
  // Softer and lower than the local turn's chime: someone else is on the move.
  Track t(0.4, 65);
  t.Tone(0.0, 0.32, kG4, 0.35, 9.0, 1.0, {1.0, 0.2});
  t.Tone(0.1, 0.3, kC5, 0.3, 9.0, 1.0, {1.0, 0.2});
  return t.Finish();
}

using Recipe = std::vector<std::int16_t> (*)();
struct Entry {
  assets::Sound sound;
  Recipe recipe;
};

// One recipe per sound of the catalogue, in the catalogue's order.
constexpr std::array<Entry, assets::kSoundCount> kRecipes = {{
    {assets::Sound::DiceRoll, DiceRoll},
    {assets::Sound::PawnStep1, [] { return StepSound(0); }},
    {assets::Sound::PawnStep2, [] { return StepSound(1); }},
    {assets::Sound::PawnStep3, [] { return StepSound(2); }},
    {assets::Sound::PawnCaptured, PawnCaptured},
    {assets::Sound::PawnHome, PawnHome},
    {assets::Sound::Win, Win},
    {assets::Sound::MyTurn, MyTurn},
    {assets::Sound::OpponentTurn, OpponentTurn},
    {assets::Sound::TimerWarning, TimerWarning},
    {assets::Sound::PlayerJoined, PlayerJoined},
    {assets::Sound::PlayerLeft, PlayerLeft},
}};

// Lookup uses the enum value as the index, so entry i must hold sound i. An entry left out of the
// list is zero-filled, and its null recipe fails the check too.
constexpr bool EverySoundHasItsRecipe() {
  for (std::size_t i = 0; i < kRecipes.size(); ++i)
    if (static_cast<std::size_t>(kRecipes[i].sound) != i || kRecipes[i].recipe == nullptr)
      return false;
  return true;
}
static_assert(EverySoundHasItsRecipe(),
              "a sound of the catalogue (assets/asset_names.h) has no recipe here");

}  // namespace

// The value is used directly as an index, so it must be a sound of the catalogue.
std::vector<std::int16_t> Synthesize(assets::Sound sound) {
  return kRecipes[static_cast<std::size_t>(sound)].recipe();
}

// An unknown name gives an empty vector.
std::vector<std::int16_t> Synthesize(std::string_view name) {
  const auto sound = assets::FindSound(name);
  if (!sound) return {};
  return Synthesize(*sound);
}

// Writes a 44-byte header and then the samples, low byte first whatever the machine's byte order.
// Empty input gives just the header.
std::vector<std::uint8_t> WaveFile(const std::vector<std::int16_t>& samples) {
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out;
  out.reserve(44 + dataBytes);
  const auto text = [&](const char* s) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(s[i]));
  };
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  text("RIFF");
  // Counts what follows this field: 100 samples make 200 data bytes, so 236 here.
  u32(36 + dataBytes);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(kSampleRate);
  // Bytes per second; the next two fields are bytes per sample and bits per sample. All three must
  // change together with the sample format.
  u32(kSampleRate * 2);
  u16(2);
  u16(16);
  text("data");
  u32(dataBytes);
  for (std::int16_t s : samples) u16(static_cast<std::uint16_t>(s));
  return out;
}

}  // namespace kestrova::sdl
