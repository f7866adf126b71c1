/*
 * Records what the service counts and times, and renders it as text in the Prometheus exposition
 * format. Recording uses relaxed atomics where shown here, so it takes no lock on the hot path. A
 * histogram observation touches one bucket and the sum; the cumulative counts that the format
 * wants are made only when a snapshot is taken. `exposition` passes each metric to a `Writer`,
 * which appends the family's header and then its samples to one string.
 */
#include "base/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace tessarune::metrics {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

#ifndef TESSARUNE_VERSION
// Used when the build does not define the version. It must be a string literal, because
// `exposition` joins it to its neighbours at compile time.
#define TESSARUNE_VERSION "unknown"
#endif

// The bounds in nanoseconds, for a comparison without floating point on every observation.
constexpr std::array<std::int64_t, duration_bounds.size()> bound_nanoseconds = [] {
  std::array<std::int64_t, duration_bounds.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The cast cuts off the fraction, so 0.5 is added to round to the nearest nanosecond. A
    // product of 4999999.9999 would otherwise become 4999999 and put an observation of exactly 5
    // ms in the next bucket.
    out[i] = static_cast<std::int64_t>(duration_bounds[i] * 1e9 + 0.5);
  }
  return out;
}();

// Builds the text in call order, so a family's header must be written before its samples and no
// other family may come between them. Label texts go out as given, without escaping: they must
// hold no quote, backslash or line break beyond the format's own.
class Writer {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }
  void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    line(name, labels, fmt::format("{}", value));
  }
  void sample(std::string_view name, std::string_view labels, std::int64_t value) {
    line(name, labels, fmt::format("{}", value));
  }
  void sample(std::string_view name, std::string_view labels, double value) {
    line(name, labels, fmt::format("{}", value));
  }
  void counter(std::string_view name, std::string_view help, const Counter& counter) {
    family(name, "counter", help);
    sample(name, {}, counter.value());
  }
  void gauge(std::string_view name, std::string_view help, const Gauge& gauge) {
    family(name, "gauge", help);
    sample(name, {}, gauge.value());
  }
  // Three decimals match the stored milliseconds: 1500 ms is written as 1.500. A timestamp still
  // at zero gives 0.000.
  void timestamp(std::string_view name, std::string_view help, const Timestamp& timestamp) {
    family(name, "gauge", help);
    line(name, {}, fmt::format("{:.3f}", timestamp.seconds()));
  }
  // Writes samples only; the caller writes the family first. Labels and values are paired by
  // index, so both arrays must keep the same order, and `values` needs at least N entries.
  template <std::size_t N, class Values>
  void labelled(std::string_view name, std::string_view label,
                const std::array<std::string_view, N>& label_values, const Values& values) {
    for (std::size_t i = 0; i < N; ++i) {
      sample(name, fmt::format("{}=\"{}\"", label, label_values[i]), values[i].value());
    }
  }
  void histogram(std::string_view name, std::string_view help, const Histogram& histogram) {
    family(name, "histogram", help);
    // One snapshot serves the whole family, so the buckets, the +Inf line and the count come from
    // the same reading even while other threads observe.
    const auto snapshot = histogram.snapshot();
    const std::string bucket = std::string(name) + "_bucket";
    for (std::size_t i = 0; i < duration_bounds.size(); ++i) {
      sample(bucket, fmt::format("le=\"{}\"", duration_bounds[i]), snapshot.cumulative[i]);
    }
    sample(bucket, "le=\"+Inf\"", snapshot.count());
    sample(std::string(name) + "_sum", {}, snapshot.sum_seconds);
    sample(std::string(name) + "_count", {}, snapshot.count());
  }

  std::string take() { return std::move(out_); }

 private:
  void line(std::string_view name, std::string_view labels, std::string_view value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
    } else {
      // Doubled braces print as one: name `x`, labels `a="b"` and value 1 give `x{a="b"} 1`.
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }
  }

  std::string out_;
};

}  // namespace

void Timestamp::set(std::chrono::system_clock::time_point at) noexcept {
  milliseconds_.store(duration_cast<milliseconds>(at.time_since_epoch()).count(),
                      std::memory_order_relaxed);
}

double Timestamp::seconds() const noexcept {
  return static_cast<double>(milliseconds_.load(std::memory_order_relaxed)) / 1000.0;
}

// A negative duration counts as 0, so the unsigned sum cannot go backwards. `lower_bound` finds
// the first bound not below the duration, which makes bounds inclusive as "le" demands: with
// bounds of 5 and 10 ms, exactly 5 ms goes in the first bucket and one nanosecond more in the
// second. A duration above the last bound gets the index after it, so `buckets_` needs one slot
// more than there are bounds.
void Histogram::observe(nanoseconds duration) noexcept {
  const auto ns = std::max<std::int64_t>(duration.count(), 0);
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bound_nanoseconds.begin(), bound_nanoseconds.end(), ns) -
      bound_nanoseconds.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_nanoseconds_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

// Turns separate bucket counts into running totals: 2, 0, 3 become 2, 2, 5. The loads are not one
// atomic step, so an observation made meanwhile may show in the sum and not in the buckets, or the
// reverse; the totals still never fall from one bucket to the next.
Histogram::Snapshot Histogram::snapshot() const noexcept {
  Snapshot snapshot;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    snapshot.cumulative[i] = total;
  }
  snapshot.sum_seconds =
      static_cast<double>(sum_nanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  return snapshot;
}

