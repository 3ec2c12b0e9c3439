// Screen tests: the software renderer draws scenes into an off-screen surface and the checks
// read what a player would see. No display is needed (the window test uses SDL's dummy driver).
#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "assets/asset_names.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "platform/imaging/imaging.h"
#include "platform/sdl/assets.h"
#include "platform/sdl/audio.h"
#include "platform/sdl/device.h"
#include "platform/sdl/offscreen.h"
#include "platform/sdl/synth.h"
#include "platform/sdl/window.h"
#include "rules/board_builder.h"
#include "rules/board_layout.h"
#include "rules/ludo_path.h"
#include "rules/ludo_pawn.h"

namespace kestrova::sdl {
namespace {

using engine::Color;
using engine::GameObject;
using engine::Vec2;

// Drawing the art is the slow part; one catalogue serves every test of a process.
Assets& SharedAssets() {
  // Built on the first call and kept until the process exits. A sprite that one test adds, such as
  // "opponent_avatar" further down, therefore stays in the catalogue for later tests of the same
  // process, so a new test should not reuse that name and expect it to be missing.
  static Assets assets;
  return assets;
}

// One folder per test process, removed when the process ends (each test runs in its own).
std::filesystem::path TempDir() {
  // The process id in the name keeps test processes that run side by side out of one another's
  // files.
  struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kestrova_sdl_test_" + std::to_string(getpid()));
    // Runs during static destruction at a normal exit. The error_code overload reports a failed
    // removal through `ignored` instead of throwing, since an exception leaving a destructor would
    // terminate the process.
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  // Repeated on each call; creating a folder that already exists is not an error, so callers can
  // ask for the path as often as they like.
  std::filesystem::create_directories(folder.path);
  return folder.path;
}

// Makes a plain one-colour rectangle: its Picture is given a colour but no sprite. With a null
// `parent` the object is created directly through the engine, otherwise it becomes a child.
// Creation order matters to callers, because a sibling made later is drawn on top.
GameObject& Solid(engine::Engine& engine, GameObject* parent, const std::string& name, Vec2 size,
                  Color color) {
  GameObject& o = parent ? parent->AddChild(name) : engine.CreateObject(name);
  o.size = size;
  auto& picture = o.Add<engine::Picture>();
  picture.color = color;
  return o;
}

// Bounding box, pixel count and coordinate sums of a set of matching pixels. The bounds are
// inclusive and start inverted (INT_MAX and INT_MIN), so the first pixel sets all four of them.
// Until then the centre and size methods have no meaning, and the subtraction in width() would
// overflow, so a test has to know that `count` is above zero before it reads them.
struct Region {
  int minX = INT_MAX, minY = INT_MAX, maxX = INT_MIN, maxY = INT_MIN;
  long count = 0;
  double sumX = 0, sumY = 0;
  bool empty() const { return count == 0; }
  // The added 1 accounts for pixel x covering the span from x to x + 1. Pixels 10 to 19 give (10 +
  // 19 + 1) / 2 = 15, the true middle of that span, and a width of 10.
  double centreX() const { return (minX + maxX + 1) / 2.0; }
  double centreY() const { return (minY + maxY + 1) / 2.0; }
  int width() const { return maxX - minX + 1; }
  int height() const { return maxY - minY + 1; }
};

// The pixels within a box around a screen point that satisfy `match`.
Region FindPixels(const Offscreen& screen, Vec2 centre, int halfExtent,
                  const std::function<bool(Color)>& match) {
  Region r;
  // The centre is rounded to the nearest pixel, and the box then reaches `halfExtent` pixels to
  // both sides of it, so an extent of 90 examines 181 x 181 pixels.
  const int cx = static_cast<int>(std::lround(centre.x));
  const int cy = static_cast<int>(std::lround(centre.y));
  for (int y = cy - halfExtent; y <= cy + halfExtent; ++y)
    for (int x = cx - halfExtent; x <= cx + halfExtent; ++x) {
      if (!match(screen.Pixel(x, y))) continue;
      r.minX = std::min(r.minX, x);
      r.maxX = std::max(r.maxX, x);
      r.minY = std::min(r.minY, y);
      r.maxY = std::max(r.maxY, y);
      // The sums give the mean position of the matching pixels, which unlike the box centre is
      // hardly moved by one stray pixel at an edge.
      r.sumX += x;
      r.sumY += y;
      ++r.count;
    }
  return r;
}

// Perceived brightness with the Rec. 601 weights. They add up to 1, so black gives 0 and white
// gives 1, and the thresholds in the tests can be read as fractions of full brightness.
float Luma(Color c) {
  return 0.299f * c.r + 0.587f * c.g + 0.114f * c.b;
}
// The spread between the strongest and weakest channel: 0 for a grey of whatever brightness, 1 for
// a pure primary. It is not divided by the maximum as HSV saturation is, so dark colours score low
// as well.
float Saturation(Color c) {
  return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b});
}

// Averages a box of (2 * halfW + 1) by (2 * halfH + 1) pixels; 60 and 25 give 121 x 51 = 6171
// samples. The centre is truncated to a whole pixel, not rounded as in FindPixels. Sums are kept
// in double, and the result is reported as opaque whatever the alpha of the samples.
Color MeanColor(const Offscreen& screen, Vec2 centre, int halfW, int halfH) {
  double r = 0, g = 0, b = 0;
  int n = 0;
  for (int y = static_cast<int>(centre.y) - halfH; y <= static_cast<int>(centre.y) + halfH; ++y)
    for (int x = static_cast<int>(centre.x) - halfW; x <= static_cast<int>(centre.x) + halfW; ++x) {
      const Color c = screen.Pixel(x, y);
      r += c.r;
      g += c.g;
      b += c.b;
      ++n;
    }
  return {static_cast<float>(r / n), static_cast<float>(g / n), static_cast<float>(b / n), 1.f};
}

// Reference colours for NearestSlotColour. They need not equal the drawn pixels exactly, as long
// as a yard's pixel lies closer to its own reference than to the other three.
const Color kYellow = Color::FromBytes(255, 163, 0);
const Color kGreen = Color::FromBytes(8, 174, 30);
const Color kRed = Color::FromBytes(250, 12, 12);
const Color kBlue = Color::FromBytes(0, 86, 255);

// Which of the four slot colours a pixel is closest to.
const char* NearestSlotColour(Color c) {
  const std::pair<const char*, Color> colours[] = {
      {"yellow", kYellow}, {"green", kGreen}, {"red", kRed}, {"blue", kBlue}};
  const char* best = "";
  // Larger than the distance between two colours can be, so the first reference is always accepted
  // and the function ends up with one of the four names. A white or black pixel gets a name too,
  // which is why the caller has to sample inside the coloured band.
  float bestDistance = 1e9f;
  for (const auto& [name, ref] : colours) {
    const float d = std::hypot(c.r - ref.r, c.g - ref.g, c.b - ref.b);
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  return best;
}

// Names a table's test after its case.
struct CaseNamer {
  // A template, so one object serves case structs of differing types as long as they have a
  // `name`. GoogleTest uses the returned text as part of the test's name: it must be unique within
  // its suite and hold just ASCII letters, digits and underscores.
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& param) const {
    return param.param.name;
  }
};
constexpr CaseNamer CaseName;

// Test runners print a case by its name rather than its bytes.
template <class T>
requires requires(const T& c) {
  // Limits the overload below to types with a `name` member; other types keep GoogleTest's default
  // printing.
  c.name;
}
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the same namespace
// as the case structs.
void PrintTo(const T& c, std::ostream* os) {
  *os << c.name;
}

// ---------------------------------------------------------------------------------------------
// The board scene as the match builds it.

