/*
 * Plays the catalogue's sounds through SDL_mixer and answers each Play with a voice number of its
 * own. Play gets the clip's chunk, built on first use, starts it on a free channel and notes the
 * voice in channelVoice_; Stop, IsPlaying and VoiceVolume find the channel through that table.
 * Overall loudness is the mixer's master volume, kept apart from the channel volumes. The device
 * belongs to the whole process, so gOpen lets one MixerAudio exist at a time.
 */
#include "platform/sdl/audio.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#ifdef KESTROVA_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

#include "assets/asset_names.h"
#include "platform/sdl/assets.h"
#include "platform/sdl/synth.h"

namespace kestrova::sdl {
namespace {

constexpr int kChannels = 32;
bool gOpen = false;

// The result is capped at 1, which 0 dB already reaches; 1 dB would be about 1.12. -20 dB gives
// 0.1, which SetMixerParameter turns into a master volume of 13 out of 128.
float GainOf(float decibels) {
  if (decibels <= -80.f) return 0.f;
  return std::min(1.f, std::pow(10.f, decibels / 20.f));
}

#ifdef KESTROVA_HAVE_ALSA
// ALSA writes every failed probe of a machine without a sound card to stderr itself; its
// messages go to the debug log instead.
void AlsaToLog(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  spdlog::debug("audio: alsa {}:{} {}: {}{}", file ? file : "", line, function ? function : "",
                text, err ? fmt::format(" ({})", snd_strerror(err)) : std::string());
}
#endif

void SdlToLog(void*, int category, SDL_LogPriority priority, const char* message) {
  // SDL's own messages are detail for whoever debugs the platform, not news for the player.
  const auto level =
      priority >= SDL_LOG_PRIORITY_ERROR ? spdlog::level::warn : spdlog::level::debug;
  spdlog::log(level, "sdl ({}): {}", category, message);
}

}  // namespace

void QuietPlatformLogs() {
  SDL_LogSetOutputFunction(SdlToLog, nullptr);
#ifdef KESTROVA_HAVE_ALSA
  snd_lib_error_set_handler(AlsaToLog);
#endif
}

std::unique_ptr<MixerAudio> MixerAudio::Open(Assets& assets) {
  QuietPlatformLogs();
  if (gOpen) {
    spdlog::error("audio: the sound device is already open");
    return nullptr;
  }
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    spdlog::info("audio: no sound system ({}); playing silently", SDL_GetError());
    return nullptr;
  }
  if (Mix_OpenAudio(kSampleRate, AUDIO_S16SYS, 2, 1024) != 0) {
    spdlog::info("audio: no sound device ({}); playing silently", Mix_GetError());
    // Gives back the subsystem started just above; after a success the destructor does this.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return nullptr;
  }
  gOpen = true;
  return std::unique_ptr<MixerAudio>(new MixerAudio(assets));
}

MixerAudio::MixerAudio(Assets& assets) : assets_(assets) {
  Mix_AllocateChannels(kChannels);
  channelVoice_.assign(kChannels, 0);
  Mix_MasterVolume(MIX_MAX_VOLUME);
}

// Playback stops before the chunks are freed, because the mixer reads their samples while a
// channel plays. The device and the subsystem then close in the reverse order of Open, and
// clearing gOpen lets Open succeed again.
MixerAudio::~MixerAudio() {
  Mix_HaltChannel(-1);
  for (auto& [name, chunk] : chunks_) Mix_FreeChunk(chunk);
  Mix_CloseAudio();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  gOpen = false;
}

Mix_Chunk* MixerAudio::Chunk(const std::string& clip) {
  if (auto it = chunks_.find(clip); it != chunks_.end()) return it->second;
  if (unknown_.count(clip)) return nullptr;
  const auto* samples = assets_.FindSound(clip);
  if (!samples) {
    spdlog::warn("audio: no sound named '{}'", clip);
    unknown_.insert(clip);
    return nullptr;
  }
  const auto wave = WaveFile(*samples);
  // The mixer loads the sound into a buffer of its own, so `wave` may go out of scope afterwards.
  Mix_Chunk* chunk =
      Mix_LoadWAV_RW(SDL_RWFromConstMem(wave.data(), static_cast<int>(wave.size())), 1);
  if (!chunk) {
    spdlog::error("audio: cannot load '{}': {}", clip, Mix_GetError());
    unknown_.insert(clip);
    return nullptr;
  }
  chunks_[clip] = chunk;
  return chunk;
}

std::uint64_t MixerAudio::Play(const std::string& clip, float volume, bool loop) {
  const std::uint64_t voice = next_++;
  Mix_Chunk* chunk = Chunk(clip);
  if (!chunk) return voice;  // a voice that never plays
  const int channel = Mix_PlayChannel(-1, chunk, loop ? -1 : 0);
  if (channel < 0 || channel >= static_cast<int>(channelVoice_.size())) {
    spdlog::warn("audio: no free channel for '{}'", clip);
    return voice;
  }
  // Set for each sound, since a channel keeps the volume of the voice before it. A volume of 0.5
  // becomes 64.
  Mix_Volume(channel, static_cast<int>(std::lround(std::clamp(volume, 0.f, 1.f) * MIX_MAX_VOLUME)));
  // Overwriting the slot retires the voice that had this channel before, so a late Stop for that
  // one cannot cut off the new sound.
  channelVoice_[static_cast<std::size_t>(channel)] = voice;
  return voice;
}

int MixerAudio::ChannelOf(std::uint64_t voice) const {
  if (voice == 0) return -1;
  for (std::size_t i = 0; i < channelVoice_.size(); ++i)
    if (channelVoice_[i] == voice) return static_cast<int>(i);
  return -1;
}

void MixerAudio::Stop(std::uint64_t voice) {
  const int channel = ChannelOf(voice);
  if (channel < 0) return;
  Mix_HaltChannel(channel);
  channelVoice_[static_cast<std::size_t>(channel)] = 0;
}

// A finished sound leaves its voice in the table, so finding a channel is not enough and the mixer
// is asked too.
bool MixerAudio::IsPlaying(std::uint64_t voice) const {
  const int channel = ChannelOf(voice);
  return channel >= 0 && Mix_Playing(channel) != 0;
}

int MixerAudio::VoiceVolume(std::uint64_t voice) const {
  const int channel = ChannelOf(voice);
  if (channel < 0 || Mix_Playing(channel) == 0) return -1;
  // Passing -1 reads a volume without setting it. Channel 64 and master 13 give 832 / 128 = 6,
  // rounded down.
  return Mix_Volume(channel, -1) * Mix_MasterVolume(-1) / MIX_MAX_VOLUME;
}

void MixerAudio::SetMixerParameter(const std::string& name, float value) {
  parameters_[name] = value;
  if (name != assets::kEnableSoundsParameter) return;
  master_ = GainOf(value);
  Mix_MasterVolume(static_cast<int>(std::lround(master_ * MIX_MAX_VOLUME)));
}

std::optional<float> MixerAudio::GetMixerParameter(const std::string& name) const {
  auto it = parameters_.find(name);
  if (it == parameters_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestrova::sdl
