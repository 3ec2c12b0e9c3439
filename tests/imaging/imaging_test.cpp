// Decoding, scaling, encoding and Base64 of pictures, and the refusal of absurd ones.
#include "platform/imaging/imaging.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

namespace kestrova::imaging {
namespace {

// A picture with a different colour in every pixel, so scaling and coding show.
Image Gradient(int width, int height) {
  Image image;
  image.width = width;
  image.height = height;
  // The cast widens the product to std::size_t before the multiplication, so large sizes don't
  // overflow int.
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto* p = image.rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      // Red runs from 0 at the left edge to 255 at the right, and green does the same from top to
      // bottom. With a width of 40, x = 20 gives 20 * 255 / 39 = 130. The max keeps a picture one
      // pixel wide or high from dividing by zero.
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
      p[2] = 90;
      p[3] = 255;
    }
  return image;
}

// The caller must pass width * height * 4 bytes, row by row in RGBA order, because At computes its
// offsets from the width alone.
Image Pixels(int width, int height, std::vector<std::uint8_t> rgba) {
  return Image{width, height, std::move(rgba)};
}

// Returns the channels as ints, so a failed comparison prints numbers rather than characters. The
// coordinates must lie inside the picture.
std::array<int, 4> At(const Image& image, int x, int y) {
  const auto* p = image.rgba.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(Imaging, PngAndJpegComeBackWithTheirSizeAndContentIsSniffed) {
  const Image image = Gradient(40, 30);
  const auto png = EncodePng(image);
  const auto jpeg = EncodeJpeg(image, 75);
  // These have to be assertions: value() is read from both results just below.
  ASSERT_TRUE(png) << png.error();
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(Sniff(png.value()), Format::Png);
  EXPECT_EQ(Sniff(jpeg.value()), Format::Jpeg);
  EXPECT_EQ(Sniff("GIF89a..."), Format::Unknown);

  const auto fromPng = Decode(png.value());
  ASSERT_TRUE(fromPng) << fromPng.error();
  EXPECT_EQ(fromPng.value().rgba, image.rgba);  // PNG is lossless

  const auto fromJpeg = Decode(jpeg.value());
  ASSERT_TRUE(fromJpeg) << fromJpeg.error();
  EXPECT_EQ(fromJpeg.value().width, 40);
  EXPECT_EQ(fromJpeg.value().height, 30);
  // Lossy, but close: the middle pixel within a few steps of the original.
  const auto a = At(image, 20, 15);
  const auto b = At(fromJpeg.value(), 20, 15);
  // The original here is red 130, green 131, blue 90. Alpha stays out of the tolerance check,
  // since JPEG stores none and the decoder has to fill in exactly 255.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 12) << c;
  EXPECT_EQ(b[3], 255);

  const auto probed = Probe(jpeg.value());
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed.value().width, 40);
  EXPECT_EQ(probed.value().height, 30);
}

TEST(Imaging, ScaleToFitKeepsTheAspectAndNeverEnlarges) {
  struct Case {
    int w, h, max, wantW, wantH;
  };
  // The longer side becomes max and the other follows in proportion: 1024 x 768 gives 768 * 256 /
  // 1024 = 192, and 1000 x 333 gives 85.2, so 85. For 3000 x 1 the short side would come to 0.09
  // and is held at 1. Pictures already within max keep their size.
  const Case cases[] = {
      {1024, 768, 256, 256, 192}, {768, 1024, 256, 192, 256}, {200, 100, 256, 200, 100},
      {256, 256, 256, 256, 256},  {257, 257, 256, 256, 256},  {3000, 1, 256, 256, 1},
      {1, 3000, 256, 1, 256},     {1000, 333, 256, 256, 85},
  };
  for (const auto& c : cases) {
    const Image scaled = ScaleToFit(Gradient(c.w, c.h), c.max);
    EXPECT_EQ(scaled.width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(scaled.height, c.wantH) << c.w << "x" << c.h;
    EXPECT_EQ(scaled.rgba.size(), static_cast<std::size_t>(c.wantW) * c.wantH * 4);
  }
}

TEST(Imaging, ScalingAveragesTheAreaUnderEachPixel) {
  // A black and white checker becomes grey, not one of its own pixels.
  const Image checker = Pixels(2, 2,
                               {0, 0, 0, 255, 255, 255, 255, 255,  //
                                255, 255, 255, 255, 0, 0, 0, 255});
  // Two black and two white pixels average to 127.5, which must round up to 128.
  EXPECT_EQ(At(ScaleToFit(checker, 1), 0, 0), (std::array<int, 4>{128, 128, 128, 255}));

  // Three pixels into two: each output pixel takes one and a half source pixels.
  const Image row = Pixels(3, 1, {0, 0, 0, 255, 120, 120, 120, 255, 240, 240, 240, 255});
  const Image two = ScaleToFit(row, 2);
  // Asserted, because At(two, 1, 0) would read past the buffer if the result were narrower.
  ASSERT_EQ(two.width, 2);
  EXPECT_EQ(At(two, 0, 0)[0], 40);   // (0 * 1 + 120 * 0.5) / 1.5
  EXPECT_EQ(At(two, 1, 0)[0], 200);  // (120 * 0.5 + 240 * 1) / 1.5

  // A transparent neighbour lends no colour: red stays red, half covered.
  const Image edge = Pixels(2, 1, {255, 0, 0, 255, 0, 0, 0, 0});
  // Colours are weighted by alpha: red is (255 * 255 + 0 * 0) / 255 = 255, while alpha is the
  // plain mean, 127.5 rounded to 128. An unweighted mean would darken the red to 128.
  EXPECT_EQ(At(ScaleToFit(edge, 1), 0, 0), (std::array<int, 4>{255, 0, 0, 128}));
}

TEST(Imaging, AJpegForASmallPictureIsDecodedSmallerButNeverBelowTheSizeAsked) {
  const std::string jpeg = EncodeJpeg(Gradient(1024, 768), 90).value();
  struct Case {
    int atLeast, wantW, wantH;
  };
  // The smallest eighth whose longer side still reaches atLeast wins: 256 is met by 2/8 (256 x
  // 192), 257 needs 3/8 (384 x 288), and 600 needs 5/8 (640 x 480). 100 stops at 1/8, 0 asks for
  // no reduction, and 2000 exceeds the picture, which then comes at full size.
  const Case cases[] = {{0, 1024, 768},  {256, 256, 192}, {257, 384, 288},
                        {600, 640, 480}, {100, 128, 96},  {2000, 1024, 768}};
  for (const auto& c : cases) {
    const auto image = Decode(jpeg, {}, c.atLeast);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image.value().width, c.wantW) << c.atLeast;
    EXPECT_EQ(image.value().height, c.wantH) << c.atLeast;
  }
  // The decoder scales by eighths; PNGs come whole whatever is asked.
  EXPECT_EQ(Decode(EncodePng(Gradient(300, 200)).value(), {}, 50).value().width, 300);
}

TEST(Imaging, JpegLaysTransparencyOverWhite) {
  // All zero bytes means fully transparent black, so an encoder that merely dropped alpha would
  // give black instead of white.
  const Image clear = Pixels(8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 0));
  const auto jpeg = EncodeJpeg(clear, 75);
  ASSERT_TRUE(jpeg);
  const auto back = Decode(jpeg.value());
  ASSERT_TRUE(back);
  // A bound rather than 255, because JPEG coding may shift the value slightly.
  EXPECT_GE(At(back.value(), 4, 4)[0], 250);
}

