// The two windows about the connection, kept across scenes from the sign-in on: the
// connection-lost window (shown when the sign-in cannot reach the services; its button quits the
// app) and the reconnecting window, which is registered but shown by nothing yet.
#pragma once

#include "platform/engine/scene_object.h"

namespace kestrova {

namespace engine {
class Engine;
}

class ConnectionLostController : public engine::Controller {
 public:
  static constexpr const char* kObjectName = "ConnectionLostWindow";

  // The registered one, or a new one on its own hidden object kept across loads.
  static ConnectionLostController& Create(engine::Engine& engine);

  void Awake() override;
  void OnDestroy() override;
  void showDialog();
  bool shown() const;
  void closeApp();
  void destroy();
};

class ReconnectWindowController : public engine::Controller {
 public:
  static constexpr const char* kObjectName = "ReconnectWindow";

  static ReconnectWindowController& Create(engine::Engine& engine);

  void Awake() override;
  void OnDestroy() override;
  void destroy();
};

}  // namespace kestrova
