// The device's local notification facility as the game sees it. The game schedules no
// notification of its own; it only takes back what the platform may still hold for it.
#pragma once

namespace kestrova::services {

class LocalNotifications {
 public:
  virtual ~LocalNotifications() = default;

  // Cancels the notification with this id, scheduled or already shown. Cancelling an id that
  // is not pending is allowed and does nothing, as on the platforms.
  virtual void Cancel(int id) = 0;
  // Removes every scheduled and shown notification of the app.
  virtual void ClearAll() = 0;
};

// A device without a notification facility (the desktop, the simulator): there is never anything
// to take back. It is what an App starts with.
class NullNotifications : public LocalNotifications {
 public:
  void Cancel(int) override {}
  void ClearAll() override {}
};

}  // namespace kestrova::services
