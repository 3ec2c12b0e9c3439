// Every picture is drawn at a fixed pixel size from shapes; the renderer scales it to the object
// that shows it. Pieces the game tints through Picture::color (pawns, dice background, frames)
// are drawn in white and greys, so the tint gives their colour and the greys give the shading.
#include "platform/sdl/art.h"

#include <array>
#include <cmath>
#include <functional>
#include <map>

#include "assets/asset_names.h"
#include "rules/board_layout.h"

namespace kestrova::sdl {
namespace {

// Paints the board, pieces, windows, avatars and emojis with signed-distance shapes filled,
// stroked and stamped on a Canvas. MakeSprite is the way in: it takes a sprite name, runs the
// matching Draw function on a fresh Image and wraps the result as a single still, a still with
// slice borders or an animation. Within a picture the order of calls is the depth order, since
// later fills lie over earlier ones. Sprite::frame then picks the image of an animation for a
// given time. Apart from constant tables built on first use nothing is kept between calls, so each
// request draws its picture again.
constexpr float kPi = 3.14159265358979f;

const Color kWhite{1.f, 1.f, 1.f, 1.f};
const Color kInk = Hex(0x1E2A38);
const Color kGold = Hex(0xFFC93C);
const Color kGoldDark = Hex(0xC78A12);

Vec2 P(float x, float y) {
  return {x, y};
}
float F(int v) {
  return static_cast<float>(v);
}

// A soft drop shadow under a shape.
void Shadow(Canvas& c, const Box& box, const Sdf& sdf, Vec2 offset, float blur, float alpha) {
  // Sampling the shape at p - offset moves it by +offset. The fill box moves with it and grows by
  // blur on each side, because a box of the shape's own size would cut the soft edge off in a
  // straight line.
  c.Fill(
      {box.x0 + offset.x - blur, box.y0 + offset.y - blur, box.x1 + offset.x + blur,
       box.y1 + offset.y + blur},
      [&](Vec2 p) { return sdf(p - offset); }, Color{0.f, 0.f, 0.f, alpha}, blur);
}

// ---------------------------------------------------------------------------------------------
// Board.

struct BoardPainter {
  // Converts board units to pixels for the helpers below. Positions passed to Cell, StarAt and
  // Arrow are in board units with the origin at the board's centre and y pointing up; lengths go
  // through L.
  Canvas& c;
  float s;  // pixels per board unit
  // Half the board's side in board units, which shifts the centred origin to the image's top left
  // corner.
  float half;

  // Subtracting y from half flips the axis. On a 960 pixel board the origin lands on (480, 480)
  // and a point at y = half lands on row 0.
  Vec2 ToPx(Vec2 b) const { return {(b.x + half) * s, (half - b.y) * s}; }
  float L(float units) const { return units * s; }

  void Cell(Vec2 centre, Color fill, Color edge) {
    const Vec2 p = ToPx(centre);
    // The half side is cut by 1.2 units, so cells whose centres are one kCell apart keep a gap of
    // 2.4 units between them.
    const float h = L(rules::BoardLayout::kCell / 2.f - 1.2f);
    const auto sdf = shape::RoundRect(p, h, h, L(5.f));
    const Box box = Around(p, h, h);
    c.Fill(box, sdf,
           paint::Linear({p.x, p.y - h}, Shade(fill, 1.08f), {p.x, p.y + h}, Shade(fill, 0.93f)));
    // The outline never gets thinner than one pixel, so it stays visible when the board is drawn
    // small.
    c.Stroke(box, sdf, edge, std::max(1.f, L(1.f)));
  }

  void StarAt(Vec2 centre, Color fill, Color edge, float size) {
    const Vec2 p = ToPx(centre);
    const float r = L(size);
    const auto sdf = shape::Star(p, r, r * 0.45f, 5);
    const Box box = Around(p, r, r);
    // The shadow goes down before the star; drawn later it would darken the star itself.
    Shadow(c, box, sdf, {0.f, L(1.f)}, L(1.5f), 0.25f);
    c.Fill(box, sdf, paint::Linear({p.x, p.y - r}, Shade(fill, 1.25f), {p.x, p.y + r}, fill));
    c.Stroke(box, sdf, edge, std::max(1.f, L(1.2f)));
  }

