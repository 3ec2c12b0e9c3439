/*
 * Turns PNG and JPEG bytes into RGBA pixels, shrinks them, encodes them again, and converts bytes
 * to and from Base64. A picture to be decoded passes its checks in a fixed order: byte count,
 * signature, size in the header, and only then is the pixel buffer allocated. Pixels are packed
 * rows of four bytes with colour not multiplied by alpha, the form that the scaler and both
 * encoders expect. Failures travel as text in a Result, and no state is kept between calls.
 */
#include "platform/imaging/imaging.h"

#include <png.h>
#include <sodium.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

namespace kestrova::imaging {
namespace {

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string SizeText(std::uint64_t bytes) {
  if (bytes >= 1024 * 1024) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes >= 1024) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Both sides positive and within the limits.
std::optional<std::string> CheckSize(int width, int height, const Limits& limits) {
  if (width <= 0 || height <= 0)
    return "the picture claims a size of " + std::to_string(width) + " x " +
           std::to_string(height) + " pixels";
  // Multiplied in 64 bits, because 65536 x 65536 would wrap to 0 in 32 bits and pass as small.
  if (width > limits.maxSide || height > limits.maxSide ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > limits.maxPixels)
    return "the picture is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels; at most " + std::to_string(limits.maxSide) + " on a side and " +
           std::to_string(limits.maxPixels / 1'000'000) + " million pixels are accepted";
  return std::nullopt;
}

std::optional<std::string> CheckBytes(std::size_t size, const Limits& limits) {
  if (size == 0) return std::string("the picture is empty");
  if (size > limits.maxFileBytes)
    return "the picture file has " + SizeText(size) + "; at most " + SizeText(limits.maxFileBytes) +
           " are accepted";
  return std::nullopt;
}

// Destroys the TurboJPEG handle on every way out of a scope. It can hold null, so users test h
// first; a copy would destroy the same handle twice.
struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

Result<Size> ProbeJpeg(std::string_view bytes, tjhandle h) {
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(h, Bytes(bytes), static_cast<unsigned long>(bytes.size()), &width,
                          &height, &subsampling, &colourspace) != 0)
    return Result<Size>::Fail(std::string("not a readable JPEG: ") + tjGetErrorStr2(h));
  return Size{width, height};
}

Result<Size> ProbePng(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return Result<Size>::Fail(std::string("not a readable PNG: ") + image.message);
  // The sides are unsigned 32-bit numbers; the clamp keeps a huge one from turning negative as an
  // int.
  const Size size{static_cast<int>(std::min<png_uint_32>(image.width, 0x7fffffff)),
                  static_cast<int>(std::min<png_uint_32>(image.height, 0x7fffffff))};
  // Needed because reading stops after the header; a completed read would release this state
  // itself.
  png_image_free(&image);
  return size;
}

// The smallest size the decoder can scale to whose longer side keeps `atLeast` pixels.
Size JpegTarget(Size full, int atLeast) {
  if (atLeast <= 0) return full;
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  Size best = full;
  // For 4000 x 3000 and atLeast 1000, 1/4 gives 1000 x 750 and qualifies, while 1/8 gives 500 x
  // 375 and is too small. If no reduction qualifies the full size stands, so the result may be
  // well above atLeast.
  for (int i = 0; factors && i < count; ++i) {
    const auto& f = factors[i];
    if (f.num >= f.denom) continue;  // only reductions
    const Size scaled{TJSCALED(full.width, f), TJSCALED(full.height, f)};
    if (std::max(scaled.width, scaled.height) >= atLeast &&
        static_cast<std::int64_t>(scaled.width) * scaled.height <
            static_cast<std::int64_t>(best.width) * best.height)
      best = scaled;
  }
  return best;
}

// The limits apply to the full size in the header, before scaling, so an oversized picture is
// refused even if atLeast would have shrunk it.
Result<Image> DecodeJpeg(std::string_view bytes, const Limits& limits, int atLeast) {
  TjHandle tj(tjInitDecompress());
  if (!tj.h) return Result<Image>::Fail("the JPEG decoder could not start");
  auto size = ProbeJpeg(bytes, tj.h);
  if (!size) return Result<Image>::Fail(size.error());
  if (auto bad = CheckSize(size.value().width, size.value().height, limits))
    return Result<Image>::Fail(*bad);
  const Size target = JpegTarget(size.value(), atLeast);
  Image image;
  image.width = target.width;
  image.height = target.height;
  image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  // TurboJPEG picks its scale from the width and height passed in, which match because JpegTarget
  // used TJSCALED. Pitch 0 means rows without padding, and the alpha byte, absent in JPEG, comes
  // out as 255.
  if (tjDecompress2(tj.h, Bytes(bytes), static_cast<unsigned long>(bytes.size()), image.rgba.data(),
                    image.width, 0, image.height, TJPF_RGBA, 0) != 0 &&
      tjGetErrorCode(tj.h) != TJERR_WARNING)  // a warning (trailing junk) still gives pixels
    return Result<Image>::Fail(std::string("the JPEG does not decode: ") + tjGetErrorStr2(tj.h));
  return image;
}

Result<Image> DecodePng(std::string_view bytes, const Limits& limits) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    return Result<Image>::Fail(std::string("not a readable PNG: ") + png.message);
  // A side beyond what an int holds is clamped to one that still fails the check.
  const int width = static_cast<int>(std::min<png_uint_32>(png.width, 1 << 30));
  const int height = static_cast<int>(std::min<png_uint_32>(png.height, 1 << 30));
  // The free is needed on this path because png_image_finish_read, which otherwise releases the
  // state, is not reached.
  if (auto bad = CheckSize(width, height, limits)) {
    png_image_free(&png);
    return Result<Image>::Fail(*bad);
  }
  // Must follow the begin call, which fills in the file's own format, and precede PNG_IMAGE_SIZE,
  // which works from this one. libpng then converts grey, palette and 16-bit pictures to 8-bit
  // RGBA.
  png.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr))
    return Result<Image>::Fail(std::string("the PNG does not decode: ") + png.message);
  return image;
}

