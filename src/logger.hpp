// logger: the process-wide log set-up: a size-rolled file and standard output, one line format.
#pragma once
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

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

// Reads TESSARUNE_LOG_LOCATION, creates the directory (with its parents), opens
// <dir>/tessarune.log for appending and builds both appenders. Fails when the variable is unset
// or empty, or the directory or file cannot be made.
tl::expected<LogConfig, LogError> build_log_config();

// Installs the configuration as the process-wide logger at level info. Fails when a logger is
// already installed.
tl::expected<void, LogError> install_logger(const LogConfig& config);

// The logger of one target (`tessarune::app`, ...). Every target shares the installed sinks;
// before installation records go nowhere. Cheap enough to call per record, but callers usually
// keep the pointer.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces the sinks behind every target (tests capture lines this way). Not a second install.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

}  // namespace tessarune::logger
