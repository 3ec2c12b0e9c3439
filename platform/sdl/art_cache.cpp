// File layout, all numbers little-endian as this machine writes them (a file from a machine of
// another byte order fails the checks and is drawn again):
//   "KSTVART\n", u32 layout, u32 art version, u64 stamp, u32 name length, the name,
//   f32 fps, i32 slice left, top, right, bottom, f32 slice units per pixel, u32 frame count,
//   per frame u32 width and height, the frames' RGBA bytes, u64 checksum of all before it.
#include "platform/sdl/art_cache.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kestrova::sdl {
namespace {

// Keeps drawn sprites on disk, one file per name, so a later run can read the pixels back instead
// of drawing them. Store packs a sprite into one byte buffer, ends it with a checksum and renames
// it into place. Load reads the whole file, checks it from the outside in and gives a sprite only
// when everything matches. Both take their path from FileFor, and an empty path turns the cache
// off for that call. Failures end in an empty result or a counter in stats_, so the caller can
// still draw the picture itself.
constexpr char kMagic[8] = {'K', 'S', 'T', 'V', 'A', 'R', 'T', '\n'};
// Load accepts this value alone, so raise it whenever the order or width of the stored fields
// changes.
constexpr std::uint32_t kLayout = 1;
constexpr std::uint32_t kMaxSide = 4096;
// Store skips sprites above this count because Load would reject them.
constexpr std::uint32_t kMaxFrames = 64;

// Four independent lanes of multiply-and-rotate over 8-byte words: fast enough that checking a
// large picture costs a fraction of reading it.
std::uint64_t Checksum(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t lane[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                           0x082EFA98EC4E6C89ull};
  const auto mix = [](std::uint64_t h, std::uint64_t v) {
    h ^= v * kMul;
    h = (h << 29) | (h >> 35);
    return h * 0xBF58476D1CE4E5B9ull;
  };
  // Whole 32-byte blocks go through the lanes and the rest is mixed byte by byte: 70 bytes make
  // two blocks and a tail of 6.
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32)
    for (int k = 0; k < 4; ++k) {
      std::uint64_t v = 0;
      std::memcpy(&v, data + i + static_cast<std::size_t>(k) * 8, 8);
      lane[k] = mix(lane[k], v);
    }
  // Starting from the size makes the length part of the result, and folding the lanes in one after
  // another makes their order count.
  std::uint64_t h = size;
  for (std::uint64_t l : lane) h = mix(h, l);
  for (; i < size; ++i) h = mix(h, data[i]);
  return h;
}

class Writer {
 public:
  template <typename T>
  void Put(T v) {
    // Copies the value's raw bytes, so T must be a plain fixed-width type; a pointer or a padded
    // struct would not read back meaningfully.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    bytes.insert(bytes.end(), p, p + sizeof v);
  }
  void Put(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
  }
  std::vector<std::uint8_t> bytes;
};

// A cursor over bytes it does not own; the buffer must outlive it and any pointer from Take.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  template <typename T>
  bool Get(T& v) {
    // Compares against the bytes left rather than moving the pointer first, so a short buffer
    // leaves both v and the cursor untouched.
    if (static_cast<std::size_t>(end_ - p_) < sizeof v) return false;
    std::memcpy(&v, p_, sizeof v);
    p_ += sizeof v;
    return true;
  }
  const std::uint8_t* Take(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return nullptr;
    const std::uint8_t* at = p_;
    p_ += n;
    return at;
  }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// The name becomes a file name, so dots and slashes are refused and the path stays directly inside
// the folder.
bool PlainName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

}  // namespace

ArtCache::ArtCache(std::filesystem::path folder, std::uint32_t version, std::uint64_t stamp)
    : folder_(std::move(folder)), version_(version), stamp_(stamp) {}

std::filesystem::path ArtCache::UserFolder() {
  // Only an absolute path counts; an unset, empty or relative value falls through to HOME, and
  // then to an empty path, which disables the cache.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
    return std::filesystem::path(xdg) / "kestrova";
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::filesystem::path(home) / ".cache" / "kestrova";
  return {};
}

std::filesystem::path ArtCache::FileFor(std::string_view name) const {
  if (folder_.empty() || !PlainName(name)) return {};
  return folder_ / (std::string(name) + ".art");
}

