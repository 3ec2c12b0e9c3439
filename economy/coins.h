// Coin helpers shared by every screen that shows or spends coins: the coin text, the prize rule
// and the spending check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrova {

class MyPlayerData;

// The one way numbers are written for players: groups of three digits separated by spaces
// ("7", "1 000", "-1 234 567"). Counts use it as it is; coins through CoinText.
std::string NumberText(std::int64_t number);

// Whole coins as players see them: "0" for zero, otherwise at least two digits with groups of
// three separated by spaces ("05", "1 000", "1 234 567"); a negative amount gets a leading '-'.
std::string CoinText(std::int64_t coins);
// A change of a balance: "+1 000", "-500", "0".
std::string CoinChangeText(std::int64_t change);

struct Prizes {
  std::int32_t firstPlacePrize = 0;
  std::int32_t secondPlacePrize = 0;
  // A prize that would not fit a 32-bit balance was cut to the largest one that does.
  bool capped = false;
};

// The prizes of a match with `seatsInPlay` seats and stake `stake`: the first and (with three or
// more seats) the second finisher share exactly the stakes taken. Worked out in 64 bits; a
// negative stake (never a valid one) wins nothing rather than taking coins away.
Prizes PrizesFor(int seatsInPlay, std::int32_t stake);

// The balance must be at least the amount; an equal balance is enough. An unknown balance
// (the record's value did not parse) affords nothing.
bool CanAfford(std::optional<std::int32_t> balance, std::int64_t amount);
bool CanAfford(const MyPlayerData& record, std::int64_t amount);

}  // namespace kestrova