  // dir must have length 1, because the head and shaft lengths are multiples of it; DrawBoard
  // divides by the length before calling. The centre is the point midway between the tip and the
  // tail.
  void Arrow(Vec2 centre, Vec2 dir, Color fill) {
    const Vec2 p = ToPx(centre);
    // Screen y points down: flip the board direction.
    const Vec2 d{dir.x, -dir.y};
    // n is d turned by a right angle and gives the arrow its width. For board direction (0, 1), d
    // is (0, -1) and n is (1, 0), so the tip lies 13 units up the screen, the head reaches 9 units
    // to each side and the shaft 4.
    const Vec2 n{-d.y, d.x};
    const float a = L(13.f);
    const float w = L(9.f);
    const float t = L(4.f);
    std::vector<Vec2> pts = {p + d * a,         p + n * w, p + n * t, p + n * t - d * a,
                             p - n * t - d * a, p - n * t, p - n * w};
    const auto sdf = shape::Polygon(pts);
    // The two extra pixels leave room for the outline at the tip and the tail.
    const Box box = Around(p, a + 2, a + 2);
    c.Fill(box, sdf, fill);
    c.Stroke(box, sdf, Shade(fill, 0.7f), std::max(1.f, L(1.f)));
  }
};

}  // namespace

// Accepts any slot number. The remainder of a negative number is negative in C++, so 4 is added
// and the remainder taken again: -1 gives -1, then 3, and picks the last colour, while 5 gives 1.
Color SlotColor(int slot) {
  static const std::array<Color, 4> colours = {
      Color::FromBytes(255, 163, 0), Color::FromBytes(8, 174, 30), Color::FromBytes(250, 12, 12),
      Color::FromBytes(0, 86, 255)};
  return colours[static_cast<std::size_t>(((slot % 4) + 4) % 4)];
}

// Paints from the back to the front: plate, yards, centre triangles with their seams and rings,
// squares, then arrows. Positions come from the layout, so the picture follows the squares the
// rules use. Each route must end on its final square and hold its home column in its last
// kHomeColumn entries.
Image DrawBoard(const rules::BoardLayout& layout, int pixels) {
  using rules::BoardLayout;
  using Kind = rules::SquareData::Kind;
  Image image(pixels, pixels);
  Canvas c(image);
  // The scale is pixels per board unit, and the last value is the half size that ToPx needs for
  // its shift.
  BoardPainter b{c, static_cast<float>(pixels) / BoardLayout::kBoardSize,
                 BoardLayout::kBoardSize / 2.f};
  const float cell = BoardLayout::kCell;
  const Vec2 mid = b.ToPx({0.f, 0.f});
  // Half the image's side in pixels: 480 for a 960 pixel board.
  const float full = b.L(b.half);

  // Base plate with a bevelled rim.
  const auto plate = shape::RoundRect(mid, full - b.L(0.5f), full - b.L(0.5f), b.L(14.f));
  c.Fill(c.Whole(), plate, paint::Radial(mid, full * 1.4f, Hex(0xFFFDF7), Hex(0xEDE3CF)));
  // The rim follows a copy of the plate's outline pulled inwards, which keeps the line clear of
  // the image's border.
  c.Stroke(c.Whole(), shape::Offset(plate, -b.L(1.5f)), Hex(0xB89A6A), b.L(2.f));

  // Yards: a coloured field, a white court with a soft inner shadow, and four pawn spots.
  for (int slot = 0; slot < BoardLayout::kSlots; ++slot) {
    const Color colour = SlotColor(slot);
    const Vec2 centre = layout.yardCentres[static_cast<std::size_t>(slot)];
    const Vec2 p = b.ToPx(centre);
    // The field is six cells wide less 3 units on each side, so a thin strip of the plate stays
    // visible around it.
    const float h = b.L(3.f * cell - 3.f);
    const auto field = shape::RoundRect(p, h, h, b.L(16.f));
    const Box box = Around(p, h, h);
    c.Fill(box, field,
           paint::Linear({p.x - h, p.y - h}, Shade(colour, 1.18f), {p.x + h, p.y + h},
                         Shade(colour, 0.82f)));
    c.Stroke(box, field, Shade(colour, 0.6f), b.L(1.5f));
    // The court is four cells wide, which leaves a coloured band of one cell less 3 units around
    // it.
    const float ih = b.L(2.f * cell);
    const auto court = shape::RoundRect(p, ih, ih, b.L(14.f));
    // The shadow has to come after the coloured field and before the court, so that it falls on
    // the band between them.
    Shadow(c, Around(p, ih, ih), court, {0.f, b.L(2.f)}, b.L(4.f), 0.35f);
    c.Fill(Around(p, ih, ih), court,
           paint::Linear({p.x, p.y - ih}, Hex(0xFFFFFF), {p.x, p.y + ih}, Hex(0xF1ECE4)));
    // The spots take their places from the layout. Their fill is much lighter than the slot colour
    // and their outline slightly darker, so an empty spot still reads as belonging to its slot.
    for (const Vec2 spot : layout.yardSpots[static_cast<std::size_t>(slot)]) {
      const Vec2 q = b.ToPx(spot);
      const float r = b.L(15.f);
      c.Fill(Around(q, r, r), shape::Circle(q, r),
             paint::Radial({q.x, q.y + r * 0.3f}, r * 1.2f, Shade(colour, 1.55f),
                           Shade(colour, 1.2f)));
      c.Stroke(Around(q, r, r), shape::Circle(q, r), Shade(colour, 0.85f), b.L(2.5f));
    }
  }

  // Centre: one triangle per slot, pointing inward from the side its home column comes from.
  const float ch = b.L(1.5f * cell);
  // The triangles together fill the block of three by three cells in the middle. The direction of
  // each comes from where its route ends, not from the slot number, so a layout with turned slots
  // still gets matching colours. The final squares must lie on an axis through the centre for the
  // triangles to meet along the diagonals.
  for (int slot = 0; slot < BoardLayout::kSlots; ++slot) {
    const auto& route = layout.routes[static_cast<std::size_t>(slot)];
    const Vec2 finalPos = layout.squares[static_cast<std::size_t>(route.back())].position;
    const float len = std::hypot(finalPos.x, finalPos.y);
    // A final square exactly at the centre has no direction, so this falls back to pointing down
    // the board instead of dividing by zero.
    const Vec2 dir = len > 0 ? Vec2{finalPos.x / len, finalPos.y / len} : Vec2{0.f, -1.f};
    // side is dir turned by a right angle. For dir (0, -1) it is (1, 0), and the triangle runs
    // from the centre to (1.5, -1.5) and (-1.5, -1.5) in cells, the whole lower side of the block.
    const Vec2 side{-dir.y, dir.x};
    const Vec2 edgeMid = dir * (1.5f * cell);
    const std::vector<Vec2> tri = {b.ToPx({0.f, 0.f}), b.ToPx(edgeMid + side * (1.5f * cell)),
                                   b.ToPx(edgeMid - side * (1.5f * cell))};
    const Color colour = SlotColor(slot);
    // The gradient runs from the middle of the outer side to the board's centre and darkens on the
    // way, so the triangles seem to slope inwards.
    c.Fill(Around(mid, ch, ch), shape::Polygon(tri),
           paint::Linear(b.ToPx(edgeMid), Shade(colour, 1.12f), mid, Shade(colour, 0.78f)));
  }
  // Diagonal seams and the final squares' rings.
  for (int k = 0; k < 4; ++k) {
    // The seams leave the centre at 45 degrees and then every 90. The factor sqrt(2) undoes the
    // cosine of 45 degrees, so the first one ends exactly ch right of and ch below the middle, on
    // the block's corner.
    const float a = kPi / 4.f + static_cast<float>(k) * kPi / 2.f;
    const Vec2 corner{mid.x + ch * std::cos(a) * std::sqrt(2.f),
                      mid.y + ch * std::sin(a) * std::sqrt(2.f)};
    c.Fill(Around(mid, ch, ch), shape::Capsule(mid, corner, b.L(0.8f)), Hex(0xFFFFFF, 0.85f));
  }
  // The rings need a loop of their own after all triangles and seams; drawn in the triangle loop,
  // they could be painted over by what follows.
  for (int slot = 0; slot < BoardLayout::kSlots; ++slot) {
    const auto& route = layout.routes[static_cast<std::size_t>(slot)];
    const Vec2 q = b.ToPx(layout.squares[static_cast<std::size_t>(route.back())].position);
    const float r = b.L(14.f);
    c.Fill(Around(q, r, r), shape::Circle(q, r), Hex(0xFFFFFF, 0.28f));
    c.Stroke(Around(q, r, r), shape::Circle(q, r), Hex(0xFFFFFF, 0.9f), b.L(2.f));
  }
  // The hub covers the point where the triangles and the seams meet.
  const float hub = b.L(9.f);
  c.Fill(Around(mid, hub, hub), shape::Circle(mid, hub),
         paint::Radial({mid.x - hub * 0.3f, mid.y - hub * 0.3f}, hub * 1.4f, Hex(0xFFF6C8),
                       kGoldDark));
  c.Stroke(Around(mid, hub, hub), shape::Circle(mid, hub), Hex(0x8A5A00), b.L(1.f));

  // Squares: the shared ring in white, start squares and home columns in their slot's colour,
  // a star on every protected ring square, and an arrow where each home column branches off.
  const Color edge = Hex(0xB9AE9C);
  // sq.slot is read only for start squares and home columns; ring and star squares are painted
  // without it.
  for (const auto& sq : layout.squares) {
    switch (sq.kind) {
      case Kind::Ring:
        b.Cell(sq.position, kWhite, edge);
        break;
      case Kind::Star:
        b.Cell(sq.position, kWhite, edge);
        b.StarAt(sq.position, Hex(0xD9D2C5), Hex(0x9C9384), 13.f);
        break;
      case Kind::Start:
        b.Cell(sq.position, SlotColor(sq.slot), Shade(SlotColor(sq.slot), 0.7f));
        // The star is white here because the cell already has the slot's colour; on white star
        // squares the colours are the other way round, with a beige star.
        b.StarAt(sq.position, kWhite, Shade(SlotColor(sq.slot), 0.6f), 13.f);
        break;
      case Kind::HomeColumn:
        b.Cell(sq.position, Shade(SlotColor(sq.slot), 1.12f), Shade(SlotColor(sq.slot), 0.7f));
        break;
      case Kind::Final:
        break;  // drawn as part of the centre
    }
  }
  // Comes after the squares because each arrow lies on top of one, which would otherwise cover it.
  for (int slot = 0; slot < BoardLayout::kSlots; ++slot) {
    const auto& route = layout.routes[static_cast<std::size_t>(slot)];
    // Index in the route of the first home column square. The next entry is read too, so a home
    // column needs at least two entries.
    const std::size_t firstHome = BoardLayout::kRouteLength - BoardLayout::kHomeColumn;
    const Vec2 h0 = layout.squares[static_cast<std::size_t>(route[firstHome])].position;
    const Vec2 h1 = layout.squares[static_cast<std::size_t>(route[firstHome + 1])].position;
    const Vec2 step = h1 - h0;
    const float len = std::hypot(step.x, step.y);
    // Two squares at the same place give no direction, and dividing by their distance would
    // produce invalid numbers.
    if (len <= 0.f) continue;
    // Going back one step from the first home square gives the square where the pawn turns in.
    // With home squares at (0, -6) and (0, -5) the step is (0, 1), so the arrow sits at (0, -7)
    // and points at the centre.
    b.Arrow(h0 - step, {step.x / len, step.y / len}, SlotColor(slot));
  }
  return image;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Pawns and dice.

Image DrawPawn() {
  // The parts are joined into one figure before filling, so a single gradient runs over the whole
  // pawn and the outline follows the silhouette without crossing the joints.
  Image img(128, 128);
  Canvas c(img);
  const auto base = shape::Ellipse({64, 104}, 40, 13);
  const auto body = shape::Polygon({P(40, 102), P(88, 102), P(73, 52), P(55, 52)});
  const auto collar = shape::Ellipse({64, 54}, 21, 7);
  const auto head = shape::Circle({64, 34}, 22);
  const auto figure = shape::Union(shape::Union(base, body), shape::Union(collar, head));
  const Box all{0, 0, 128, 128};
  // The ground shadow is a flat ellipse wider than the base, painted first so that only its rim
  // shows around the foot.
  c.Fill(all, shape::Ellipse({64, 112}, 46, 10), Color{0, 0, 0, 0.35f}, 6.f);
  c.Fill(all, figure, paint::Linear({34, 20}, kWhite, {100, 118}, Hex(0xAEAEAE)));
  // Rim light on the base and a soft shade down the right side.
  c.Fill(all, shape::Intersect(figure, shape::Offset(shape::Ellipse({92, 80}, 24, 60), 0)),
         Color{0, 0, 0, 0.12f}, 14.f);
  c.Fill(all, shape::Ellipse({64, 100}, 30, 6), Color{1, 1, 1, 0.35f}, 3.f);
  c.Stroke(all, figure, Hex(0x3A3A3A), 3.f);
  // The union has no line where the collar meets the body and head, so the collar gets its own
  // thin outline.
  c.Stroke(all, collar, Hex(0x4A4A4A, 0.6f), 2.f);
  c.Fill(all, shape::Ellipse({55, 25}, 8, 6), Color{1, 1, 1, 0.9f}, 4.f);
  return img;
}

// Reuses the single pawn, so both pictures stay alike. The second stamp is lower and further right
// and overlaps the first, which makes it look nearer. At scale 0.8 the base, 80 pixels wide,
// becomes 64 and covers x 12 to 76 and 52 to 116, inside the image.
Image DrawPawnPair() {
  const Image pawn = DrawPawn();
  Image img(128, 128);
  Canvas c(img);
  c.Stamp(pawn, {44, 60}, 0.8f);
  c.Stamp(pawn, {84, 66}, 0.8f);
  return img;
}

// The ring of a pawn that may move: white between two dark edges, so it shows on every colour of
// the board, the pawn's own yard included.
Image DrawHighlight() {
  Image img(128, 128);
  Canvas c(img);
  const Box all{0, 0, 128, 128};
  // The three rings share one radius and get narrower, so they must be painted widest first. The
  // white one covers radii 48 to 56 and the dark one 45 to 59, which leaves 3 dark pixels on each
  // side.
  c.Fill(all, shape::Ring({64, 64}, 52, 20), Hex(0x10182A, 0.55f), 6.f);
  c.Fill(all, shape::Ring({64, 64}, 52, 14), Hex(0x10182A));
  c.Fill(all, shape::Ring({64, 64}, 52, 8),
         paint::Linear({64, 8}, Hex(0xFFFFFF), {64, 120}, Hex(0xDDF4FF)));
  return img;
}

// The halo behind a pawn that may move: a light blue glow fading outwards, which shows on the
// white yards and squares as well as on the coloured ones.
Image DrawPawnGlow() {
  Image img(128, 128);
  Canvas c(img);
  const Box all{0, 0, 128, 128};
  // The outer colour has alpha 0 and the gradient ends at the circle's own radius, so the glow is
  // already gone at the edge and no rim shows.
  c.Fill(all, shape::Circle({64, 64}, 62),
         paint::Radial({64, 64}, 62, Hex(0x9FE8FF, 0.95f), Hex(0x2FB8FF, 0.f)), 2.f);
  return img;
}

// The number of pawns of one seat on a square: a dark disc with a white rim; the game writes the
// number over it.
Image DrawCountBadge() {
  Image img(64, 64);
  Canvas c(img);
  const Box all{0, 0, 64, 64};
  Shadow(c, all, shape::Circle({32, 32}, 28), {0, 2}, 3, 0.4f);
  c.Fill(all, shape::Circle({32, 32}, 28), Hex(0xFFFFFF));
  // The dark disc is 5 pixels smaller in radius than the white one beneath it; what remains
  // visible of the white is the rim.
  c.Fill(all, shape::Circle({32, 32}, 23),
         paint::Linear({32, 6}, Hex(0x34425E), {32, 58}, Hex(0x121A2B)));
  return img;
}

// Pip positions for each face as steps from the die's centre, with face n at index n - 1. y points
// down, so (-1, -1) is the upper left pip. DrawDiceFace turns the steps into pixels.
const std::array<std::vector<Vec2>, 6>& PipLayouts() {
  static const std::array<std::vector<Vec2>, 6> pips = {{
      {P(0, 0)},
      {P(-1, -1), P(1, 1)},
      {P(-1, -1), P(0, 0), P(1, 1)},
      {P(-1, -1), P(1, -1), P(-1, 1), P(1, 1)},
      {P(-1, -1), P(1, -1), P(0, 0), P(-1, 1), P(1, 1)},
      {P(-1, -1), P(1, -1), P(-1, 0), P(1, 0), P(-1, 1), P(1, 1)},
  }};
  return pips;
}

// value must be 1 to 6, since it indexes the pip table without a check. MakeSprite tests the
// number taken from a name, and the rolling animation uses its own fixed list.
Image DrawDiceFace(int value) {
  Image img(128, 128);
  Canvas c(img);
  const Box all{0, 0, 128, 128};
  // The body's centre is 2 pixels above the middle of the image, which leaves more room below for
  // the shadow.
  const auto body = shape::RoundRect({64, 62}, 52, 52, 22);
  Shadow(c, all, body, {0, 4}, 6, 0.35f);
  c.Fill(all, body, paint::Linear({30, 10}, kWhite, {100, 118}, Hex(0xD9DDE3)));
  c.Fill(all, shape::RoundRect({64, 58}, 44, 44, 18), Color{1, 1, 1, 0.5f}, 6.f);
  c.Stroke(all, body, Hex(0x8C96A3), 2.f);
  // The single pip of face 1 is red and larger; the other faces share a smaller dark pip.
  const Color pipColour = value == 1 ? Hex(0xD62828) : Hex(0x1E2A38);
  const float r = value == 1 ? 13.f : 10.f;
  for (const Vec2 o : PipLayouts()[static_cast<std::size_t>(value - 1)]) {
    // One step is 28 pixels, so the pips of a six lie at x 36 and 92 and at y 34, 62 and 90.
    const Vec2 p{64 + o.x * 28, 62 + o.y * 28};
    c.Fill(Around(p, r, r), shape::Circle(p, r),
           paint::Radial({p.x - 3, p.y - 3}, r * 1.4f, Shade(pipColour, 1.35f), pipColour));
  }
  return img;
}

// Eight frames at 16 per second make a loop of half a second. Each frame is a ready face stamped
// at its own angle and height.
Sprite DrawDiceRolling() {
  Sprite sprite;
  sprite.fps = 16.f;
  // No face follows itself, not even from the last frame back to the first, so the number changes
  // at each step.
  static constexpr std::array<int, 8> faces = {3, 5, 2, 6, 1, 4, 2, 5};
  for (std::size_t k = 0; k < faces.size(); ++k) {
    const Image face = DrawDiceFace(faces[k]);
    Image img(128, 128);
    Canvas c(img);
    const float angle = static_cast<float>(k) * 41.f;
    // The phase moves 45 degrees a frame, so eight frames hold exactly one rise and fall of 6
    // pixels and the loop joins without a jump in height.
    const float bob = std::sin(static_cast<float>(k) * kPi / 4.f) * 6.f;
    // A faint, slightly smaller copy 24 degrees behind suggests motion blur. It is stamped first,
    // so the solid die hides all but what sticks out.
    c.Stamp(face, {62, 64 + bob}, 0.78f, angle - 24.f, Color{1, 1, 1, 0.25f});
    c.Stamp(face, {64, 64 + bob}, 0.82f, angle);
    sprite.frames.push_back(std::move(img));
  }
  return sprite;
}

// Both variants use the same plate, so the shadow lines up with the background when they are shown
// at the same size. The shadow is one flat translucent colour and returns before any shading is
// added.
Image DrawDiceBackground(bool shadowOnly) {
  Image img(160, 160);
  Canvas c(img);
  const Box all{0, 0, 160, 160};
  const auto plate = shape::RoundRect({80, 80}, 72, 72, 30);
  if (shadowOnly) {
    c.Fill(all, plate, Color{0.05f, 0.07f, 0.1f, 0.6f});
    return img;
  }
  Shadow(c, all, plate, {0, 4}, 5, 0.3f);
  c.Fill(all, plate, paint::Linear({80, 8}, kWhite, {80, 152}, Hex(0xA8A8A8)));
  // A smaller plate in slightly different greys makes the middle look set in while staying free of
  // colour of its own.
  c.Fill(all, shape::RoundRect({80, 78}, 60, 60, 24),
         paint::Linear({80, 18}, Hex(0xF4F4F4), {80, 140}, Hex(0xC8C8C8)));
  c.Stroke(all, plate, Hex(0x505050), 3.f);
  return img;
}

// The arrow points down the screen: its tip is at y 90 and the shaft starts at y 8.
Image DrawArrow() {
  Image img(96, 96);
  Canvas c(img);
  const Box all{0, 0, 96, 96};
  const auto arrow =
      shape::Polygon({P(48, 90), P(86, 48), P(62, 48), P(62, 8), P(34, 8), P(34, 48), P(10, 48)});
  Shadow(c, all, arrow, {0, 3}, 4, 0.35f);
  c.Fill(all, arrow, paint::Linear({48, 8}, Hex(0xFFF1A8), {48, 90}, Hex(0xF4A300)));
  c.Stroke(all, arrow, Hex(0x9A5B00), 3.f);
  return img;
}

Image DrawHomeLock() {
  Image img(96, 96);
  Canvas c(img);
  const Box all{0, 0, 96, 96};
  // The ring is cut off below y 52, which leaves an arch. The legs continue it downwards: the
  // ring's left side covers x 24 to 32, exactly the width of the left leg.
  const auto shackle =
      shape::Intersect(shape::Ring({48, 40}, 20, 8), shape::RoundRect({48, 26}, 40, 26, 0));
  const auto legs =
      shape::Union(shape::RoundRect({28, 44}, 4, 10, 2), shape::RoundRect({68, 44}, 4, 10, 2));
  const auto metal = shape::Union(shackle, legs);
  c.Fill(all, metal, paint::Linear({30, 16}, Hex(0xF2F4F7), {66, 56}, Hex(0x8B95A1)));
  c.Stroke(all, metal, Hex(0x4B5563), 2.f);
  // The body starts at y 38 and is painted after the metal, so it hides the open lower ends of the
  // shackle, which reach y 54.
  const auto body = shape::RoundRect({48, 62}, 30, 24, 8);
  Shadow(c, all, body, {0, 3}, 4, 0.35f);
  c.Fill(all, body, paint::Linear({48, 38}, Hex(0xFFE08A), {48, 86}, Hex(0xD08A00)));
  c.Stroke(all, body, Hex(0x7A4B00), 2.5f);
  const auto hole = shape::Union(shape::Circle({48, 58}, 6),
                                 shape::Polygon({P(44, 60), P(52, 60), P(54, 74), P(42, 74)}));
  c.Fill(all, hole, Hex(0x3B2500));
  return img;
}

// ---------------------------------------------------------------------------------------------
// Seats and results.

Image DrawTimerRing() {
  Image img(256, 256);
  Canvas c(img);
  const Box all{0, 0, 256, 256};
  // The shadow ring is 4 pixels wider than the coloured one at the same radius, so a soft dark
  // edge shows on both its inner and outer side.
  c.Fill(all, shape::Ring({128, 128}, 114, 22), Color{0, 0, 0, 0.25f}, 3.f);
  c.Fill(all, shape::Ring({128, 128}, 114, 18),
         paint::Radial({128, 128}, 124, Hex(0xB8FF6A), Hex(0x2DB84C)));
  c.Stroke(all, shape::Ring({128, 128}, 114, 18), Hex(0x1B7A31), 2.f);
  return img;
}

Image DrawAvatarFrame() {
  Image img(256, 256);
  Canvas c(img);
  const Box all{0, 0, 256, 256};
  // The ring's outer edge lies 124 pixels from the centre, the radius of the avatar disc in an
  // image of the same size, so the frame covers the rim of the portrait when both are drawn at one
  // size.
  c.Fill(all, shape::Ring({128, 128}, 116, 16),
         paint::Linear({40, 20}, Hex(0xFFF1B8), {220, 236}, kGoldDark));
  c.Stroke(all, shape::Ring({128, 128}, 116, 16), Hex(0x7A4B00), 2.f);
  return img;
}

Image DrawCrown() {
  Image img(128, 128);
  Canvas c(img);
  const Box all{0, 0, 128, 128};
  // Points and band are joined first, so the outline goes round the whole crown and draws no line
  // between them.
  const auto crown = shape::Union(shape::Polygon({P(14, 96), P(10, 36), P(40, 64), P(64, 22),
                                                  P(88, 64), P(118, 36), P(114, 96)}),
                                  shape::RoundRect({64, 100}, 52, 10, 4));
  Shadow(c, all, crown, {0, 4}, 5, 0.35f);
  c.Fill(all, crown, paint::Linear({64, 20}, Hex(0xFFF3B0), {64, 112}, Hex(0xE39B00)));
  c.Stroke(all, crown, Hex(0x8A5600), 3.f);
  for (const auto& [p, col] : std::array<std::pair<Vec2, std::uint32_t>, 3>{
           {{{40, 88}, 0xE63946}, {{64, 86}, 0x3A86FF}, {{88, 88}, 0x2DC653}}}) {
    c.Fill(Around(p, 8, 8), shape::Circle(p, 7),
           paint::Radial({p.x - 2, p.y - 2}, 9, Shade(Hex(col), 1.5f), Hex(col)));
  }
  // These balls sit on the three outermost points of the polygon. They come after the outline,
  // which would otherwise run across them.
  for (const Vec2 tip : {P(10, 36), P(64, 22), P(118, 36)})
    c.Fill(Around(tip, 9, 9), shape::Circle(tip, 7),
           paint::Radial({tip.x - 2, tip.y - 2}, 9, Hex(0xFFFFFF), kGold));
  return img;
}

// Draws the medal for a finishing place and writes the place on it with the glyph source. The
// first four places have their own light and dark colour; other values are clamped to the nearest
// of these, while the digit shows the number as given.
Image DrawBadge(int place, GlyphSource& glyphs) {
  static const std::array<std::pair<std::uint32_t, std::uint32_t>, 4> metals = {
      {{0xFFE27A, 0xD18F00}, {0xF1F3F6, 0x8E99A6}, {0xF3B27A, 0x9C5421}, {0x9CC8FF, 0x2F63B8}}};
  const auto [light, dark] = metals[static_cast<std::size_t>(std::clamp(place, 1, 4) - 1)];
  Image img(128, 128);
  Canvas c(img);
  const Box all{0, 0, 128, 128};
  const auto ribbon =
      shape::Union(shape::Polygon({P(38, 70), P(58, 78), P(46, 124), P(36, 112), P(24, 116)}),
                   shape::Polygon({P(90, 70), P(70, 78), P(82, 124), P(92, 112), P(104, 116)}));
  c.Fill(all, ribbon, paint::Linear({64, 70}, Hex(0xE04848), {64, 124}, Hex(0x9B1C1C)));
  const auto medal = shape::Circle({64, 56}, 48);
  Shadow(c, all, medal, {0, 4}, 5, 0.35f);
  c.Fill(all, medal, paint::Linear({30, 10}, Hex(light), {100, 104}, Hex(dark)));
  // The inner disc uses the same two colours with the gradient turned round, which makes it look
  // sunken inside the rim.
  c.Fill(all, shape::Circle({64, 56}, 38),
         paint::Linear({100, 100}, Hex(light), {30, 10}, Hex(dark)));
  c.Stroke(all, medal, Shade(Hex(dark), 0.6f), 2.5f);
  // An empty image means that no digit could be made; the place is then shown by counting dots.
  const Image digit = glyphs.Text(std::to_string(place), 56);
  if (!digit.empty()) {
    // The dark copy, 3 pixels lower, is the digit's shadow and has to be stamped before the white
    // one.
    c.Stamp(digit, {64, 59}, 1.f, 0.f, Color{0, 0, 0, 0.35f});
    c.Stamp(digit, {64, 56}, 1.f, 0.f, kWhite);
  } else {
    for (int i = 0; i < place; ++i) {
      // Centres the row of dots on x 64 with 16 pixels between them. Place 3 gives x 48, 64 and
      // 80; place 4 gives 40, 56, 72 and 88.
      const Vec2 p{64 + (static_cast<float>(i) - static_cast<float>(place - 1) / 2.f) * 16.f, 56};
      c.Fill(Around(p, 6, 6), shape::Circle(p, 6), kWhite);
    }
  }
  return img;
}

// A door frame with an arrow leaving to the right. Subtracting the smaller rectangle leaves only
// the frame, so the dark disc shows through the opening. The arrow starts inside that opening and
// is painted last, so it crosses the door's right post.
Image DrawLeftRoom() {
  Image img(96, 96);
  Canvas c(img);
  const Box all{0, 0, 96, 96};
  c.Fill(all, shape::Circle({48, 48}, 44), Color{0.1f, 0.12f, 0.16f, 0.78f});
  c.Stroke(all, shape::Circle({48, 48}, 44), Hex(0xFFFFFF, 0.7f), 2.f);
  const auto door =
      shape::Subtract(shape::RoundRect({38, 48}, 16, 24, 3), shape::RoundRect({38, 48}, 10, 18, 2));
  c.Fill(all, door, kWhite);
  const auto arrow = shape::Union(shape::Capsule({46, 48}, {70, 48}, 4),
                                  shape::Polygon({P(66, 36), P(80, 48), P(66, 60)}));
  c.Fill(all, arrow, Hex(0xFF6B6B));
  return img;
}

// ---------------------------------------------------------------------------------------------
// Avatars.

struct AvatarLook {
  // Colours as 0xRRGGBB numbers, turned into Color by Hex when the portrait is drawn.
  std::uint32_t background, skin, hair, shirt;
  int hairStyle;  // 0 short, 1 long, 2 bald with beard, 3 cap, 4 bun, 5 spiky, 6 headband
  bool glasses;
};

// Builds the portrait from back to front: disc, long hair, shoulders, neck, face, front hair,
// eyes, glasses, mouth and cheeks, then the rim. Moving a step changes what covers what, so new
// features have to be placed by depth.
Image DrawAvatar(const AvatarLook& look) {
  Image img(256, 256);
  Canvas c(img);
  const Box all{0, 0, 256, 256};
  const Vec2 ctr{128, 128};
  const auto disc = shape::Circle(ctr, 124);
  c.Fill(all, disc,
         paint::Radial({100, 80}, 200, Shade(Hex(look.background), 1.3f), Hex(look.background)));
  // Everything below is clipped to the disc.
  const auto clip = [&](Sdf s) { return shape::Intersect(disc, std::move(s)); };
  const Color skin = Hex(look.skin);
  const Color hair = Hex(look.hair);
  // Long hair is painted before the face, so only the parts beside and below it remain visible.
  // The front part comes later from the switch, where styles 0 and 1 share one shape.
  if (look.hairStyle == 1)
    c.Fill(all, clip(shape::RoundRect({128, 140}, 66, 80, 50)), Shade(hair, 0.9f));
  // The shoulders are an ellipse reaching down to y 312, far past the disc and the image, so
  // without clip they would square off the portrait's lower edge.
  c.Fill(all, clip(shape::Ellipse({128, 250}, 96, 62)),
         paint::Linear({128, 190}, Shade(Hex(look.shirt), 1.2f), {128, 256}, Hex(look.shirt)));
  // The neck goes over the shirt and under the face. Its darker shade sets it apart from the chin.
  c.Fill(all, clip(shape::RoundRect({128, 176}, 20, 20, 8)), Shade(skin, 0.88f));
  const auto face = shape::Ellipse({128, 118}, 52, 60);
  c.Fill(all, face, paint::Radial({112, 96}, 90, Shade(skin, 1.12f), Shade(skin, 0.92f)));
  // The ears are centred on the face's left and right ends, x 76 and 180, so half of each stands
  // out.
  c.Fill(all, shape::Ellipse({76, 122}, 9, 14), Shade(skin, 0.9f));
  c.Fill(all, shape::Ellipse({180, 122}, 9, 14), Shade(skin, 0.9f));
  switch (look.hairStyle) {
    case 0:
    case 1:
      // Subtracting an ellipse set lower and 10 pixels to the right leaves a cap of hair that is
      // thicker on the left, like a side parting.
      c.Fill(all,
             shape::Subtract(shape::Ellipse({128, 92}, 58, 44), shape::Ellipse({138, 128}, 58, 40)),
             hair);
      break;
    case 2:
      // A band across the lower face is cut to a rounded chin, and an ellipse is taken out around
      // the mouth, which is painted later.
      c.Fill(all,
             shape::Intersect(shape::Ellipse({128, 140}, 54, 48),
                              shape::Subtract(shape::RoundRect({128, 162}, 60, 24, 6),
                                              shape::Ellipse({128, 150}, 22, 10))),
             hair);
      break;
    case 3:
      // The crown of the cap is the top of an ellipse, and the brim is shifted 22 pixels to the
      // right so that the cap seems to point that way.
      c.Fill(all,
             shape::Union(shape::Intersect(shape::Ellipse({128, 86}, 56, 40),
                                           shape::RoundRect({128, 66}, 70, 32, 0)),
                          shape::RoundRect({150, 90}, 48, 7, 7)),
             hair);
      break;
    case 4:
      c.Fill(all,
             shape::Union(shape::Circle({128, 46}, 24),
                          shape::Subtract(shape::Ellipse({128, 90}, 56, 40),
                                          shape::Ellipse({128, 126}, 56, 40))),
             hair);
      break;
    case 5:
      c.Fill(all,
             shape::Polygon({P(72, 100), P(78, 56), P(96, 70), P(108, 40), P(124, 64), P(142, 36),
                             P(154, 64), P(176, 50), P(178, 102), P(150, 80), P(104, 80)}),
             hair);
      break;
    // Style 6 ends up here, and so does any number without a case of its own.
    default:
      c.Fill(all,
             shape::Subtract(shape::Ellipse({128, 90}, 56, 42), shape::Ellipse({128, 120}, 56, 38)),
             hair);
      // The headband comes after the hair so that it lies over it, and it is cut to the face's
      // outline so that its ends do not stick out.
      c.Fill(all, shape::Intersect(face, shape::RoundRect({128, 84}, 60, 7, 3)), Hex(0xE63946));
      break;
  }
  // The eyes lie 20 pixels to each side of the face's centre line; the glasses below use the same
  // two centres and must move with them.
  for (const float ex : {108.f, 148.f}) {
    c.Fill(Around({ex, 120}, 10, 10), shape::Ellipse({ex, 120}, 6, 8), kInk);
    c.Fill(Around({ex, 118}, 4, 4), shape::Circle({ex + 2, 117}, 2.2f), kWhite);
  }
  if (look.glasses) {
    for (const float ex : {108.f, 148.f})
      c.Stroke(all, shape::RoundRect({ex, 120}, 16, 13, 6), kInk, 4.f);
    // The bridge fills the space between the lenses, whose inner edges are at x 124 and 132.
    c.Fill(all, shape::Capsule({124, 118}, {132, 118}, 2), kInk);
  }
  // Only the part of the ring below y 142 is kept, which turns a circle into a smile.
  c.Fill(all,
         shape::Intersect(shape::Ring({128, 138}, 20, 5), shape::RoundRect({128, 158}, 30, 16, 0)),
         Hex(0x9E3B3B));
  c.Fill(all, shape::Ellipse({96, 144}, 10, 6), Color{1.f, 0.4f, 0.4f, 0.25f}, 6.f);
  c.Fill(all, shape::Ellipse({160, 144}, 10, 6), Color{1.f, 0.4f, 0.4f, 0.25f}, 6.f);
  // The rim is stroked last, over the places where the shoulders were cut off at the disc.
  c.Stroke(all, disc, Color{0, 0, 0, 0.25f}, 3.f);
  return img;
}

// The picture of the last avatar index. It uses the same disc size as the portraits, so it fits
// the same places and the same frame.
Image DrawGalleryPicker() {
  Image img(256, 256);
  Canvas c(img);
  const Box all{0, 0, 256, 256};
  c.Fill(all, shape::Circle({128, 128}, 124),
         paint::Radial({100, 80}, 200, Hex(0xF7FAFF), Hex(0xC9D6E8)));
  const auto photo = shape::RoundRect({120, 134}, 64, 50, 10);
  Shadow(c, all, photo, {0, 4}, 6, 0.3f);
  c.Fill(all, photo, kWhite);
  const auto inner = shape::RoundRect({120, 134}, 54, 40, 6);
  c.Fill(all, inner, paint::Linear({120, 94}, Hex(0x8ED1FC), {120, 174}, Hex(0xD7F0FF)));
  // The hills are cut to the photo's inner area; otherwise their lower corners would fill its
  // rounded ones.
  c.Fill(all,
         shape::Intersect(inner, shape::Polygon({P(60, 174), P(100, 120), P(130, 150), P(150, 130),
                                                 P(184, 174)})),
         Hex(0x3FA34D));
  c.Fill(all, shape::Circle({150, 112}, 10), Hex(0xFFD23F));
  const auto plus = shape::Circle({184, 184}, 30);
  Shadow(c, all, plus, {0, 3}, 5, 0.3f);
  c.Fill(all, plus, paint::Linear({184, 154}, Hex(0x52D273), {184, 214}, Hex(0x1E9E46)));
  c.Fill(
      all,
      shape::Union(shape::RoundRect({184, 184}, 16, 4, 2), shape::RoundRect({184, 184}, 4, 16, 2)),
      kWhite);
  c.Stroke(all, shape::Circle({128, 128}, 124), Color{0, 0, 0, 0.2f}, 3.f);
  return img;
}

// The looks for each avatar index except the last, which MakeSprite gives to the gallery picker.
// Each row here has a different hair style. Raising kAvatarCount without adding a row compiles and
// leaves a look with all colours 0 and style 0.
const std::array<AvatarLook, assets::kAvatarCount - 1>& AvatarLooks() {
  static const std::array<AvatarLook, assets::kAvatarCount - 1> looks = {{
      {0x5DADE2, 0xF5CBA7, 0x4A2C17, 0x1F618D, 0, false},
      {0xF1948A, 0xFAD7B5, 0xE0A33A, 0x7D3C98, 1, false},
      {0x58D68D, 0xC68642, 0x1B1B1B, 0xB03A2E, 2, false},
      {0xF8C471, 0xF1C27D, 0x2E4053, 0x117864, 3, true},
      {0xBB8FCE, 0x8D5524, 0x111111, 0xD35400, 4, false},
      {0x48C9B0, 0xFFDBAC, 0xC0392B, 0x2C3E50, 5, true},
      {0xEC7063, 0xE0AC69, 0x5B3A1E, 0x2874A6, 6, false},
  }};
  return looks;
}

// ---------------------------------------------------------------------------------------------
// Emojis: colour glyphs from the emoji font, or a drawn face when there is none.

const std::array<std::array<std::string, assets::kEmojiPerPack>, assets::kEmojiPacks>&
EmojiTable() {
  // A text's pack and position are the two numbers in its sprite name, so reordering the entries
  // changes the picture behind existing names. They also form the seed of the fallback face.
  static const std::array<std::array<std::string, assets::kEmojiPerPack>, assets::kEmojiPacks> t = {
      {
          {"😀", "😂", "😍", "😎", "😢", "😡", "😱", "🤔", "😴", "🥳", "😜", "🙄"},
          {"👍", "👎", "👏", "🙏", "💪", "👋", "🤙", "🤞", "💖", "💔", "🔥", "💯"},
          {"🐶", "🐱", "🐭", "🐰", "🦊", "🐻", "🐼", "🐨", "🐯", "🦁", "🐮", "🐷"},
          {"🍎", "🍕", "🍔", "🍟", "🍩", "🍪", "🎂", "🍉", "🍇", "🍓", "🍦", "☕"},
          {"🎲", "🏆", "🥇", "⚽", "🏀", "🎯", "🎮", "🃏", "👑", "💎", "💰", "🎁"},
          {"🌞", "🌈", "⚡", "🌙", "⭐", "🌟", "🍀", "🌹", "🎉", "🎈", "🚀", "👻"},
      }};
  return t;
}

// Indexed like the table above. Here the position also decides how the emoji moves, because
// AnimatedEmoji derives the motion from the seed, so moving an entry can change its animation too.
const std::array<std::array<std::string, assets::kAnimEmojiPerPack>, assets::kAnimEmojiPacks>&
AnimEmojiTable() {
  static const std::array<std::array<std::string, assets::kAnimEmojiPerPack>,
                          assets::kAnimEmojiPacks>
      t = {{
          {"🤣", "😭", "🤬", "🤯", "😘", "😇", "🤩", "😏", "😬", "🤪", "😵", "🥶", "🥵",
           "🤗", "😈"},
          {"🙌", "👊", "🤝", "👌", "🤘", "✋", "💥", "💫", "💤", "💢", "💦", "👀", "💋", "🤡", "💩"},
          {"🎊", "💣", "🏅", "🎯", "💸", "🍾", "🥂", "🎆", "🌪", "🐉", "🦄", "🐸", "🐙", "🍭",
           "🌋"},
      }};
  return t;
}

Image FallbackFace(int seed) {
  // Stand-in face for machines without the emoji font: varied colour and mouth by seed.
  Image img(128, 128);
  Canvas c(img);
  const Box all{0, 0, 128, 128};
  // The colour takes five steps and the mouth below three, so a combination returns only after 15
  // seeds. Seed 7 gives a mix of 0.4 and a mouth ring 4 pixels wider than the narrowest.
  const Color colour = Mix(Hex(0xFFD93B), Hex(0xFF8C42), static_cast<float>(seed % 5) / 5.f);
  c.Fill(all, shape::Circle({64, 64}, 54),
         paint::Radial({48, 44}, 80, Shade(colour, 1.3f), colour));
  c.Stroke(all, shape::Circle({64, 64}, 54), Shade(colour, 0.6f), 3.f);
  c.Fill(all, shape::Ellipse({46, 54}, 7, 10), kInk);
  c.Fill(all, shape::Ellipse({82, 54}, 7, 10), kInk);
  const float open = static_cast<float>(seed % 3) * 4.f;
  // Clipping the ring to the area below y 76 keeps only its lower arc, the smile.
  c.Fill(
      all,
      shape::Intersect(shape::Ring({64, 72}, 24, 6 + open), shape::RoundRect({64, 96}, 40, 20, 0)),
      Hex(0x7B2D26));
  return img;
}

// Brings an emoji to the common 128 pixel size, whatever size the font delivers. The seed matters
// only when the glyph is missing and a face is drawn in its place.
Image EmojiPicture(const std::string& text, GlyphSource& glyphs, int seed) {
  const Image glyph = glyphs.Emoji(text);
  // This test also protects the division below, as an empty image could have a size of zero.
  if (glyph.empty()) return FallbackFace(seed);
  Image img(128, 128);
  Canvas c(img);
  // The longer side becomes 112 pixels, which leaves 8 free at each end and keeps the proportions.
  // A glyph of 136 by 128 is scaled by about 0.82 to 112 by 105.
  const float scale = 112.f / static_cast<float>(std::max(glyph.width(), glyph.height()));
  c.Stamp(glyph, {64, 64}, scale);
  return img;
}

// Draws the emoji once and stamps it into twelve frames with a different position, size or angle,
// for a loop of one second at 12 frames per second.
Sprite AnimatedEmoji(const std::string& text, GlyphSource& glyphs, int seed) {
  const Image still = EmojiPicture(text, glyphs, seed);
  Sprite sprite;
  sprite.fps = 12.f;
  constexpr int kFrames = 12;
  for (int f = 0; f < kFrames; ++f) {
    // t runs through a full turn but stops one step short of it, so the last frame does not repeat
    // the first and the loop runs evenly.
    const float t = static_cast<float>(f) / kFrames * 2.f * kPi;
    Image img(128, 128);
    Canvas c(img);
    // Neighbouring entries of a pack have consecutive seeds and therefore move differently.
    switch (seed % 4) {
      case 0: {  // bounce
        // The absolute value gives two hops per loop. The emoji stands at y 70 in frame 0 and
        // reaches y 56 in frame 3.
        const float h = std::abs(std::sin(t)) * 14.f;
        c.Stamp(still, {64, 70 - h}, 0.86f);
        break;
      }
      case 1:  // pulse
        // The size swings between 0.8 and 0.92, starting from 0.86.
        c.Stamp(still, {64, 64}, 0.8f + 0.12f * (0.5f + 0.5f * std::sin(t)));
        break;
      case 2:  // wobble
        c.Stamp(still, {64, 64}, 0.86f, 16.f * std::sin(t));
        break;
      default:  // shake with a little hop
        // The sideways movement runs at twice the speed, so the emoji swings left and right twice
        // per loop while it hops.
        c.Stamp(still, {64 + 7.f * std::sin(t * 2.f), 66 - 4.f * std::abs(std::sin(t))}, 0.86f);
        break;
    }
    sprite.frames.push_back(std::move(img));
  }
  return sprite;
}

// ---------------------------------------------------------------------------------------------
// Windows and controls.

Sprite Sliced(Image img, int border, float unitsPerPixel = 0.5f) {
  // Wraps a picture with the same slice border on all four sides. The border has to enclose the
  // rounded corner, counted from the image's edge: the panel's corner ends 38 pixels in and its
  // border is 44. The chat bubble needs 48 because its tail reaches x 46.
  Sprite s;
  s.frames.push_back(std::move(img));
  s.slice = {border, border, border, border, unitsPerPixel};
  return s;
}

// One shape serves the light and the dark panel; MakeSprite passes the colours. The rim and the
// faint light line inside it follow the body's outline at growing insets, so their corners stay
// parallel. Changing the radius of 30 also affects the slice border chosen in MakeSprite.
Image DrawPanel(std::uint32_t top, std::uint32_t bottom, std::uint32_t rim) {
  Image img(128, 128);
  Canvas c(img);
  const Box all{0, 0, 128, 128};
  const auto body = shape::RoundRect({64, 62}, 56, 56, 30);
  Shadow(c, all, body, {0, 4}, 4, 0.35f);
  c.Fill(all, body, paint::Linear({64, 6}, Hex(top), {64, 118}, Hex(bottom)));
  c.Stroke(all, shape::Offset(body, -2.f), Hex(rim), 4.f);
  c.Stroke(all, shape::Offset(body, -6.f), Hex(0xFFFFFF, 0.35f), 1.5f);
  return img;
}

// Two plates give the button its thickness. The darker one reaches down to y 122 and the face only
// to y 112, so a 10 pixel lip shows below. The colours of each button variant come from
// MakeSprite.
Image DrawButton(std::uint32_t light, std::uint32_t dark) {
  Image img(128, 128);
  Canvas c(img);
  const Box all{0, 0, 128, 128};
  const auto edge = shape::RoundRect({64, 66}, 58, 56, 30);
  const auto face = shape::RoundRect({64, 60}, 58, 52, 28);
  Shadow(c, all, edge, {0, 3}, 4, 0.35f);
  c.Fill(all, edge, Shade(Hex(dark), 0.72f));
  c.Fill(all, face, paint::Linear({64, 8}, Hex(light), {64, 112}, Hex(dark)));
  // The gloss is cut to the face and blurred, so it fades out over the upper half without spilling
  // past the edge.
  c.Fill(all, shape::Intersect(face, shape::RoundRect({64, 30}, 50, 20, 18)), Color{1, 1, 1, 0.28f},
         4.f);
  c.Stroke(all, face, Shade(Hex(dark), 0.6f), 2.f);
  return img;
}

// Only a ring 10 pixels wide is painted; the middle stays transparent, so whatever lies behind the
// frame remains visible.
Image DrawFrame() {
  Image img(128, 128);
  Canvas c(img);
  const Box all{0, 0, 128, 128};
  const auto outer = shape::RoundRect({64, 64}, 60, 60, 24);
  const auto ring = shape::Subtract(outer, shape::RoundRect({64, 64}, 50, 50, 16));
  c.Fill(all, ring, paint::Linear({64, 4}, kWhite, {64, 124}, Hex(0xC9C9C9)));
  c.Stroke(all, ring, Hex(0x707070, 0.8f), 1.5f);
  return img;
}

Image DrawInputField() {
  Image img(128, 128);
  Canvas c(img);
  const Box all{0, 0, 128, 128};
  const auto body = shape::RoundRect({64, 64}, 58, 58, 22);
  c.Fill(all, body, Hex(0xFFFFFF));
  // Subtracting the same shape moved 6 pixels down leaves a strip along the top. Darkened and
  // blurred, it reads as a shadow inside the field.
  c.Fill(all, shape::Subtract(body, shape::RoundRect({64, 70}, 58, 58, 22)), Color{0, 0, 0, 0.12f},
         6.f);
  c.Stroke(all, body, Hex(0x9AA5B1), 3.f);
  return img;
}

// The tail is joined to the bubble before the outline is drawn, so no line separates them. It
// points to the lower left, which gives the bubble a fixed side.
Image DrawChatBubble() {
  Image img(128, 128);
  Canvas c(img);
  const Box all{0, 0, 128, 128};
  const auto bubble = shape::Union(shape::RoundRect({64, 56}, 56, 48, 26),
                                   shape::Polygon({P(20, 96), P(46, 96), P(14, 124)}));
  Shadow(c, all, bubble, {0, 3}, 4, 0.3f);
  c.Fill(all, bubble, paint::Linear({64, 8}, kWhite, {64, 110}, Hex(0xE9EEF4)));
  c.Stroke(all, bubble, Hex(0x8896A6), 2.f);
  return img;
}

// The corner radius equals half the height, which makes the ends full half circles. The dark strip
// along the top comes from subtracting a copy moved 4 pixels down, as in the input field.
Image DrawToggleTrack() {
  Image img(128, 64);
  Canvas c(img);
  const Box all{0, 0, 128, 64};
  const auto track = shape::RoundRect({64, 32}, 60, 28, 28);
  c.Fill(all, track, paint::Linear({64, 4}, Hex(0xD8D8D8), {64, 60}, kWhite));
  c.Fill(all, shape::Subtract(track, shape::RoundRect({64, 36}, 60, 28, 28)), Color{0, 0, 0, 0.2f},
         5.f);
  c.Stroke(all, track, Hex(0x6B6B6B, 0.7f), 2.f);
  return img;
}

// The knob sits 2 pixels above the middle of its image to leave room for the shadow below.
Image DrawToggleKnob() {
  Image img(64, 64);
  Canvas c(img);
  const Box all{0, 0, 64, 64};
  Shadow(c, all, shape::Circle({32, 30}, 26), {0, 3}, 4, 0.4f);
  c.Fill(all, shape::Circle({32, 30}, 26), paint::Linear({32, 4}, kWhite, {32, 56}, Hex(0xDCDCDC)));
  c.Stroke(all, shape::Circle({32, 30}, 26), Hex(0x8A8A8A), 1.5f);
  return img;
}

Image DrawCoin() {
  Image img(96, 96);
  Canvas c(img);
  const Box all{0, 0, 96, 96};
  Shadow(c, all, shape::Circle({48, 48}, 42), {0, 3}, 4, 0.35f);
  c.Fill(all, shape::Circle({48, 48}, 42),
         paint::Linear({20, 10}, Hex(0xFFF0A0), {80, 90}, Hex(0xD38B00)));
  // The inner disc runs its gradient the opposite way to the outer one, so the coin's middle looks
  // pressed in.
  c.Fill(all, shape::Circle({48, 48}, 32),
         paint::Linear({80, 90}, Hex(0xFFE27A), {20, 10}, Hex(0xE0A000)));
  c.Stroke(all, shape::Circle({48, 48}, 42), Hex(0x8A5600), 2.f);
  const auto star = shape::Star({48, 50}, 20, 9, 5);
  c.Fill(all, star, Hex(0xFFF6CC));
  c.Stroke(all, star, Hex(0xB07000), 1.5f);
  return img;
}

Image DrawStar() {
  Image img(64, 64);
  Canvas c(img);
  const Box all{0, 0, 64, 64};
  const auto star = shape::Star({32, 34}, 29, 13, 5);
  Shadow(c, all, star, {0, 2}, 3, 0.3f);
  c.Fill(all, star, paint::Linear({32, 4}, Hex(0xFFF3B0), {32, 60}, Hex(0xF0A500)));
  c.Stroke(all, star, Hex(0x8A5600), 2.f);
  return img;
}

Image DrawClose() {
  Image img(64, 64);
  Canvas c(img);
  const Box all{0, 0, 64, 64};
  Shadow(c, all, shape::Circle({32, 31}, 28), {0, 2}, 3, 0.35f);
  c.Fill(all, shape::Circle({32, 31}, 28),
         paint::Linear({32, 3}, Hex(0xFF7A7A), {32, 59}, Hex(0xC81E1E)));
  c.Stroke(all, shape::Circle({32, 31}, 28), Hex(0x7A0F0F), 2.f);
  // The cross is one union of two bars, so the point where they overlap is painted once.
  c.Fill(all,
         shape::Union(shape::Capsule({22, 21}, {42, 41}, 4.5f),
                      shape::Capsule({42, 21}, {22, 41}, 4.5f)),
         kWhite);
  return img;
}

Image DrawBackground() {
  Image img(360, 640);
  Canvas c(img);
  // The constant distance is far below zero, which counts as deep inside the shape everywhere, so
  // the gradient covers the whole image.
  c.Fill(
      c.Whole(), [](Vec2) { return -1e6f; },
      paint::Linear({180, 0}, Hex(0x2A4F7A), {180, 640}, Hex(0x0E1C30)));
  // With a blur nearly as wide as the circle's radius this becomes a soft glow in the upper part
  // instead of a visible disc.
  c.Fill(c.Whole(), shape::Circle({180, 120}, 260), Color{1, 1, 1, 0.10f}, 240.f);
  // A faint diamond pattern, so large empty areas do not look flat.
  for (int y = 0; y < 640; y += 40)
    for (int x = (y / 40) % 2 == 0 ? 0 : 20; x < 360; x += 40) {
      // Rows are 40 pixels apart and every second one starts at x 20, so the diamonds are
      // staggered. That makes 16 rows of 9.
      const Vec2 p{F(x), F(y)};
      c.Fill(Around(p, 5, 5),
             shape::Polygon({P(p.x, p.y - 4), P(p.x + 4, p.y), P(p.x, p.y + 4), P(p.x - 4, p.y)}),
             Color{1, 1, 1, 0.05f});
    }
  return img;
}

// The menu's emblem: a gold ring around four pinwheel quarters in the slot colours and a die.
Image DrawTitleEmblem() {
  Image img(256, 256);
  Canvas c(img);
  const Box all{0, 0, 256, 256};
  const Vec2 o{128, 128};
  Shadow(c, all, shape::Circle(o, 118), {0, 6}, 8, 0.45f);
  c.Fill(all, shape::Circle(o, 118),
         paint::Linear({60, 10}, Hex(0xFFE9A0), {200, 246}, Hex(0xC48A12)));
  c.Fill(all, shape::Circle(o, 104), Hex(0xFFFBF2));
  for (int q = 0; q < 4; ++q) {
    // Each quarter spans 90 degrees, starting at -45, so the first one faces right. The sine is
    // subtracted below because y points down, which makes the quarters follow each other
    // anticlockwise.
    const float a0 = static_cast<float>(q) * kPi / 2.f - kPi / 4.f;
    const float a1 = a0 + kPi / 2.f;
    const Vec2 p0{o.x + 98.f * std::cos(a0), o.y - 98.f * std::sin(a0)};
    const Vec2 p1{o.x + 98.f * std::cos(a1), o.y - 98.f * std::sin(a1)};
    const auto wedge = shape::Intersect(shape::Polygon({o, p0, p1}), shape::Circle(o, 98));
    // Shifts the colours so that slot 0 is at the top, slot 1 on the left, slot 2 at the bottom
    // and slot 3 on the right.
    const Color colour = SlotColor((q + 3) % 4);
    c.Fill(all, wedge,
           paint::Linear(o, Shade(colour, 1.25f), {(p0.x + p1.x) / 2, (p0.y + p1.y) / 2}, colour));
  }
  c.Stroke(all, shape::Circle(o, 104), Hex(0x8A5600), 3.f);
  // The die goes over the quarters and hides the point where they meet.
  const auto die = shape::RoundRect(o, 44, 44, 12);
  Shadow(c, all, die, {0, 4}, 5, 0.45f);
  c.Fill(all, die, paint::Linear({128, 84}, kWhite, {128, 172}, Hex(0xDADFE6)));
  c.Stroke(all, die, Hex(0x5A6472), 2.5f);
  for (Vec2 pip : {Vec2{104, 104}, Vec2{152, 104}, Vec2{128, 128}, Vec2{104, 152}, Vec2{152, 152}})
    c.Fill(all, shape::Circle(pip, 8), kInk);
  return img;
}

// A table card: a warm paper face with a gold rim.
Image DrawTableCard() {
  Image img(128, 128);
  Canvas c(img);
  const Box all{0, 0, 128, 128};
  const auto body = shape::RoundRect({64, 62}, 58, 56, 26);
  Shadow(c, all, body, {0, 4}, 4, 0.4f);
  c.Fill(all, body, paint::Linear({64, 6}, Hex(0xFFF8E6), {64, 118}, Hex(0xF0DDB4)));
  // The gold rim and the light line are drawn on insets of the body's outline, as in DrawPanel, so
  // the card and the panels share one look.
  c.Stroke(all, shape::Offset(body, -2.f), Hex(0xD9A520), 4.f);
  c.Stroke(all, shape::Offset(body, -7.f), Hex(0xFFFFFF, 0.6f), 1.5f);
  return img;
}

// A prize box: a dark plate with a gold rim and a coin at its left end.
Image DrawPrizeBox() {
  Image img(400, 120);
  Canvas c(img);
  const Box all{0, 0, 400, 120};
  // With the radius equal to half the height the plate has round ends, and the coin of radius 40
  // fits inside the left one. MakeSprite gives this picture no slice borders, so the coin is
  // scaled together with the plate.
  const auto body = shape::RoundRect({200, 60}, 192, 50, 50);
  Shadow(c, all, body, {0, 4}, 5, 0.45f);
  c.Fill(all, body, paint::Linear({200, 10}, Hex(0x31476B), {200, 110}, Hex(0x16233A)));
  c.Stroke(all, body, Hex(0xF2C14E), 4.f);
  const Vec2 coin{62, 60};
  c.Fill(all, shape::Circle(coin, 40),
         paint::Linear({30, 20}, Hex(0xFFF0A0), {96, 100}, Hex(0xD38B00)));
  c.Fill(all, shape::Circle(coin, 30),
         paint::Linear({96, 100}, Hex(0xFFE27A), {30, 20}, Hex(0xE0A000)));
  c.Stroke(all, shape::Circle(coin, 40), Hex(0x8A5600), 2.f);
  c.Fill(all, shape::Star({62, 62}, 18, 8, 5), Hex(0xFFF6CC));
  return img;
}

// The highlight behind the local player's row of the results window.
Image DrawRowHighlight() {
  Image img(128, 128);
  Canvas c(img);
  const Box all{0, 0, 128, 128};
  const auto body = shape::RoundRect({64, 64}, 58, 56, 26);
  c.Fill(all, body, paint::Linear({64, 8}, Hex(0xFFE89A), {64, 120}, Hex(0xFFC94A)));
  // The rim lies on an inset of the outline, so the border grows inwards and keeps the outer size
  // of the plate.
  c.Stroke(all, shape::Offset(body, -2.f), Hex(0xE29A00), 4.f);
  return img;
}

// Uses the same edge colour as the white ring squares in DrawBoard, so a separate square matches
// the painted ones.
Image DrawSquare() {
  Image img(64, 64);
  Canvas c(img);
  const auto cell = shape::RoundRect({32, 32}, 30, 30, 8);
  c.Fill(c.Whole(), cell, kWhite);
  c.Stroke(c.Whole(), cell, Hex(0xB9AE9C), 2.f);
  return img;
}

// One frame and no slice borders. The frame rate stays at its default, which does not matter
// because Sprite::frame returns a lone frame at any time.
Sprite Still(Image img) {
  Sprite s;
  s.frames.push_back(std::move(img));
  return s;
}

// "<prefix><a>_<b>" or "<prefix><a>": parses the numbers after a name's prefix.
bool ParseIndices(std::string_view name, std::string_view prefix, int& a, int* b) {
  // A null b selects the form with one number. The result counts only when true is returned: on
  // failure a may already have changed, as "dice_12x" read with the prefix "dice_" leaves 12 in
  // it. The prefix must stand at the start, so "anim_emoji_1_2" does not match "emoji_".
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  const auto number = [](std::string_view s, int& out) {
    // At most four digits are accepted, so the value stays below 10000 and cannot overflow. Signs
    // are rejected as well, so a parsed number is never negative.
    if (s.empty() || s.size() > 4) return false;
    out = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return false;
      out = out * 10 + (ch - '0');
    }
    return true;
  };
  if (!b) return number(rest, a);
  const auto us = rest.find('_');
  if (us == std::string_view::npos) return false;
  // The split is at the first underscore: "emoji_2_11" gives 2 and 11. A second underscore ends up
  // in the last part and fails there as a character that is not a digit.
  return number(rest.substr(0, us), a) && number(rest.substr(us + 1), *b);
}

}  // namespace