class BoardScene : public ::testing::Test {
 protected:
  BoardScene() : scope_(app_.MakeCurrent()) {
    // Runs in the constructor body, once every member exists and the app has been made current.
    board_ = rules::BuildBoard(app_.engine(), app_.engine().sceneRoot());
  }

  // The order of these members matters. scope_ is initialised from app_.MakeCurrent(), so app_ has
  // to be declared first; destruction goes the other way and ends the screen and the scope while
  // the app is still alive.
  App app_;
  engine::EngineScope scope_;
  rules::BoardObjects board_;
  Offscreen screen_{SharedAssets()};
};

struct ArrangementCase {
  const char* name;
  // Number of clockwise quarter turns of the printed board; the test sets the rotation to -90 * r
  // degrees, and positive angles are counter-clockwise.
  int r;
  std::array<const char*, 4> slots;  // colour seen at screen slots 0..3
};

class BoardArrangement : public BoardScene,
                         public ::testing::WithParamInterface<ArrangementCase> {};

TEST_P(BoardArrangement, YardColoursFollowTheRotationOfTheBoardPicture) {
  const auto& c = GetParam();
  // Taken before the turn, so the later comparison shows that rotating the picture leaves the pawn
  // where it was.
  const Vec2 pawnBefore = board_.pawns[0][0]->gameObject().WorldPosition();
  board_.boardPicture->rotation = -90.f * static_cast<float>(c.r);
  screen_.Draw(app_.engine());
  // Only the printed picture turns: the squares and pawns keep their places.
  EXPECT_EQ(board_.pawns[0][0]->gameObject().WorldPosition(), pawnBefore);
  // The layout describes fixed places on the screen and is not told about the rotation, so the
  // same four points are sampled in each case and just the colour found there changes.
  const auto& layout = rules::BoardLayout::Standard();
  for (int slot = 0; slot < 4; ++slot) {
    // The yard's coloured band, below its white court and away from the pawns.
    const Vec2 band = layout.yardCentres[static_cast<std::size_t>(slot)] + Vec2{0.f, -100.f};
    EXPECT_STREQ(NearestSlotColour(screen_.PixelAtDesign(band)),
                 c.slots[static_cast<std::size_t>(slot)])
        << "screen slot " << slot;
  }
}

// Slot s shows the colour that slot (s - r) mod 4 has in the unturned row. With r = 1, slot 1
// shows what was at slot 0, yellow, and slot 0 shows what was at slot 3, blue.
INSTANTIATE_TEST_SUITE_P(Screen, BoardArrangement,
                         ::testing::ValuesIn(std::vector<ArrangementCase>{
                             {"r0", 0, {"yellow", "green", "red", "blue"}},
                             {"r1", 1, {"blue", "yellow", "green", "red"}},
                             {"r2", 2, {"red", "blue", "yellow", "green"}},
                             {"r3", 3, {"green", "red", "blue", "yellow"}},
                         }),
                         CaseName);

// Compares channels with one another instead of with a fixed colour, so shaded parts of a tinted
// figure still match. {0.8, 0.2, 0.6} passes because 0.2 is below half of 0.6; white fails because
// its green is as strong as the rest. The 0.3 floor rejects near-black pixels.
bool IsMagenta(Color c) {
  return c.r > 0.3f && c.b > 0.3f && c.g < 0.5f * std::min(c.r, c.b);
}
// The same rule with red as the weak channel. No pixel can satisfy both tests, as one needs green
// below half of red and the other red below half of green, so two tinted pawns can be told apart
// in one frame.
bool IsCyan(Color c) {
  return c.g > 0.3f && c.b > 0.3f && c.r < 0.5f * std::min(c.g, c.b);
}

// Pawns are measured at three times the board's size, centred on the square being looked at.
class PawnPlacement : public BoardScene {
 protected:
  // Enlarging the board makes small offsets measurable: five board units become 15 pixels on a
  // screen drawn at scale 1, well above the tolerances of 1.5 and 2 pixels.
  static constexpr float kZoom = 3.f;

  rules::LudoPawnController& Pawn(int slot, int index) {
    return *board_.pawns[static_cast<std::size_t>(slot)][static_cast<std::size_t>(index)];
  }
  // Recolours just the pawnTop picture, so the regions found by IsMagenta and IsCyan measure that
  // picture. The object must carry a Picture, because the pointer is used without a check.
  void Tint(rules::LudoPawnController& pawn, Color c) {
    pawn.pawnTop->Get<engine::Picture>()->color = c;
  }
  // Moves the view so that `square` (board units) is at the screen's centre.
  void LookAt(Vec2 square) {
    board_.root->scale = {kZoom, kZoom, 1.f};
    // Scale is applied before position, so the root has to move by the enlarged distance. For a
    // square at (40, -20) the root goes to (-120, 60), and 3 * (40, -20) + (-120, 60) = (0, 0).
    board_.root->position = square * -kZoom;
  }
  Vec2 Centre() const { return screen_.viewport().ToScreen({0.f, 0.f}); }
  // Pawns of different slots have their own routes over shared square objects, so one square has a
  // different index on each route. The search compares pointers and returns the first match, or -1
  // when the route does not pass the square; a caller has to rule out -1 before it uses the result
  // as a place.
  int RouteIndexOf(rules::LudoPawnController& pawn, const rules::LudoPathObjectController* square) {
    for (std::size_t i = 0; i < pawn.path.size(); ++i)
      if (pawn.path[i] == square) return static_cast<int>(i);
    return -1;
  }
};

struct SquareCase {
  const char* name;
  int routeIndex;  // on slot 0's route
};

class PawnOnSquare : public PawnPlacement, public ::testing::WithParamInterface<SquareCase> {};

TEST_P(PawnOnSquare, StandsCentredOnItsSquare) {
  auto& pawn = Pawn(0, 0);
  // Magenta separates the figure from the printed board, so that FindPixels picks up the pawn
  // alone.
  Tint(pawn, {1.f, 0.f, 1.f, 1.f});
  // Placing comes before LookAt, which centres the view on the position the pawn has just been
  // given.
  pawn.PlaceAt(GetParam().routeIndex);
  LookAt(pawn.gameObject().position);
  screen_.Draw(app_.engine());
  // The 36-unit object is 108 pixels tall at this zoom, so a box reaching 90 pixels each way holds
  // it whole and would still show a figure that is too tall.
  const Region r = FindPixels(screen_, Centre(), 90, IsMagenta);
  ASSERT_FALSE(r.empty());
  EXPECT_NEAR(r.centreX(), Centre().x, 1.5);
  EXPECT_NEAR(r.centreY(), Centre().y, 2.0);
  // The figure fills most of its 36-unit object but stays inside it.
  EXPECT_GT(r.height(), 0.6 * 36 * kZoom);
  // With the zoom of 3 the two limits are 64.8 and 108 pixels.
  EXPECT_LE(r.height(), 36 * kZoom);
}

INSTANTIATE_TEST_SUITE_P(Screen, PawnOnSquare,
                         ::testing::ValuesIn(std::vector<SquareCase>{
                             {"ring", 2}, {"protected_start", 0}, {"home_column", 53}}),
                         CaseName);

