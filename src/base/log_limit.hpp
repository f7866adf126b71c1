// log_limit: keeps a repeated line from flooding the log: at most one line per key and interval.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <utility>

namespace tessarune::log_limit {

// Decides whether a line about `key` is logged: at most once per `interval` per key. The clock is
// injectable for tests. Used from one thread; it holds at most `max_keys` keys and logs nothing
// new for other keys while it is full of recent ones (a flood from that many sources is noise
// enough already).
template <class Key>
class OncePerInterval {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds interval{60};
  static constexpr std::size_t max_keys = 4096;

  explicit OncePerInterval(std::function<Clock::time_point()> now = &Clock::now)
      : now_(std::move(now)) {}

  // True when this line is to be logged (and remembers that it was).
  bool should_log(const Key& key) {
    const auto now = now_();
    if (auto found = last_logged_.find(key); found != last_logged_.end()) {
      if (now - found->second < interval) return false;
      found->second = now;
      return true;
    }
    if (last_logged_.size() >= max_keys) {
      std::erase_if(last_logged_,
                    [now](const auto& entry) { return now - entry.second >= interval; });
      if (last_logged_.size() >= max_keys) return false;
    }
    last_logged_.emplace(key, now);
    return true;
  }

 private:
  std::function<Clock::time_point()> now_;
  std::map<Key, Clock::time_point> last_logged_;
};

}  // namespace tessarune::log_limit
