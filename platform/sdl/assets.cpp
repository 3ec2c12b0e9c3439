/*
 * Turns names into sprites and sounds and keeps them for later lookups. A picture request tries
 * the sprites already held, then the names known to be missing, then the disk cache, and last the
 * drawing code, which gets its texts and emojis from Glyphs. Pictures from outside enter through
 * AddSprite and replace one of the same name. Freshly drawn pictures wait in a queue that
 * SaveDrawnPictures empties into the cache.
 */
#include "platform/sdl/assets.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/engine/pictures.h"
#include "platform/imaging/imaging.h"
#include "platform/sdl/synth.h"

namespace kestrova::sdl {
namespace {

// Font folders: the XDG data folders first, then the usual system places.
std::vector<std::filesystem::path> FontFolders() {
  std::vector<std::filesystem::path> dirs;
  const char* xdg = std::getenv("XDG_DATA_DIRS");
  std::string list = xdg && *xdg ? xdg : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // `start` may equal the length, which is what a trailing colon leaves; the last piece is then
  // empty and skipped. "/a::/b" splits into "/a", an empty piece and "/b", so two folders are
  // added.
  while (start <= list.size()) {
    const std::size_t colon = list.find(':', start);
    const std::string dir =
        list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) dirs.emplace_back(std::filesystem::path(dir) / "fonts" / "truetype");
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  dirs.emplace_back("/usr/share/fonts/truetype");
  return dirs;
}

// A chosen path is taken or refused on its own: when it is not a regular file the result is empty,
// without falling back to the system folders. An empty `chosen` starts the search, and the first
// folder that has the file wins.
std::filesystem::path FindFont(const std::filesystem::path& chosen, std::string_view folder,
                               std::string_view file) {
  std::error_code ec;
  if (!chosen.empty())
    return std::filesystem::is_regular_file(chosen, ec) ? chosen : std::filesystem::path{};
  for (const auto& dir : FontFolders()) {
    const auto path = dir / folder / file;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return {};
}

// What the drawn pictures depend on besides the drawing code: the fonts (file, size and time,
// whether the emoji font opened) and the font library's version.
std::uint64_t FontStamp(const std::vector<std::filesystem::path>& fonts, bool emojiOpen) {
  std::uint64_t h = 1469598103934665603ull;
  const auto add = [&](std::uint64_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  for (const auto& font : fonts) {
    add(std::hash<std::string>{}(font.string()));
    std::error_code ec;
    const auto size = std::filesystem::file_size(font, ec);
    add(ec ? 0 : static_cast<std::uint64_t>(size));
    const auto time = std::filesystem::last_write_time(font, ec);
    add(ec ? 0 : static_cast<std::uint64_t>(time.time_since_epoch().count()));
  }
  add(emojiOpen ? 1 : 0);
  const SDL_version* ttf = TTF_Linked_Version();
  add(ttf ? (ttf->major * 10000u + ttf->minor * 100u + ttf->patch) : 0);
  return h;
}

}  // namespace

void SDL_SurfaceDeleter::operator()(SDL_Surface* surface) const {
  SDL_FreeSurface(surface);
}

Image ImageFromSurface(SDL_Surface* surface) {
  if (!surface) return {};
  std::unique_ptr<SDL_Surface, SDL_SurfaceDeleter> rgba(
      SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_RGBA32, 0));
  if (!rgba) return {};
  Image image(rgba->w, rgba->h);
  // Rows are copied one at a time because an SDL row may be padded: pitch can exceed w * 4, while
  // the image holds its rows without gaps.
  for (int y = 0; y < rgba->h; ++y)
    std::memcpy(
        image.data() + static_cast<std::size_t>(y) * rgba->w * 4,
        static_cast<const std::uint8_t*>(rgba->pixels) + static_cast<std::size_t>(y) * rgba->pitch,
        static_cast<std::size_t>(rgba->w) * 4);
  return image;
}

class Assets::Glyphs : public GlyphSource {
 public:
  explicit Glyphs(Assets& assets) : assets_(assets) {}

  Image Text(const std::string& utf8, int pixelSize) override {
    TTF_Font* font = assets_.Font(pixelSize);
    if (!font || utf8.empty()) return {};
    std::unique_ptr<SDL_Surface, SDL_SurfaceDeleter> s(
        TTF_RenderUTF8_Blended(font, utf8.c_str(), SDL_Color{255, 255, 255, 255}));
    return ImageFromSurface(s.get());
  }