TEST_F(PawnPlacement, TwoPawnsSharingASquareStandAtMinusAndPlusFiveUnitsScaled) {
  auto& session = app_.session();
  // Makes player 0 the local one, which the two setPlayerIndex calls below tie to the magenta
  // pawn; the stacking and the side each pawn takes are checked on that basis.
  session.myPlayerIndex = 0;
  auto& mine = Pawn(0, 0);
  auto& theirs = Pawn(1, 0);
  mine.setPlayerIndex(0);
  theirs.setPlayerIndex(1);
  Tint(mine, {1.f, 0.f, 1.f, 1.f});
  Tint(theirs, {0.f, 1.f, 1.f, 1.f});

  // A single pawn first, for the width at scale 1.
  mine.PlaceAt(2);
  LookAt(mine.gameObject().position);
  screen_.Draw(app_.engine());
  // The reference size for the ratio at the end of the test, taken while the pawn has the square
  // to itself.
  const Region single = FindPixels(screen_, Centre(), 90, IsMagenta);
  ASSERT_FALSE(single.empty());

  // The opponent arrives first, the local pawn second; then the square is laid out for two.
  mine.PlaceAt(-1);
  // The square object itself, looked up on the local route, so that its index on the opponent's
  // route can be found.
  auto* square = mine.path[2];
  const int theirIndex = RouteIndexOf(theirs, square);
  ASSERT_GE(theirIndex, 0);
  theirs.PlaceAt(theirIndex);
  mine.PlaceAt(2);
  // Made on one of the two pawns, yet the checks below look at the places of both. The view is
  // still the one set by LookAt for the lone pawn, so offsets are measured from the square's own
  // centre.
  mine.RepositionPawns(2, 2);
  screen_.Draw(app_.engine());

  // The local pawn is drawn over the opponent's where they overlap.
  const Region local = FindPixels(screen_, Centre(), 90, IsMagenta);
  ASSERT_FALSE(local.empty());
  // Samples the middle column of the square, 8 pixels above the local figure's lowest row. The
  // figures stand 15 pixels to either side, so their bodies overlap there, and magenta means that
  // the local pawn covers the other.
  EXPECT_TRUE(IsMagenta(screen_.Pixel(static_cast<int>(Centre().x), local.maxY - 8)));
  const double offset = 5.0 * kZoom;
  EXPECT_NEAR(local.centreX(), Centre().x + offset, 1.5);
  EXPECT_NEAR(local.centreY(), Centre().y, 2.0);
  // The opponent, seen alone, stands where the layout put it.
  mine.gameObject().SetActive(false);
  // Pixels are read from the last drawn frame, so hiding the local pawn has no effect on them
  // until the scene is drawn again.
  screen_.Draw(app_.engine());
  const Region other = FindPixels(screen_, Centre(), 90, IsCyan);
  ASSERT_FALSE(other.empty());
  EXPECT_NEAR(other.centreX(), Centre().x - offset, 1.5);
  // A shared square shrinks its pawns to 95 percent. Comparing with the lone figure measured
  // earlier keeps the check independent of the pawn artwork's own proportions.
  EXPECT_NEAR(static_cast<double>(local.width()) / single.width(), 0.95, 0.03);
  EXPECT_NEAR(static_cast<double>(local.height()) / single.height(), 0.95, 0.03);
}

// ---------------------------------------------------------------------------------------------
// Pictures, buttons and text.

class Scene : public ::testing::Test {
 protected:
  Scene() : scope_(app_.MakeCurrent()) {}
  engine::Engine& engine() { return app_.engine(); }
  // As in BoardScene, the app has to come before the scope made from it.
  App app_;
  engine::EngineScope scope_;
  Offscreen screen_{SharedAssets()};
};

struct FillCase {
  const char* name;
  float amount;
};

class RadialFill : public Scene, public ::testing::WithParamInterface<FillCase> {
 protected:
  // Counts the ring's pixels at a fill amount, and how many of them lie in each quadrant
  // (0 top right, then clockwise).
  std::pair<long, std::array<long, 4>> RingPixels(float amount) {
    // Each call builds its own ring and removes it after drawing, since a full ring left over from
    // one call would show through the gap of the next, partial one.
    auto& ring = engine().CreateObject("Ring");
    ring.size = {400.f, 400.f};
    auto& picture = ring.Add<engine::Picture>();
    picture.sprite = assets::kTimerRing;
    picture.filled = true;
    picture.fillAmount = amount;
    screen_.Draw(engine());
    ring.Destroy();
    const Vec2 c = screen_.viewport().ToScreen({0.f, 0.f});
    long total = 0;
    std::array<long, 4> quadrants{};
    // The ring is 400 pixels across, so 205 to each side leaves a small margin. The range is half
    // open: around a centre of 360 it runs from 155 to 564, with 205 columns on both sides, so
    // neither half is favoured.
    for (int y = static_cast<int>(c.y) - 205; y < static_cast<int>(c.y) + 205; ++y)
      for (int x = static_cast<int>(c.x) - 205; x < static_cast<int>(c.x) + 205; ++x) {
        if (Luma(screen_.Pixel(x, y)) < 0.45f) continue;  // the dark clear colour
        ++total;
        const bool right = static_cast<float>(x) >= c.x;
        const bool top = static_cast<float>(y) < c.y;
        // Screen y grows downwards, so "top" means a smaller y. A pixel at the lower left has both
        // flags false and counts for quadrant 2.
        ++quadrants[top ? (right ? 0 : 3) : (right ? 1 : 2)];
      }
    return {total, quadrants};
  }
};

TEST_P(RadialFill, CoversItsShareOfTheRingClockwiseFromTheTop) {
  const float amount = GetParam().amount;
  // The full ring goes through the same counting, so the shares below do not depend on how thick
  // the ring is or how many of its pixels pass the brightness threshold.
  const auto [full, unused] = RingPixels(1.f);
  const auto [part, quadrants] = RingPixels(amount);
  // Both divisions below use this count; a ring that was not drawn stops the test here.
  ASSERT_GT(full, 1000);
  EXPECT_NEAR(static_cast<double>(part) / static_cast<double>(full), amount, 0.02);
  // Whole quadrants are filled in order from twelve o'clock; the ones after the wipe are empty.
  for (int q = 0; q < 4; ++q) {
    const double share = static_cast<double>(quadrants[static_cast<std::size_t>(q)]) /
                         (static_cast<double>(full) / 4.0);
    // The fill amount spread over four quadrants, each clamped to 0..1. An amount of 0.8 is 3.2
    // quadrants, so the expected shares are 1, 1, 1 and 0.2.
    const double expected = std::clamp(amount * 4.0 - q, 0.0, 1.0);
    EXPECT_NEAR(share, expected, 0.05) << "quadrant " << q;
  }
}

INSTANTIATE_TEST_SUITE_P(Screen, RadialFill,
                         ::testing::ValuesIn(std::vector<FillCase>{
                             {"empty", 0.f}, {"quarter", 0.25f}, {"half", 0.5f}, {"most", 0.8f}}),
                         CaseName);

TEST_F(Scene, DisabledAndPressedButtonsLookDifferentFromAnEnabledOne) {
  // The buttons are 200 units wide and stand 220 apart, which leaves gaps of 20 units, so they do
  // not touch.
  const auto make = [&](const char* name, float x) -> GameObject& {
    auto& o = engine().CreateObject(name);
    o.position = {x, 0.f};
    o.size = {200.f, 100.f};
    o.Add<engine::Picture>().sprite = assets::kButton;
    o.Add<engine::Button>();
    return o;
  };
  make("Enabled", -220.f);
  make("Disabled", 0.f).Get<engine::Button>()->interactable = false;
  make("Pressed", 220.f);
  const Viewport view = screen_.viewport();
  // Deliberately without a PointerUp: the button stays held down while the frame is drawn.
  screen_.input().PointerDown(engine(), view, view.ToScreen({220.f, 0.f}));
  screen_.Draw(engine());

  // Sampling reaches 60 and 25 pixels from the centre of a button whose half size is 100 by 50, so
  // the background stays out of the mean.
  const Color enabled = MeanColor(screen_, view.ToScreen({-220.f, 0.f}), 60, 25);
  const Color disabled = MeanColor(screen_, view.ToScreen({0.f, 0.f}), 60, 25);
  const Color pressed = MeanColor(screen_, view.ToScreen({220.f, 0.f}), 60, 25);
  EXPECT_GT(enabled.g, enabled.r + 0.2f);  // the green button
  EXPECT_LT(Saturation(disabled), 0.1f);   // grey
  EXPECT_LT(Luma(disabled), Luma(enabled));
  EXPECT_LT(Luma(pressed), Luma(enabled) - 0.08f);  // darker, still green
  EXPECT_GT(pressed.g, pressed.r + 0.1f);
}

