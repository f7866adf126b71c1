// health: what the status listener answers on /health/live and /health/ready: the listener's
// state, whether the back end is taking calls, and how the definitions mirror fares.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tessarune::health {

enum class ListenerState { Starting, Bound, Stopping };
enum class BackendState { Idle, Ok, Failing };  // Idle: no call yet
enum class DefinitionsState { Pending, Ok, Failed };

// One reading of every check. Error texts are the callers' display texts: they hold URLs and
// status codes, never the token or a request body.
struct Report {
  bool live = true;
  bool ready = false;
  std::string status;  // "ready", or why not: "starting", "stopping", "backend failing"
  ListenerState listener = ListenerState::Starting;
  BackendState backend = BackendState::Idle;
  std::optional<std::string> backend_error;  // the last failed call's text
  // Failed, with "not watched: " and the watcher's text, while the file is not watched: changes
  // of it go unnoticed until the watch is back.
  DefinitionsState definitions = DefinitionsState::Pending;
  std::optional<std::string> definitions_error;  // the last failed update's text
  bool definitions_watched = true;
  // Long work under way, which alarms are let through between calls of: a mirror's requests
  // made of those planned (planned 0: no mirror under way), and the restores of grouped alarms
  // with the stored alarms they have still to send.
  std::size_t mirror_requests_made = 0;
  std::size_t mirror_requests_planned = 0;
  std::size_t restores_running = 0;
  std::size_t restore_alarms_pending = 0;
};

// Thread-safe. Successes (every alarm's back-end call) touch one atomic; failures and readings
// take a lock.
class Health {
 public:
  using Clock = std::chrono::steady_clock;
  // The back end counts as failed when every call of the last minute failed and at least three
  // did. One success clears it at once; an idle back end is healthy.
  static constexpr std::chrono::seconds backend_window{60};
  static constexpr std::size_t backend_failures = 3;

  void listener_bound();
  void stopping();

  void backend_succeeded(Clock::time_point at = Clock::now()) noexcept;
  void backend_failed(std::string error_text, Clock::time_point at = Clock::now());

  void definitions_updated();
  void definitions_failed(std::string error_text);
  void definitions_watch_lost(std::string error_text);
  void definitions_watched();

  // A mirror under way has made `made` of its `planned` requests; planned 0 once it ended.
  void mirror_progress(std::size_t made, std::size_t planned);
  // A restore started with `alarms` to send (+1 restore), sent or gave up on some (`alarms`
  // negative), or ended (-1 restore).
  void restore_progress(std::ptrdiff_t restores, std::ptrdiff_t alarms);

  // The definitions mirror is reported but does not decide readiness: alarms still flow while it
  // fails.
  Report report(Clock::time_point now = Clock::now()) const;

 private:
  static constexpr std::int64_t never = INT64_MIN;

  std::atomic<ListenerState> listener_{ListenerState::Starting};
  std::atomic<std::int64_t> last_success_{never};  // Clock ticks since its epoch

  mutable std::mutex mutex_;
  std::array<std::int64_t, backend_failures> failures_{never, never, never};  // a ring
  std::size_t next_failure_ = 0;
  std::optional<std::string> backend_error_;
  DefinitionsState definitions_ = DefinitionsState::Pending;
  std::optional<std::string> definitions_error_;
  std::optional<std::string> watch_error_;  // set while the file is not watched
  std::size_t mirror_made_ = 0;
  std::size_t mirror_planned_ = 0;
  std::size_t restores_running_ = 0;
  std::size_t restore_alarms_pending_ = 0;
};

// The process-wide instance the service updates and the status listener reads.
Health& global();

}  // namespace tessarune::health
