// The match scene's layout: which objects exist, where they stand on the 720 x 1280 portrait
// screen (origin at the centre, y up), and which controller field points at which object.
#pragma once

namespace kestrova::engine {
class Engine;
}

namespace kestrova {

class GameGUIController;

inline constexpr const char* kGameSceneName = "GameScene";

// Builds the match scene into the engine's current scene.
GameGUIController& BuildMatchScene(engine::Engine& engine);
// Registers the builder under "GameScene".
void RegisterMatchScene(engine::Engine& engine);

}  // namespace kestrova
