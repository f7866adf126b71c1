/*
 * Keeps the latest facts that the service's parts report and works out a verdict from them on
 * request. The listener's state and the time of the last success sit in atomics, the rest under
 * one mutex. Nothing is judged until `report` compares the stored times with `now`, so a failing
 * back end can read as Ok again merely because time has passed.
 */
#include "base/health.hpp"

#include <algorithm>

namespace tessarune::health {

void Health::listener_bound() {
  auto expected = ListenerState::Starting;
  // A stop that came first wins: a service on its way down is never ready again.
  listener_.compare_exchange_strong(expected, ListenerState::Bound);
}

void Health::stopping() { listener_.store(ListenerState::Stopping); }

void Health::backend_succeeded(Clock::time_point at) noexcept {
  last_success_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

// The ring keeps the last three failure times, the fourth overwriting the first. The text is not
// cleared by a later success.
void Health::backend_failed(std::string error_text, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  failures_[next_failure_] = at.time_since_epoch().count();
  next_failure_ = (next_failure_ + 1) % failures_.size();
  backend_error_ = std::move(error_text);
}

// Leaves `definitions_error_` alone, so a report can say Ok and still carry the text of an earlier
// failure.
void Health::definitions_updated() {
  std::lock_guard lock(mutex_);
  definitions_ = DefinitionsState::Ok;
}

void Health::definitions_failed(std::string error_text) {
  std::lock_guard lock(mutex_);
  definitions_ = DefinitionsState::Failed;
  definitions_error_ = std::move(error_text);
}

void Health::definitions_watch_lost(std::string error_text) {
  std::lock_guard lock(mutex_);
  watch_error_ = std::move(error_text);
}

void Health::definitions_watched() {
  std::lock_guard lock(mutex_);
  watch_error_.reset();
}

void Health::mirror_progress(std::size_t made, std::size_t planned) {
  std::lock_guard lock(mutex_);
  mirror_made_ = planned == 0 ? 0 : made;
  mirror_planned_ = planned;
}

void Health::restore_progress(std::ptrdiff_t restores, std::ptrdiff_t alarms) {
  std::lock_guard lock(mutex_);
  // Deltas may be negative, so the sums are done signed: 5 pending and `alarms` -2 leave 3.
  // Callers must take back exactly what they added, since a total below 0 would turn into a huge
  // count.
  restores_running_ =
      static_cast<std::size_t>(static_cast<std::ptrdiff_t>(restores_running_) + restores);
  restore_alarms_pending_ =
      static_cast<std::size_t>(static_cast<std::ptrdiff_t>(restore_alarms_pending_) + alarms);
}

Report Health::report(Clock::time_point now) const {
  Report report;
  report.listener = listener_.load();
  const auto window_start = (now - std::chrono::duration_cast<Clock::duration>(backend_window))
                                .time_since_epoch()
                                .count();
  const auto last_success = last_success_.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    const auto recent_failures = static_cast<std::size_t>(std::count_if(
        failures_.begin(), failures_.end(), [&](std::int64_t at) { return at > window_start; }));
    // With failures at 10, 20 and 30 s and no success, a reading at 65 s has its window start at 5
    // s and finds all three: failing. At 71 s the failure at 10 s has left the window, two remain,
    // and the state is Ok.
    const bool failing = last_success <= window_start && recent_failures >= backend_failures;
    const bool any_call = last_success != never || backend_error_.has_value();
    report.backend = failing    ? BackendState::Failing
                     : any_call ? BackendState::Ok
                                : BackendState::Idle;
    report.backend_error = backend_error_;
    report.definitions = definitions_;
    report.definitions_error = definitions_error_;
    if (watch_error_) {
      // Whatever the last update did, the mirror is no longer kept in line with the file.
      report.definitions = DefinitionsState::Failed;
      report.definitions_error = "not watched: " + *watch_error_;
      report.definitions_watched = false;
    }
    report.mirror_requests_made = mirror_made_;
    report.mirror_requests_planned = mirror_planned_;
    report.restores_running = restores_running_;
    report.restore_alarms_pending = restore_alarms_pending_;
  }
  report.live = report.listener != ListenerState::Stopping;
  switch (report.listener) {
    case ListenerState::Starting:
      report.status = "starting";
      break;
    case ListenerState::Stopping:
      report.status = "stopping";
      break;
    case ListenerState::Bound:
      report.status = report.backend == BackendState::Failing ? "backend failing" : "ready";
      break;
  }
  // Readiness hangs on the status text, so rewording "ready" above without this line would make
  // the service unready.
  report.ready = report.status == "ready";
  return report;
}

Health& global() {
  static Health health;
  return health;
}

}  // namespace tessarune::health