std::optional<Sprite> ArtCache::Load(std::string_view name) {
  const auto path = FileFor(name);
  if (path.empty()) return std::nullopt;
  // Opening at the end lets tellg give the file size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    ++stats_.misses;
    return std::nullopt;
  }
  // For a file that exists but cannot be used: counted apart from misses, and left in place until
  // a later Store replaces it.
  const auto reject = [&](const char* why) -> std::optional<Sprite> {
    spdlog::debug("art cache: {} not used ({}); drawing it again", path.string(), why);
    ++stats_.rejected;
    return std::nullopt;
  };
  const std::streamoff size = in.tellg();
  // The lower bound of 16 bytes, magic plus checksum, keeps the subtractions below from wrapping;
  // it also catches a tellg result of -1. The upper bound of 1 GiB limits the allocation.
  if (size < static_cast<std::streamoff>(sizeof kMagic + 8) || size > (std::streamoff{1} << 30))
    return reject("wrong size");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return reject("unreadable");

  std::uint64_t stored = 0;
  std::memcpy(&stored, bytes.data() + bytes.size() - 8, 8);
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return reject("not a picture file");
  if (Checksum(bytes.data(), bytes.size() - 8) != stored) return reject("damaged");
  Reader r(bytes.data() + sizeof kMagic, bytes.size() - sizeof kMagic - 8);
  std::uint32_t layout = 0, version = 0, nameLength = 0, frames = 0;
  std::uint64_t stamp = 0;
  if (!r.Get(layout) || layout != kLayout) return reject("other layout");
  if (!r.Get(version) || version != version_) return reject("other art version");
  if (!r.Get(stamp) || stamp != stamp_) return reject("other fonts");
  // The name inside must match too, which catches a file that was copied or renamed to another
  // picture's name.
  if (!r.Get(nameLength) || nameLength != name.size()) return reject("other picture");
  const std::uint8_t* stored_name = r.Take(nameLength);
  if (!stored_name || std::memcmp(stored_name, name.data(), nameLength) != 0)
    return reject("other picture");
  // The id and fromOutside are not stored, so a loaded sprite has their defaults.
  Sprite sprite;
  std::int32_t l = 0, t = 0, rt = 0, b = 0;
  if (!r.Get(sprite.fps) || !r.Get(l) || !r.Get(t) || !r.Get(rt) || !r.Get(b) ||
      !r.Get(sprite.slice.unitsPerPixel) || !r.Get(frames))
    return reject("truncated");
  sprite.slice.left = l;
  sprite.slice.top = t;
  sprite.slice.right = rt;
  sprite.slice.bottom = b;
  if (frames == 0 || frames > kMaxFrames) return reject("bad frame count");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes(frames);
  std::size_t payload = 0;
  for (auto& [w, h] : sizes) {
    if (!r.Get(w) || !r.Get(h) || w == 0 || h == 0 || w > kMaxSide || h > kMaxSide)
      return reject("bad frame size");
    // Widened before multiplying; a 64 by 32 frame adds 8192 bytes.
    payload += static_cast<std::size_t>(w) * h * 4;
  }
  // With an exact match here, no Take in the loop below can run short and return null.
  if (r.left() != payload) return reject("wrong size");
  for (const auto& [w, h] : sizes) {
    Image image(static_cast<int>(w), static_cast<int>(h));
    const std::size_t n = static_cast<std::size_t>(w) * h * 4;
    std::memcpy(image.data(), r.Take(n), n);
    sprite.frames.push_back(std::move(image));
  }
  ++stats_.hits;
  return sprite;
}

void ArtCache::Store(std::string_view name, const Sprite& sprite) {
  const auto path = FileFor(name);
  if (path.empty() || sprite.frames.empty() || sprite.frames.size() > kMaxFrames) return;
  Writer w;
  w.Put(kMagic, sizeof kMagic);
  w.Put(kLayout);
  w.Put(version_);
  w.Put(stamp_);
  w.Put(static_cast<std::uint32_t>(name.size()));
  w.Put(name.data(), name.size());
  w.Put(sprite.fps);
  for (int v : {sprite.slice.left, sprite.slice.top, sprite.slice.right, sprite.slice.bottom})
    w.Put(static_cast<std::int32_t>(v));
  w.Put(sprite.slice.unitsPerPixel);
  w.Put(static_cast<std::uint32_t>(sprite.frames.size()));
  // All sizes come before any pixels, so Load can check the total before it creates an image.
  for (const Image& f : sprite.frames) {
    w.Put(static_cast<std::uint32_t>(f.width()));
    w.Put(static_cast<std::uint32_t>(f.height()));
  }
  for (const Image& f : sprite.frames)
    w.Put(f.data(), static_cast<std::size_t>(f.width()) * f.height() * 4);
  // The checksum is computed before Put appends it, so it covers everything except itself.
  w.Put(Checksum(w.bytes.data(), w.bytes.size()));

  // A private temporary name, then a rename: a reader (another copy of the game) sees the old
  // file or the new one, never half of one.
  static std::atomic<unsigned> counter{0};
  // Process id and counter keep parallel writers apart; staying in the same folder keeps the
  // rename within one filesystem.
  const auto temp = folder_ / (std::string(name) + ".art.tmp-" + std::to_string(getpid()) + "-" +
                               std::to_string(counter++));
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  bool ok = !ec;
  if (ok) {
    // The flush brings write errors into ok, and the scope closes the file before it is renamed.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    ok = out &&
         out.write(reinterpret_cast<const char*>(w.bytes.data()),
                   static_cast<std::streamsize>(w.bytes.size())) &&
         out.flush();
  }
  if (ok) {
    std::filesystem::rename(temp, path, ec);
    ok = !ec;
  }
  if (!ok) {
    std::filesystem::remove(temp, ec);
    ++stats_.writeFailures;
    // Once per catalogue: a read-only or full disk only costs the time of drawing.
    if (!warned_)
      spdlog::warn("art cache: cannot write into {}; pictures are drawn at every start",
                   folder_.string());
    warned_ = true;
    return;
  }
  ++stats_.written;
}

}  // namespace kestrova::sdl