TEST_F(Scene, TextIsDrawnCentredAndWrappedToItsWidth) {
  auto& label = engine().CreateObject("Label");
  label.size = {300.f, 200.f};
  label.position = {0.f, 300.f};
  auto& text = label.Add<engine::Text>();
  text.text = "Kestrova";
  text.color = {1.f, 1.f, 1.f, 1.f};
  text.fontSize = 40;
  auto& longLabel = engine().CreateObject("Long");
  longLabel.size = {300.f, 300.f};
  longLabel.position = {0.f, -200.f};
  auto& longText = longLabel.Add<engine::Text>();
  longText.text = "Roll a six to bring a pawn out of the yard";
  longText.color = {1.f, 1.f, 1.f, 1.f};
  longText.fontSize = 40;
  // A Text whose string is left untouched has to leave no white pixels behind.
  auto& empty = engine().CreateObject("Empty");
  empty.size = {300.f, 100.f};
  empty.position = {0.f, 100.f};
  empty.Add<engine::Text>().color = {1.f, 1.f, 1.f, 1.f};
  screen_.Draw(engine());

  const Viewport view = screen_.viewport();
  const auto white = [](Color c) { return Luma(c) > 0.7f; };
  // The word's box spans design heights 120 to 480 and the long text's box spans -450 to 50, so
  // neither search can pick up the other label.
  const Region word = FindPixels(screen_, view.ToScreen({0.f, 300.f}), 180, white);
  ASSERT_GT(word.count, 200);
  EXPECT_NEAR(word.centreX(), view.ToScreen({0.f, 0.f}).x, 3.0);
  // The vertical tolerance is wider than the horizontal one: the word has no descenders, so its
  // ink need not sit exactly in the middle of the text line.
  EXPECT_NEAR(word.centreY(), view.ToScreen({0.f, 300.f}).y, 8.0);
  EXPECT_LT(word.height(), 50);  // one line

  const Region wrapped = FindPixels(screen_, view.ToScreen({0.f, -200.f}), 250, white);
  EXPECT_GT(wrapped.height(), 2 * word.height());  // several lines
  EXPECT_LE(wrapped.width(), 300);                 // within the object's width

  EXPECT_TRUE(FindPixels(screen_, view.ToScreen({0.f, 100.f}), 40, white).empty());
}

struct PlacementCase {
  const char* name;
  // The lambdas in the table spell out `-> GameObject&` because a deduced return type would drop
  // the reference and yield a GameObject by value, not the object in the tree.
  std::function<GameObject&(engine::Engine&)> build;  // returns the marker
  Vec2 expected;                                      // design units
};

