// The match scene's layout: which objects exist, where they stand on the 720 x 1280 portrait
// screen (origin at the centre, y up), and which controller field points at which object.
#pragma once

namespace kestrova::engine {
class Engine;
class SceneSnapshot;
}  // namespace kestrova::engine

namespace kestrova {

class GameGUIController;

inline constexpr const char* kGameSceneName = "GameScene";

// Builds the match scene into the engine's current scene.
GameGUIController& BuildMatchScene(engine::Engine& engine);
// Registers the builder under "GameScene".
void RegisterMatchScene(engine::Engine& engine);
// Makes the match scene's kinds of components known to a snapshot, so that a built match scene
// can be put back as built (the simulator's next match on the same scene).
void KeepMatchSceneKinds(engine::SceneSnapshot& snapshot);

}  // namespace kestrova
