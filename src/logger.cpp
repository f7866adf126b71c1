#include "logger.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log_limit.hpp"
#include "platform/os.hpp"

namespace tessarune::logger {
namespace {

// A failed roll is tried again after these waits, doubling from the first to the longest. By
// time rather than by bytes written: the attempts stay few however fast records come, and a roll
// follows within a minute of the reader letting go however slowly they come.
constexpr std::chrono::steady_clock::duration first_roll_retry = std::chrono::seconds(1);
constexpr std::chrono::steady_clock::duration longest_roll_retry = std::chrono::seconds(60);

class RollingFileSink final : public LineSink {
 public:
  RollingFileSink(std::string active_path, std::string archive_path, os::File file,
                  std::uint64_t size, RollingFileHooks hooks)
      : active_path_(std::move(active_path)),
        archive_path_(std::move(archive_path)),
        file_(std::move(file)),
        size_(size),
        hooks_(std::move(hooks)),
        reports_(hooks_.now) {}

 protected:
  void write_record_(const char* data, std::size_t size) override {
    if (archived_ && !start_fresh_file()) return;
    if (!file_.is_open() && !reopen()) return;
    write_line(data, size);
    if (size_ > roll_trigger_bytes && (!roll_retry_at_ || hooks_.now() >= *roll_retry_at_)) {
      roll();
    }
  }

 private:
  bool reopen() {
    auto opened = os::File::open_for_append(active_path_);
    if (!opened) {
      complain("Failed to open log file ", opened.error(), failing_);
      return false;
    }
    file_ = std::move(*opened);
    size_ = file_.size().value_or(0);
    return true;
  }

  // False when the line did not reach the file whole.
  bool write_line(const char* data, std::size_t size) {
    while (size > 0) {
      const auto n = file_.write_some(data, size);
      if (!n) {
        complain("Failed to write log file ", n.error(), failing_);
        return false;
      }
      size_ += *n;
      data += *n;
      size -= *n;
    }
    failing_ = false;
    return true;
  }

  // The rolled file stays open until the next record has a fresh file to go to: closing it at
  // once gave its descriptor to whatever the process opened next, and a process out of
  // descriptors then lost every record until one came free.
  void roll() {
    if (auto renamed = os::rename_file(active_path_, archive_path_); !renamed) {
      // The file is still open and still ours to write: the records go on into it, past the
      // trigger, and the complaint too, where the operator looks first.
      complain("Failed to roll log file " + active_path_ +
                   ", writing on to it: " + os::error_text(renamed.error()),
               spdlog::level::warn, roll_failing_, true);
      roll_retry_at_ = hooks_.now() + roll_retry_;
      roll_retry_ = std::min(roll_retry_ * 2, longest_roll_retry);
      return;
    }
    roll_failing_ = false;
    roll_retry_at_.reset();
    roll_retry_ = first_roll_retry;
    archived_ = true;
  }

  // Without a fresh file the roll is undone: the records go on into the file they went to, under
  // its own name, and the next record past the trigger tries again.
  bool start_fresh_file() {
    archived_ = false;
    auto fresh = os::File::open_for_append(active_path_);
    if (fresh) {
      file_ = std::move(*fresh);
      size_ = 0;
      fresh_failing_ = false;
      return true;
    }
    const os::ErrorCode error = fresh.error();
    if (os::rename_file(archive_path_, active_path_)) {
      complain("Failed to open log file ", error, fresh_failing_);
      return true;
    }
    // Gone with its directory, say: nothing to go on writing to.
    complain("Failed to open log file ", error, failing_);
    file_.close();
    return false;
  }

  void complain(const char* what, os::ErrorCode error, bool& failing) {
    complain(what + active_path_ + ": " + os::error_text(error), spdlog::level::err, failing,
             false);
  }

