// Decoding, scaling and encoding of the pictures players bring in (a gallery photo, a picture
// from another player's record, a downloaded social picture) and Base64 for storing them as
// record text. Everything from outside is bounded: a file or a header that claims absurd sizes is
// refused with a reason before anything large is allocated.
//
//   auto image = imaging::DecodeFile(path);            // PNG or JPEG, by content
//   if (!image) log(image.error());
//   auto small = imaging::ScaleToFit(image.value(), 256);
//   auto jpeg = imaging::EncodeJpeg(small, 75);
//   std::string text = imaging::ToBase64(jpeg.value());
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrova::imaging {

// A value, or why there is none.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static Result Fail(std::string why) { return Result(Error{std::move(why)}); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).why; }

 private:
  struct Error {
    std::string why;
  };
  explicit Result(Error error) : v_(std::move(error)) {}
  std::variant<T, Error> v_;
};

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom, no padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  bool empty() const { return width <= 0 || height <= 0; }
};

// What a decoder accepts. The defaults take any photo a phone or camera makes.
struct Limits {
  std::size_t maxFileBytes = 32u * 1024 * 1024;
  int maxSide = 12000;
  std::uint64_t maxPixels = 50'000'000;
};

enum class Format { Png, Jpeg, Unknown };
// By the first bytes, whatever the file is called.
Format Sniff(std::string_view bytes);

struct Size {
  int width = 0;
  int height = 0;
};
// The dimensions in the header, checked against the limits, without decoding the pixels.
Result<Size> Probe(std::string_view bytes, const Limits& limits = {});

// With `atLeast` > 0, a JPEG may be decoded at a reduced size (1/2, 1/4 or 1/8, done by the
// decoder itself and much faster) as long as its longer side keeps at least `atLeast` pixels;
// for a picture that is to be scaled down to that size anyway. PNGs always come whole.
Result<Image> Decode(std::string_view bytes, const Limits& limits = {}, int atLeast = 0);
// Reads at most the limit's bytes; a larger file is refused before it is read.
Result<Image> DecodeFile(const std::filesystem::path& file, const Limits& limits = {},
                         int atLeast = 0);

// Scaled down so that neither side exceeds `maxSide`, keeping the aspect ratio (each side
// rounded, at least 1): every output pixel is the coverage-weighted mean of the source pixels
// under it. A picture that already fits comes back unchanged; nothing is ever enlarged.
Image ScaleToFit(const Image& image, int maxSide);

// Baseline JPEG, 4:2:0. JPEG has no transparency: transparent parts are laid over white.
Result<std::string> EncodeJpeg(const Image& image, int quality = 75);
Result<std::string> EncodePng(const Image& image);

// Standard Base64 (RFC 4648 alphabet, with padding).
std::string ToBase64(std::string_view bytes);
// Standard Base64; line breaks and blanks between the characters are skipped. At most
// `maxBytes` decoded bytes.
Result<std::string> FromBase64(std::string_view text, std::size_t maxBytes = Limits{}.maxFileBytes);

}  // namespace kestrova::imaging