// Which source pixels each output pixel covers along one axis, and by how much.
struct Span {
  int first = 0;
  std::vector<float> weights;  // sums to 1
};

// Weights each source pixel by the share of the output pixel it covers. From 5 to 2 the step is
// 2.5: the first span takes pixels 0 and 1 at 0.4 and pixel 2 at 0.2, the second takes pixel 2 at
// 0.2 and pixels 3 and 4 at 0.4. The target must be at least 1.
std::vector<Span> Spans(int source, int target) {
  std::vector<Span> spans(static_cast<std::size_t>(target));
  const double step = static_cast<double>(source) / target;
  for (int i = 0; i < target; ++i) {
    const double from = i * step;
    const double to = (i + 1) * step;
    auto& span = spans[static_cast<std::size_t>(i)];
    span.first = static_cast<int>(std::floor(from));
    // The min keeps a rounding error in the upper edge from reaching past the last source pixel.
    const int last = std::min(source - 1, static_cast<int>(std::ceil(to)) - 1);
    for (int s = span.first; s <= last; ++s) {
      const double covered = std::min(to, s + 1.0) - std::max(from, static_cast<double>(s));
      span.weights.push_back(static_cast<float>(covered / step));
    }
  }
  return spans;
}

std::uint8_t ToByte(float v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.f, 255.f)));
}

}  // namespace

Format Sniff(std::string_view bytes) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0) return Format::Png;
  if (bytes.size() >= 3 && Bytes(bytes)[0] == 0xFF && Bytes(bytes)[1] == 0xD8 &&
      Bytes(bytes)[2] == 0xFF)
    return Format::Jpeg;
  return Format::Unknown;
}

