// The renderer's shortcuts against drawing everything every frame: pictures baked at their size
// and quarter turn, the static layer, and the pictures kept on disk between runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "assets/asset_names.h"
#include "platform/engine/engine.h"
#include "platform/sdl/art_cache.h"
#include "platform/sdl/assets.h"
#include "platform/sdl/offscreen.h"

namespace kestrova::sdl {
namespace {

using engine::Color;
using engine::GameObject;
using engine::Vec2;

Assets& SharedAssets() {
  static Assets assets;
  return assets;
}

std::filesystem::path OwnTempDir() {
  return std::filesystem::temp_directory_path() /
         ("kestrova_render_cache_" + std::to_string(getpid()));
}

std::filesystem::path FreshDir(const std::string& name) {
  auto dir = OwnTempDir() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The cache folders of this process go when the tests end.
class RemoveTempDir : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(OwnTempDir(), ec);
  }
};
const auto* const kRemoveTempDir = ::testing::AddGlobalTestEnvironment(new RemoveTempDir);

// How far two frames are apart: pixels that differ at all, by more than `bound` levels in a
// channel, and the largest difference.
struct Difference {
  long differing = 0;
  long beyond = 0;
  int largest = 0;
};
Difference Compare(const Image& a, const Image& b, int bound = 0) {
  Difference d;
  if (a.width() != b.width() || a.height() != b.height()) {
    d.differing = d.beyond = -1;
    return d;
  }
  const std::uint8_t* p = a.data();
  const std::uint8_t* q = b.data();
  for (long i = 0; i < static_cast<long>(a.width()) * a.height(); ++i, p += 4, q += 4) {
    int m = 0;
    for (int c = 0; c < 3; ++c) m = std::max(m, std::abs(p[c] - q[c]));
    d.differing += m > 0;
    d.beyond += m > bound;
    d.largest = std::max(d.largest, m);
  }
  return d;
}

Renderer::Options Direct() {
  Renderer::Options o;
  o.staticLayer = false;
  return o;
}
Renderer::Options Before() {
  Renderer::Options o;
  o.staticLayer = false;
  o.exactSize = false;
  return o;
}

// A picture whose four quarters differ (red top left, green top right, blue bottom left,
// yellow bottom right), so any wrong turn or flip shows.
Sprite Quarters() {
  Image image(64, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      const bool right = x >= 32;
      const bool bottom = y >= 16;
      image.Set(x, y,
                !bottom ? (right ? Color{0, 1, 0, 1} : Color{1, 0, 0, 1})
                        : (right ? Color{1, 1, 0, 1} : Color{0, 0, 1, 1}));
    }
  Sprite sprite;
  sprite.frames.push_back(std::move(image));
  return sprite;
}

GameObject& Pic(engine::Engine& engine, GameObject* parent, const std::string& name, Vec2 at,
                Vec2 size, const std::string& sprite, Color color = {1, 1, 1, 1}) {
  GameObject& o = parent ? parent->AddChild(name) : engine.CreateObject(name);
  o.position = at;
  o.size = size;
  auto& picture = o.Add<engine::Picture>();
  picture.sprite = sprite;
  picture.color = color;
  return o;
}

class QuarterTurn : public ::testing::TestWithParam<float> {};

TEST_P(QuarterTurn, ABakedTurnLandsWhereTheTurnedPictureDid) {
  Assets& assets = SharedAssets();
  assets.AddSprite("test_quarters", Quarters());
  engine::Engine engine;
  auto& o = Pic(engine, nullptr, "Turned", {20.f, -30.f}, {320.f, 160.f}, "test_quarters");
  o.rotation = GetParam();
  Offscreen baked(assets, kDesignWidth, kDesignHeight, Direct());
  Offscreen turned(assets, kDesignWidth, kDesignHeight, Before());
  baked.Draw(engine);
  turned.Draw(engine);
  // The same quarters in the same places: only pixels along the outline and the two inner
  // borders (1,440 of them) may differ, by the edge's placement of the two ways of drawing; a
  // wrong turn or flip would change half of the picture's 51,200.
  const Difference d = Compare(baked.Capture(), turned.Capture(), 60);
  EXPECT_LT(d.beyond, 2 * 1440) << "largest " << d.largest;
  // And the red quarter where the turn puts the picture's top left.
  const float rad = GetParam() * 3.14159265f / 180.f;
  const Vec2 local{-80.f, 40.f};
  const Vec2 at{20.f + local.x * std::cos(rad) - local.y * std::sin(rad),
                -30.f + local.x * std::sin(rad) + local.y * std::cos(rad)};
  const Color c = baked.PixelAtDesign(at);
  EXPECT_GT(c.r, 0.9f);
  EXPECT_LT(c.g, 0.1f);
  EXPECT_LT(c.b, 0.1f);
}

INSTANTIATE_TEST_SUITE_P(Renderer, QuarterTurn, ::testing::Values(0.f, 90.f, 180.f, 270.f, -90.f));

// A scene of a background, a picture that moves (drawn before the others), one that lies over
// its path, and a text; the static layer must give the same pixels as drawing everything.
struct LayerScene {
  LayerScene() {
    Pic(engine, nullptr, "Background", {0, 0}, {720, 1280}, assets::kBackground);
    mover = &Pic(engine, nullptr, "Mover", {-200, 0}, {120, 120}, assets::kPawn,
                 Color::FromBytes(250, 12, 12));
    cover = &Pic(engine, nullptr, "Cover", {0, 0}, {200, 200}, assets::kPanel);
    label = &engine.CreateObject("Label");
    label->size = {400, 60};
    label->position = {0, -300};
    auto& text = label->Add<engine::Text>();
    text.text = "Still";
    text.fontSize = 40;
    text.color = {1, 1, 1, 1};
  }
  engine::Engine engine;
  GameObject* mover;
  GameObject* cover;
  GameObject* label;
};

TEST(StaticLayer, GivesTheSamePixelsAsDrawingEverythingWhileThingsChange) {
  LayerScene scene;
  Offscreen cached(SharedAssets());
  Offscreen direct(SharedAssets(), kDesignWidth, kDesignHeight, Direct());
  // Each step changes the scene before a frame: what changes, at which frame.
  const std::vector<std::pair<int, std::function<void()>>> changes = {
      {30, [&] { scene.mover->position.x = -120.f; }},  // slides under the cover
      {31, [&] { scene.mover->position.x = -40.f; }},
      {60,
       [&] {
         scene.cover->Get<engine::Picture>()->color = {0.5f, 1, 1, 1};
       }},
      {90, [&] { scene.label->Get<engine::Text>()->text = "Changed"; }},
      {120, [&] { scene.cover->SetActive(false); }},  // a layer object goes away
      {150, [&] { scene.cover->SetActive(true); }},
      {180,
       [&] {
         scene.engine.CreateObject("Late").size = {10, 10};
       }},  // draws nothing
      {181,
       [&] {
         Pic(scene.engine, nullptr, "Over", {0, 0}, {300, 40}, "");
       }},  // on top
  };
  std::size_t next = 0;
  std::size_t framesWithLayer = 0;
  for (int frame = 0; frame < 220; ++frame) {
    while (next < changes.size() && changes[next].first == frame) changes[next++].second();
    cached.Draw(scene.engine);
    direct.Draw(scene.engine);
    const Difference d = Compare(cached.Capture(), direct.Capture());
    ASSERT_EQ(d.differing, 0) << "frame " << frame << ", largest " << d.largest;
    framesWithLayer += cached.renderer().stats().layerItems > 0;
  }
  // The layer was in use for most frames, and rebuilt only around the changes.
  EXPECT_GT(framesWithLayer, 150u);
  EXPECT_LT(cached.renderer().stats().layerBuilds, 20u);
}

TEST(StaticLayer, AnObjectThatKeepsChangingStaysOutAndWhatLiesOverItToo) {
  LayerScene scene;
  Offscreen cached(SharedAssets());
  const auto before = cached.renderer().stats().layerBuilds;
  for (int frame = 0; frame < 60; ++frame) {
    scene.mover->position.x = -200.f + 3.f * static_cast<float>(frame);  // into the cover
    cached.Draw(scene.engine);
  }
  // Background and text in the layer; the mover and the cover it reaches under, drawn alone.
  EXPECT_EQ(cached.renderer().stats().layerItems, 2u);
  EXPECT_EQ(cached.renderer().stats().directItems, 2u);
  EXPECT_LE(cached.renderer().stats().layerBuilds - before, 3u);
}

TEST(StaticLayer, APulseIsDrawnTheSameWayWithAndWithoutTheLayerAndSettlesIntoIt) {
  LayerScene scene;
  Offscreen cached(SharedAssets());
  Offscreen direct(SharedAssets(), kDesignWidth, kDesignHeight, Direct());
  // The cover pulses (a new size every frame) for a while, rests, pulses again, then stays.
  for (int frame = 0; frame < 120; ++frame) {
    const bool pulsing = frame < 25 || (frame >= 60 && frame < 70);
    if (pulsing) {
      const float k = 1.f + 0.15f * std::sin(0.7f * static_cast<float>(frame));
      scene.cover->scale = {k, k, 1.f};
    }
    cached.Draw(scene.engine);
    direct.Draw(scene.engine);
    const Difference d = Compare(cached.Capture(), direct.Capture());
    ASSERT_EQ(d.differing, 0) << "frame " << frame << ", largest " << d.largest;
  }
  // Everything has settled: all four objects are in the layer, the cover made at its size
  // again, as a renderer that never saw it pulse draws it.
  EXPECT_EQ(cached.renderer().stats().layerItems, 4u);
  EXPECT_EQ(cached.renderer().stats().directItems, 0u);
  Offscreen fresh(SharedAssets(), kDesignWidth, kDesignHeight, Direct());
  fresh.Draw(scene.engine);
  EXPECT_EQ(Compare(cached.Capture(), fresh.Capture()).differing, 0);
}

// ---------------------------------------------------------------------------------------------
// Pictures kept on disk.

Assets::Options CacheIn(const std::filesystem::path& dir, std::uint32_t version = kArtVersion) {
  Assets::Options o;
  o.artCache = dir;
  o.artVersion = version;
  return o;
}

void Overwrite(const std::filesystem::path& file, const std::vector<char>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
std::vector<char> Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Tamper {
  const char* name;
  std::function<void(const std::filesystem::path&)> apply;
  std::uint32_t readerVersion;
};

class DiskCache : public ::testing::TestWithParam<Tamper> {};

TEST_P(DiskCache, AnUnusableFileIsDrawnAgainAndReplaced) {
  const auto dir = FreshDir(GetParam().name);
  const std::vector<std::string> names = {assets::kButton, "dice_3", assets::kDiceRolling};
  std::vector<Sprite> drawn;
  {
    Assets first(CacheIn(dir));
    for (const auto& name : names) drawn.push_back(*first.FindSprite(name));
    EXPECT_EQ(first.artCache()->stats().misses, 3);
    first.SaveDrawnPictures();
    EXPECT_EQ(first.artCache()->stats().written, 3);
  }
  for (const auto& name : names) GetParam().apply(dir / (name + ".art"));

  Assets second(CacheIn(dir, GetParam().readerVersion));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Sprite* s = second.FindSprite(names[i]);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->frames.size(), drawn[i].frames.size());
    for (std::size_t f = 0; f < s->frames.size(); ++f) EXPECT_EQ(s->frames[f], drawn[i].frames[f]);
    EXPECT_EQ(s->fps, drawn[i].fps);
    EXPECT_EQ(s->slice.left, drawn[i].slice.left);
    EXPECT_EQ(s->slice.unitsPerPixel, drawn[i].slice.unitsPerPixel);
  }
  second.SaveDrawnPictures();
  const auto& stats = second.artCache()->stats();
  const bool untouched = std::string(GetParam().name) == "intact";
  EXPECT_EQ(stats.hits, untouched ? 3 : 0);
  EXPECT_EQ(stats.rejected + stats.misses, untouched ? 0 : 3);
  EXPECT_EQ(stats.written, untouched ? 0 : 3);

