// A token bucket with time pushed in: `rate` tokens a second up to `burst`, starting full. The
// connections' request, event and abuse budgets.
#pragma once

#include <algorithm>

namespace kestrova::relay {

class TokenBucket {
 public:
  TokenBucket(double ratePerSecond, double burst, double now)
      : rate_(ratePerSecond), burst_(burst), tokens_(burst), last_(now) {}

  // Takes one token at `now` (seconds, never going back); false when none is left.
  bool Take(double now) {
    tokens_ = std::min(burst_, tokens_ + std::max(0.0, now - last_) * rate_);
    last_ = std::max(last_, now);
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

 private:
  double rate_;
  double burst_;
  double tokens_;
  double last_;
};

}  // namespace kestrova::relay
