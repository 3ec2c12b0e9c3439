// Drawing and reading the bot script.
#include <gtest/gtest.h>

#include <clocale>
#include <locale>

#include "core/app.h"
#include "core/game_manager.h"
#include "platform/engine/random.h"
#include "rules/bot_script.h"

namespace kestrova::rules {
namespace {

TEST(BotScript, DrawnScriptHasTheShapeAndRanges) {
  engine::Random random(11);
  const std::string text = GenerateBotScript(random, 20.f);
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
      if (std::setlocale(LC_ALL, name)) {
        cLocale_ = true;
        break;
      }
    }
    struct Comma : std::numpunct<char> {
      char do_decimal_point() const override { return ','; }
    };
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
  ASSERT_TRUE(extractBotMoves(session, "3,4;2.1,2.2"));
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

}  // namespace
}  // namespace kestrova::rules
