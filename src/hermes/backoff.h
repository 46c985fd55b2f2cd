// How long the bridge waits before its next connection attempt: 1 s after the first failure,
// twice as long after each further one, at most 60 s; 1 s again once the broker accepted it.
// libmosquitto's own reconnect delay grows linearly or exponentially only from a fixed start, and
// the bridge runs its own loop anyway to see a stop at once.
#pragma once

#include <algorithm>
#include <chrono>

namespace speakd::hermes {

class Backoff {
 public:
  static constexpr std::chrono::seconds kFirst{1}, kLongest{60};

  // The wait before the next attempt; each call doubles the one after it.
  std::chrono::seconds Next() {
    const auto wait = next_;
    next_ = std::min(next_ * 2, kLongest);
    return wait;
  }
  void Reset() { next_ = kFirst; }

 private:
  std::chrono::seconds next_ = kFirst;
};

}  // namespace speakd::hermes
