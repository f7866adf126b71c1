// eventually: waiting, bounded in time, for what another thread or process makes true.
#pragma once
#include <chrono>
#include <thread>

namespace tessarune::testing {

// Asks `condition` every `interval` until it answers true; false once `limit` has passed without
// that. The limit bounds a fault, it is never what a test measures: a test waits for its
// condition, not for the time to run out.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace tessarune::testing
