// metrics: the service's counters, gauges and histograms, and their Prometheus text exposition.
// Every series exists from the start (at 0) and every label comes from a small fixed set: never an
// address or an identifier. Updates are relaxed atomic operations, cheap enough for the relay path.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessarune::metrics {

class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void add(std::int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void set(std::int64_t n) noexcept { value_.store(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// The wall-clock time of the last occurrence of something, 0 while it never happened.
class Timestamp {
 public:
  void set(std::chrono::system_clock::time_point at) noexcept;
  void set_now() noexcept { set(std::chrono::system_clock::now()); }
  // Seconds since the Unix epoch, millisecond resolution.
  double seconds() const noexcept;

 private:
  std::atomic<std::int64_t> milliseconds_{0};
};

// Upper bounds of the duration buckets, in seconds. Back-end calls end by 5 s; a reply later than
// about 4 s is one a panel may already have given up on.
inline constexpr std::array<double, 12> duration_bounds{0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                        0.25,  0.5,   1,    2.5,   5,    10};

// A histogram over duration_bounds.
class Histogram {
 public:
  void observe(std::chrono::nanoseconds duration) noexcept;

  struct Snapshot {
    std::array<std::uint64_t, duration_bounds.size() + 1> cumulative{};  // last one is +Inf
    double sum_seconds = 0;
    std::uint64_t count() const { return cumulative.back(); }
  };
  Snapshot snapshot() const noexcept;

 private:
  std::array<std::atomic<std::uint64_t>, duration_bounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sum_nanoseconds_{0};
};

enum class RefusalReason { NotAllowed };
inline constexpr std::array<std::string_view, 1> refusal_reason_labels{"not_allowed"};

enum class Reply { Ok, Error };
inline constexpr std::array<std::string_view, 2> reply_labels{"ok", "error"};

enum class BackendOperation {
  GetCategories,
  GetLocations,
  CreateCategory,
  UpdateCategory,
  DeleteCategory,
  CreateLocation,
  UpdateLocation,
  DeleteLocation,
  PostAlarm,
  KickWatchdog,
};
inline constexpr std::array<std::string_view, 10> backend_operation_labels{
    "get_categories",  "get_locations",   "create_category", "update_category", "delete_category",
    "create_location", "update_location", "delete_location", "post_alarm",      "kick_watchdog"};

// How a back-end call ended: the class of its final status, or why there was none.
enum class OutcomeClass { Status2xx, Status4xx, Status5xx, Timeout, Connection, Tls, Other };
inline constexpr std::array<std::string_view, 7> outcome_class_labels{
    "2xx", "4xx", "5xx", "timeout", "connection", "tls", "other"};

// The class of a final status: 2xx, 4xx, 5xx, or other (1xx, 3xx and anything unusual).
OutcomeClass status_class(std::uint16_t status);

enum class UpdateResult { Ok, Error };
inline constexpr std::array<std::string_view, 2> update_result_labels{"ok", "error"};

// Everything the service counts. One process-wide instance (global()); tests may make their own.
class Metrics {
 public:
  Metrics();

  Counter connections_accepted;
  Gauge connections_open;
  Counter segments_received;
  Counter segments_undecodable;
  Counter segments_too_long;
  Counter segments_unfinished;  // connections ended by a segment without its CR for too long
  Histogram reply_duration;     // a segment's arrival to its reply written
  Histogram backend_call_duration;
  Timestamp backend_last_success;
  Timestamp definitions_last_success;
  Timestamp watchdog_last_kick;  // the last kick the back end took
  // A mirror under way: the requests it has to make (0 when none is under way) and has made.
  Gauge mirror_requests_planned;
  Gauge mirror_requests_made;
  // Restores of grouped alarms under way, and the stored alarms they have still to send.
  Gauge restores_running;
  Gauge restore_alarms_pending;
  // The store of grouped active alarms, and the alarms it could not keep (answered ERROR).
  Gauge group_alarms_stored;
  Counter group_alarms_refused;
  Counter log_stdout_dropped;  // log lines standard output did not take (the file has them)

  Counter& connections_refused(RefusalReason reason) {
    return connections_refused_[static_cast<std::size_t>(reason)];
  }
  Counter& replies(Reply reply) { return replies_[static_cast<std::size_t>(reply)]; }
  Counter& backend_calls(BackendOperation operation, OutcomeClass outcome) {
    return backend_calls_[static_cast<std::size_t>(operation)][static_cast<std::size_t>(outcome)];
  }
  Counter& definitions_updates(UpdateResult result) {
    return definitions_updates_[static_cast<std::size_t>(result)];
  }

  // One back-end call: its count by operation and outcome, its duration, and for a 2xx answer
  // the time of the last success.
  void backend_call(BackendOperation operation, OutcomeClass outcome,
                    std::chrono::nanoseconds duration);

  // The Prometheus text exposition format (version 0.0.4) of every series.
  std::string exposition() const;

 private:
  std::array<Counter, refusal_reason_labels.size()> connections_refused_;
  std::array<Counter, reply_labels.size()> replies_;
  std::array<std::array<Counter, outcome_class_labels.size()>, backend_operation_labels.size()>
      backend_calls_;
  std::array<Counter, update_result_labels.size()> definitions_updates_;
  Timestamp process_start_;
};

// The process-wide instance the service updates and the status listener exposes.
Metrics& global();

// The content type of exposition().
inline constexpr const char* exposition_content_type = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tessarune::metrics