  Image Emoji(const std::string& utf8) override {
    if (!assets_.emojiFont_ || utf8.empty()) return {};
    // A glyph the font lacks comes back as an empty box; skip it so the drawn face is used.
    Uint32 first = 0;
    // Decodes the first code point from its UTF-8 bytes: F0 9F 98 80 gives 0x1F000 + 0x600 + 0 =
    // 0x1F600. One- and two-byte characters leave `first` at 0, which skips the glyph check. The
    // size tests keep the reads inside the string.
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.c_str());
    if (s[0] >= 0xF0 && utf8.size() >= 4)
      first =
          ((s[0] & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
    else if (s[0] >= 0xE0 && utf8.size() >= 3)
      first = ((s[0] & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    if (first != 0 && !TTF_GlyphIsProvided32(assets_.emojiFont_, first)) return {};
    std::unique_ptr<SDL_Surface, SDL_SurfaceDeleter> surface(
        TTF_RenderUTF8_Blended(assets_.emojiFont_, utf8.c_str(), SDL_Color{255, 255, 255, 255}));
    return ImageFromSurface(surface.get());
  }

 private:
  Assets& assets_;
};

Assets::Assets(Options options) : glyphs_(std::make_unique<Glyphs>(*this)) {
  // Counted by SDL_ttf: each catalogue starts and stops its own share.
  if (TTF_Init() != 0) {
    spdlog::error("fonts: cannot start SDL_ttf: {}", TTF_GetError());
  } else {
    ttfStarted_ = true;
  }
  fontPath_ = FindFont(options.font, "dejavu", "DejaVuSans-Bold.ttf");
  if (fontPath_.empty())
    spdlog::error(
        "fonts: no interface font found (install fonts-dejavu-core); texts are not drawn");
  emojiFontPath_ = FindFont(options.emojiFont, "noto", "NotoColorEmoji.ttf");
  if (ttfStarted_ && !emojiFontPath_.empty()) {
    // A bitmap font: the size picks its one strike.
    emojiFont_ = TTF_OpenFont(emojiFontPath_.c_str(), 109);
    if (!emojiFont_)
      spdlog::warn("fonts: cannot open {}: {}; emojis are drawn faces", emojiFontPath_.string(),
                   TTF_GetError());
  } else {
    spdlog::warn(
        "fonts: no colour emoji font found (fonts-noto-color-emoji); emojis are drawn faces");
  }
  // The stamp is taken after the attempt to open the emoji font, since the outcome is part of it:
  // pictures drawn with the fallback faces are not reused once the font opens.
  if (!options.artCache.empty())
    artCache_ =
        std::make_unique<ArtCache>(options.artCache, options.artVersion,
                                   FontStamp({fontPath_, emojiFontPath_}, emojiFont_ != nullptr));
}

// Saving comes first, while the sprites and the cache still exist. The fonts must be closed before
// TTF_Quit, which is skipped when TTF_Init failed.
Assets::~Assets() {
  SaveDrawnPictures();
  for (auto& [size, font] : fonts_) TTF_CloseFont(font);
  if (emojiFont_) TTF_CloseFont(emojiFont_);
  if (ttfStarted_) TTF_Quit();
}

GlyphSource& Assets::glyphs() {
  return *glyphs_;
}

TTF_Font* Assets::Font(int pixelSize) {
  if (fontPath_.empty() || !ttfStarted_) return nullptr;
  pixelSize = std::clamp(pixelSize, 4, 400);
  if (auto it = fonts_.find(pixelSize); it != fonts_.end()) return it->second;
  TTF_Font* font = TTF_OpenFont(fontPath_.c_str(), pixelSize);
  if (!font) {
    spdlog::error("fonts: cannot open {} at {} px: {}", fontPath_.string(), pixelSize,
                  TTF_GetError());
    return nullptr;
  }
  // Texts are centred in their objects, so wrapped lines are too.
  TTF_SetFontWrappedAlign(font, TTF_WRAPPED_ALIGN_CENTER);
  fonts_[pixelSize] = font;
  return font;
}

// The map holds sprites by pointer, so adding other names does not move a returned one. A name
// that yields no picture goes into missing_, and later calls return null at once without drawing
// or logging again.
const Sprite* Assets::FindSprite(std::string_view name) {
  if (auto it = sprites_.find(name); it != sprites_.end()) return it->second.get();
  if (missing_.count(name)) return nullptr;
  std::optional<Sprite> made;
  if (artCache_) made = artCache_->Load(name);
  if (!made) {
    made = MakeSprite(name, *glyphs_);
    // Written later (SaveDrawnPictures), so the frame that needed it does not wait for the disk.
    if (artCache_ && made && !made->frames.empty()) unsaved_.emplace_back(name);
  }
  if (!made || made->frames.empty()) {
    spdlog::warn("assets: no picture named '{}'", name);
    missing_.emplace(name);
    return nullptr;
  }
  made->id = nextSpriteId_++;
  auto& slot = sprites_[std::string(name)];
  slot = std::make_unique<Sprite>(std::move(*made));
  return slot.get();
}

// Works from the oldest name on. A skipped name does not count towards `most`, and a stored one
// leaves the queue whatever Store achieves, so it is not tried again from this entry.
void Assets::SaveDrawnPictures(std::size_t most) {
  if (!artCache_) return;
  std::size_t saved = 0;
  while (!unsaved_.empty() && saved < most) {
    const std::string name = std::move(unsaved_.front());
    unsaved_.pop_front();
    // A built-in picture replaced by one from outside is not the drawn one any more.
    if (auto it = sprites_.find(name); it != sprites_.end() && !it->second->fromOutside) {
      artCache_->Store(name, *it->second);
      ++saved;
    }
  }
}

void Assets::AddSprite(std::string name, Sprite sprite) {
  if (sprite.frames.empty()) {
    spdlog::error("assets: picture '{}' has no frames; not added", name);
    return;
  }
  sprite.id = nextSpriteId_++;
  sprite.fromOutside = true;
  // sprites_ is searched first, so this matters once the added picture is erased again: the name
  // is then loaded or drawn afresh instead of giving null at once.
  missing_.erase(name);
  // This frees the earlier sprite of that name, so a pointer to it from FindSprite must not be
  // kept across the call.
  sprites_[std::move(name)] = std::make_unique<Sprite>(std::move(sprite));
}

bool Assets::AddSpriteFromMemory(std::string name, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) {
    spdlog::error("assets: picture '{}' is empty", name);
    return false;
  }
  // The stream reads `bytes` in place, without a copy. The 1 makes IMG_Load_RW close it, on
  // failure too, and the decoded surface no longer needs the bytes.
  SDL_RWops* rw = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
  std::unique_ptr<SDL_Surface, SDL_SurfaceDeleter> surface(rw ? IMG_Load_RW(rw, 1) : nullptr);
  Image image = ImageFromSurface(surface.get());
  if (image.empty()) {
    spdlog::error("assets: picture '{}' does not decode: {}", name, IMG_GetError());
    return false;
  }
  Sprite sprite;
  sprite.frames.push_back(std::move(image));
  AddSprite(std::move(name), std::move(sprite));
  return true;
}

bool Assets::AddSpriteFromFile(std::string name, const std::filesystem::path& file) {
  std::unique_ptr<SDL_Surface, SDL_SurfaceDeleter> surface(IMG_Load(file.c_str()));
  Image image = ImageFromSurface(surface.get());
  if (image.empty()) {
    spdlog::error("assets: cannot read picture {}: {}", file.string(), IMG_GetError());
    return false;
  }
  Sprite sprite;
  sprite.frames.push_back(std::move(image));
  AddSprite(std::move(name), std::move(sprite));
  return true;
}

// Works in two passes: names the engine no longer has are dropped, then new or changed ones are
// decoded. A name held at version 3 is decoded again when its entry says 4 and left alone while it
// says 3. The overall version is recorded last, so a call with nothing new ends at the first
// comparison.
void Assets::SyncRuntimePictures(const engine::Pictures& pictures) {
  if (runtimeSource_ == &pictures && runtimeVersion_ == pictures.version()) return;
  if (runtimeSource_ != &pictures) runtimeVersion_ = 0;  // another engine: look at everything
  runtimeSource_ = &pictures;
  const auto& entries = pictures.entries();
  for (auto it = runtime_.begin(); it != runtime_.end();) {
    if (entries.find(it->first) == entries.end()) {
      sprites_.erase(it->first);
      it = runtime_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [name, entry] : entries) {
    auto known = runtime_.find(name);
    if (known != runtime_.end() && known->second == entry.version) continue;
    // Noted before decoding, so a damaged picture is tried once and then left until its version
    // changes.
    runtime_[name] = entry.version;
    auto decoded = imaging::Decode(entry.bytes);
    if (!decoded) {
      spdlog::error("assets: picture '{}' does not decode: {}", name, decoded.error());
      // Erasing the sprite alone would let FindSprite draw a built-in picture of the same name in
      // its place; the entry in missing_ prevents that.
      sprites_.erase(name);
      missing_.emplace(name);
      continue;
    }
    const imaging::Image& pixels = decoded.value();
    Image image(pixels.width, pixels.height);
    std::memcpy(image.data(), pixels.rgba.data(), pixels.rgba.size());
    Sprite sprite;
    sprite.frames.push_back(std::move(image));
    AddSprite(name, std::move(sprite));
  }
  runtimeVersion_ = pictures.version();
}

// Samples are made on first request and kept. Map entries do not move, so the pointer holds while
// the catalogue lives. An unknown name is not remembered here, and each call for it runs
// Synthesize again.
const std::vector<std::int16_t>* Assets::FindSound(std::string_view name) {
  if (auto it = sounds_.find(name); it != sounds_.end()) return &it->second;
  auto samples = Synthesize(name);
  if (samples.empty()) return nullptr;
  auto& slot = sounds_[std::string(name)];
  slot = std::move(samples);
  return &slot;
}

}  // namespace kestrova::sdl
