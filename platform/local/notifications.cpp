/*
 * Records each cancel or clear request and drops the affected ids from pending_.
 */
#include "platform/local/notifications.h"

namespace kestrova::local {

void InProcessNotifications::Cancel(int id) {
  cancelled_.push_back(id);
  pending_.erase(id);
}

void InProcessNotifications::ClearAll() {
  ++clearAllCount_;
  pending_.clear();
}

}  // namespace kestrova::local
