#include "base/metrics.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/exposition.hpp"

namespace tessarune::metrics {
namespace {

using namespace std::chrono_literals;
using testing::read_exposition;

// One connection with two alarms, one of them answered ERROR after a 500 from the back end, an
// undecodable line, and one refused sender.
void known_exchange(Metrics& m) {
  m.connections_accepted.add();
  m.connections_open.add(1);
  m.connections_refused(RefusalReason::NotAllowed).add();
  m.segments_received.add(3);
  m.segments_undecodable.add();
  m.backend_call(BackendOperation::PostAlarm, OutcomeClass::Status2xx, 40ms);
  m.backend_call(BackendOperation::PostAlarm, OutcomeClass::Status5xx, 3s);
  m.backend_call(BackendOperation::GetLocations, OutcomeClass::Timeout, 5s);
  m.replies(Reply::Ok).add();
  m.replies(Reply::Error).add();
  m.reply_duration.observe(45ms);
  m.reply_duration.observe(3010ms);
  m.definitions_updates(UpdateResult::Error).add();
  m.connections_open.add(-1);
}

TEST(Metrics, ExpositionHoldsTheExactCountsOfAKnownExchange) {
  Metrics m;
  known_exchange(m);
  auto series = read_exposition(m.exposition());
  ASSERT_TRUE(series) << series.error() << "\n" << m.exposition();

  const std::map<std::string, double> expected{
      {"tessarune_build_info{version=\"" TESSARUNE_VERSION "\"}", 1},
      {"tessarune_connections_accepted_total", 1},
      {"tessarune_connections_refused_total{reason=\"not_allowed\"}", 1},
      {"tessarune_connections_open", 0},
      {"tessarune_segments_received_total", 3},
      {"tessarune_segments_undecodable_total", 1},
      {"tessarune_segments_too_long_total", 0},
      {"tessarune_replies_total{reply=\"ok\"}", 1},
      {"tessarune_replies_total{reply=\"error\"}", 1},
      {"tessarune_backend_calls_total{operation=\"post_alarm\",outcome=\"2xx\"}", 1},
      {"tessarune_backend_calls_total{operation=\"post_alarm\",outcome=\"5xx\"}", 1},
      {"tessarune_backend_calls_total{operation=\"get_locations\",outcome=\"timeout\"}", 1},
      {"tessarune_backend_calls_total{operation=\"kick_watchdog\",outcome=\"tls\"}", 0},
      {"tessarune_backend_call_duration_seconds_bucket{le=\"0.025\"}", 0},
      {"tessarune_backend_call_duration_seconds_bucket{le=\"0.05\"}", 1},
      {"tessarune_backend_call_duration_seconds_bucket{le=\"2.5\"}", 1},
      {"tessarune_backend_call_duration_seconds_bucket{le=\"5\"}", 3},  // 5 s is within 5
      {"tessarune_backend_call_duration_seconds_bucket{le=\"+Inf\"}", 3},
      {"tessarune_backend_call_duration_seconds_count", 3},
      {"tessarune_backend_call_duration_seconds_sum", 8.04},
      {"tessarune_reply_duration_seconds_bucket{le=\"0.05\"}", 1},
      {"tessarune_reply_duration_seconds_bucket{le=\"5\"}", 2},
      {"tessarune_reply_duration_seconds_count", 2},
      {"tessarune_definitions_updates_total{result=\"ok\"}", 0},
      {"tessarune_definitions_updates_total{result=\"error\"}", 1},
      {"tessarune_definitions_last_success_timestamp_seconds", 0},
      {"tessarune_watchdog_last_kick_timestamp_seconds", 0},
      {"tessarune_log_stdout_dropped_lines_total", 0},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(series->contains(name));
    EXPECT_DOUBLE_EQ(series->at(name), value);
  }
  // Every operation and outcome exists from the start, so rates and alerts need no absent().
  std::size_t backend_series = 0;
  for (const auto& [name, value] : *series) {
    if (name.starts_with("tessarune_backend_calls_total{")) ++backend_series;
    EXPECT_TRUE(name.starts_with("tessarune_")) << name;
  }
  EXPECT_EQ(backend_series, backend_operation_labels.size() * outcome_class_labels.size());
  // A 2xx call sets the last success; the process start is now-ish.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(series->at("tessarune_backend_last_success_timestamp_seconds"), now, 60);
  EXPECT_NEAR(series->at("tessarune_process_start_time_seconds"), now, 60);
}

TEST(Metrics, ThePrometheusParserReadsTheSameSeries) {
  Metrics m;
  known_exchange(m);
  const auto text = m.exposition();
  auto parsed = testing::python_parse(text);
  if (!parsed) GTEST_SKIP() << "no Prometheus parser (on Linux: python3-prometheus-client)";
  ASSERT_TRUE(*parsed) << parsed->error();
  auto ours = read_exposition(text);
  ASSERT_TRUE(ours) << ours.error();
  std::map<std::string, double> theirs;
  std::istringstream lines(**parsed);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.rfind(' ');
    auto name = line.substr(0, space);
    if (name.ends_with("{}")) name.resize(name.size() - 2);
    theirs[name] = std::stod(line.substr(space + 1));
  }
  ASSERT_EQ(theirs.size(), ours->size());
  for (const auto& [name, value] : *ours) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(theirs.contains(name));
    EXPECT_DOUBLE_EQ(theirs.at(name), value);
  }
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
  Metrics m;
  constexpr int threads = 4;
  constexpr int per_thread = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&m] {
      for (int i = 0; i < per_thread; ++i) {
        m.segments_received.add();
        m.connections_open.add(1);
        m.connections_open.add(-1);
        m.reply_duration.observe(std::chrono::microseconds(i % 2000));
        m.backend_call(BackendOperation::KickWatchdog, OutcomeClass::Status4xx, 1ms);
      }
    });
  }
  // Scrapes while the counts move must always read a consistent histogram.
  for (int i = 0; i < 20; ++i) {
    auto series = read_exposition(m.exposition());
    ASSERT_TRUE(series) << series.error();
  }
  for (auto& worker : workers) worker.join();
  auto series = read_exposition(m.exposition());
  ASSERT_TRUE(series) << series.error();
  EXPECT_EQ(series->at("tessarune_segments_received_total"), threads * per_thread);
  EXPECT_EQ(series->at("tessarune_connections_open"), 0);
  EXPECT_EQ(series->at("tessarune_reply_duration_seconds_count"), threads * per_thread);
  EXPECT_EQ(
      series->at("tessarune_backend_calls_total{operation=\"kick_watchdog\",outcome=\"4xx\"}"),
      threads * per_thread);
}

