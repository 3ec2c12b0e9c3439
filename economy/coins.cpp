/*
 * Formats coin amounts, works out match prizes and checks whether a balance covers a price. The
 * texts build on each other: CoinChangeText adds a plus sign to CoinText, which pads single digits
 * and leaves the grouping to NumberText. Prizes are computed in 64 bits and cut to the 32-bit
 * range of a balance at the end.
 */
#include "economy/coins.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "core/my_player_data.h"

namespace kestrova {

std::string NumberText(std::int64_t number) {
  // The magnitude in unsigned arithmetic, so the most negative number has one too.
  const std::uint64_t magnitude =
      number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
  const std::string digits = std::to_string(magnitude);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Places a space where the digits still to come are a multiple of three: in "1234567" six
    // remain at i = 1 and three at i = 4, giving "1 234 567".
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ' ';
    text += digits[i];
  }
  return number < 0 ? "-" + text : text;
}

std::string CoinText(std::int64_t coins) {
  if (coins == 0) return "0";
  // The coin counter's pattern shows at least two digits.
  if (coins > -10 && coins < 10)
    return (coins < 0 ? "-0" : "0") + NumberText(coins < 0 ? -coins : coins);
  return NumberText(coins);
}

std::string CoinChangeText(std::int64_t change) {
  if (change == 0) return "0";
  // CoinText already writes the minus sign, so just a gain needs one added: 5 becomes "+05".
  return change > 0 ? "+" + CoinText(change) : CoinText(change);
}

Prizes PrizesFor(int seatsInPlay, std::int32_t stake) {
  if (stake < 0) {
    spdlog::error("prizes: stake {} is negative; the match pays no prizes", stake);
    stake = 0;
  }
  std::int64_t first = stake;
  std::int64_t second = 0;
  // With four seats at 500 the prizes are 1500 and 500, together the 2000 staked. A seat count
  // outside 2 to 4 leaves the first prize at the stake itself.
  switch (seatsInPlay) {
    case 2:
      first = 2 * std::int64_t{stake};
      break;
    case 3:
      first = 2 * std::int64_t{stake};
      second = stake;
      break;
    case 4:
      first = 3 * std::int64_t{stake};
      second = stake;
      break;
    default:
      break;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  Prizes prizes;
  prizes.capped = first > kMax;
  if (prizes.capped)
    spdlog::warn("prizes: first prize {} for stake {} exceeds the largest balance; paying {}",
                 first, stake, kMax);
  prizes.firstPlacePrize = static_cast<std::int32_t>(std::min(first, kMax));
  // Needs no cap, being either 0 or the stake, which is already 32-bit. The first prize can exceed
  // the range: two seats at 1500000000 make 3000000000, paid as 2147483647.
  prizes.secondPlacePrize = static_cast<std::int32_t>(second);
  return prizes;
}

bool CanAfford(std::optional<std::int32_t> balance, std::int64_t amount) {
  return balance.has_value() && std::int64_t{*balance} >= amount;
}

bool CanAfford(const MyPlayerData& record, std::int64_t amount) {
  return CanAfford(record.GetCoins(), amount);
}

}  // namespace kestrova