class Placement : public Scene, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, ComposesPositionRotationAndScaleDownTheTree) {
  GameObject& marker = GetParam().build(engine());
  // The builders leave the marker without size or picture. Scaling or turning an ancestor changes
  // the drawn rectangle but not where its centre lies, so the small square marks the composed
  // position.
  marker.size = {10.f, 10.f};
  marker.Add<engine::Picture>().color = {1.f, 0.f, 0.f, 1.f};
  screen_.Draw(engine());
  const Viewport view = screen_.viewport();
  // The box runs 40 pixels past both sides of the 720-pixel wide screen, so Pixel is also asked
  // about points outside the surface.
  const Region red = FindPixels(screen_, view.ToScreen({0.f, 0.f}), 400,
                                [](Color c) { return c.r > 0.8f && c.g < 0.2f && c.b < 0.2f; });
  ASSERT_FALSE(red.empty());
  const Vec2 expected = view.ToScreen(GetParam().expected);
  // Half a pixel turns the mean of pixel indices into a coordinate: columns 355 to 364 have the
  // mean 359.5, and their true middle is 360.
  EXPECT_NEAR(red.sumX / static_cast<double>(red.count) + 0.5, expected.x, 1.0);
  EXPECT_NEAR(red.sumY / static_cast<double>(red.count) + 0.5, expected.y, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Screen, Placement,
                         ::testing::ValuesIn(std::vector<PlacementCase>{
                             {"plain",
                              [](engine::Engine& e) -> GameObject& {
                                auto& o = e.CreateObject("Marker");
                                o.position = {120.f, -80.f};
                                return o;
                              },
                              {120.f, -80.f}},
                             {"scaled_parent",
                              [](engine::Engine& e) -> GameObject& {
                                auto& p = e.CreateObject("Parent");
                                p.position = {-100.f, 0.f};
                                // The parent's scale stretches the child's offset: x = -100 + 2 *
                                // 50 = 0 and y = 0 + 3 * 20 = 60.
                                p.scale = {2.f, 3.f, 1.f};
                                auto& o = p.AddChild("Marker");
                                o.position = {50.f, 20.f};
                                return o;
                              },
                              {0.f, 60.f}},
                             {"rotated_parent",
                              [](engine::Engine& e) -> GameObject& {
                                auto& p = e.CreateObject("Parent");
                                p.position = {100.f, 0.f};
                                // The offset (50, 0) turns into (0, 50), and adding the parent's
                                // (100, 0) gives (100, 50).
                                p.rotation = 90.f;  // counter-clockwise
                                auto& o = p.AddChild("Marker");
                                o.position = {50.f, 0.f};
                                return o;
                              },
                              {100.f, 50.f}},
                             {"rotated_parent_with_uneven_scale",
                              [](engine::Engine& e) -> GameObject& {
                                auto& p = e.CreateObject("Parent");
                                p.rotation = 90.f;
                                p.scale = {2.f, 1.f, 1.f};  // scales its own axes, before turning
                                auto& o = p.AddChild("Marker");
                                // Scaling (0, 40) by (2, 1) leaves it unchanged, and the turn
                                // takes it to (-40, 0). Scaling after the turn would give (-80,
                                // 0), so this case tells the two orders apart.
                                o.position = {0.f, 40.f};
                                return o;
                              },
                              {-40.f, 0.f}},
                             {"rotations_of_two_ancestors_add_up",
                              [](engine::Engine& e) -> GameObject& {
                                auto& g = e.CreateObject("Grandparent");
                                g.rotation = -90.f;
                                g.scale = {2.f, 2.f, 1.f};
                                auto& p = g.AddChild("Parent");
                                p.position = {0.f, 50.f};
                                p.rotation = -90.f;
                                auto& o = p.AddChild("Marker");
                                // Worked from the inside out: the parent's turn takes (30, 0) to
                                // (0, -30), its position makes that (0, 20), the grandparent's
                                // scale doubles it to (0, 40), and the last clockwise quarter turn
                                // gives (40, 0).
                                o.position = {30.f, 0.f};
                                return o;
                              },
                              {40.f, 0.f}},
                         }),
                         CaseName);

TEST_F(Scene, SiblingOrderDecidesWhatIsOnTopAndInactiveObjectsHideTheirSubtree) {
  auto& below = Solid(engine(), nullptr, "Below", {100.f, 100.f}, {1.f, 0.f, 0.f, 1.f});
  Solid(engine(), nullptr, "Above", {100.f, 100.f}, {0.f, 0.f, 1.f, 1.f});
  auto& hidden = Solid(engine(), nullptr, "Hidden", {400.f, 400.f}, {0.f, 1.f, 0.f, 1.f});
  // Larger than its parent, so it alone could colour the point at x = 220: the parent ends at 200,
  // the child at 250.
  Solid(engine(), &hidden, "Child", {500.f, 500.f}, {1.f, 1.f, 0.f, 1.f});
  hidden.SetActive(false);
  screen_.Draw(engine());
  // Blue here shows two things at once: "Above" covers "Below", and the inactive green square,
  // created later still, covers neither.
  EXPECT_GT(screen_.PixelAtDesign({0.f, 0.f}).b, 0.9f);
  EXPECT_LT(Luma(screen_.PixelAtDesign({220.f, 0.f})), 0.3f);  // neither the parent nor its child

  below.SetAsLastSibling();
  screen_.Draw(engine());
  EXPECT_GT(screen_.PixelAtDesign({0.f, 0.f}).r, 0.9f);
}

TEST_F(Scene, AnimatedPicturesAdvanceWithTheEngineClock) {
  auto& dice = engine().CreateObject("Rolling");
  dice.size = {200.f, 200.f};
  dice.Add<engine::Picture>().sprite = assets::kDiceRolling;
  screen_.Draw(engine());
  const Image first = screen_.Capture();
  screen_.Draw(engine());
  // Two draws without a tick between them have to agree in every byte, so drawing alone does not
  // move the animation on. The length is the whole 720 x 1280 picture at four bytes per pixel.
  EXPECT_EQ(0, std::memcmp(first.data(), screen_.Capture().data(), 720 * 1280 * 4));
  // Long enough to reach a different frame of the animation; if its frames were to last longer
  // than this, the step would have to grow too.
  engine().RunFor(0.1);
  screen_.Draw(engine());
  EXPECT_NE(0, std::memcmp(first.data(), screen_.Capture().data(), 720 * 1280 * 4));
}

TEST(Letterbox, ScalesUniformlyAndCentresTheDesignArea) {
  App app;
  auto scope = app.MakeCurrent();
  Solid(app.engine(), nullptr, "Everything", {720.f, 1280.f}, {1.f, 1.f, 1.f, 1.f});
  Offscreen wide(SharedAssets(), 1000, 1000);
  wide.Draw(app.engine());
  const Viewport view = wide.viewport();
  // Height is the tighter side. At 1000 / 1280 = 0.78125 the 720-unit width takes 562.5 pixels,
  // which leaves a bar of 218.75 on the left and on the right. Columns 20 and 979 lie in the bars,
  // and offsetX + 2 is just inside the white area.
  EXPECT_FLOAT_EQ(view.scale, 1000.f / 1280.f);
  EXPECT_NEAR(view.ToScreen({0.f, 0.f}).x, 500.f, 0.01f);
  EXPECT_NEAR(view.ToScreen({0.f, 0.f}).y, 500.f, 0.01f);
  EXPECT_LT(Luma(wide.Pixel(20, 500)), 0.15f);   // bar
  EXPECT_LT(Luma(wide.Pixel(979, 500)), 0.15f);  // bar
  EXPECT_GT(Luma(wide.Pixel(500, 2)), 0.95f);    // design area reaches the top
  EXPECT_GT(Luma(wide.Pixel(static_cast<int>(view.offsetX) + 2, 500)), 0.95f);
}

// ---------------------------------------------------------------------------------------------
// Input.

struct TapCase {
  const char* name;
  // Builds controls around a button named "Target" at the origin; returns the pressed count to
  // expect after a tap at `at`.
  std::function<void(engine::Engine&, int& presses)> build;
  // In design units; the test converts it to screen pixels.
  Vec2 at;
  int expectedPresses;
};

class Tap : public Scene, public ::testing::WithParamInterface<TapCase> {};

GameObject& CountingButton(engine::Engine& e, GameObject* parent, const std::string& name,
                           int& presses) {
  auto& o = parent ? parent->AddChild(name) : e.CreateObject(name);
  o.size = {100.f, 60.f};
  o.Add<engine::Picture>().sprite = assets::kButton;
  // The listener holds a reference to the caller's counter, so the counter has to live for as long
  // as the button can be tapped.
  o.Add<engine::Button>().AddListener([&presses] { ++presses; });
  return o;
}

TEST_P(Tap, ReachesTheTopmostControlUnderThePointer) {
  int presses = 0;
  GetParam().build(engine(), presses);
  const Viewport view = screen_.viewport();
  const Vec2 p = view.ToScreen(GetParam().at);
  // Zero-initialised, so `which` does not carry SDL_TOUCH_MOUSEID and the event counts as coming
  // from a real mouse. These cases go through Handle, so decoding the SDL event is tested along
  // with the hit test.
  SDL_Event down{};
  down.type = SDL_MOUSEBUTTONDOWN;
  down.button.button = SDL_BUTTON_LEFT;
  down.button.x = static_cast<Sint32>(p.x);
  down.button.y = static_cast<Sint32>(p.y);
  // Copied from the press so that the release happens at the same pixel.
  SDL_Event up = down;
  up.type = SDL_MOUSEBUTTONUP;
  screen_.input().Handle(engine(), view, down);
  screen_.input().Handle(engine(), view, up);
  EXPECT_EQ(presses, GetParam().expectedPresses);
}

INSTANTIATE_TEST_SUITE_P(
    Screen, Tap,
    ::testing::ValuesIn(std::vector<TapCase>{
        {"on_the_button",
         [](engine::Engine& e, int& n) { CountingButton(e, nullptr, "Target", n); },
         {10.f, 10.f},
         1},
        {"beside_the_button",
         [](engine::Engine& e, int& n) { CountingButton(e, nullptr, "Target", n); },
         {60.f, 0.f},
         0},
        {"under_a_window_panel",
         [](engine::Engine& e, int& n) {
           CountingButton(e, nullptr, "Target", n);
           // Created after the button and therefore above it. A Picture stops taps by default,
           // whether or not it belongs to a control.
           e.CreateObject("Panel").Add<engine::Picture>().sprite = assets::kPanel;
         },
         {0.f, 0.f},
         0},
        {"under_a_picture_that_lets_taps_through",
         [](engine::Engine& e, int& n) {
           CountingButton(e, nullptr, "Target", n);
           // The one difference from the panel case: with raycastTarget off the search goes on to
           // what lies beneath.
           e.CreateObject("Glow").Add<engine::Picture>().raycastTarget = false;
         },
         {0.f, 0.f},
         1},
        {"on_a_disabled_button_above_another",
         [](engine::Engine& e, int& n) {
           CountingButton(e, nullptr, "Target", n);
           // Static because the button's listener keeps a reference to it after this lambda has
           // returned, when a local variable would be gone.
           static int other = 0;
           // A disabled button still occupies its area, so the tap ends there and does not fall
           // through to the target. The hidden button in the next case lets it through.
           CountingButton(e, nullptr, "Above", other).Get<engine::Button>()->interactable = false;
         },
         {0.f, 0.f},
         0},
        {"on_a_hidden_button_above_another",
         [](engine::Engine& e, int& n) {
           CountingButton(e, nullptr, "Target", n);
           static int other = 0;
           CountingButton(e, nullptr, "Above", other).SetActive(false);
         },
         {0.f, 0.f},
         1},
        {"on_a_picture_inside_the_button",
         [](engine::Engine& e, int& n) {
           auto& b = CountingButton(e, nullptr, "Target", n);
           auto& face = b.AddChild("Face");
           face.size = {40.f, 40.f};
           // The tap lands on the child's picture, which has no Button of its own, and counts as a
           // press of the button above it in the tree.
           face.Add<engine::Picture>().sprite = assets::DiceFace(3);
         },
         {5.f, 5.f},
         1},
        {"inside_a_rotated_and_scaled_button",
         [](engine::Engine& e, int& n) {
           auto& b = CountingButton(e, nullptr, "Target", n);
           b.rotation = 90.f;  // 100 x 60 becomes 60 wide, 100 tall; then twice that
           // Turned and doubled, the button reaches 100 units up, so the tap at 90 hits. Without
           // the turn it would reach just 60 and the tap would miss.
           b.scale = {2.f, 2.f, 1.f};
         },
         {0.f, 90.f},
         1},
        {"outside_a_rotated_button",
         [](engine::Engine& e, int& n) {
           auto& b = CountingButton(e, nullptr, "Target", n);
           // Turned, the button reaches 30 units to the side and the tap at 45 misses. A hit test
           // that ignored the rotation would use 50 and report a press.
           b.rotation = 90.f;
         },
         {45.f, 0.f},
         0},
    }),
    CaseName);

TEST_F(Scene, APressReleasedElsewhereTapsNothing) {
  int a = 0;
  int b = 0;
  CountingButton(engine(), nullptr, "A", a).position = {-100.f, 0.f};
  CountingButton(engine(), nullptr, "B", b).position = {100.f, 0.f};
  const Viewport view = screen_.viewport();
  screen_.input().PointerDown(engine(), view, view.ToScreen({-100.f, 0.f}));
  EXPECT_TRUE(screen_.input().pressed());
  // The release happens over B, yet B must not count it either, because the press began on A; the
  // sum covers both buttons.
  screen_.input().PointerUp(engine(), view, view.ToScreen({100.f, 0.f}));
  EXPECT_EQ(a + b, 0);
  EXPECT_FALSE(screen_.input().pressed());
}

TEST_F(Scene, TouchesTapOnceAndTheMouseCopiesOfTouchesAreIgnored) {
  int presses = 0;
  CountingButton(engine(), nullptr, "Target", presses);
  const Viewport view = screen_.viewport();
  SDL_Event finger{};
  finger.type = SDL_FINGERDOWN;
  // SDL gives finger positions as fractions of the window, so 0.5 is the middle, the same point as
  // pixel (360, 640) in the mouse copy below.
  finger.tfinger.x = 0.5f;
  finger.tfinger.y = 0.5f;
  screen_.input().Handle(engine(), view, finger);
  SDL_Event copy{};
  copy.type = SDL_MOUSEBUTTONDOWN;
  // SDL marks the mouse events that it derives from touches with this id. If they were handled as
  // well, the single touch would count as two presses.
  copy.button.which = SDL_TOUCH_MOUSEID;
  copy.button.button = SDL_BUTTON_LEFT;
  copy.button.x = 360;
  copy.button.y = 640;
  EXPECT_FALSE(screen_.input().Handle(engine(), view, copy));
  finger.type = SDL_FINGERUP;
  screen_.input().Handle(engine(), view, finger);
  copy.type = SDL_MOUSEBUTTONUP;
  screen_.input().Handle(engine(), view, copy);
  EXPECT_EQ(presses, 1);
}

TEST_F(Scene, EscapeIsTheBackKeyOfTheNextFrame) {
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.keysym.sym = SDLK_ESCAPE;
  screen_.input().Handle(engine(), screen_.viewport(), key);
  EXPECT_TRUE(engine().backKeyDown());
  // The flag is up as soon as the event has been handled and lasts for one tick, so game code sees
  // the key in a single frame.
  engine().Tick(1.0 / 60.0);
  EXPECT_FALSE(engine().backKeyDown());
}

TEST_F(Scene, TogglesFlipOnATapUnlessNotInteractable) {
  auto& object = engine().CreateObject("Sound");
  object.size = {120.f, 60.f};
  auto& toggle = object.Add<engine::Toggle>();
  std::vector<bool> heard;
  toggle.AddListener([&](bool on) { heard.push_back(on); });
  const Viewport view = screen_.viewport();
  const auto tap = [&] {
    screen_.input().PointerDown(engine(), view, view.ToScreen({0.f, 0.f}));
    screen_.input().PointerUp(engine(), view, view.ToScreen({0.f, 0.f}));
  };
  tap();
  tap();
  toggle.interactable = false;
  tap();
  // The toggle starts switched on, so the first tap reports false and the second true. The third
  // tap, made while it is not interactable, reports nothing.
  EXPECT_EQ(heard, (std::vector<bool>{false, true}));
}

TEST_F(Scene, TypedTextGoesToTheFocusedFieldWithinItsLimit) {
  auto& name = engine().CreateObject("Name");
  name.size = {400.f, 70.f};
  auto& field = name.Add<engine::InputField>();
  field.characterLimit = 5;
  auto& other = engine().CreateObject("Other");
  other.position = {0.f, -200.f};
  other.size = {400.f, 70.f};
  auto& otherField = other.Add<engine::InputField>();
  std::vector<bool> textInput;
  // Records the requests to start and stop text input, compared further down.
  screen_.input().onTextInput = [&](bool on) { textInput.push_back(on); };
  const Viewport view = screen_.viewport();
  const auto tap = [&](Vec2 at) {
    screen_.input().PointerDown(engine(), view, view.ToScreen(at));
    screen_.input().PointerUp(engine(), view, view.ToScreen(at));
  };
  const auto type = [&](const char* text) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    // SDL's text buffer has a fixed size. Copying at most one byte less into the zeroed event
    // keeps the terminating zero, and longer text is cut.
    std::strncpy(e.text.text, text, sizeof(e.text.text) - 1);
    screen_.input().Handle(engine(), view, e);
  };
  const auto key = [&](SDL_Keycode sym) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = sym;
    screen_.input().Handle(engine(), view, e);
  };

  type("lost");  // no field has the focus yet
  tap({0.f, 0.f});
  EXPECT_TRUE(field.focused);
  type("Zo");
  type("ë");
  type("yes");  // over the limit of five characters
  // The limit counts characters, not bytes: the result has five characters but takes six bytes in
  // UTF-8. Input that does not fit whole is cut, so "ye" is kept from "yes".
  EXPECT_EQ(field.text, "Zoëye");
  key(SDLK_BACKSPACE);
  key(SDLK_BACKSPACE);
  key(SDLK_BACKSPACE);
  EXPECT_EQ(field.text, "Zo");  // the two-byte character went as one

  tap({0.f, -200.f});  // focus moves
  EXPECT_FALSE(field.focused);
  EXPECT_TRUE(otherField.focused);
  key(SDLK_RETURN);
  EXPECT_FALSE(otherField.focused);
  type("x");
  EXPECT_EQ(otherField.text, "");
  // Moving the focus from one field to the other sends no request, so the whole sequence is one
  // start at the first tap and one stop at Return.
  EXPECT_EQ(textInput, (std::vector<bool>{true, false}));

  // The caret blinks on the engine clock while the field has the focus.
  tap({0.f, 0.f});
  screen_.Draw(engine());
  const Image on = screen_.Capture();
  // The delay has to end in the opposite phase of the blink; a change to the caret's timing may
  // need a change here.
  engine().RunFor(0.7);
  screen_.Draw(engine());
  EXPECT_NE(0, std::memcmp(on.data(), screen_.Capture().data(), 720 * 1280 * 4));
}

