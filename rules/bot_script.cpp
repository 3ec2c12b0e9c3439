/*
 * Makes and reads a bot's script: dice values and delays in seconds, as text such as
 * "3,5;1.500000,2.250000". GenerateBotScript writes the text, ParseBotScript turns it back into
 * numbers or refuses it whole, and extractBotMoves stores the result in the session. DrawBotScript
 * skips the text but makes the same draws in the same order and passes each delay through
 * SixDecimals, so that both ways agree for the same random state.
 */
#include "rules/bot_script.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <string_view>

#include <spdlog/spdlog.h>

#include "core/game_manager.h"
#include "platform/engine/random.h"

namespace kestrova::rules {
namespace {

// Keeps empty parts: "3,5," gives "3", "5" and "", and an empty text gives one empty part. The
// parts are views into the text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t at = text.find(separator, begin);
    parts.push_back(text.substr(begin, at == std::string_view::npos ? at : at - begin));
    if (at == std::string_view::npos) return parts;
    begin = at + 1;
  }
}

void Fail(std::string* error, std::string what) {
  if (error) *error = std::move(what);
}

}  // namespace

std::string GenerateBotScript(engine::Random& random, float playerTime) {
  std::string text;
  text.reserve(1024);
  for (int i = 0; i < kBotScriptLength; ++i) {
    if (i > 0) text += ',';
    text += static_cast<char>('0' + random.Range(1, 7));
  }
  text += ';';
  // A playerTime of 20 gives delays from 2.0 to 2.5. Below 12 the upper bound falls under the 1.5
  // floor (10 gives 1.25), and the max in the draw then makes both bounds 1.5.
  const float low = std::max(playerTime / 10.f, 1.5f);
  const float high = playerTime * 0.125f;
  char buffer[32];
  for (int i = 0; i < kBotScriptLength; ++i) {
    if (i > 0) text += ',';
    const float delay = random.Range(low, std::max(low, high));
    // to_chars ignores the locale: the separator is always ".".
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, delay, std::chars_format::fixed, 6);
    text.append(buffer, ec == std::errc{} ? end : buffer);
  }
  return text;
}

namespace {

// A positive normal float as mantissa / 2^shift, exactly.
struct Dyadic {
  std::uint64_t mantissa;
  int shift;
};
// Puts back the leading 1 bit that a normal float does not store: 1.5 gives 12582912 / 2^23. The
// sign is dropped and zero has no such bit, hence the limit to positive normal values.
Dyadic Split(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const int exponent = static_cast<int>((bits >> 23) & 0xffU) - 127;
  return {(bits & 0x7fffffU) | 0x800000U, 23 - exponent};
}

}  // namespace

// Gives the float that reading the value's six-decimal text would give, which can differ from the
// input: the float just above 1.5, about 1.50000012, prints as 1.500000 and becomes 1.5.
float SixDecimals(float value) {
  // Exactly, in integers, for the delays a script holds; anything else through the text.
  if (std::isfinite(value) && value >= 1.f && value < 4096.f) {
    const Dyadic d = Split(value);  // shift in 12..23
    // The text's six decimals: value * 10^6 rounded half to even.
    const std::uint64_t scaled = d.mantissa * 1000000ULL;
    std::uint64_t micros = scaled >> d.shift;
    const std::uint64_t rest = scaled & ((1ULL << d.shift) - 1);
    const std::uint64_t half = 1ULL << (d.shift - 1);
    // Exact ties do occur: 1.0078125 is 1007812.5 millionths and stays at the even 1007812, while
    // 1.0234375 goes up to 1023438.
    if (rest > half || (rest == half && (micros & 1U))) ++micros;
    // Reading it back: the float nearest micros / 10^6, ties to the even one. The division in
    // double is within half a double step of the exact value, so rounding it to float is right
    // unless it lies next to the midpoint between two floats; only then are the neighbours
    // compared exactly.
    const double exact = static_cast<double>(micros) / 1e6;
    const float guess = static_cast<float>(exact);
    const double step =
        static_cast<double>(std::bit_cast<float>(std::bit_cast<std::uint32_t>(guess) + 1U) - guess);
    const double off = exact - static_cast<double>(guess);
    // Just below a power of two the floats lie half as far apart as above it, so step is too wide
    // for that side and the shortcut is skipped. Elsewhere, 1500000 micros gives off 0 and half a
    // step of about 6e-8, far beyond the 1e-15 margin, and guess is returned.
    const bool powerOfTwo = (std::bit_cast<std::uint32_t>(guess) & 0x7fffffU) == 0;
    if (!powerOfTwo && step * 0.5 - (off < 0 ? -off : off) > exact * 1e-15) return guess;
    const auto distance = [micros](float candidate, bool* odd) {
      const Dyadic c = Split(candidate);  // shift <= 24: compare at 2^-26
      *odd = (c.mantissa & 1U) != 0;
      // Both sides are in millionths times 2^26, so the comparison is exact. They stay within
      // about 2^58, because the value is below 4096.
      const std::uint64_t a = (c.mantissa * 1000000ULL) << (26 - c.shift);
      const std::uint64_t b = micros << 26;
      return a > b ? a - b : b - a;
    };
    float best = guess;
    bool bestOdd = false;
    std::uint64_t bestDistance = distance(guess, &bestOdd);
    for (const float candidate : {std::nextafter(guess, 0.f), std::nextafter(guess, 8192.f)}) {
      if (candidate < 0.5f) continue;
      bool odd = false;
      const std::uint64_t distanceThere = distance(candidate, &odd);
      // On a tie the even mantissa wins, as it does when from_chars reads the text.
      if (distanceThere < bestDistance || (distanceThere == bestDistance && bestOdd && !odd)) {
        best = candidate;
        bestDistance = distanceThere;
        bestOdd = odd;
      }
    }
    return best;
  }
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  float read = 0.f;
  std::from_chars(buffer, ec == std::errc{} ? end : buffer, read, std::chars_format::fixed);
  return read;
}

