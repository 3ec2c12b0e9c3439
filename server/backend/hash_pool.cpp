// Password hashing on a bounded number of slots.
#include "server/backend/hash_pool.h"

#include <sodium.h>

#include <algorithm>
#include <thread>

namespace kestrova::backend {

// Runs password hashing and checking on the calling thread while a counter behind one mutex limits
// how many run together. Hash and Verify take a slot with Acquire, call the hasher's functions
// with the mutex released, and give the slot back through a Slot object. NeedsRehash and stats
// take no slot.
PasswordHashCost PasswordHashCost::Interactive() {
  return {crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE, crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE};
}

PasswordHashCost PasswordHashCost::Minimum() {
  return {crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN};
}

PasswordHasher PasswordHasher::Argon2id(PasswordHashCost cost) {
  PasswordHasher h;
  h.hash = [cost](std::string_view password) -> std::string {
    char out[crypto_pwhash_STRBYTES];
    // The string written here carries its own salt and cost, so verify needs no cost while
    // needsRehash compares with the captured one.
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.opsLimit, cost.memLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
      return {};
    return out;
  };
  h.verify = [](const std::string& stored, std::string_view password) {
    return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
  };
  h.needsRehash = [cost](const std::string& stored) {
    return crypto_pwhash_str_needs_rehash(stored.c_str(), cost.opsLimit, cost.memLimit) != 0;
  };
  return h;
}

Error HashPoolBusy() {
  return Error{ErrorCode::Busy, "too many sign-ins at once; try again in a moment"};
}

// hardware_concurrency() may return 0, hence the floor of 1. A negative wait becomes 0, so a full
// pool then answers Busy at once.
HashPool::HashPool(HashPoolConfig config, PasswordHasher hasher)
    : hasher_(std::move(hasher)),
      capacity_(config.maxConcurrent > 0
                    ? config.maxConcurrent
                    : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))),
      maxWait_(std::max(config.maxWait, std::chrono::milliseconds(0))) {}

bool HashPool::Acquire() {
  std::unique_lock lock(mutex_);
  if (active_ < capacity_) {
    ++active_;
    return true;
  }
  ++waiting_;
  // Waiting unlocks the mutex so that Release can lower active_. The condition is tested again
  // after each wake-up, because a newcomer may have taken the freed slot through the quick path
  // above.
  const bool got = freed_.wait_for(lock, maxWait_, [this] { return active_ < capacity_; });
  --waiting_;
  if (!got) {
    ++busy_;
    return false;
  }
  ++active_;
  return true;
}

void HashPool::Release() {
  {
    std::lock_guard lock(mutex_);
    --active_;
  }
  freed_.notify_one();
}

// Gives the slot back however the hashing ends.
struct HashPool::Slot {
  HashPool& pool;
  ~Slot() { pool.Release(); }
};

Result<std::string> HashPool::Hash(std::string_view password) {
  if (!Acquire()) return HashPoolBusy();
  std::string hash;
  {
    // The inner block gives the slot back before the result is examined.
    Slot slot{*this};
    hash = hasher_.hash(password);
  }
  if (hash.empty()) return Error{ErrorCode::StorageError, "password hashing failed"};
  return hash;
}

Result<bool> HashPool::Verify(const std::string& hash, std::string_view password) {
  if (!Acquire()) return HashPoolBusy();
  Slot slot{*this};
  return hasher_.verify(hash, password);
}

bool HashPool::NeedsRehash(const std::string& hash) const {
  return hasher_.needsRehash && hasher_.needsRehash(hash);
}

HashPool::Stats HashPool::stats() const {
  std::lock_guard lock(mutex_);
  return {capacity_, active_, waiting_, busy_};
}

}  // namespace kestrova::backend