// Reads only the header, under the same limits as Decode. A JPEG decoded with atLeast can come out
// smaller than the size given here.
Result<Size> Probe(std::string_view bytes, const Limits& limits) {
  if (auto bad = CheckBytes(bytes.size(), limits)) return Result<Size>::Fail(*bad);
  Result<Size> size = Result<Size>::Fail("not a PNG or JPEG picture");
  switch (Sniff(bytes)) {
    case Format::Png:
      size = ProbePng(bytes);
      break;
    case Format::Jpeg: {
      TjHandle tj(tjInitDecompress());
      if (!tj.h) return Result<Size>::Fail("the JPEG decoder could not start");
      size = ProbeJpeg(bytes, tj.h);
      break;
    }
    case Format::Unknown:
      break;
  }
  if (!size) return size;
  if (auto bad = CheckSize(size.value().width, size.value().height, limits))
    return Result<Size>::Fail(*bad);
  return size;
}

// atLeast only affects JPEG; a PNG comes out at full size. Neither is bounded from above by it,
// which is what ScaleToFit is for.
Result<Image> Decode(std::string_view bytes, const Limits& limits, int atLeast) {
  if (auto bad = CheckBytes(bytes.size(), limits)) return Result<Image>::Fail(*bad);
  switch (Sniff(bytes)) {
    case Format::Png:
      return DecodePng(bytes, limits);
    case Format::Jpeg:
      return DecodeJpeg(bytes, limits, atLeast);
    case Format::Unknown:
      break;
  }
  return Result<Image>::Fail("not a PNG or JPEG picture");
}

Result<Image> DecodeFile(const std::filesystem::path& file, const Limits& limits, int atLeast) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    return Result<Image>::Fail(file.string() + " is not a file");
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return Result<Image>::Fail("cannot read " + file.string() + ": " + ec.message());
  if (auto bad = CheckBytes(static_cast<std::size_t>(size), limits))
    return Result<Image>::Fail(file.string() + ": " + *bad);
  std::ifstream in(file, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // A file that became shorter since it was measured fails here, because read then gets fewer
  // bytes than it asked for.
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    return Result<Image>::Fail("cannot read " + file.string());
  auto image = Decode(bytes, limits, atLeast);
  if (!image) return Result<Image>::Fail(file.string() + ": " + image.error());
  return image;
}

// Averages by area in two passes: along the rows into a float buffer of the new width and old
// height, then down the columns. It never enlarges; a picture that already fits is returned as a
// copy.
Image ScaleToFit(const Image& image, int maxSide) {
  if (image.empty() || maxSide <= 0) return {};
  const int longest = std::max(image.width, image.height);
  if (longest <= maxSide) return image;
  const double scale = static_cast<double>(maxSide) / longest;
  // Keeps the short side at 1 or more: fitting 4000 x 10 into 100 gives the scale 0.025, and 0.25
  // rows would round to 0.
  const int width = std::max(1, static_cast<int>(std::lround(image.width * scale)));
  const int height = std::max(1, static_cast<int>(std::lround(image.height * scale)));
  const auto columns = Spans(image.width, width);
  const auto rows = Spans(image.height, height);

  // Premultiplied while averaging, so transparent pixels lend no colour to their neighbours.
  std::vector<float> across(static_cast<std::size_t>(width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* in = image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4;
    float* out = across.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const auto& span = columns[static_cast<std::size_t>(x)];
      float sum[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < span.weights.size(); ++k) {
        const std::uint8_t* p = in + (static_cast<std::size_t>(span.first) + k) * 4;
        const float w = span.weights[k];
        // An opaque red pixel and a fully transparent one, each weighted 0.5, sum to 255 x 127.5
        // for red and 127.5 for alpha.
        const float a = p[3] * w;
        sum[0] += p[0] * a;
        sum[1] += p[1] * a;
        sum[2] += p[2] * a;
        sum[3] += a;
      }
      std::copy(sum, sum + 4, out + static_cast<std::size_t>(x) * 4);
    }
  }
  Image scaled;
  scaled.width = width;
  scaled.height = height;
  scaled.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const auto& span = rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < width; ++x) {
      float sum[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < span.weights.size(); ++k) {
        const float* p =
            across.data() + ((static_cast<std::size_t>(span.first) + k) * width + x) * 4;
        for (int c = 0; c < 4; ++c) sum[c] += p[c] * span.weights[k];
      }
      std::uint8_t* out = scaled.rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      const float alpha = sum[3];
      // Divides the alpha out again: 255 x 127.5 / 127.5 is full red, at alpha 128 after rounding.
      // The test avoids dividing by zero where nothing is visible.
      for (int c = 0; c < 3; ++c) out[c] = alpha > 0.f ? ToByte(sum[c] / alpha) : 0;
      out[3] = ToByte(alpha);
    }
  }
  return scaled;
}