void DrawBotScript(engine::Random& random, float playerTime,
                   std::span<std::int32_t, kBotScriptLength> diceValues,
                   std::span<float, kBotScriptLength> delays) {
  for (auto& value : diceValues) value = random.Range(1, 7);
  const float low = std::max(playerTime / 10.f, 1.5f);
  const float high = playerTime * 0.125f;
  // The text keeps six decimals; the value is what reading that text gives.
  for (auto& delay : delays) delay = SixDecimals(random.Range(low, std::max(low, high)));
}

std::optional<BotScript> ParseBotScript(const std::string& text, std::string* error) {
  const auto sections = Split(text, ';');
  if (sections.size() != 2) {
    Fail(error, "expected two sections separated by ';', found " + std::to_string(sections.size()));
    return std::nullopt;
  }
  BotScript script;
  for (std::string_view piece : Split(sections[0], ',')) {
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Parsing must use up the whole piece, which refuses "3x"; from_chars itself refuses a leading
    // space or plus sign.
    if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size()) {
      Fail(error, "dice value '" + std::string(piece) + "' is not a number");
      return std::nullopt;
    }
    if (value < 1 || value > 6) {
      Fail(error, "dice value " + std::to_string(value) + " is outside 1..6");
      return std::nullopt;
    }
    script.diceValues.push_back(value);
  }
  for (std::string_view piece : Split(sections[1], ',')) {
    float value = 0.f;
    auto [end, ec] =
        std::from_chars(piece.data(), piece.data() + piece.size(), value, std::chars_format::fixed);
    if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size()) {
      Fail(error, "delay '" + std::string(piece) + "' is not a number");
      return std::nullopt;
    }
    // The fixed format still accepts "inf" and "nan", so a parsed value may not be finite.
    if (!std::isfinite(value) || value < 0.f) {
      Fail(error, "delay '" + std::string(piece) + "' is not a usable number of seconds");
      return std::nullopt;
    }
    script.delays.push_back(value);
  }
  if (script.diceValues.size() != script.delays.size()) {
    Fail(error, "the sections differ in length: " + std::to_string(script.diceValues.size()) +
                    " dice values, " + std::to_string(script.delays.size()) + " delays");
    return std::nullopt;
  }
  return script;
}

std::string generateBotMoves(GameManagerController& session, engine::Random& random) {
  return GenerateBotScript(random, session.playerTime);
}

bool extractBotMoves(GameManagerController& session, const std::string& text) {
  std::string error;
  auto script = ParseBotScript(text, &error);
  if (!script) {
    spdlog::error("bot script rejected, keeping the earlier one: {}", error);
    return false;
  }
  // Both lists are replaced together, and only once the whole text has passed, so a refused text
  // leaves the session as it was.
  session.botDiceValues = std::move(script->diceValues);
  session.botDelays = std::move(script->delays);
  return true;
}

}  // namespace kestrova::rules