TEST(Metrics, StatusClasses) {
  const std::pair<std::uint16_t, OutcomeClass> cases[] = {
      {200, OutcomeClass::Status2xx}, {204, OutcomeClass::Status2xx},
      {299, OutcomeClass::Status2xx}, {400, OutcomeClass::Status4xx},
      {404, OutcomeClass::Status4xx}, {499, OutcomeClass::Status4xx},
      {500, OutcomeClass::Status5xx}, {503, OutcomeClass::Status5xx},
      {599, OutcomeClass::Status5xx}, {100, OutcomeClass::Other},
      {302, OutcomeClass::Other},     {600, OutcomeClass::Other},
  };
  for (const auto& [status, expected] : cases) {
    EXPECT_EQ(status_class(status), expected) << status;
  }
}

// The reader must catch what a scraper would reject, or the tests above prove nothing.
TEST(ExpositionReader, RejectsMalformedText) {
  const char* bad[] = {
      "# TYPE a_total counter\na_total 1",                                   // no final line feed
      "a_total 1\n",                                                         // untyped
      "# TYPE a_total counter\na_total{x=\"1} 1\n",                          // open label value
      "# TYPE a_total counter\na_total -1\n",                                // negative counter
      "# TYPE a counter\na 1\n",                                             // counter w/o _total
      "# TYPE g gauge\ng 1\ng 2\n",                                          // duplicate series
      "# TYPE g gauge\ng one\n",                                             // bad value
      "# TYPE g gauge\n# TYPE g gauge\ng 1\n",                               // second TYPE
      "# TYPE g gauge\n# TYPE h gauge\ng 1\nh 1\ng{a=\"b\"} 1\n",            // split family
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\n"  // falling counts
      "h_sum 1\nh_count 1\n",
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_count 2\nh_sum 1\n",
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",  // no +Inf
  };
  for (const char* text : bad) EXPECT_FALSE(read_exposition(text)) << text;
  EXPECT_TRUE(read_exposition("# HELP g x\n# TYPE g gauge\ng{a=\"q\\\"\\n\"} 1.5e3\n"));
}

}  // namespace
}  // namespace tessarune::metrics
