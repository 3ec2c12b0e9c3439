// In-process local notifications: keeps the pending ones in memory and records every request,
// so tests and the simulator can see what the game asked of the platform.
#pragma once

#include <set>
#include <vector>

#include "platform/services/notifications.h"

namespace kestrova::local {

class InProcessNotifications : public services::LocalNotifications {
 public:
  void Cancel(int id) override;
  void ClearAll() override;

  // What the platform would hold; tests put notifications here to see them taken back.
  void Schedule(int id) { pending_.insert(id); }
  bool IsPending(int id) const { return pending_.count(id) != 0; }
  std::size_t pendingCount() const { return pending_.size(); }

  // Every id passed to Cancel, in order, whether or not it was pending.
  const std::vector<int>& cancelled() const { return cancelled_; }
  int clearAllCount() const { return clearAllCount_; }

 private:
  std::set<int> pending_;
  std::vector<int> cancelled_;
  int clearAllCount_ = 0;
};

}  // namespace kestrova::local