Result<std::string> EncodeJpeg(const Image& image, int quality) {
  if (image.empty() ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return Result<std::string>::Fail("no picture to encode");
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(image.width) * image.height * 3);
  // JPEG carries no alpha, so each pixel is laid over white. Adding 127 rounds to nearest: black
  // at alpha 128 gives (0 + 255 x 127 + 127) / 255 = 127, and at alpha 0 it gives 255.
  for (std::size_t i = 0, n = rgb.size() / 3; i < n; ++i) {
    const std::uint8_t* p = image.rgba.data() + i * 4;
    const unsigned a = p[3];
    for (int c = 0; c < 3; ++c)
      rgb[i * 3 + c] = static_cast<std::uint8_t>((p[c] * a + 255u * (255u - a) + 127u) / 255u);
  }
  TjHandle tj(tjInitCompress());
  if (!tj.h) return Result<std::string>::Fail("the JPEG encoder could not start");
  // Null makes TurboJPEG allocate the output, so it has to go back through tjFree, on failure as
  // well.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.h, rgb.data(), image.width, 0, image.height, TJPF_RGB, &out, &size, TJSAMP_420,
                  std::clamp(quality, 1, 100), TJFLAG_ACCURATEDCT) != 0) {
    if (out) tjFree(out);
    return Result<std::string>::Fail(std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj.h));
  }
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return jpeg;
}

Result<std::string> EncodePng(const Image& image) {
  if (image.empty() ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return Result<std::string>::Fail("no picture to encode");
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A macro that takes the address of png and encodes without an output buffer to learn the size,
  // so the picture is compressed twice.
  if (!png_image_write_get_memory_size(png, size, 0, image.rgba.data(), 0, nullptr))
    return Result<std::string>::Fail(std::string("PNG encoding failed: ") + png.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr))
    return Result<std::string>::Fail(std::string("PNG encoding failed: ") + png.message);
  out.resize(size);
  return out;
}

std::string ToBase64(std::string_view bytes) {
  // The length counts the terminating zero: one byte gives 4 characters and a length of 5, and
  // empty input a length of 1.
  const std::size_t length =
      sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(length, '\0');
  sodium_bin2base64(text.data(), length, Bytes(bytes), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(length - 1);  // the terminating zero
  return text;
}

Result<std::string> FromBase64(std::string_view text, std::size_t maxBytes) {
  // A rough check before allocating. Four characters hold at most three bytes, and the spare 3
  // allow for padding: with maxBytes 4, a text of 8 characters counts as 6, passes, and can decode
  // to 4.
  if (text.size() / 4 * 3 > maxBytes + 3)
    return Result<std::string>::Fail("the Base64 text holds more than " + SizeText(maxBytes));
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can succeed although it stopped early, so comparing it with
  // the end of the text is what refuses trailing characters. Blanks, tabs and line breaks are
  // skipped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Result<std::string>::Fail("not valid Base64 text");
  // The exact test; the estimate above can let up to 3 bytes too many through.
  if (length > maxBytes)
    return Result<std::string>::Fail("the Base64 text holds more than " + SizeText(maxBytes));
  bytes.resize(length);
  return bytes;
}

}  // namespace kestrova::imaging
