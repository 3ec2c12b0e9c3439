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

}  // namespace kestrova::services
