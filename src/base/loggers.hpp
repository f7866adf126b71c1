// loggers: the logger of each target (`tessarune::app`, ...) and the one line format they write.
// Every layer logs through these; the appenders behind them (the rolled file, standard output)
// are the logger module's, installed at start-up.
#pragma once
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessarune::loggers {

// The line format of every appender: "{d} {l} {t} - {m}{n}" with the local time in ISO 8601 form
// (fraction of 0, 3, 6 or 9 digits, offset as +hh:mm), the level in capitals, the target, the
// message unchanged and CRLF. Each instance caches the formatted second, so one instance must not
// be used by two threads at once (every sink serialises its own).
std::unique_ptr<spdlog::formatter> make_line_formatter();

// An appender of our own: it takes the line the fan-out formatted once for all of them, since
// every appender writes the same line. Used on its own (as tests do), it formats for itself.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineSink() : base_sink(make_line_formatter()) {}

  // One record's whole line, line end included.
  void write_record(const spdlog::memory_buf_t& line) {
    std::lock_guard lock(mutex_);
    write_record_(line.data(), line.size());
  }

 protected:
  virtual void write_record_(const char* data, std::size_t size) = 0;

  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    write_record_(line.data(), line.size());
  }

  // Every record already went out with its own write(2); nothing is held back.
  void flush_() override {}
};

// What a record shows of a text that a peer or a file makes as long as it likes: the text whole
// when it holds at most `max_bytes`, else its first `max_bytes` (never ending inside a UTF-8
// character) and " [cut: N bytes in all]". One such text must not be able to roll the log.
std::string cut_for_log(std::string_view text, std::size_t max_bytes);

// The longest dump of the definitions a record shows: a hundredth of the file's roll trigger, so
// that a hundred reloads fit in one file.
inline constexpr std::size_t max_logged_definitions_bytes = 100'000;

// The logger of one target (`tessarune::app`, ...). Every target shares the installed sinks;
// before installation records go nowhere. Cheap enough to call per record, but callers usually
// keep the pointer.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces the sinks behind every target (the logger's installation does, and tests capture
// lines this way).
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

}  // namespace tessarune::loggers
