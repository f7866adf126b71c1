#include "logger.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// How often, at most, a record looks whether the file is still at its path: a stat a second is
// nothing beside the records, and a removed folder costs at most a second of them.
constexpr std::chrono::steady_clock::duration look_interval = std::chrono::seconds(1);

class RollingFileSink final : public loggers::LineSink {
 public:
  RollingFileSink(std::string directory, std::string active_path, std::string archive_path,
                  os::File file, std::uint64_t size, RollingFileHooks hooks)
      : directory_(std::move(directory)),
        active_path_(std::move(active_path)),
        archive_path_(std::move(archive_path)),
        file_(std::move(file)),
        size_(size),
        hooks_(std::move(hooks)),
        reports_(hooks_.now),
        gone_reports_(hooks_.now) {}

 protected:
  void write_record_(const char* data, std::size_t size) override {
    if (archived_) {
      if (!start_fresh_file()) return;
    } else if (file_.is_open() && hooks_.now() >= next_look_) {
      follow_path();
    }
    if (!file_.is_open() && !reopen()) return;
    write_line(data, size);
    if (size_ > roll_trigger_bytes && (!roll_retry_at_ || hooks_.now() >= *roll_retry_at_)) {
      roll();
    }
  }

 private:
  // Opens the file at its path, making its folder again when that went.
  tl::expected<os::File, os::ErrorCode> open_active() {
    auto opened = os::File::open_for_append(active_path_);
    if (opened) return opened;
    std::error_code ec;
    if (!std::filesystem::create_directories(os::path_from_utf8(directory_), ec)) return opened;
    opened = os::File::open_for_append(active_path_);
    if (opened) say_gone();
    return opened;
  }

  bool reopen() {
    auto opened = open_active();
    if (!opened) {
      complain("Failed to open log file ", opened.error(), failing_);
      return false;
    }
    file_ = std::move(*opened);
    size_ = file_.size().value_or(0);
    return true;
  }

  // Records written into a file whose name was removed are lost with it, without an error. True
  // when the path named no longer the open file and a new one there takes the records.
  bool follow_path() {
    next_look_ = hooks_.now() + look_interval;
    // A file that cannot be looked at may still take records: no reason to leave it.
    if (file_.is_at(active_path_).value_or(true)) return false;
    auto fresh = open_active();
    if (!fresh) {
      complain("Failed to open log file ", fresh.error(), fresh_failing_);
      return false;
    }
    say_gone();
    file_ = std::move(*fresh);
    size_ = file_.size().value_or(0);
    fresh_failing_ = false;
    roll_retry_at_.reset();
    roll_retry_ = first_roll_retry;
    return true;
  }

  void say_gone() {
    if (!gone_reports_.should_log(0)) return;
    std::fprintf(stderr, "Log file %s was gone: writing to a new one\n", active_path_.c_str());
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
      // Gone with its folder, the file needs no roll but a successor.
      if (follow_path()) return;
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
    auto fresh = open_active();
    if (fresh) {
      file_ = std::move(*fresh);
      size_ = 0;
      fresh_failing_ = false;
      next_look_ = hooks_.now() + look_interval;
      return true;
    }
    const os::ErrorCode error = fresh.error();
    if (os::rename_file(archive_path_, active_path_)) {
      complain("Failed to open log file ", error, fresh_failing_);
      return true;
    }
    // Nothing to go on writing to.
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
      hooks_.to_standard_output(line);
      if (file_.is_open()) write_line(line.data(), line.size());
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    if (reports_.should_log(0)) hooks_.report_failure(text);
  }

  const std::string directory_;
  const std::string active_path_;
  const std::string archive_path_;
  os::File file_;
  std::uint64_t size_;
  const RollingFileHooks hooks_;
  log_limit::OncePerInterval<int> reports_;
  log_limit::OncePerInterval<int> gone_reports_;
  // No look whether the file is still at its path before this.
  std::chrono::steady_clock::time_point next_look_{};
  bool failing_ = false;
  // The open file was moved to the archive name; the next record opens a fresh one.
  bool archived_ = false;
  bool fresh_failing_ = false;
  bool roll_failing_ = false;
  // No roll before this, after a failed one.
  std::optional<std::chrono::steady_clock::time_point> roll_retry_at_;
  std::chrono::steady_clock::duration roll_retry_ = first_roll_retry;
};

}  // namespace

// The writer's side of standard output: the lines waiting, and what was dropped meanwhile.
struct StandardOutputSink::Queue {
  struct Line {
    std::string text;
    std::uint64_t dropped_before = 0;  // lines dropped between this one and the one before
  };

  explicit Queue(StandardOutputHooks h) : hooks(std::move(h)) {}