// Needs at least one frame, as front() on an empty list is undefined. Times before zero count as
// zero, and later ones wrap round: at 12 frames per second, 2.4 seconds give step 28, which is
// frame 4 of 12.
const Image& Sprite::frame(double seconds) const {
  if (frames.size() <= 1 || fps <= 0.f) return frames.front();
  const auto n = static_cast<long long>(std::floor(std::max(0.0, seconds) * fps));
  return frames[static_cast<std::size_t>(n % static_cast<long long>(frames.size()))];
}

// Neither index is checked here or in AnimEmojiText; callers must keep them within the table, as
// MakeSprite does before it calls.
const std::string& EmojiText(int pack, int index) {
  return EmojiTable()[static_cast<std::size_t>(pack)][static_cast<std::size_t>(index)];
}
const std::string& AnimEmojiText(int pack, int index) {
  return AnimEmojiTable()[static_cast<std::size_t>(pack)][static_cast<std::size_t>(index)];
}

// Looks the name up among the fixed pictures first and then tries the numbered families. The glyph
// source is used only for badges and emojis. An unknown name or a number out of range gives an
// empty result, not a blank picture.
std::optional<Sprite> MakeSprite(std::string_view name, GlyphSource& glyphs) {
  using namespace assets;
  // The map holds functions, so a picture is drawn only when its name is asked for. It outlives
  // the call that builds it, so its entries capture nothing; pictures that need glyphs are handled
  // further down for that reason. std::less<> allows the search with a string_view without making
  // a string.
  static const std::map<std::string, std::function<Sprite()>, std::less<>> fixed = {
      {kBoard, [] { return Still(DrawBoard(rules::BoardLayout::Standard(), 960)); }},
      {kSquare, [] { return Still(DrawSquare()); }},
      {kPawn, [] { return Still(DrawPawn()); }},
      {kPawnPair, [] { return Still(DrawPawnPair()); }},
      {kPawnHighlight, [] { return Still(DrawHighlight()); }},
      {kPawnGlow, [] { return Still(DrawPawnGlow()); }},
      {kCountBadge, [] { return Still(DrawCountBadge()); }},
      {kDiceRolling, [] { return DrawDiceRolling(); }},
      {kDiceShadow, [] { return Still(DrawDiceBackground(true)); }},
      {kDiceBackground, [] { return Still(DrawDiceBackground(false)); }},
      {kArrow, [] { return Still(DrawArrow()); }},
      {kHomeLock, [] { return Still(DrawHomeLock()); }},
      {kTimerRing, [] { return Still(DrawTimerRing()); }},
      {kAvatarFrame, [] { return Still(DrawAvatarFrame()); }},
      {kCrown, [] { return Still(DrawCrown()); }},
      {kLeftRoom, [] { return Still(DrawLeftRoom()); }},
      {kBackground, [] { return Still(DrawBackground()); }},
      {kPanel, [] { return Sliced(DrawPanel(0xFFFBF2, 0xF1E2C6, 0xC8A97E), 44); }},
      {kPanelDark, [] { return Sliced(DrawPanel(0x2D3F5C, 0x1A2538, 0x4A6FA5), 44); }},
      {kFrame, [] { return Sliced(DrawFrame(), 36); }},
      {kButton, [] { return Sliced(DrawButton(0x7BE07F, 0x1F9E3A), 40); }},
      {kButtonBlue, [] { return Sliced(DrawButton(0x7CC4FF, 0x1F64C8), 40); }},
      {kButtonRed, [] { return Sliced(DrawButton(0xFF8A7A, 0xC62A2A), 40); }},
      {kButtonGrey, [] { return Sliced(DrawButton(0xE3E7EC, 0x8A949F), 40); }},
      {kInputField, [] { return Sliced(DrawInputField(), 30); }},
      {kChatBubble, [] { return Sliced(DrawChatBubble(), 48); }},
      {kToggleTrack, [] { return Still(DrawToggleTrack()); }},
      {kToggleKnob, [] { return Still(DrawToggleKnob()); }},
      {kCoin, [] { return Still(DrawCoin()); }},
      {kStar, [] { return Still(DrawStar()); }},
      {kClose, [] { return Still(DrawClose()); }},
      {kTransparent, [] { return Still(Image(4, 4)); }},
      {kTitleEmblem, [] { return Still(DrawTitleEmblem()); }},
      {kTableCard, [] { return Sliced(DrawTableCard(), 44); }},
      {kPrizeBox, [] { return Still(DrawPrizeBox()); }},
      {kRowHighlight, [] { return Sliced(DrawRowHighlight(), 40); }},
  };
  if (auto it = fixed.find(name); it != fixed.end()) return it->second();

  // Shared by all tests below. A test uses them only after its own ParseIndices has succeeded and
  // set them, so what an earlier failed attempt left behind does no harm.
  int a = 0;
  int b = 0;
  // Dice and badges count from 1, avatars and emojis from 0. "dice_0" parses but fails the range
  // test and falls through to the empty result.
  if (ParseIndices(name, "dice_", a, nullptr) && a >= 1 && a <= kDiceFaces)
    return Still(DrawDiceFace(a));
  if (ParseIndices(name, "badge_", a, nullptr) && a >= 1 && a <= kPlaces)
    return Still(DrawBadge(a, glyphs));
  if (ParseIndices(name, "avatar_", a, nullptr) && a >= 0 && a < kAvatarCount) {
    // The last index has no row in AvatarLooks, so this has to be decided before the table is
    // read.
    if (a == kAvatarCount - 1) return Still(DrawGalleryPicker());
    return Still(DrawAvatar(AvatarLooks()[static_cast<std::size_t>(a)]));
  }
  // The seed numbers the emojis through all packs. With twelve to a pack, "emoji_2_11" has seed 2
  // * 12 + 11 = 35.
  if (ParseIndices(name, "emoji_", a, &b) && a < kEmojiPacks && b < kEmojiPerPack)
    return Still(EmojiPicture(EmojiText(a, b), glyphs, a * kEmojiPerPack + b));
  // The seed also picks the motion. With fifteen to a pack, "anim_emoji_1_2" has seed 17, and 17 %
  // 4 = 1 selects the pulse.
  if (ParseIndices(name, "anim_emoji_", a, &b) && a < kAnimEmojiPacks && b < kAnimEmojiPerPack)
    return AnimatedEmoji(AnimEmojiText(a, b), glyphs, a * kAnimEmojiPerPack + b);
  return std::nullopt;
}

}  // namespace kestrova::sdl