// A PNG chunk with its length and checksum.
std::string PngChunk(const std::string& type, const std::string& data) {
  std::string out;
  const auto be = [&out](std::uint32_t v) {
    // Writes the most significant byte first, as PNG requires: 300 becomes 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  // The length counts the data alone, whereas the checksum below covers the type as well.
  be(static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  be(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

// The PNG signature, an IHDR chunk claiming the given size and an empty IDAT.
std::string PngHeader(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  // Width comes before height, four bytes each: 100000 is written as 00 01 86 A0.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>((v >> shift) & 0xff);
  // The explicit length is needed because the literal contains zero bytes, at which a plain C
  // string would end. These five bytes bring the IHDR data to its required 13.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", "");
}

// A small JPEG whose frame header is rewritten to claim the given size.
std::string JpegClaiming(int width, int height) {
  std::string jpeg = EncodeJpeg(Gradient(16, 16), 75).value();
  // Starts after the two-byte start marker, and the bound keeps i + 8, the last byte rewritten,
  // inside the string.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    // C0 opens a baseline frame header and C2 a progressive one.
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
      // After the marker come two length bytes and one precision byte, so the height sits at i + 5
      // and the width at i + 7, each with its high byte first. 60000 becomes EA 60; the fields
      // hold at most 65535.
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 0xff);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 0xff);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header in the JPEG";
  return jpeg;
}

TEST(Imaging, AbsurdOrBrokenPicturesAreRefusedWithAReason) {
  // A valid picture, so in the last two cases only the caller's limits can be the reason for
  // refusal.
  const std::string png = EncodePng(Gradient(300, 200)).value();
  struct Case {
    const char* name;
    std::string bytes;
    Limits limits;
    const char* reason;  // a part of the message
  };
  // The 30-byte cut ends inside the checksum of the IHDR chunk. 11000 x 11000 makes 121 million
  // pixels, and that message has to speak of the total. The 300 x 200 picture has only 60000
  // pixels, so its refusal comes from the limit of 100 on a side, not from the pixel limit.
  const Case cases[] = {
      {"empty", "", {}, "empty"},
      {"not a picture", "hello, this is text", {}, "not a PNG or JPEG"},
      {"cut-off PNG", png.substr(0, 30), {}, "PNG"},
      {"PNG of 100000 x 100000", PngHeader(100000, 100000), {}, "100000 x 100000"},
      {"JPEG of 60000 x 60000", JpegClaiming(60000, 60000), {}, "60000 x 60000"},
      {"JPEG of 11000 x 11000 (too many pixels)", JpegClaiming(11000, 11000), {}, "million"},
      {"wider than the caller allows", png, Limits{1u << 20, 100, 1'000'000}, "300 x 200"},
      {"bigger file than the caller allows", png, Limits{100, 1000, 1'000'000}, "at most"},
  };
  for (const auto& c : cases) {
    // Both entry points get the same limits, so a caller who only probes is refused as well.
    const auto probed = Probe(c.bytes, c.limits);
    const auto decoded = Decode(c.bytes, c.limits);
    EXPECT_FALSE(probed) << c.name;
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_NE(decoded.error().find(c.reason), std::string::npos)
        << c.name << ": " << decoded.error();
  }
}

TEST(Imaging, FilesAreReadWithinTheLimit) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("kestrova_imaging_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "photo.jpeg";
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before DecodeFile reads it.
  std::ofstream(file, std::ios::binary) << EncodeJpeg(Gradient(64, 48), 90).value();

  const auto read = DecodeFile(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value().width, 64);
  EXPECT_FALSE(DecodeFile(file, Limits{100, 1000, 1'000'000}));
  const auto missing = DecodeFile(dir / "none.png");
  ASSERT_FALSE(missing);
  // The error must name the file that could not be read.
  EXPECT_NE(missing.error().find("none.png"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Imaging, Base64IsTheStandardAlphabetWithPadding) {
  // Three bytes make four characters, and a shorter last group is padded with =. FB FF FE splits
  // into the six-bit values 62, 63, 63, 62, which covers both + and /.
  const std::pair<std::string, std::string> known[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xfe", 3), "+//+"}};
  for (const auto& [bytes, text] : known) {
    EXPECT_EQ(ToBase64(bytes), text);
    const auto back = FromBase64(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back.value(), bytes);
  }
  // Line breaks as other encoders write them are fine; other characters are not.
  EXPECT_EQ(FromBase64("Zm9v\r\nYmFy").value(), "foobar");
  // In turn: a foreign character, a fifth character left over after a full group, the URL-safe
  // alphabet, and missing padding.
  for (const char* bad : {"Zm9v!", "Zm9vY", "-_-_", "Zg"}) EXPECT_FALSE(FromBase64(bad)) << bad;
  // The limit counts decoded bytes, not characters: 99 bytes take 132 characters and still pass
  // with a limit of 99.
  EXPECT_FALSE(FromBase64(ToBase64(std::string(100, 'x')), 99));
  EXPECT_TRUE(FromBase64(ToBase64(std::string(99, 'x')), 99));
}

}  // namespace
}  // namespace kestrova::imaging
