// A tiny PNG writer (uncompressed deflate blocks: the pictures are small and made rarely) and
// the figure drawn into it.
#include "server/social/picture.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace kestrova::social {

namespace {

// Draws a placeholder picture for a user id and encodes it as a PNG without a compression library.
// GeneratedPicture hashes the id with the same CRC-32 that the PNG chunks use, takes a background
// colour from the hash and paints a figure into an RGB buffer, which Png wraps row by row in a
// zlib stream and then in chunks. Nothing random enters, so the same id and size give the same
// bytes.
std::uint32_t Crc32(const unsigned char* data, std::size_t size, std::uint32_t crc = 0) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void Put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// The length counts the data alone, while the checksum covers the four type bytes and the data,
// which is why both are joined in `body` first.
void Chunk(std::string& out, const char type[4], const std::string& data) {
  Put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  Put32(out, Crc32(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
}

std::string Png(int width, int height, const std::vector<unsigned char>& rgb) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * width));
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(reinterpret_cast<const char*>(rgb.data()) + static_cast<std::size_t>(y) * 3 * width,
               static_cast<std::size_t>(3 * width));
  }
  std::string z = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // A stored deflate block holds at most 65535 bytes, and its length is written low byte first,
  // followed by its complement. A 1024 x 1024 picture has 1024 * 3073 = 3146752 raw bytes and so
  // takes 49 blocks, the last of 1072 bytes with the final flag set.
  for (std::size_t pos = 0; pos < raw.size() || pos == 0;) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    const bool last = pos + n == raw.size();
    z.push_back(last ? '\x01' : '\x00');
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, pos, n);
    pos += n;
    if (last) break;
  }
  // The Adler-32 sum is taken over the raw rows including their filter bytes, and is stored high
  // byte first, unlike the block lengths.
  Put32(z, (b << 16) | a);
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  Put32(header, static_cast<std::uint32_t>(width));
  Put32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no lace
  Chunk(out, "IHDR", header);
  Chunk(out, "IDAT", z);
  Chunk(out, "IEND", "");
  return out;
}

}  // namespace

std::string GeneratedPicture(std::string_view userId, int width, int height) {
  width = std::clamp(width, 1, kMaxPictureSide);
  height = std::clamp(height, 1, kMaxPictureSide);
  const std::uint32_t h =
      Crc32(reinterpret_cast<const unsigned char*>(userId.data()), userId.size());
  // Seven bits of the hash per channel give 64 to 191, so the background stays darker than the
  // figure's 235.
  const unsigned char bg[3] = {static_cast<unsigned char>(64 + (h & 0x7F)),
                               static_cast<unsigned char>(64 + ((h >> 8) & 0x7F)),
                               static_cast<unsigned char>(64 + ((h >> 16) & 0x7F))};
  const unsigned char fg[3] = {235, 235, 235};
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  const double side = std::min(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // A head and shoulders, in units of the shorter side, centred.
      const double u = (x + 0.5 - width / 2.0) / side, v = (y + 0.5 - height / 2.0) / side;
      // The head is a circle of radius 0.2 around v = -0.12 and ends at v = 0.08; the shoulders
      // begin below 0.16, which leaves a gap between them.
      const bool head = u * u + (v + 0.12) * (v + 0.12) < 0.04;
      const bool body = v > 0.16 && u * u + (v - 0.5) * (v - 0.5) < 0.12;
      const unsigned char* c = head || body ? fg : bg;
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
    }
  }
  return Png(width, height, rgb);
}

}  // namespace kestrova::social
