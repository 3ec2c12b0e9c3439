// What the engine asks of the device: sound output with a mixer, vibration, the store page,
// quitting and screen capture. The null versions record every call so tests can read them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::engine {

// Sound and the other device services sit behind two abstract interfaces, so the engine runs
// without real hardware. A new Engine starts with the null versions, and SetAudio or SetDevice
// swaps in others. Play returns a voice number, which Stop and IsPlaying take to refer to that
// sound later. Mixer parameters are separate from voices and keyed by name.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual std::uint64_t Play(const std::string& clip, float volume, bool loop) = 0;
  virtual void Stop(std::uint64_t voice) = 0;
  virtual bool IsPlaying(std::uint64_t voice) const = 0;
  virtual void SetMixerParameter(const std::string& name, float value) = 0;
  virtual std::optional<float> GetMixerParameter(const std::string& name) const = 0;
};

// Plays nothing; keeps a log of what would have been heard.
class NullAudio : public AudioSink {
 public:
  struct Played {
    std::string clip;
    double at;
  };
  // The clock is read at each Play, so it must outlive this sink; with null every entry is stamped
  // 0.
  explicit NullAudio(const double* clock = nullptr) : clock_(clock) {}
  std::uint64_t Play(const std::string& clip, float volume, bool loop) override;
  void Stop(std::uint64_t voice) override;
  bool IsPlaying(std::uint64_t voice) const override;
  void SetMixerParameter(const std::string& name, float value) override;
  std::optional<float> GetMixerParameter(const std::string& name) const override;

  const std::vector<Played>& played() const { return played_; }
  int CountOf(const std::string& clip) const;
  // Empties the log only: looping voices, mixer values and the voice numbering carry on.
  void Clear() { played_.clear(); }

 private:
  const double* clock_;
  std::vector<Played> played_;
  // Holds looping voices only, so IsPlaying is false for a one-shot straight after Play.
  std::map<std::uint64_t, bool> voices_;
  std::map<std::string, float> mixer_;
  // One-shots use up numbers too: a one-shot gets 1, the loop after it 2.
  std::uint64_t next_ = 1;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual void Vibrate() = 0;
  virtual void OpenUrl(const std::string& url) = 0;
  virtual void Quit() = 0;
  virtual bool CaptureScreenshot(const std::string& path) = 0;
  virtual int ScreenWidth() const = 0;
  virtual int ScreenHeight() const = 0;
};

class NullDevice : public Device {
 public:
  void Vibrate() override { ++vibrations; }
  void OpenUrl(const std::string& url) override { openedUrls.push_back(url); }
  void Quit() override { quitRequested = true; }
  bool CaptureScreenshot(const std::string& path) override {
    screenshots.push_back(path);
    // False because no picture is written, even though the path is logged.
    return false;
  }
  int ScreenWidth() const override { return width; }
  int ScreenHeight() const override { return height; }

  int vibrations = 0;
  bool quitRequested = false;
  std::vector<std::string> openedUrls;
  std::vector<std::string> screenshots;
  int width = 720;
  int height = 1280;
};

}  // namespace kestrova::engine
