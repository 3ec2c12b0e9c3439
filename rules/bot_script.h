// The bot script: 100 dice values and 100 delays, drawn once per room and read by position on
// every device, so computer players roll the same values after the same delays everywhere.
// Text: d1,d2,...,d100;t1,t2,...,t100 with "." as the decimal separator whatever the locale.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrova {
class GameManagerController;
}

namespace kestrova::engine {
class Random;
}

namespace kestrova::rules {

inline constexpr int kBotScriptLength = 100;

struct BotScript {
  std::vector<std::int32_t> diceValues;
  std::vector<float> delays;
};

// Delays lie in [max(playerTime / 10, 1.5), playerTime * 0.125].
std::string GenerateBotScript(engine::Random& random, float playerTime);

// What reading back `value` written as a script writes a delay (six decimals) gives.
float SixDecimals(float value);

// Draws the same script as GenerateBotScript from the same random state and gives its values as
// ParseBotScript would read them back from the text, without building the text.
void DrawBotScript(engine::Random& random, float playerTime,
                   std::span<std::int32_t, kBotScriptLength> diceValues,
                   std::span<float, kBotScriptLength> delays);

// Parses a script. Both sections must hold the same number (at least one) of values, dice
// values in 1..6 and delays finite and not negative; otherwise nothing is returned and `error`
// says why.
std::optional<BotScript> ParseBotScript(const std::string& text, std::string* error = nullptr);

// Draws a script for the session's turn time.
std::string generateBotMoves(GameManagerController& session, engine::Random& random);
// Parses a script into the session's two lists, replacing both. A script that does not parse
// is rejected with a logged error and the earlier lists stay. Returns whether it was taken.
bool extractBotMoves(GameManagerController& session, const std::string& text);

}  // namespace kestrova::rules