// ---------------------------------------------------------------------------------------------
// Catalogue, sounds and device services.

TEST(Catalogue, EveryBuiltInPictureAndSoundExists) {
  Assets& assets = SharedAssets();
  for (const auto& name : assets::AllSprites()) {
    const Sprite* sprite = assets.FindSprite(name);
    ASSERT_NE(sprite, nullptr) << name;
    EXPECT_FALSE(sprite->frames.front().empty()) << name;
  }
  EXPECT_GT(assets.FindSprite(assets::kDiceRolling)->frames.size(), 1u);
  EXPECT_GT(assets.FindSprite(assets::AnimEmoji(2, 14))->frames.size(), 1u);
  // Names in the style of the catalogue but outside it have to give null, not some nearby picture.
  for (const char* unknown : {"avatar_8", "emoji_6_0", "anim_emoji_0_15", "dice_7", "badge_0", ""})
    EXPECT_EQ(assets.FindSprite(unknown), nullptr) << unknown;

  for (const auto& name : assets::AllSounds()) {
    const auto* samples = assets.FindSound(name);
    ASSERT_NE(samples, nullptr) << name;
    // For a single channel, this many samples last a twentieth of a second.
    EXPECT_GT(samples->size(), static_cast<std::size_t>(kSampleRate / 20)) << name;
    // Compares absolute values, so a peak on the negative side of the wave counts as well.
    const auto peak = std::max_element(samples->begin(), samples->end(),
                                       [](auto a, auto b) { return std::abs(a) < std::abs(b); });
    EXPECT_GT(std::abs(*peak), 10000) << name;      // audible, not silence
    // Synthesizing the sound a second time has to give identical samples, so a generator must not
    // depend on the clock or on unseeded randomness.
    EXPECT_EQ(Synthesize(name), *samples) << name;  // the same on every run
  }
  EXPECT_EQ(assets.FindSound("fanfare"), nullptr);
}