  const StandardOutputHooks hooks;
  std::mutex mutex;
  std::condition_variable work;  // a line came, or the sink is going
  std::condition_variable idle;  // the writer finished a line
  std::deque<Line> lines;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;  // since the last line queued
  bool writing = false;
  bool closing = false;
};

namespace {

// The note before the first line after a loss. Made by the writer, when it can be written.
std::string dropped_note(spdlog::formatter& formatter, std::uint64_t count) {
  const auto text = fmt::format("Standard output did not take {} log line{}; the log file has {}",
                                count, count == 1 ? "" : "s", count == 1 ? "it" : "them");
  const spdlog::details::log_msg msg(spdlog::log_clock::now(), spdlog::source_loc{}, "tessarune",
                                     spdlog::level::warn, text);
  spdlog::memory_buf_t line;
  formatter.format(msg, line);
  return std::string(line.data(), line.size());
}

}  // namespace

// Holds the queue itself: once the sink is gone it still finishes the lines taken, or waits with
// them in a write that the process's end cuts short.
void StandardOutputSink::write_lines(std::shared_ptr<Queue> queue) {
  const auto formatter = loggers::make_line_formatter();
  std::uint64_t missed = 0;  // lost and not yet said
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->work.wait(lock, [&] { return !queue->lines.empty() || queue->closing; });
    if (queue->lines.empty()) return;
    auto line = std::move(queue->lines.front());
    queue->lines.pop_front();
    queue->bytes -= line.text.size();
    queue->writing = true;
    lock.unlock();

    missed += line.dropped_before;
    // One write for the note and the line: the note is only worth its place before a line.
    if (missed > 0) line.text.insert(0, dropped_note(*formatter, missed));
    if (queue->hooks.write(line.text.data(), line.text.size())) {
      missed = 0;
    } else {
      ++missed;
      queue->hooks.dropped->add();
    }

    lock.lock();
    queue->writing = false;
    queue->idle.notify_all();
  }
}

namespace {

std::atomic<bool> installed{false};
std::mutex installed_stdout_mutex;
std::shared_ptr<StandardOutputSink> installed_stdout;

}  // namespace

StandardOutputSink::StandardOutputSink(StandardOutputHooks hooks)
    : queue_(std::make_shared<Queue>(std::move(hooks))) {
  // Never joined: a writer held by a reader that does not read must not hold the process's end.
  std::thread(write_lines, queue_).detach();
}

StandardOutputSink::~StandardOutputSink() {
  std::lock_guard lock(queue_->mutex);
  queue_->closing = true;
  queue_->work.notify_one();
}

bool StandardOutputSink::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_->mutex);
  return queue_->idle.wait_for(lock, limit,
                               [&] { return queue_->lines.empty() && !queue_->writing; });
}

void StandardOutputSink::write_record_(const char* data, std::size_t size) {
  std::lock_guard lock(queue_->mutex);
  // A line longer than the whole queue still goes when nothing waits before it.
  if (!queue_->lines.empty() && queue_->bytes + size > queue_->hooks.queue_bytes) {
    ++queue_->dropped;
    queue_->hooks.dropped->add();
    return;
  }
  queue_->lines.push_back({std::string(data, size), std::exchange(queue_->dropped, 0)});
  queue_->bytes += size;
  queue_->work.notify_one();
}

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
        LogError{"Failed to create log directory " + directory + ": " + os::error_text(ec)});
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
  return std::make_shared<RollingFileSink>(directory, std::move(active), std::move(archive),
                                           std::move(*file), *size, std::move(hooks));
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
  auto stdout_sink = std::make_shared<StandardOutputSink>();
  // The file's own complaints queue for standard output like every other line.
  RollingFileHooks hooks;
  hooks.to_standard_output = [stdout_sink](const spdlog::memory_buf_t& line) {
    stdout_sink->write_record(line);
  };
  return open_rolling_file(directory, std::move(hooks)).map([&](spdlog::sink_ptr rolling_file) {
    return LogConfig{std::move(directory), std::move(rolling_file), std::move(stdout_sink)};
  });
}

tl::expected<void, LogError> install_logger(const LogConfig& config) {
  if (installed.exchange(true)) {
    return tl::make_unexpected(LogError{"a logger is already installed"});
  }
  loggers::set_sinks({config.rolling_file, config.stdout_sink});
  spdlog::set_level(spdlog::level::info);
  std::lock_guard lock(installed_stdout_mutex);
  installed_stdout = std::dynamic_pointer_cast<StandardOutputSink>(config.stdout_sink);
  return {};
}

void drain_standard_output(std::chrono::milliseconds limit) {
  std::shared_ptr<StandardOutputSink> sink;
  {
    std::lock_guard lock(installed_stdout_mutex);
    sink = installed_stdout;
  }
  if (sink) sink->drain(limit);
}

}  // namespace tessarune::logger
