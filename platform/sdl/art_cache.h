// Built-in pictures kept on disk between runs, so a start does not wait for the art to be drawn
// again. One file per picture in the cache folder, written atomically (a temporary file renamed
// over the old one); a file is used only when it is whole (its checksum holds), names the same
// picture and was drawn by the same art version with the same fonts. Anything else (a corrupt,
// truncated or foreign file, an older version) is ignored, and the picture is drawn and stored
// again.
//
//   ArtCache cache(ArtCache::UserFolder(), kArtVersion, fontStamp);
//   if (auto sprite = cache.Load("board")) ...; else cache.Store("board", drawn);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/sdl/art.h"

namespace kestrova::sdl {

class ArtCache {
 public:
  struct Stats {
    int hits = 0;
    int misses = 0;    // no file
    int rejected = 0;  // a file that was not usable (damaged, foreign, other version or fonts)
    int written = 0;
    int writeFailures = 0;
  };

  // `stamp` stands for everything besides the art version that changes the pixels (the fonts).
  ArtCache(std::filesystem::path folder, std::uint32_t version, std::uint64_t stamp);

  // The user's cache folder for the game: $XDG_CACHE_HOME/kestrova, else ~/.cache/kestrova;
  // empty when neither can be found.
  static std::filesystem::path UserFolder();

  std::optional<Sprite> Load(std::string_view name);
  void Store(std::string_view name, const Sprite& sprite);

  // The file that holds a picture (empty for a name that is not a plain file name).
  std::filesystem::path FileFor(std::string_view name) const;
  const std::filesystem::path& folder() const { return folder_; }
  const Stats& stats() const { return stats_; }

 private:
  std::filesystem::path folder_;
  std::uint32_t version_;
  std::uint64_t stamp_;
  Stats stats_;
  bool warned_ = false;
};

}  // namespace kestrova::sdl
