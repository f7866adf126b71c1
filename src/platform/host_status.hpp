// host_status: what the service tells the platform's manager while it starts, runs and stops.
// The manager takes a service that stays pending without progress for hung, so while starting or
// stopping a thread of its own reports a new checkpoint every second: the runtime thread cannot,
// since a back-end call may hold it for seconds. The same on every platform.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/host.hpp"

namespace tessarune::host {

class StatusReporter {
 public:
  struct Timing {
    std::chrono::milliseconds tick{1000};
    // What each pending report asks the manager to wait for the next: a few ticks, so that a
    // loaded machine does not make a late tick look like a hang.
    std::uint32_t pending_wait_hint_ms = 5000;
    // After this long in one pending state the ticks end, and the manager's own time limit
    // decides: a start or stop that never ends must show as hung, not as progress for ever.
    std::chrono::milliseconds pending_limit{std::chrono::minutes(2)};
  };

  // Reports nothing yet; the handle is the registered control handler's.
  explicit StatusReporter(StatusHandle handle, Timing timing);
  explicit StatusReporter(StatusHandle handle) : StatusReporter(handle, Timing{}) {}
  // Ends the ticks; reports nothing.
  ~StatusReporter();
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  // START_PENDING, accepting STOP (a start that waits for its port can be called off), with
  // checkpoints from 1. False when the manager refused the report.
  [[nodiscard]] bool starting();
  // The start is still making progress (a port tried again): the ticks go on past pending_limit,
  // counted afresh from now.
  void still_starting();
  // RUNNING, accepting STOP and SHUTDOWN (a reboot stops the service as a stop does), only from
  // START_PENDING: a stop already under way is not undone. False when it was not reported (no
  // longer starting, or the manager refused it).
  [[nodiscard]] bool running();
  // STOP_PENDING at once, with checkpoints from 1, from a pending or running state; nothing before
  // the first report or once it is stopping or stopped. Safe from any thread (the control handler's
  // included).
  void stopping();
  // The last report: the ticks end first, so nothing follows it. `specific` non-zero reports
  // ERROR_SERVICE_SPECIFIC_ERROR with that code. False when the manager refused it.
  [[nodiscard]] bool stopped(std::uint32_t specific);

  // The state last reported, 0 before any.
  [[nodiscard]] std::uint32_t state() const;

 private:
  bool report_locked(std::uint32_t state, std::uint32_t controls, std::uint32_t check_point,
                     std::uint32_t wait_hint, std::uint32_t specific = 0);
  bool enter_pending_locked(std::uint32_t state);
  [[nodiscard]] std::uint32_t pending_controls_locked() const;
  void tick_until_closed();

  const StatusHandle handle_;
  const Timing timing_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint32_t state_ = 0;
  std::uint32_t check_point_ = 0;
  std::chrono::steady_clock::time_point pending_since_;
  bool closing_ = false;  // stopped() began: no report but its own
  std::thread ticker_;
};

}  // namespace tessarune::host
