#include "base/health.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarune::health {
namespace {

using namespace std::chrono_literals;

// A scenario of back-end call results at seconds after a start, then the readiness at a time.
struct Step {
  int at;   // seconds
  bool ok;  // the call's result
};

struct BackendCase {
  const char* name;
  std::vector<Step> calls;
  int asked_at;
  const char* status;
  BackendState backend;
};

const BackendCase backend_cases[] = {
    {"no call yet: an idle back end is healthy", {}, 0, "ready", BackendState::Idle},
    {"two failures are not enough", {{0, false}, {10, false}}, 11, "ready", BackendState::Ok},
    {"three failures within a minute",
     {{0, false}, {10, false}, {20, false}},
     21,
     "backend failing",
     BackendState::Failing},
    {"three failures spread over more than a minute",
     {{0, false}, {40, false}, {61, false}},
     62,
     "ready",
     BackendState::Ok},
    {"the oldest failure leaves the window",
     {{0, false}, {10, false}, {20, false}},
     60,
     "ready",
     BackendState::Ok},
    {"one success clears it at once",
     {{0, false}, {1, false}, {2, false}, {3, true}},
     3,
     "ready",
     BackendState::Ok},
    {"failures after a success within the minute",
     {{0, true}, {1, false}, {2, false}, {3, false}},
     59,
     "ready",
     BackendState::Ok},
    {"the success leaves the window, the failures stay",
     {{0, true}, {30, false}, {40, false}, {50, false}},
     61,
     "backend failing",
     BackendState::Failing},
    {"failing, then a success, then three more failures",
     {{0, false}, {1, false}, {2, false}, {3, true}, {4, false}, {5, false}, {6, false}},
     7,
     "ready",
     BackendState::Ok},
};

TEST(Health, BackendRule) {
  for (const auto& c : backend_cases) {
    SCOPED_TRACE(c.name);
    const Health::Clock::time_point start{std::chrono::hours(1000)};
    Health health;
    health.listener_bound();
    for (const auto& call : c.calls) {
      if (call.ok) {
        health.backend_succeeded(start + std::chrono::seconds(call.at));
      } else {
        health.backend_failed("http://backend/api/Categories/Alarm: status code 500",
                              start + std::chrono::seconds(call.at));
      }
    }
    const auto report = health.report(start + std::chrono::seconds(c.asked_at));
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.ready, std::string(c.status) == "ready");
    EXPECT_EQ(report.backend, c.backend);
    EXPECT_TRUE(report.live);
  }
}

TEST(Health, Lifecycle) {
  Health health;
  auto report = health.report();
  EXPECT_EQ(report.status, "starting");
  EXPECT_FALSE(report.ready);
  EXPECT_TRUE(report.live);

  health.listener_bound();
  EXPECT_TRUE(health.report().ready);

  // The definitions mirror is reported but does not gate readiness.
  health.definitions_failed("Failed to get categories: http://h/Categories: status code 401");
  report = health.report();
  EXPECT_TRUE(report.ready);
  EXPECT_EQ(report.definitions, DefinitionsState::Failed);
  EXPECT_EQ(report.definitions_error,
            "Failed to get categories: http://h/Categories: status code 401");
  health.definitions_updated();
  report = health.report();
  EXPECT_EQ(report.definitions, DefinitionsState::Ok);
  EXPECT_TRUE(report.definitions_error.has_value());  // the last error stays visible

  // A lost watch shows as a failed mirror, whatever the last update did, until it is back.
  health.definitions_watch_lost("stopped watching '/etc/zef': the directory was removed");
  report = health.report();
  EXPECT_TRUE(report.ready);
  EXPECT_FALSE(report.definitions_watched);
  EXPECT_EQ(report.definitions, DefinitionsState::Failed);
  EXPECT_EQ(report.definitions_error,
            "not watched: stopped watching '/etc/zef': the directory was removed");
  health.definitions_updated();
  EXPECT_EQ(health.report().definitions, DefinitionsState::Failed);
  health.definitions_watched();
  report = health.report();
  EXPECT_TRUE(report.definitions_watched);
  EXPECT_EQ(report.definitions, DefinitionsState::Ok);

  health.stopping();
  report = health.report();
  EXPECT_EQ(report.status, "stopping");
  EXPECT_FALSE(report.ready);
  EXPECT_FALSE(report.live);
  // A late bind report cannot make a stopping service ready again.
  health.listener_bound();
  EXPECT_EQ(health.report().status, "stopping");
}

}  // namespace
}  // namespace tessarune::health
