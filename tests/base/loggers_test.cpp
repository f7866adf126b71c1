// The line every target writes: its time stamp, level, target and message, byte for byte.
#include "base/loggers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <span>

#include "support/fixtures.hpp"
#include "support/log_lines.hpp"
#include "support/platform.hpp"

namespace tessarune::loggers {
namespace {

using namespace std::chrono;

using testing::base_time;
using testing::format_line;
using testing::record_at;
using testing::ScopedEnv;

struct LineCase {
  const char* name;
  const char* tz;
  sys_time<nanoseconds> time;
  spdlog::level::level_enum level;
  const char* target;
  const char* message;
  const char* expected;
};

const LineCase line_cases[] = {
    {"whole second has no fraction", "UTC0", base_time, spdlog::level::info, "tessarune", "hello",
     "2023-11-14T22:13:20+00:00 INFO tessarune - hello\r\n"},
    {"milliseconds use three digits", "UTC0", base_time + 120ms, spdlog::level::info, "tessarune",
     "m", "2023-11-14T22:13:20.120+00:00 INFO tessarune - m\r\n"},
    {"microseconds use six digits", "UTC0", base_time + 123456us, spdlog::level::info, "tessarune",
     "m", "2023-11-14T22:13:20.123456+00:00 INFO tessarune - m\r\n"},
    {"leading zeros of a small fraction stay", "UTC0", base_time + 100us, spdlog::level::info,
     "tessarune", "m", "2023-11-14T22:13:20.000100+00:00 INFO tessarune - m\r\n"},
    {"one nanosecond needs nine digits", "UTC0", base_time + 1ns, spdlog::level::info, "tessarune",
     "m", "2023-11-14T22:13:20.000000001+00:00 INFO tessarune - m\r\n"},
    {"before the epoch the fraction counts up from the earlier second", "UTC0",
     sys_time<nanoseconds>{-500ms}, spdlog::level::info, "tessarune", "m",
     "1969-12-31T23:59:59.500+00:00 INFO tessarune - m\r\n"},
    {"error level", "UTC0", base_time, spdlog::level::err, "tessarune::app", "m",
     "2023-11-14T22:13:20+00:00 ERROR tessarune::app - m\r\n"},
    {"warn level", "UTC0", base_time, spdlog::level::warn, "tessarune::service::alarm", "m",
     "2023-11-14T22:13:20+00:00 WARN tessarune::service::alarm - m\r\n"},
    {"debug level", "UTC0", base_time, spdlog::level::debug, "t", "m",
     "2023-11-14T22:13:20+00:00 DEBUG t - m\r\n"},
    {"trace level", "UTC0", base_time, spdlog::level::trace, "t", "m",
     "2023-11-14T22:13:20+00:00 TRACE t - m\r\n"},
    {"a message over several lines is one record", "UTC0", base_time, spdlog::level::info,
     "tessarune::service::zefdef", "new zefdefs: {\n  1\r\n}",
     "2023-11-14T22:13:20+00:00 INFO tessarune::service::zefdef - new zefdefs: {\n  1\r\n}\r\n"},
    {"braces and percent signs pass unchanged", "UTC0", base_time, spdlog::level::info, "t",
     "{} %v {:x}", "2023-11-14T22:13:20+00:00 INFO t - {} %v {:x}\r\n"},
};

const LineCase zone_cases[] = {
    {"positive offset with minutes", "<+0530>-5:30", base_time, spdlog::level::info, "tessarune",
     "m", "2023-11-15T03:43:20+05:30 INFO tessarune - m\r\n"},
    {"negative offset with minutes", "<-0330>3:30", base_time, spdlog::level::info, "tessarune",
     "m", "2023-11-14T18:43:20-03:30 INFO tessarune - m\r\n"},
};

void expect_lines(std::span<const LineCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv tz("TZ", c.tz);
    auto formatter = make_line_formatter();
    EXPECT_EQ(format_line(*formatter, record_at(c.time, c.level, c.target, c.message)), c.expected);
  }
}

TEST(LineFormatter, FixedTimes) { expect_lines(line_cases); }

TEST(LineFormatter, OffsetsWithMinutes) {
  if (testing::on_windows()) {
    GTEST_SKIP() << "TZ rules: the Windows program takes the system's time zone, which a test "
                    "cannot change (tests/platform/os_windows_test.cpp checks the offset it gives)";
  }
  expect_lines(zone_cases);
}

TEST(LineFormatter, CachedSecondFollowsTheClock) {
  ScopedEnv tz("TZ", "UTC0");
  auto formatter = make_line_formatter();
  EXPECT_EQ(format_line(*formatter, record_at(base_time + 999ms, spdlog::level::info, "t", "a")),
            "2023-11-14T22:13:20.999+00:00 INFO t - a\r\n");
  EXPECT_EQ(format_line(*formatter, record_at(base_time + 1s, spdlog::level::info, "t", "b")),
            "2023-11-14T22:13:21+00:00 INFO t - b\r\n");
  // A clone starts with its own cache, not a stale copy of another second.
  auto clone = formatter->clone();
  EXPECT_EQ(format_line(*clone, record_at(base_time + 61s, spdlog::level::info, "t", "c")),
            "2023-11-14T22:14:21+00:00 INFO t - c\r\n");
}

}  // namespace
}  // namespace tessarune::loggers