// Statuses outside the three ranges, such as 101, 302 or 0, fall to Other.
OutcomeClass status_class(std::uint16_t status) {
  if (status >= 200 && status < 300) return OutcomeClass::Status2xx;
  if (status >= 400 && status < 500) return OutcomeClass::Status4xx;
  if (status >= 500 && status < 600) return OutcomeClass::Status5xx;
  return OutcomeClass::Other;
}

// The start time reported is the moment this object is built, which for the shared instance is the
// first call of `global`.
Metrics::Metrics() { process_start_.set_now(); }

// Failed calls are counted and timed too; only a 2xx moves the time of the last success.
void Metrics::backend_call(BackendOperation operation, OutcomeClass outcome, nanoseconds duration) {
  backend_calls(operation, outcome).add();
  backend_call_duration.observe(duration);
  if (outcome == OutcomeClass::Status2xx) backend_last_success.set_now();
}

// Values are read one after another with no lock around the whole, so related metrics in one text
// may be moments apart.
std::string Metrics::exposition() const {
  Writer w;
  w.family("tessarune_build_info", "gauge", "The running build; the value is always 1.");
  // The explicit type picks a `sample` overload; a plain 1 would be ambiguous between the three.
  w.sample("tessarune_build_info", "version=\"" TESSARUNE_VERSION "\"", std::uint64_t{1});
  w.timestamp("tessarune_process_start_time_seconds",
              "Start time of the process since the Unix epoch.", process_start_);

  w.counter("tessarune_connections_accepted_total", "ZefVX connections accepted.",
            connections_accepted);
  w.family("tessarune_connections_refused_total", "counter",
           "ZefVX connections closed at once, by reason.");
  w.labelled("tessarune_connections_refused_total", "reason", refusal_reason_labels,
             connections_refused_);
  w.gauge("tessarune_connections_open", "ZefVX connections open now.", connections_open);

  w.counter("tessarune_segments_received_total", "Carriage-return-ended segments received.",
            segments_received);
  w.counter("tessarune_segments_undecodable_total",
            "Segments that decoded to no message (no reply sent).", segments_undecodable);
  w.counter("tessarune_segments_too_long_total",
            "Connections ended by a segment over the length limit.", segments_too_long);
  w.counter("tessarune_segments_unfinished_total",
            "Connections ended by a segment left without its carriage return too long.",
            segments_unfinished);
  w.family("tessarune_replies_total", "counter", "Replies written to ZefVX, by value.");
  w.labelled("tessarune_replies_total", "reply", reply_labels, replies_);
  w.histogram("tessarune_reply_duration_seconds",
              "Time from a segment's arrival to its reply being written.", reply_duration);

  w.family("tessarune_backend_calls_total", "counter",
           "Back-end calls by operation and outcome class.");
  // Every pair of operation and outcome is written, zeros included, so each series exists before
  // its first call. The label arrays and `backend_calls_` share these indexes and must change
  // together.
  for (std::size_t op = 0; op < backend_operation_labels.size(); ++op) {
    for (std::size_t oc = 0; oc < outcome_class_labels.size(); ++oc) {
      w.sample("tessarune_backend_calls_total",
               fmt::format("operation=\"{}\",outcome=\"{}\"", backend_operation_labels[op],
                           outcome_class_labels[oc]),
               backend_calls_[op][oc].value());
    }
  }
  w.histogram("tessarune_backend_call_duration_seconds", "Duration of back-end calls.",
              backend_call_duration);
  w.timestamp("tessarune_backend_last_success_timestamp_seconds",
              "Time of the last back-end call answered with a 2xx status (0: none yet).",
              backend_last_success);

  w.family("tessarune_definitions_updates_total", "counter",
           "Definitions updates (reload and mirror into the back end), by result.");
  w.labelled("tessarune_definitions_updates_total", "result", update_result_labels,
             definitions_updates_);
  w.timestamp("tessarune_definitions_last_success_timestamp_seconds",
              "Time of the last definitions update that succeeded (0: none yet).",
              definitions_last_success);
  w.gauge("tessarune_mirror_requests_planned",
          "Back-end requests of the definitions mirror under way (0: none under way).",
          mirror_requests_planned);
  w.gauge("tessarune_mirror_requests_made",
          "Back-end requests the definitions mirror under way has made so far.",
          mirror_requests_made);
  w.gauge("tessarune_restores_running", "Restores of grouped alarms under way.", restores_running);
  w.gauge("tessarune_restore_alarms_pending",
          "Stored alarms that the restores under way have still to send.", restore_alarms_pending);
  w.gauge("tessarune_group_alarms_stored",
          "Active alarms of grouped categories stored for their recover.", group_alarms_stored);
  w.counter("tessarune_group_alarms_refused_total",
            "Active grouped alarms answered ERROR because the store was full.",
            group_alarms_refused);
  w.timestamp("tessarune_watchdog_last_kick_timestamp_seconds",
              "Time of the last watchdog kick the back end took (0: none yet).",
              watchdog_last_kick);
  w.counter("tessarune_log_stdout_dropped_lines_total",
            "Log lines not written to standard output, which did not take them; the log file "
            "has them.",
            log_stdout_dropped);
  // Moves the text out, so nothing may be written to `w` after this.
  return w.take();
}

// Built on the first call; the language makes that initialisation safe when several threads arrive
// at once.
Metrics& global() {
  static Metrics metrics;
  return metrics;
}

}  // namespace tessarune::metrics
