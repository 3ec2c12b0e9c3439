// One device: its engine (clock, scheduler, scenes), its local storage, its session and its
// service clients. A program's main creates exactly one and chooses its service implementations;
// tests create several to play devices against each other on one simulated clock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/engine/engine.h"
#include "platform/engine/storage.h"
#include "platform/services/backend_service.h"
#include "platform/services/chat_service.h"
#include "platform/services/downloads.h"
#include "platform/services/notifications.h"
#include "platform/services/room_service.h"
#include "platform/services/share_sheet.h"
#include "platform/services/social_network.h"

namespace kestrova {

class GameManagerController;

class App {
 public:
  struct Options {
    std::uint64_t seed = 1;
    // Where the device's local storage lives; empty keeps it in memory.
    std::filesystem::path dataDir;
    std::string playerId;  // the local player's id as the room service names it
  };

  // The service clients the program chose. Clients answer through the device's engine, so each
  // is made by a factory that gets it once the engine exists. An empty factory leaves the null
  // object: a device in no room (named after the player id), with no chat service, no backend,
  // no notification facility, no social network, no downloads and no share sheet.
  struct Services {
    std::function<std::unique_ptr<services::RoomService>(engine::Engine&)> room;
    std::function<std::unique_ptr<services::ChatService>(engine::Engine&)> chat;
    std::function<std::shared_ptr<services::BackendService>(engine::Engine&)> backend;
    std::function<std::unique_ptr<services::LocalNotifications>(engine::Engine&)> notifications;
    std::function<std::unique_ptr<services::SocialNetwork>(engine::Engine&)> social;
    std::function<std::unique_ptr<services::Downloads>(engine::Engine&)> downloads;
    std::function<std::unique_ptr<services::ShareSheet>(engine::Engine&)> shareSheet;
  };

  explicit App(Options options, const Services& chosen = {});
  App() : App(Options{}) {}
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The app whose frame is running (or that a scope made current).
  static App& Current();
  static bool HasCurrent();
  static App& Of(engine::Engine& engine) { return *static_cast<App*>(engine.context); }

  // Makes this app current until the returned scope ends (for code run outside a frame).
  [[nodiscard]] engine::EngineScope MakeCurrent() { return engine::EngineScope(engine_); }

  engine::Engine& engine() { return engine_; }
  engine::LocalStorage& storage() { return *storage_; }
  GameManagerController& session();

  // The setters replace a service for the rest of the device's life (start-up installs the
  // signed-in backend client; tests put a hub client in place).
  services::RoomService& room() { return *room_; }
  void SetRoom(std::unique_ptr<services::RoomService> room);
  services::ChatService& chat() { return *chat_; }
  void SetChat(std::unique_ptr<services::ChatService> chat);
  // Shared: several apps may talk to one in-process backend. Null until a program gives one.
  services::BackendService* backend() const { return backend_.get(); }
  void SetBackend(std::shared_ptr<services::BackendService> backend) {
    backend_ = std::move(backend);
  }

  services::LocalNotifications& notifications() { return *notifications_; }
  void SetNotifications(std::unique_ptr<services::LocalNotifications> notifications);

  services::SocialNetwork& social() { return *social_; }
  void SetSocial(std::unique_ptr<services::SocialNetwork> social);
  services::Downloads& downloads() { return *downloads_; }
  void SetDownloads(std::unique_ptr<services::Downloads> downloads);
  services::ShareSheet& shareSheet() { return *shareSheet_; }
  void SetShareSheet(std::unique_ptr<services::ShareSheet> shareSheet);

  // Every service but the room back to the null objects of an App made without chosen ones
  // (another run on the same device: the simulator's next match).
  void UseNullServices();

  void Tick(double dt) { engine_.Tick(dt); }

 private:
  void FillNullServices();

  engine::Engine engine_;
  std::unique_ptr<engine::LocalStorage> storage_;
  std::unique_ptr<GameManagerController> session_;
  std::unique_ptr<services::RoomService> room_;
  std::unique_ptr<services::ChatService> chat_;
  std::shared_ptr<services::BackendService> backend_;
  std::unique_ptr<services::LocalNotifications> notifications_;
  std::unique_ptr<services::SocialNetwork> social_;
  std::unique_ptr<services::Downloads> downloads_;
  std::unique_ptr<services::ShareSheet> shareSheet_;
};

}  // namespace kestrova
