// Password hashing with a bound on how many hashings run at once. Each Argon2id hashing holds its
// memory cost (64 MiB at the interactive limits) while it runs, so without a bound a flood of
// sign-ins takes memory without limit. Beyond the bound a request waits for a free slot up to a
// stated time, then gets Busy; the hashing itself runs on the caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "server/backend/result.h"

namespace kestrova::backend {

// Argon2id cost of stored passwords.
struct PasswordHashCost {
  unsigned long long opsLimit = 0;
  std::size_t memLimit = 0;
  // libsodium's interactive limits: what a deployment uses.
  static PasswordHashCost Interactive();
  // The smallest limits libsodium accepts: fast enough for tests, too weak for real accounts.
  static PasswordHashCost Minimum();
};

// The hashing work, replaceable so tests can count and hold it. The functions run on several
// threads at once and must be thread-safe.
struct PasswordHasher {
  // A hash string of the password; empty when hashing failed (out of memory).
  std::function<std::string(std::string_view password)> hash;
  // Whether the password matches the hash string.
  std::function<bool(const std::string& hash, std::string_view password)> verify;
  // Whether the hash string was made at another cost than the current one (cheap).
  std::function<bool(const std::string& hash)> needsRehash;

  // libsodium's crypto_pwhash (Argon2id) at `cost`.
  static PasswordHasher Argon2id(PasswordHashCost cost);
};

struct HashPoolConfig {
  int maxConcurrent = 0;                    // hashings at once; 0: one per core
  std::chrono::milliseconds maxWait{2000};  // for a free slot, before the answer is Busy
};

class HashPool {
 public:
  HashPool(HashPoolConfig config, PasswordHasher hasher);
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // Busy when no slot came free in time; StorageError when hashing failed.
  Result<std::string> Hash(std::string_view password);
  // Whether the password matches; Busy when no slot came free in time.
  Result<bool> Verify(const std::string& hash, std::string_view password);
  bool NeedsRehash(const std::string& hash) const;

  struct Stats {
    int capacity = 0;
    int active = 0;          // hashing now
    int waiting = 0;         // for a slot
    std::uint64_t busy = 0;  // requests answered Busy so far
  };
  Stats stats() const;

 private:
  struct Slot;
  bool Acquire();
  void Release();

  PasswordHasher hasher_;
  int capacity_;
  std::chrono::milliseconds maxWait_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int active_ = 0;
  int waiting_ = 0;
  std::uint64_t busy_ = 0;
};

// The error a request gets when the pool is full.
Error HashPoolBusy();

}  // namespace kestrova::backend
