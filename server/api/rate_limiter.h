// Limits on the attempts that cost the server or help an attacker: sign-ins, registrations,
// recovery mails, the password-reset page and new device accounts, per remote address and per
// account. Each limit is a token bucket; failed sign-ins add a growing delay (doubling from
// `firstDelay` after `freeFailures`, never above `maxDelay`). An attempt refused by a limit takes
// no token and counts as no failure, so a flood of refused attempts never extends the wait of the
// right password past the policy: at most `maxDelay` after the last real failure, plus the time for
// one token of the account's bucket.
//
// Time is pushed in by an injectable clock (seconds, monotonic), so tests are deterministic.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrova::api {

struct Bucket {
  double burst = 1;      // attempts in a row
  double perSecond = 1;  // refill
};

struct Backoff {
  int freeFailures = 5;  // failures in a row before a delay
  double firstDelay = 1;
  double maxDelay = 300;
  double forgetAfter = 900;  // failures older than this are forgotten
};

struct LimitPolicy {
  Bucket signInPerAddress{60, 2};  // every sign-in kind
  Bucket signInPerAccount{10, 0.2};
  Bucket registerPerAddress{5, 1.0 / 60};
  Bucket recoveryPerAddress{5, 1.0 / 60};
  Bucket recoveryPerAccount{3, 1.0 / 600};
  Bucket guestPerAddress{20, 1.0 / 30};  // new device accounts
  Bucket resetPerAddress{20, 1.0 / 30};  // the password-reset page, shown or sent
  Backoff failuresPerAccount{5, 1, 300, 900};
  Backoff failuresPerAddress{20, 1, 300, 900};
  std::size_t maxTrackedKeys = 200000;  // idle entries are swept beyond this
  // For load tests and trusted networks: no limit at all.
  bool disabled = false;
};

enum class Attempt { SignIn, Register, Recovery, Guest, Reset };

class RateLimiter {
 public:
  using Clock = std::function<double()>;
  // Default clock: std::chrono::steady_clock.
  explicit RateLimiter(LimitPolicy policy, Clock clock = {});

  // 0 when the attempt may go ahead (its tokens are taken); otherwise the seconds to wait.
  // `account` may be empty (an attempt that names none).
  double Take(Attempt kind, std::string_view address, std::string_view account);
  // Whether a Take would pass now, without taking anything.
  double Peek(Attempt kind, std::string_view address, std::string_view account);
  // A sign-in failed on its merits (wrong password): the delays grow.
  void Failed(std::string_view address, std::string_view account);
  // A sign-in succeeded: the account's failures are forgotten (the address's are not, so one
  // account of an attacker's own does not clear the way to others).
  void Succeeded(std::string_view account);

  std::size_t TrackedKeys() const;
  const LimitPolicy& policy() const { return policy_; }

 private:
  struct Entry {
    double tokens = -1;  // below zero: not yet used (full)
    double last = 0;
    int failures = 0;
    double lastFailure = 0;
    double blockedUntil = 0;
  };
  double Wait(Attempt kind, std::string_view address, std::string_view account, bool take);
  double BucketWait(const std::string& key, const Bucket& bucket, double now, bool take);
  double BlockWait(const std::string& key, double now);
  void Fail(const std::string& key, const Backoff& backoff, double now);
  void Sweep(double now);

  LimitPolicy policy_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kestrova::api