TEST(Catalogue, WithoutFontsEveryPictureStillExistsAndTextsAreSkipped) {
  // A catalogue of its own, because the shared one is already built and may have found its fonts.
  Assets bare(Assets::Options{"/nonexistent/interface.ttf", "/nonexistent/emoji.ttf"});
  EXPECT_FALSE(bare.hasFont());
  EXPECT_FALSE(bare.hasEmojiFont());
  for (const auto& name : {assets::Emoji(0, 0), assets::AnimEmoji(1, 3), assets::Badge(2)}) {
    const Sprite* sprite = bare.FindSprite(name);
    ASSERT_NE(sprite, nullptr) << name;
    const Image& image = sprite->frames.front();
    long opaque = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) opaque += image.At(x, y).a > 0.5f ? 1 : 0;
    // More than a quarter of the picture must be covered: for 100 x 100 pixels, more than 2500
    // opaque ones.
    EXPECT_GT(opaque, image.width() * image.height() / 4) << name;  // a drawn stand-in
  }
  App app;
  auto scope = app.MakeCurrent();
  auto& label = app.engine().CreateObject("Label");
  auto& text = label.Add<engine::Text>();
  text.text = "Kestrova";
  text.color = {1.f, 1.f, 1.f, 1.f};
  Offscreen screen(bare);
  screen.Draw(app.engine());
  EXPECT_TRUE(FindPixels(screen, screen.viewport().ToScreen({0.f, 0.f}), 60, [](Color c) {
                return Luma(c) > 0.7f;
              }).empty());
}

TEST(Catalogue, PicturesFromOutsideReplaceOnlyWhenTheyDecode) {
  Assets& assets = SharedAssets();
  Sprite first;
  first.frames.emplace_back(8, 8);
  assets.AddSprite("opponent_avatar", first);
  // The id is copied, not the pointer kept, as the sprite behind the name is about to be replaced.
  // An unchanged id afterwards shows that the failed loads left the old picture in place.
  const std::uint64_t before = assets.FindSprite("opponent_avatar")->id;

  EXPECT_FALSE(assets.AddSpriteFromMemory("opponent_avatar", {'n', 'o', 't', ' ', 'p', 'n', 'g'}));
  EXPECT_FALSE(assets.AddSpriteFromMemory("opponent_avatar", {}));
  EXPECT_FALSE(assets.AddSpriteFromFile("opponent_avatar", TempDir() / "missing.png"));
  EXPECT_EQ(assets.FindSprite("opponent_avatar")->id, before);

  // A real PNG, made by drawing a scene and saving it.
  App app;
  auto scope = app.MakeCurrent();
  Solid(app.engine(), nullptr, "Red", {720.f, 1280.f}, {1.f, 0.f, 0.f, 1.f});
  // At 32 x 48 the height sets the scale, 48 / 1280 = 0.0375, so the red area is 27 pixels wide
  // with a narrow bar at each side. The pixel checked at the end, (16, 24), lies in its middle.
  Offscreen small(assets, 32, 48);
  small.Draw(app.engine());
  const auto file = TempDir() / "avatar.png";
  ASSERT_TRUE(small.SavePng(file));
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  ASSERT_TRUE(assets.AddSpriteFromMemory("opponent_avatar", bytes));
  const Sprite* replaced = assets.FindSprite("opponent_avatar");
  EXPECT_NE(replaced->id, before);
  EXPECT_EQ(replaced->frames.front().width(), 32);
  EXPECT_GT(replaced->frames.front().At(16, 24).r, 0.9f);
}

// A plain picture of one colour, encoded as the game would Put it.
std::string Encoded(imaging::Format format, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  imaging::Image image{16, 16, {}};
  for (int i = 0; i < 16 * 16; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, 255});
  // value() throws when encoding fails, which fails the calling test at this point. JPEG is lossy,
  // so tests compare the drawn colours with thresholds, not exact values.
  return format == imaging::Format::Png ? imaging::EncodePng(image).value()
                                        : imaging::EncodeJpeg(image, 90).value();
}

TEST(RuntimePictures, TheWindowDrawsWhatTheGamePutsByNameAndFollowsChanges) {
  App app;
  auto scope = app.MakeCurrent();
  auto& engine = app.engine();
  // White as the Picture's colour, so that the colours checked below are those of the encoded
  // picture.
  auto& photo = Solid(engine, nullptr, "Photo", {200.f, 200.f}, {1.f, 1.f, 1.f, 1.f});
  photo.Get<engine::Picture>()->sprite = "player/someone";
  Offscreen screen(SharedAssets(), 360, 640);
  // Reads the last drawn frame, so a Draw has to come between a change to the picture store and
  // the check.
  const auto centre = [&] { return screen.PixelAtDesign({0.f, 0.f}); };

  engine.pictures().Put("player/someone", Encoded(imaging::Format::Png, 255, 0, 0));
  screen.Draw(engine);
  EXPECT_GT(centre().r, 0.9f);
  EXPECT_LT(centre().g, 0.1f);

  // A new version under the same name replaces the old picture, JPEG as well as PNG.
  engine.pictures().Put("player/someone", Encoded(imaging::Format::Jpeg, 0, 0, 255));
  screen.Draw(engine);
  EXPECT_GT(centre().b, 0.9f);
  EXPECT_LT(centre().r, 0.1f);

  // Bytes that do not decode draw nothing (the dark background shows), and nothing breaks.
  engine.pictures().Put("player/someone", "not a picture");
  screen.Draw(engine);
  EXPECT_LT(Luma(centre()), 0.3f);

  // A good picture under the same name is shown again after the failed one, so a decoding failure
  // must not be remembered beyond the bytes that caused it.
  engine.pictures().Put("player/someone", Encoded(imaging::Format::Png, 0, 255, 0));
  screen.Draw(engine);
  EXPECT_GT(centre().g, 0.9f);
  engine.pictures().Remove("player/someone");
  screen.Draw(engine);
  EXPECT_LT(Luma(centre()), 0.3f);
}

