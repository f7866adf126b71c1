// logger: the log set-up: the rolled file and standard-output appenders behind every logger.
// Built at start-up from TESSARUNE_LOG_LOCATION; the targets' loggers are base/loggers.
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

#include "base/loggers.hpp"
#include "base/metrics.hpp"
#include "platform/event_log.hpp"
#include "platform/os.hpp"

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
  // Also paces the look whether the file is still where it was opened: once a second at most.
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
  // Told why the file could not be written or rolled: once per failing stretch, at most once a
  // minute.
  std::function<void(std::string_view)> report_failure = &event_log::log_write_failed;
  // Where a complaint that goes into the file goes as well; the log set-up gives it standard
  // output's appender.
  std::function<void(const spdlog::memory_buf_t&)> to_standard_output =
      [](const spdlog::memory_buf_t& line) { os::write_standard_output(line.data(), line.size()); };
};

// The size-rolled file appender writing <directory>/tessarune.log, creating the directory with
// its parents. Appends to an existing file and counts its size. Each record is written with one
// write(2); once the file holds more than `roll_trigger_bytes`, it is moved to
// <directory>/tessarune1.log.old (replacing the previous archive) and the next record starts a
// fresh file. A roll that fails (on Windows, a reader holding the file without sharing deletion)
// keeps the records going into the file past the trigger and is tried again after 1 s, then
// after twice the previous wait up to a minute, until one succeeds. Write and roll failures are
// not passed back: each failing stretch gives one line on standard output (and, for a roll, in
// the file) and one report to `hooks.report_failure`. At most once a second, and at once after a
// failed roll, it looks whether the path still names the open file: when the file or its folder
// was removed (or the file renamed away), the next record goes to a new file at the path, in the
// folder made again, and standard error says so (at most once a minute). Fails when the directory
// cannot be created or the file cannot be opened.
tl::expected<spdlog::sink_ptr, LogError> open_rolling_file(const std::string& directory,
                                                           RollingFileHooks hooks = {});

// Lines held for standard output while its reader does not take them, in bytes: a burst of
// records (a reload's dump and its requests) passes a reader that is only slow.
inline constexpr std::size_t standard_output_queue_bytes = 1 << 20;

// What the standard output appender takes from outside; tests replace each.
struct StandardOutputHooks {
  // Writes all of a line, for as long as the reader makes it wait; false when it could not.
  std::function<bool(const char*, std::size_t)> write = &os::write_standard_output;
  metrics::Counter* dropped = &metrics::global().log_stdout_dropped;
  std::size_t queue_bytes = standard_output_queue_bytes;
};

// Standard output, written by a thread of its own so that a reader that stops reading (a hung
// journal, a full pipe, a console paused or held by a selection) never holds the thread that
// logged: a record finds room in the bounded queue or is dropped from standard output only, and
// counted in `hooks.dropped`. A line that cannot be written (the reader gone) counts the same.
// Before the next line standard output takes after such a loss, a line says how many it missed.
class StandardOutputSink final : public loggers::LineSink {
 public:
  explicit StandardOutputSink(StandardOutputHooks hooks = {});
  // The writer finishes what it holds if the reader lets it, or ends with the process.
  ~StandardOutputSink() override;

  // Waits at most `limit` until every line taken so far was written or given up; false when the
  // writer is still waiting for the reader.
  bool drain(std::chrono::milliseconds limit);

 protected:
  void write_record_(const char* data, std::size_t size) override;

 private:
  struct Queue;
  static void write_lines(std::shared_ptr<Queue> queue);
  std::shared_ptr<Queue> queue_;
};

// Reads TESSARUNE_LOG_LOCATION, creates the directory (with its parents), opens
// <dir>/tessarune.log for appending and builds both appenders. Fails when the variable is unset
// or empty, or the directory or file cannot be made.
tl::expected<LogConfig, LogError> build_log_config();

// Installs the configuration as the process-wide logger at level info. Fails when a logger is
// already installed.
tl::expected<void, LogError> install_logger(const LogConfig& config);

// At the program's end: gives the installed standard output at most `limit` to take its last
// lines (the last one says the service stopped).
void drain_standard_output(std::chrono::milliseconds limit);

}  // namespace tessarune::logger
