// Drawing and reading the bot script.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <locale>

#include "core/app.h"
#include "core/game_manager.h"
#include "platform/engine/random.h"
#include "rules/bot_script.h"

namespace kestrova::rules {
namespace {

// Checks the bot script from drawing to reading: the text holds two comma lists, dice values and
// then delays, split by one semicolon. GenerateBotScript writes that text from a random source and
// a turn time, ParseBotScript reads it back, and extractBotMoves puts the result into a session.
// DrawBotScript fills arrays directly and has to agree with the way through the text. Comparisons
// need two Random objects started from the same seed, because drawing moves a source on.
TEST(BotScript, DrawnScriptHasTheShapeAndRanges) {
  engine::Random random(11);
  const std::string text = GenerateBotScript(random, 20.f);
  // Two lists of 100 entries have 99 commas each, which makes 198.
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 198);
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 1);
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto script = ParseBotScript(text);
  ASSERT_TRUE(script);
  ASSERT_EQ(script->diceValues.size(), 100u);
  ASSERT_EQ(script->delays.size(), 100u);
  for (int v : script->diceValues) EXPECT_TRUE(v >= 1 && v <= 6) << v;
  for (float d : script->delays) EXPECT_TRUE(d >= 2.0f && d <= 2.5f) << d;
  // The text round-trips: drawing again from the same seed gives the same text.
  engine::Random again(11);
  EXPECT_EQ(GenerateBotScript(again, 20.f), text);
}

// A decimal-comma locale for the whole process, C and C++ alike, for the scope of a test.
class CommaLocale {
 public:
  CommaLocale() : previousCpp_(std::locale()) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"}) {
      // setlocale returns null for a name that is not installed and leaves the locale as it was,
      // so the loop can simply try the next one.
      if (std::setlocale(LC_ALL, name)) {
        cLocale_ = true;
        break;
      }
    }
    struct Comma : std::numpunct<char> {
      char do_decimal_point() const override { return ','; }
    };
    // The new locale takes ownership of the facet and deletes it, so there is no matching delete
    // here.
    std::locale::global(std::locale(std::locale::classic(), new Comma));
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, "C");
    std::locale::global(previousCpp_);
  }
  bool cLocale() const { return cLocale_; }

 private:
  std::locale previousCpp_;
  bool cLocale_ = false;
};

TEST(BotScript, DecimalCommaLocaleStillWritesAndReadsDots) {
  engine::Random random(5);
  const std::string plain = GenerateBotScript(random, 20.f);
  // The plain text has to be drawn before this object exists, since the locale changes for the
  // whole process until the end of the test.
  CommaLocale comma;
  if (!comma.cLocale()) std::cout << "no decimal-comma C locale installed; C++ locale only\n";
  engine::Random random2(5);
  const std::string underComma = GenerateBotScript(random2, 20.f);
  EXPECT_EQ(underComma, plain);
  auto script = ParseBotScript("1,2;2.5,2.25");
  ASSERT_TRUE(script);
  EXPECT_FLOAT_EQ(script->delays[1], 2.25f);
  EXPECT_FALSE(ParseBotScript("1,2;2,5,2,25"));  // comma decimals are not delays
}

TEST(BotScript, BadScriptsAreRejectedAndTheEarlierListsKept) {
  App app;
  auto& session = app.session();
  // A good script goes in first, so that a rejected one which cleared or partly overwrote the
  // lists would show below.
  ASSERT_TRUE(extractBotMoves(session, "3,4;2.1,2.2"));
  // Covers missing halves, lists of unequal length, stray characters, a trailing comma, a second
  // semicolon, dice values just outside 1 to 6, and delays that are negative or not finite.
  const std::vector<std::string> bad = {
      "",          "3,4",           "3,4;2.1",     "3,x;2.1,2.2", "3,4;2.1,abc",
      "3,4;2.1,",  "3,4;2.1,2.2;1", "7,4;2.1,2.2", "0,4;2.1,2.2", "3,4;-1,2.2",
      "3,4;nan,2", "3 ,4;2.1,2.2",  ";",           "3,4;inf,2.2",
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(extractBotMoves(session, text)) << text;
    EXPECT_EQ(session.botDiceValues, (std::vector<std::int32_t>{3, 4})) << text;
    EXPECT_EQ(session.botDelays, (std::vector<float>{2.1f, 2.2f})) << text;
  }
  ASSERT_TRUE(extractBotMoves(session, "6;1.5"));  // a new script replaces both lists
  EXPECT_EQ(session.botDiceValues, std::vector<std::int32_t>{6});
  EXPECT_EQ(session.botDelays, std::vector<float>{1.5f});
}

TEST(BotScript, DrawingWithoutTheTextGivesWhatReadingTheTextGives) {
  for (std::uint64_t seed : {1ULL, 2ULL, 99ULL, 123456789ULL}) {
    for (float playerTime : {20.f, 35.f}) {
      engine::Random a(seed);
      engine::Random b(seed);
      const auto parsed = ParseBotScript(GenerateBotScript(a, playerTime));
      ASSERT_TRUE(parsed);
      std::array<std::int32_t, kBotScriptLength> dice{};
      std::array<float, kBotScriptLength> delays{};
      DrawBotScript(b, playerTime, dice, delays);
      EXPECT_TRUE(std::equal(dice.begin(), dice.end(), parsed->diceValues.begin()));
      EXPECT_TRUE(std::equal(delays.begin(), delays.end(), parsed->delays.begin()));
      // Equal next numbers show that both ways used up the same amount of the source, so later
      // draws do not depend on which was taken.
      EXPECT_EQ(a.NextU64(), b.NextU64());  // and leaves the random source where it did
    }
  }
}

TEST(BotScript, SixDecimalsIsTheTextsRoundTripForEveryDelayOfA20SecondTurn) {
  // Every float in the delay range of a 20 s turn, and some far outside it.
  const auto viaText = [](float value) {
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    // from_chars leaves its target alone on failure, so a failed read stays at -1 and cannot match
    // the non-negative inputs.
    float read = -1.f;
    std::from_chars(buffer, end, read, std::chars_format::fixed);
    return read;
  };
  int checked = 0;
  for (float v = 2.f; v <= 2.5f; v = std::nextafter(v, 3.f), ++checked)
    ASSERT_EQ(SixDecimals(v), viaText(v)) << v;
  // Floats from 2 up to 4 lie 2^-22 apart, so the half-unit range holds 2^21 + 1 of them, well
  // above this bound; a loop that ended early would fail here.
  EXPECT_GT(checked, 1 << 20);
  engine::Random random(5);
  for (int i = 0; i < 100000; ++i) {
    const float v = random.Range(0.f, 5000.f);
    ASSERT_EQ(SixDecimals(v), viaText(v)) << v;
  }
}

}  // namespace
}  // namespace kestrova::rules
