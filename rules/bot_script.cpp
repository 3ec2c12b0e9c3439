#include "rules/bot_script.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include <spdlog/spdlog.h>

#include "core/game_manager.h"
#include "platform/engine/random.h"

namespace kestrova::rules {
namespace {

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
  session.botDiceValues = std::move(script->diceValues);
  session.botDelays = std::move(script->delays);
  return true;
}

}  // namespace kestrova::rules
