/*
 * Sets up a match seat and makes up a record of plain numbers for a computer player.
 */
#include "core/player_object.h"

#include "platform/engine/random.h"

namespace kestrova {

// isBot reads the member id, not the moved-from parameter id_, so id must stay declared before
// isBot in the class.
PlayerObject::PlayerObject(std::string name_, std::string id_, std::string avatar_)
    : name(std::move(name_)), avatar(std::move(avatar_)), id(std::move(id_)), isBot(IsBotId(id)) {}

MyPlayerData PlayerObject::MakeBotRecord(engine::Random& random) {
  MyPlayerData::Map map;
  map[MyPlayerData::GamesPlayed] = std::to_string(random.Range(500, 1000));
  map[MyPlayerData::TwoPlayerWins] = std::to_string(random.Range(1, 250));
  map[MyPlayerData::FourPlayerWins] = std::to_string(random.Range(1, 250));
  map[MyPlayerData::TotalEarnings] = std::to_string(100LL * random.Range(10000, 50000));
  map[MyPlayerData::Coins] = std::to_string(100LL * random.Range(1, 10000));
  return MyPlayerData(std::move(map));
}

}  // namespace kestrova
