// The game's own pictures, drawn in code by name: the board (from the board layout), pawns, dice,
// seat and result decorations, avatars, emojis and window pieces. Deterministic: the same name
// gives the same pixels on every machine that has the same fonts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sdl/paint.h"

namespace kestrova::rules {
struct BoardLayout;
}

namespace kestrova::sdl {

// The version of the drawing code: raise it with every change to how a built-in picture looks,
// so pictures kept on disk by an earlier build are drawn again.
inline constexpr std::uint32_t kArtVersion = 1;

// Nine-slice borders in image pixels; `unitsPerPixel` sizes them on screen (design units per
// image pixel), so a stretched panel keeps round corners of a fixed size.
struct Slice {
  int left = 0, top = 0, right = 0, bottom = 0;
  float unitsPerPixel = 0.5f;
  bool active() const { return left > 0 || top > 0 || right > 0 || bottom > 0; }
};

struct Sprite {
  std::vector<Image> frames;  // one for a still picture
  float fps = 0.f;            // frames per second of an animated picture, on the engine clock
  Slice slice;
  std::uint64_t id = 0;      // set by the catalogue; a replaced picture gets a new one
  bool fromOutside = false;  // added at run time rather than drawn from its name
  const Image& frame(double seconds) const;
};

// Where the art gets its letters and emoji glyphs; the SDL side answers with its fonts.
class GlyphSource {
 public:
  virtual ~GlyphSource() = default;
  // White text in the bold interface font; empty when no font is available.
  virtual Image Text(const std::string& utf8, int pixelSize) = 0;
  // A colour emoji glyph; empty when the emoji font is missing or lacks the glyph.
  virtual Image Emoji(const std::string& utf8) = 0;
};

// The colours of the four screen slots as printed on the board: yellow, green, red, blue.
Color SlotColor(int slot);

// Draws the named built-in picture; nothing for a name that is not built in.
std::optional<Sprite> MakeSprite(std::string_view name, GlyphSource& glyphs);

// The board picture at `pixels` square, from the layout's squares, routes and yards.
Image DrawBoard(const rules::BoardLayout& layout, int pixels);

// The emoji text behind each emoji picture (for chat texts and tests).
const std::string& EmojiText(int pack, int index);
const std::string& AnimEmojiText(int pack, int index);

}  // namespace kestrova::sdl
