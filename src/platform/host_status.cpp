#include "platform/host_status.hpp"

namespace tessarune::host {

StatusReporter::StatusReporter(StatusHandle handle, Timing timing)
    : handle_(handle), timing_(timing), ticker_([this] { tick_until_closed(); }) {}

StatusReporter::~StatusReporter() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

bool StatusReporter::report_locked(std::uint32_t state, std::uint32_t controls,
                                   std::uint32_t check_point, std::uint32_t wait_hint,
                                   std::uint32_t specific) {
  ServiceStatus status{service_win32_own_process,
                       state,
                       controls,
                       specific != 0 ? error_service_specific_error : no_error,
                       specific,
                       check_point,
                       wait_hint};
  state_ = state;
  return set_service_status(handle_, status);
}

std::uint32_t StatusReporter::pending_controls_locked() const {
  return state_ == service_start_pending ? service_accept_stop : 0;
}

bool StatusReporter::enter_pending_locked(std::uint32_t state) {
  check_point_ = 1;
  pending_since_ = std::chrono::steady_clock::now();
  state_ = state;
  bool reported =
      report_locked(state, pending_controls_locked(), check_point_, timing_.pending_wait_hint_ms);
  wake_.notify_all();
  return reported;
}

bool StatusReporter::starting() {
  std::lock_guard lock(mutex_);
  if (closing_ || state_ != 0) return false;
  return enter_pending_locked(service_start_pending);
}

void StatusReporter::still_starting() {
  std::lock_guard lock(mutex_);
  if (!closing_ && state_ == service_start_pending) {
    pending_since_ = std::chrono::steady_clock::now();
  }
}

bool StatusReporter::running() {
  std::lock_guard lock(mutex_);
  if (closing_ || state_ != service_start_pending) return false;
  // The wait hint of a running report means nothing to the manager; 2000 is what it always was.
  return report_locked(service_running, service_accept_stop | service_accept_shutdown, 0, 2000);
}

void StatusReporter::stopping() {
  std::lock_guard lock(mutex_);
  // Before the first report the service main has not reached the manager yet: its START_PENDING
  // comes next, and the stop is taken up by the run, which ends at once.
  if (closing_ || state_ == 0 || state_ == service_stop_pending || state_ == service_stopped) {
    return;
  }
  // A refused report is not the stop's business: the stop goes on, and stopped() says the rest.
  [[maybe_unused]] bool reported = enter_pending_locked(service_stop_pending);
}

bool StatusReporter::stopped(std::uint32_t specific) {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard lock(mutex_);
  return report_locked(service_stopped, 0, 0, 0, specific);
}

std::uint32_t StatusReporter::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void StatusReporter::tick_until_closed() {
  std::unique_lock lock(mutex_);
  auto next = std::chrono::steady_clock::now() + timing_.tick;
  while (!closing_) {
    const bool pending = state_ == service_start_pending || state_ == service_stop_pending;
    if (!pending) {
      wake_.wait(lock);
      next = std::chrono::steady_clock::now() + timing_.tick;
      continue;
    }
    if (wake_.wait_until(lock, next) == std::cv_status::no_timeout) {
      // A new pending state starts its own count; anything else is looked at afresh.
      if (check_point_ == 1) next = std::chrono::steady_clock::now() + timing_.tick;
      continue;
    }
    next += timing_.tick;
    if (closing_ || !(state_ == service_start_pending || state_ == service_stop_pending)) continue;
    if (std::chrono::steady_clock::now() - pending_since_ > timing_.pending_limit) continue;
    // A refused tick changes nothing: the next one, or stopped(), is tried all the same.
    [[maybe_unused]] bool reported = report_locked(state_, pending_controls_locked(),
                                                   ++check_point_, timing_.pending_wait_hint_ms);
  }
}

}  // namespace tessarune::host
