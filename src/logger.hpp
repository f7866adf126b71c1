// logger: the process-wide log set-up: a size-rolled file and standard output behind every
// target's logger (base/log_targets).
#pragma once
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/log_targets.hpp"
#include "platform/event_log.hpp"

namespace tessarune::logger {

inline constexpr std::size_t roll_trigger_bytes = 10'000'000;

// A failed set-up; `text` names the failed operation and the system's error.
struct LogError {
  std::string text;
};

// The appenders built from TESSARUNE_LOG_LOCATION, in the order they are attached.
struct LogConfig {
  std::string directory;
  spdlog::sink_ptr rolling_file;
  spdlog::sink_ptr stdout_sink;
};

// What the rolling file takes from outside for its failures; tests replace both.
struct RollingFileHooks {
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
  // Told why the file could not be written or rolled: once per failing stretch, at most once a
  // minute.
  std::function<void(std::string_view)> report_failure = &event_log::log_write_failed;
};

// The size-rolled file appender writing <directory>/tessarune.log, creating the directory with
// its parents. Appends to an existing file and counts its size. Each record is written with one
// write(2); once the file holds more than `roll_trigger_bytes`, it is moved to
// <directory>/tessarune1.log.old (replacing the previous archive) and the next record starts a
// fresh file. A roll that fails (on Windows, a reader holding the file without sharing deletion)
// keeps the records going into the file past the trigger and is tried again after 1 s, then
// after twice the previous wait up to a minute, until one succeeds. Write and roll failures are
// not passed back: each failing stretch gives one line on standard output (and, for a roll, in
// the file) and one report to `hooks.report_failure`. Fails when the directory cannot be created
// or the file cannot be opened.
tl::expected<spdlog::sink_ptr, LogError> open_rolling_file(const std::string& directory,
                                                           RollingFileHooks hooks = {});

// Reads TESSARUNE_LOG_LOCATION, creates the directory (with its parents), opens
// <dir>/tessarune.log for appending and builds both appenders. Fails when the variable is unset
// or empty, or the directory or file cannot be made.
tl::expected<LogConfig, LogError> build_log_config();

// Installs the configuration as the process-wide logger at level info. Fails when a logger is
// already installed.
tl::expected<void, LogError> install_logger(const LogConfig& config);

}  // namespace tessarune::logger
