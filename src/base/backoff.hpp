// backoff: waits that start short and double while failures go on, up to a ceiling, so that a
// lasting fault is tried again ever less often instead of being spun on.
#pragma once
#include <algorithm>
#include <chrono>
#include <optional>

namespace tessarune::backoff {

// Waits that start at `first` and double up to `last` while failures go on; a success (reset)
// starts again from `first`.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;

  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds last)
      : first_(first), last_(last), next_(first) {}

  // What the next failure waits.
  [[nodiscard]] std::chrono::milliseconds next() const { return next_; }
  // When the wait of the last failure ends, if one is under way.
  [[nodiscard]] const std::optional<Clock::time_point>& due() const { return due_; }
  [[nodiscard]] bool due_by(Clock::time_point now) const { return due_ && *due_ <= now; }

  // A failure: its wait starts now. Returns that wait.
  std::chrono::milliseconds failed() {
    const auto wait = next_;
    due_ = Clock::now() + wait;
    next_ = std::min(next_ * 2, last_);
    return wait;
  }
  void reset() {
    next_ = first_;
    due_.reset();
  }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds last_;
  std::chrono::milliseconds next_;
  std::optional<Clock::time_point> due_;
};

}  // namespace tessarune::backoff
