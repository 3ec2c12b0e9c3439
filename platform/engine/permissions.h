// Runtime permissions of the device (microphone, camera, gallery). Asking is asynchronous: the
// platform may show its own question first. A desktop has nothing to ask and grants everything.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kestrova::engine {

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual bool Has(const std::string& permission) const = 0;
  // `done` gets whether the permission is granted now.
  virtual void Request(const std::string& permission, std::function<void(bool granted)> done) = 0;
};

// Grants what is asked, at once, and notes what was asked (for tests).
class GrantingPermissions final : public Permissions {
 public:
  bool Has(const std::string& permission) const override { return granted_.count(permission) != 0; }
  void Request(const std::string& permission, std::function<void(bool)> done) override {
    requested.push_back(permission);
    granted_.insert(permission);
    if (done) done(true);
  }
  std::vector<std::string> requested;

 private:
  std::set<std::string> granted_;
};

}  // namespace kestrova::engine
