// Stable 64-bit digests of match state: the same state gives the same number on every compiler,
// library and machine (integers only, fed field by field in a fixed order).
#pragma once

#include <cstdint>

#include "rules/core/position.h"

namespace kestrova::rules::core {

// FNV-1a over 64-bit words, each word mixed before it goes in.
class Hasher {
 public:
  void Word(std::uint64_t w) {
    w ^= w >> 33;
    w *= 0xff51afd7ed558ccdULL;
    w ^= w >> 33;
    hash_ = (hash_ ^ w) * 0x100000001b3ULL;
  }
  void Int(std::int64_t v) { Word(static_cast<std::uint64_t>(v)); }
  void Bool(bool b) { Word(b ? 1 : 0); }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

void HashInto(Hasher& hasher, const Position& position);
std::uint64_t Digest(const Position& position);

}  // namespace kestrova::rules::core