  // A full disk would otherwise give one complaint per record; one per failing stretch is enough.
  // Each kind of failure keeps its own stretch, since a roll put off for want of a fresh file is
  // retried at every record while writing succeeds. A file that cannot be written is said on
  // standard error, as it always was (the journal keeps it); a roll put off, while the file still
  // takes records, is a line of the log itself and of standard output. The event log hears of
  // both, since on Windows a service's standard output and error go nowhere.
  void complain(const std::string& text, spdlog::level::level_enum level, bool& failing,
                bool into_file) {
    if (failing) return;
    failing = true;
    if (into_file) {
      const spdlog::details::log_msg msg(spdlog::log_clock::now(), spdlog::source_loc{},
                                         "tessarune", level, text);
      spdlog::memory_buf_t line;
      formatter_->format(msg, line);
      os::write_standard_output(line.data(), line.size());
      if (file_.is_open()) write_line(line.data(), line.size());
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    if (reports_.should_log(0)) hooks_.report_failure(text);
  }

  const std::string active_path_;
  const std::string archive_path_;
  os::File file_;
  std::uint64_t size_;
  const RollingFileHooks hooks_;
  log_limit::OncePerInterval<int> reports_;
  bool failing_ = false;
  // The open file was moved to the archive name; the next record opens a fresh one.
  bool archived_ = false;
  bool fresh_failing_ = false;
  bool roll_failing_ = false;
  // No roll before this, after a failed one.
  std::optional<std::chrono::steady_clock::time_point> roll_retry_at_;
  std::chrono::steady_clock::duration roll_retry_ = first_roll_retry;
};

// Standard output, one system write per record, so that nothing waits in a stdio buffer. Write
// errors (a closed pipe, say) are not ours to report: standard output is the second copy.
class StdoutSink final : public LineSink {
 protected:
  void write_record_(const char* data, std::size_t size) override {
    os::write_standard_output(data, size);
  }
};

std::atomic<bool> installed{false};

}  // namespace

tl::expected<spdlog::sink_ptr, LogError> open_rolling_file(const std::string& directory,
                                                           RollingFileHooks hooks) {
  // Joined as text, not as paths: the directory is used unchanged, even when it ends in a
  // separator. The separator is the system's own, so that a Windows path reads as one.
  const std::string folder =
      directory + static_cast<char>(std::filesystem::path::preferred_separator);
  std::string active = folder + "tessarune.log";
  std::string archive = folder + "tessarune1.log.old";

  std::error_code ec;
  std::filesystem::create_directories(os::path_from_utf8(directory), ec);
  if (ec) {
    return tl::make_unexpected(
        LogError{"Failed to create log directory " + directory + ": " + ec.message()});
  }
  auto file = os::File::open_for_append(active);
  if (!file) {
    return tl::make_unexpected(
        LogError{"Failed to open log file " + active + ": " + os::error_text(file.error())});
  }
  const auto size = file->size();
  if (!size) {
    return tl::make_unexpected(LogError{"Failed to read the size of log file " + active + ": " +
                                        os::error_text(size.error())});
  }
  return std::make_shared<RollingFileSink>(std::move(active), std::move(archive), std::move(*file),
                                           *size, std::move(hooks));
}

tl::expected<LogConfig, LogError> build_log_config() {
  auto location = os::environment_variable("TESSARUNE_LOG_LOCATION");
  if (!location) {
    return tl::make_unexpected(LogError{"environment variable TESSARUNE_LOG_LOCATION is not set"});
  }
  if (location->empty()) {
    return tl::make_unexpected(LogError{"environment variable TESSARUNE_LOG_LOCATION is empty"});
  }
  std::string directory = std::move(*location);
  return open_rolling_file(directory).map([&](spdlog::sink_ptr rolling_file) {
    spdlog::sink_ptr stdout_sink = std::make_shared<StdoutSink>();
    return LogConfig{std::move(directory), std::move(rolling_file), std::move(stdout_sink)};
  });
}

tl::expected<void, LogError> install_logger(const LogConfig& config) {
  if (installed.exchange(true)) {
    return tl::make_unexpected(LogError{"a logger is already installed"});
  }
  set_sinks({config.rolling_file, config.stdout_sink});
  spdlog::set_level(spdlog::level::info);
  return {};
}

}  // namespace tessarune::logger
