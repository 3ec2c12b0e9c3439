// The menu scene's layout: the player panel, the menu entries, the table selection screen, the
// settings window, the rating prompt and the shared not-enough-coins dialog, on the 720 x 1280
// portrait screen (origin at the centre, y up).
#pragma once

#include <array>
#include <cstdint>

#include "core/settings.h"

namespace kestrova::engine {
class Engine;
}

namespace kestrova {

class InitMenuScript;

inline constexpr const char* kMenuSceneName = "MenuScene";

// The offline tables: seats and stake, from the stake table.
struct TableChoice {
  int seats;
  std::int32_t fee;
};
inline constexpr std::array<TableChoice, 3> kOfflineTables = {{{2, 500}, {3, 2000}, {4, 10000}}};

// Object names of the table buttons ("Table2", "Table3", "Table4").
std::string TableButtonName(int seats);

// Builds the menu scene into the engine's current scene.
InitMenuScript& BuildMenuScene(engine::Engine& engine, const Settings& settings);
// Registers the builder under "MenuScene".
void RegisterMenuScene(engine::Engine& engine, Settings settings = {});

}  // namespace kestrova