  // What was drawn again is what the next start reads.
  Assets third(CacheIn(dir, GetParam().readerVersion));
  for (const auto& name : names) ASSERT_NE(third.FindSprite(name), nullptr);
  EXPECT_EQ(third.artCache()->stats().hits, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, DiskCache,
    ::testing::Values(
        Tamper{"intact", [](const std::filesystem::path&) {}, kArtVersion},
        Tamper{"missing", [](const std::filesystem::path& f) { std::filesystem::remove(f); },
               kArtVersion},
        Tamper{"flipped_byte",
               [](const std::filesystem::path& f) {
                 auto bytes = Read(f);
                 bytes[bytes.size() / 2] ^= 0x10;
                 Overwrite(f, bytes);
               },
               kArtVersion},
        Tamper{"truncated",
               [](const std::filesystem::path& f) {
                 auto bytes = Read(f);
                 bytes.resize(bytes.size() - 100);
                 Overwrite(f, bytes);
               },
               kArtVersion},
        Tamper{"empty", [](const std::filesystem::path& f) { Overwrite(f, {}); }, kArtVersion},
        Tamper{"foreign",
               [](const std::filesystem::path& f) {
                 std::vector<char> png = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
                 png.resize(4096, 'x');
                 Overwrite(f, png);
               },
               kArtVersion},
        Tamper{"other_picture",  // a whole file, but of another picture
               [](const std::filesystem::path& f) {
                 const auto other = f.parent_path() / "other.art";
                 if (!std::filesystem::exists(other)) {
                   Assets writer(CacheIn(f.parent_path()));
                   writer.FindSprite(assets::kCoin);
                   writer.SaveDrawnPictures();
                   std::filesystem::rename(f.parent_path() / (std::string(assets::kCoin) + ".art"),
                                           other);
                 }
                 std::filesystem::copy_file(other, f,
                                            std::filesystem::copy_options::overwrite_existing);
               },
               kArtVersion},
        Tamper{"newer_art_version", [](const std::filesystem::path&) {}, kArtVersion + 1}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(DiskCacheFiles, AFrameWritesAtMostOnePictureAndTheRestAreWrittenAtTheEnd) {
  const auto dir = FreshDir("later");
  {
    Assets assets(CacheIn(dir));
    engine::Engine engine;
    for (const char* name : {assets::kCoin, assets::kStar, assets::kClose, assets::kCrown})
      Pic(engine, nullptr, name, {0, 0}, {100, 100}, name);
    Offscreen screen(assets);
    screen.Draw(engine);  // four pictures drawn, one written after the frame
    EXPECT_EQ(assets.artCache()->stats().written, 1);
    screen.Draw(engine);
    EXPECT_EQ(assets.artCache()->stats().written, 2);
    // A drawn picture replaced from outside before its turn is not written as the drawn one.
    assets.AddSprite(assets::kCrown, Quarters());
  }
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().extension(), ".art") << entry.path();  // no temporary files left
    ++files;
  }
  EXPECT_EQ(files, 3);
  EXPECT_FALSE(std::filesystem::exists(dir / (std::string(assets::kCrown) + ".art")));
}

TEST(DiskCacheFiles, OnlyPlainNamesGetAFileAndAFolderThatCannotBeWrittenOnlyCostsTime) {
  const auto dir = FreshDir("names");
  ArtCache cache(dir, kArtVersion, 0);
  EXPECT_EQ(cache.FileFor("board"), dir / "board.art");
  for (const char* name : {"", "../board", "a/b", ".hidden", "x y"})
    EXPECT_TRUE(cache.FileFor(name).empty()) << name;

  // The cache folder is a file: every picture is still drawn, and nothing is left behind.
  const auto blocked = dir / "blocked";
  Overwrite(blocked, {'x'});
  Assets assets(CacheIn(blocked));
  ASSERT_NE(assets.FindSprite(assets::kCoin), nullptr);
  ASSERT_NE(assets.FindSprite(assets::kStar), nullptr);
  assets.SaveDrawnPictures();
  EXPECT_EQ(assets.artCache()->stats().writeFailures, 2);
  EXPECT_EQ(assets.artCache()->stats().written, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(blocked));
}

TEST(DiskCacheFiles, TheUserFolderFollowsTheCacheHome) {
  const char* saved = std::getenv("XDG_CACHE_HOME");
  const std::string keep = saved ? saved : "";
  setenv("XDG_CACHE_HOME", "/var/tmp/somewhere", 1);
  EXPECT_EQ(ArtCache::UserFolder(), std::filesystem::path("/var/tmp/somewhere/kestrova"));
  // A relative cache home is not used (the XDG rule); the home folder's .cache is.
  setenv("XDG_CACHE_HOME", "relative", 1);
  const char* home = std::getenv("HOME");
  if (home && *home == '/') {
    EXPECT_EQ(ArtCache::UserFolder(), std::filesystem::path(home) / ".cache" / "kestrova");
  }
  if (saved) {
    setenv("XDG_CACHE_HOME", keep.c_str(), 1);
  } else {
    unsetenv("XDG_CACHE_HOME");
  }
}

}  // namespace
}  // namespace kestrova::sdl
