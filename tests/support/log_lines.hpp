// Log records made at a fixed time and formatted as the log writes them, for the tests of the
// line format and of the appenders that write it.
#pragma once
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tessarune::testing {

// 2023-11-14T22:13:20Z
inline constexpr std::chrono::sys_seconds base_time{std::chrono::seconds{1'700'000'000}};

inline spdlog::details::log_msg record_at(std::chrono::sys_time<std::chrono::nanoseconds> time,
                                          spdlog::level::level_enum level, std::string_view target,
                                          std::string_view message) {
  return spdlog::details::log_msg(std::chrono::time_point_cast<spdlog::log_clock::duration>(time),
                                  spdlog::source_loc{}, target, level, message);
}

inline std::string format_line(spdlog::formatter& formatter, const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter.format(msg, buf);
  return std::string(buf.data(), buf.size());
}

}  // namespace tessarune::testing
