// Sound output on SDL2_mixer for the engine. Clips are the synthesized sounds of the asset
// catalogue, loaded on first play. The mixer parameter "EnableSounds" is a level in decibels
// as the game sets it: 1.0 plays at full volume, -80.0 mutes (anything at or below -80 is
// silent); sounds started while muted still run, silently, so their voices behave the same.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/engine/device.h"

struct Mix_Chunk;

namespace kestrova::sdl {

class Assets;

// Sends SDL's and ALSA's own messages to the debug log, so that a machine without a sound card
// starts with one line about it rather than a page of library errors. Open calls it.
void QuietPlatformLogs();

class MixerAudio : public engine::AudioSink {
 public:
  // Opens the sound device (one per process); null, with the reason logged, when there is none,
  // and the caller keeps the engine's silent sink.
  static std::unique_ptr<MixerAudio> Open(Assets& assets);
  ~MixerAudio() override;

  std::uint64_t Play(const std::string& clip, float volume, bool loop) override;
  void Stop(std::uint64_t voice) override;
  bool IsPlaying(std::uint64_t voice) const override;
  void SetMixerParameter(const std::string& name, float value) override;
  std::optional<float> GetMixerParameter(const std::string& name) const override;

  // 0..1, from "EnableSounds".
  float masterGain() const { return master_; }
  // The channel volume (0..128) a voice plays at, for checks; -1 when the voice is gone.
  int VoiceVolume(std::uint64_t voice) const;

 private:
  explicit MixerAudio(Assets& assets);
  Mix_Chunk* Chunk(const std::string& clip);
  int ChannelOf(std::uint64_t voice) const;

  Assets& assets_;
  std::map<std::string, Mix_Chunk*> chunks_;
  std::set<std::string> unknown_;
  std::vector<std::uint64_t> channelVoice_;
  std::map<std::string, float> parameters_;
  float master_ = 1.f;
  std::uint64_t next_ = 1;
};

}  // namespace kestrova::sdl
