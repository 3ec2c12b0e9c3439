// Token buckets and failure back-off, keyed by kind, scope and name.
#include "server/api/rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace kestrova::api {
namespace {

// Works out how long an attempt must wait, from one map whose entries hold either a token bucket
// or a run of failures. Key joins kind, scope, a bar and the name: kind 's', scope "a" and name x
// give "sa|x", while the failures of x lie apart under "fa|x". Take and Peek both run through
// Wait; Failed and Succeeded change the failure entries that Wait reads. The public calls that
// touch the map lock mutex_, and the private helpers rely on their caller holding it.
std::string Key(char kind, std::string_view scope, std::string_view name) {
  std::string key;
  key.reserve(3 + name.size());
  key.push_back(kind);
  key.append(scope);
  key.push_back('|');
  key.append(name);
  return key;
}

}  // namespace

RateLimiter::RateLimiter(LimitPolicy policy, Clock clock)
    : policy_(policy), clock_(std::move(clock)) {
  // An injected clock must not read below zero: blockedUntil starts at 0, so a negative reading
  // would look like a delay still running.
  if (!clock_) {
    clock_ = [start = std::chrono::steady_clock::now()] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
  }
}

// Refill is worked out on reading, without a timer. With burst 10 and 0.2 per second, 0 tokens and
// 3 seconds gone give 0.6, so the wait is 0.4 / 0.2 = 2 seconds. A key without an entry counts as
// full, and without `take` nothing is written.
double RateLimiter::BucketWait(const std::string& key, const Bucket& bucket, double now,
                               bool take) {
  auto it = entries_.find(key);
  double tokens = bucket.burst;
  if (it != entries_.end() && it->second.tokens >= 0)
    tokens = std::min(bucket.burst,
                      it->second.tokens + std::max(0.0, now - it->second.last) * bucket.perSecond);
  if (tokens >= 1.0) {
    if (take) {
      Entry& e = entries_[key];
      e.tokens = tokens - 1.0;
      e.last = now;
    }
    return 0;
  }
  return (1.0 - tokens) / bucket.perSecond;
}

double RateLimiter::BlockWait(const std::string& key, double now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  return std::max(0.0, it->second.blockedUntil - now);
}

double RateLimiter::Wait(Attempt kind, std::string_view address, std::string_view account,
                         bool take) {
  if (policy_.disabled) return 0;
  std::lock_guard lock(mutex_);
  const double now = clock_();
  // The limit starts a sweep but is no hard cap: entries that still hold something back stay, so
  // the map can remain above it.
  if (entries_.size() > policy_.maxTrackedKeys) Sweep(now);
  // Every bucket is checked before any is taken from, so a refusal takes nothing.
  struct Need {
    std::string key;
    const Bucket* bucket;
  };
  std::vector<Need> needs;
  double wait = 0;
  switch (kind) {
    case Attempt::SignIn:
      wait = std::max(wait, BlockWait(Key('f', "a", address), now));
      needs.push_back({Key('s', "a", address), &policy_.signInPerAddress});
      if (!account.empty()) {
        wait = std::max(wait, BlockWait(Key('f', "u", account), now));
        needs.push_back({Key('s', "u", account), &policy_.signInPerAccount});
      }
      break;
    case Attempt::Register:
      needs.push_back({Key('r', "a", address), &policy_.registerPerAddress});
      break;
    case Attempt::Recovery:
      needs.push_back({Key('m', "a", address), &policy_.recoveryPerAddress});
      if (!account.empty()) needs.push_back({Key('m', "u", account), &policy_.recoveryPerAccount});
      break;
    case Attempt::Guest:
      needs.push_back({Key('g', "a", address), &policy_.guestPerAddress});
      break;
    case Attempt::Reset:
      needs.push_back({Key('p', "a", address), &policy_.resetPerAddress});
      break;
  }
  // The longest wait wins over failure delays and buckets alike, because the attempt has to pass
  // them all.
  for (const Need& n : needs) wait = std::max(wait, BucketWait(n.key, *n.bucket, now, false));
  if (wait > 0 || !take) return wait;
  // The lock is still held, so the tokens just seen are still there.
  for (const Need& n : needs) BucketWait(n.key, *n.bucket, now, true);
  return 0;
}

double RateLimiter::Take(Attempt kind, std::string_view address, std::string_view account) {
  return Wait(kind, address, account, true);
}

double RateLimiter::Peek(Attempt kind, std::string_view address, std::string_view account) {
  return Wait(kind, address, account, false);
}

// With 5 free failures and a first delay of 1, the sixth failure blocks for 1 second, the seventh
// for 2 and the fourteenth for 256; the fifteenth would give 512 and is cut to 300.
void RateLimiter::Fail(const std::string& key, const Backoff& backoff, double now) {
  Entry& e = entries_[key];
  // Age is measured from the latest failure, so a slow trickle keeps adding to the run.
  if (e.failures > 0 && now - e.lastFailure > backoff.forgetAfter) e.failures = 0;
  ++e.failures;
  e.lastFailure = now;
  if (e.failures > backoff.freeFailures) {
    // The exponent stops at 30 to keep the power of two in bounds during a long run.
    const int over = std::min(e.failures - backoff.freeFailures - 1, 30);
    const double delay = std::min(backoff.maxDelay, backoff.firstDelay * std::ldexp(1.0, over));
    e.blockedUntil = now + delay;
  }
}

void RateLimiter::Failed(std::string_view address, std::string_view account) {
  if (policy_.disabled) return;
  std::lock_guard lock(mutex_);
  const double now = clock_();
  Fail(Key('f', "a", address), policy_.failuresPerAddress, now);
  if (!account.empty()) Fail(Key('f', "u", account), policy_.failuresPerAccount, now);
}

void RateLimiter::Succeeded(std::string_view account) {
  if (policy_.disabled || account.empty()) return;
  std::lock_guard lock(mutex_);
  // This lifts a running delay too, but the tokens spent under the 's' key stay spent.
  entries_.erase(Key('f', "u", account));
}

std::size_t RateLimiter::TrackedKeys() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Forgets entries that no longer hold anything back: buckets refilled, delays over and
// failures old enough to be forgotten.
void RateLimiter::Sweep(double now) {
  // An entry does not say which bucket it belongs to, so the slowest refill and the largest burst
  // serve for all: by default 600 seconds times 60, or 36000 seconds idle.
  const double longestRefill =
      1.0 / std::min({policy_.signInPerAddress.perSecond, policy_.signInPerAccount.perSecond,
                      policy_.registerPerAddress.perSecond, policy_.recoveryPerAddress.perSecond,
                      policy_.recoveryPerAccount.perSecond, policy_.guestPerAddress.perSecond,
                      policy_.resetPerAddress.perSecond});
  const double maxBurst =
      std::max({policy_.signInPerAddress.burst, policy_.signInPerAccount.burst,
                policy_.registerPerAddress.burst, policy_.recoveryPerAddress.burst,
                policy_.recoveryPerAccount.burst, policy_.guestPerAddress.burst,
                policy_.resetPerAddress.burst});
  const double forget =
      std::max(policy_.failuresPerAccount.forgetAfter, policy_.failuresPerAddress.forgetAfter);
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    const bool refilled = e.tokens < 0 || now - e.last >= longestRefill * maxBurst;
    const bool unblocked = now >= e.blockedUntil;
    const bool forgotten = e.failures == 0 || now - e.lastFailure > forget;
    return refilled && unblocked && forgotten;
  });
}

}  // namespace kestrova::api
