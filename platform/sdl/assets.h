// The catalogue of pictures, fonts and sounds that the renderer and the mixer read by name.
// Built-in pictures are drawn on first use (so starting costs only what the first scene shows);
// pictures that arrive at run time (a player's own photo, a downloaded avatar) are added under
// a name of their own and can replace an earlier one. With a cache folder, drawn pictures are
// kept there and read back by later runs instead of being drawn again (see art_cache.h).
//
//   sdl::Assets assets;                       // finds the fonts on the system
//   picture.sprite = assets::kPawn;           // scene code names a built-in picture
//   assets.AddSpriteFromMemory("opponent_2", pngBytes);  // a picture from a player record
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sdl/art.h"
#include "platform/sdl/art_cache.h"

namespace kestrova::engine {
class Pictures;
}

struct SDL_Surface;
struct _TTF_Font;
typedef struct _TTF_Font TTF_Font;

namespace kestrova::sdl {

class Assets {
 public:
  struct Options {
    std::filesystem::path font;       // interface font; the system's DejaVu Sans Bold when empty
    std::filesystem::path emojiFont;  // colour emoji font; the system's Noto Color Emoji when empty
    // Folder for drawn built-in pictures (ArtCache::UserFolder() in the game); empty: every
    // picture is drawn in every run.
    std::filesystem::path artCache;
    std::uint32_t artVersion = kArtVersion;
  };

  explicit Assets(Options options);
  Assets() : Assets(Options{}) {}
  ~Assets();
  Assets(const Assets&) = delete;
  Assets& operator=(const Assets&) = delete;

  // A built-in picture or one added at run time; null (and one logged warning) for an unknown
  // name. The pointer stays valid until the name is replaced.
  const Sprite* FindSprite(std::string_view name);
  bool HasSprite(std::string_view name) { return FindSprite(name) != nullptr; }
  void AddSprite(std::string name, Sprite sprite);
  // Decodes a PNG or JPEG; a file or bytes that do not decode are logged and change nothing.
  bool AddSpriteFromFile(std::string name, const std::filesystem::path& file);
  bool AddSpriteFromMemory(std::string name, const std::vector<std::uint8_t>& bytes);
  // Catches up with an engine's runtime pictures: a name put or replaced since the last call is
  // decoded once (with the imaging library's bounds), a removed one is dropped. A picture that
  // does not decode is logged once per version and drawn as nothing.
  void SyncRuntimePictures(const engine::Pictures& pictures);

  // Mono 16-bit samples at kSampleRate; null for an unknown name.
  const std::vector<std::int16_t>* FindSound(std::string_view name);

  // The interface font at a pixel size (cached); null when no font could be opened.
  TTF_Font* Font(int pixelSize);
  bool hasFont() const { return !fontPath_.empty(); }
  bool hasEmojiFont() const { return emojiFont_ != nullptr; }
  GlyphSource& glyphs();
  // Null without a cache folder.
  const ArtCache* artCache() const { return artCache_.get(); }
  // Writes up to `most` of the pictures drawn since the last call into the cache folder. The
  // renderer saves one after each frame; the rest are saved when the catalogue closes.
  void SaveDrawnPictures(std::size_t most = static_cast<std::size_t>(-1));

  // Where the fonts were found (empty when missing).
  const std::filesystem::path& fontPath() const { return fontPath_; }
  const std::filesystem::path& emojiFontPath() const { return emojiFontPath_; }

 private:
  class Glyphs;
  friend class Glyphs;

  std::filesystem::path fontPath_;
  std::filesystem::path emojiFontPath_;
  TTF_Font* emojiFont_ = nullptr;
  std::map<int, TTF_Font*> fonts_;
  std::unique_ptr<Glyphs> glyphs_;
  std::unique_ptr<ArtCache> artCache_;
  std::deque<std::string> unsaved_;  // drawn, not yet in the cache folder
  std::map<std::string, std::unique_ptr<Sprite>, std::less<>> sprites_;
  std::map<std::string, std::vector<std::int16_t>, std::less<>> sounds_;
  std::set<std::string, std::less<>> missing_;
  // The runtime pictures taken over so far: name and the version that was decoded.
  std::map<std::string, std::uint64_t, std::less<>> runtime_;
  std::uint64_t runtimeVersion_ = 0;
  const engine::Pictures* runtimeSource_ = nullptr;
  std::uint64_t nextSpriteId_ = 1;
  bool ttfStarted_ = false;
};

// Converts between SDL surfaces and the painter's images (RGBA bytes).
struct SDL_SurfaceDeleter {
  void operator()(SDL_Surface* surface) const;
};
Image ImageFromSurface(SDL_Surface* surface);

}  // namespace kestrova::sdl