TEST(DeviceServices, ScreenshotsSaveThePictureAndFailCleanly) {
  App app;
  auto scope = app.MakeCurrent();
  Solid(app.engine(), nullptr, "Blue", {100.f, 100.f}, {0.f, 0.f, 1.f, 1.f});
  const auto dir = TempDir();
  {
    Offscreen screen(SharedAssets(), 360, 640);
    screen.Attach(app.engine());
    EXPECT_EQ(app.engine().device().ScreenWidth(), 360);
    EXPECT_EQ(app.engine().device().ScreenHeight(), 640);
    // No Draw has been called on this target, and the capture still has to write a picture of the
    // target's full size.
    ASSERT_TRUE(app.engine().device().CaptureScreenshot((dir / "shot.png").string()));
    SDL_Surface* loaded = IMG_Load((dir / "shot.png").c_str());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->w, 360);
    EXPECT_EQ(loaded->h, 640);
    SDL_FreeSurface(loaded);
    // Missing folders are not created; the capture reports failure instead.
    EXPECT_FALSE(app.engine().device().CaptureScreenshot((dir / "no/such/folder/x.png").string()));
  }
  // The target is gone; the device it lent stays safe to call.
  EXPECT_FALSE(app.engine().device().CaptureScreenshot((dir / "late.png").string()));
  EXPECT_FALSE(std::filesystem::exists(dir / "late.png"));
}

TEST(DeviceServices, OnlyWebAddressesAreOpenedAndVibrationIsCounted) {
  Device device(nullptr);
  std::vector<std::string> opened;
  // Replaces the real opener, so the test records addresses without starting a browser.
  device.urlOpener = [&](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  // Other schemes, a web address with a line break inside it, and text without a scheme. The
  // capital HTTP further down is accepted and passed on unchanged, so the scheme is compared
  // without regard to case.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "market://details?id=x",
                          "https://example.org/\nrm", "notaurl"})
    device.OpenUrl(bad);
  device.OpenUrl("https://example.org/store");
  device.OpenUrl("HTTP://example.org/");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/store", "HTTP://example.org/"}));
  device.Vibrate();
  device.Vibrate();
  EXPECT_EQ(device.vibrations(), 2);
}

// Without a usable sound device the start says so in one info line, and the libraries underneath
// write nothing of their own to stderr.
TEST(QuietStart, NoSoundDeviceIsOneInfoLine) {
  for (const char* driver : {"no_such_driver", "alsa"}) {
    SCOPED_TRACE(driver);
    setenv("SDL_AUDIODRIVER", driver, 1);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto logger = std::make_shared<spdlog::logger>("quiet", sink);
    // Messages below info level are dropped, so a debug line would not count towards the single
    // line expected.
    logger->set_level(spdlog::level::info);
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    // Pushes out text buffered earlier, which would otherwise end up in the capture.
    std::fflush(stderr);
    const int savedStderr = dup(2);
    std::FILE* captured = std::tmpfile();
    ASSERT_NE(captured, nullptr);
    // Redirects the file descriptor itself, because C libraries write to it directly and replacing
    // a C++ stream would miss their output. The saved duplicate restores it afterwards, and the
    // flush before that sends pending text to the capture.
    dup2(fileno(captured), 2);
    auto audio = MixerAudio::Open(SharedAssets());
    std::fflush(stderr);
    dup2(savedStderr, 2);
    close(savedStderr);
    spdlog::set_default_logger(previous);
    std::string written;
    // The duplicated descriptor shares its file position with `captured`, which now stands at the
    // end of what was written.
    std::rewind(captured);
    for (int c; (c = std::fgetc(captured)) != EOF;) written += static_cast<char>(c);
    std::fclose(captured);
    if (audio) {
      // Closes the device that was opened, as a process can hold just one MixerAudio at a time.
      audio.reset();
      if (std::string(driver) == "alsa") continue;  // this machine has a sound card
    }
    ASSERT_EQ(audio, nullptr);
    EXPECT_EQ(written, "");
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[info] audio: no sound"), std::string::npos) << lines[0];
  }
  // Leaves the driver that makes no sound and needs no hardware for whatever runs later in this
  // process.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
}

class Mixer : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    audio_ = MixerAudio::Open(SharedAssets());
    ASSERT_NE(audio_, nullptr);
  }
  // Owned per test, so the device is closed before the next test's SetUp opens it again; a second
  // one could not be opened beside it.
  std::unique_ptr<MixerAudio> audio_;
};

TEST_F(Mixer, PlaysStopsAndMutesWithTheSoundSwitch) {
  const auto voice = audio_->Play(assets::kTimerWarning, 0.5f, true);
  EXPECT_TRUE(audio_->IsPlaying(voice));
  // SDL_mixer volumes run from 0 to 128, so half volume is 64.
  EXPECT_EQ(audio_->VoiceVolume(voice), 64);

  audio_->SetMixerParameter(assets::kEnableSoundsParameter, -80.f);
  EXPECT_EQ(audio_->VoiceVolume(voice), 0);
  const auto muted = audio_->Play(assets::kDiceRoll, 1.f, true);
  EXPECT_TRUE(audio_->IsPlaying(muted));  // runs, silently
  EXPECT_EQ(audio_->VoiceVolume(muted), 0);
  EXPECT_EQ(audio_->GetMixerParameter(assets::kEnableSoundsParameter), -80.f);

  audio_->SetMixerParameter(assets::kEnableSoundsParameter, 1.f);
  // The voice's own volume survives the muting: the switch changes a gain laid over it, and a
  // parameter of 1 gives a gain of exactly 1.
  EXPECT_EQ(audio_->VoiceVolume(voice), 64);
  EXPECT_FLOAT_EQ(audio_->masterGain(), 1.f);

  audio_->Stop(voice);
  EXPECT_FALSE(audio_->IsPlaying(voice));
  EXPECT_TRUE(audio_->IsPlaying(muted));  // stopping one voice leaves the others
  // An unknown parameter gives an empty optional, which a caller can tell apart from a stored
  // value of 0.
  EXPECT_FALSE(audio_->GetMixerParameter("Music").has_value());
}

TEST_F(Mixer, AnUnknownClipGivesAVoiceThatNeverPlays) {
  const auto voice = audio_->Play("no_such_sound", 1.f, false);
  // Even a clip that cannot be found gets an id other than zero, so callers can pass the result to
  // IsPlaying and Stop without a special case.
  EXPECT_NE(voice, 0u);
  EXPECT_FALSE(audio_->IsPlaying(voice));
  audio_->Stop(voice);                                   // harmless
  EXPECT_EQ(MixerAudio::Open(SharedAssets()), nullptr);  // one device per process
}

TEST(DesktopWindow, PresentsCapturesAndClosesOnTheDummyDriver) {
  // Has to be set before the window is opened, as SDL picks its video driver when the video system
  // starts.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  App app;
  auto scope = app.MakeCurrent();
  Solid(app.engine(), nullptr, "Green", {720.f, 1280.f}, {0.f, 1.f, 0.f, 1.f});
  auto window = Window::Open(SharedAssets(), {"Kestrova", 450, 800, true, true});
  ASSERT_NE(window, nullptr);
  window->Attach(app.engine());
  // True means that the loop should go on.
  EXPECT_TRUE(window->PollInput(app.engine()));
  window->Present(app.engine());
  const auto file = TempDir() / "window.png";
  ASSERT_TRUE(app.engine().device().CaptureScreenshot(file.string()));
  SDL_Surface* loaded = IMG_Load(file.c_str());
  ASSERT_NE(loaded, nullptr);
  // 450 x 800 has the same shape as the 720 x 1280 design area, so the scene fills the window
  // without bars.
  EXPECT_EQ(loaded->w, 450);
  SDL_FreeSurface(loaded);

  app.engine().device().Quit();  // the game's quit ends the loop
  EXPECT_FALSE(window->PollInput(app.engine()));
}

}  // namespace
}  // namespace kestrova::sdl
