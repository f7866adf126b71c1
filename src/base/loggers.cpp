#include "base/loggers.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "platform/os.hpp"

namespace tessarune::loggers {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Writes `value` as exactly `width` decimal digits, zero-padded, and returns the end.
char* put_digits(char* out, std::uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    default:
      // The facade has no level above error; spdlog's critical is written as an error.
      return "ERROR";
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    const auto second = floor<seconds>(msg.time);
    const auto nanos =
        static_cast<std::uint32_t>(duration_cast<nanoseconds>(msg.time - second).count());
    const std::int64_t epoch_second = second.time_since_epoch().count();
    // Several records share a second; localtime_r takes the time-zone lock and is the costliest
    // step, so the date, time and offset texts are made once per second.
    if (!cached_ || epoch_second != cached_second_) cache_second(epoch_second);

    dest.append(date_time_.data(), date_time_.data() + date_time_.size());
    if (nanos != 0) {
      std::array<char, 10> fraction;
      fraction[0] = '.';
      char* end;
      if (nanos % 1'000'000 == 0) {
        end = put_digits(fraction.data() + 1, nanos / 1'000'000, 3);
      } else if (nanos % 1'000 == 0) {
        end = put_digits(fraction.data() + 1, nanos / 1'000, 6);
      } else {
        end = put_digits(fraction.data() + 1, nanos, 9);
      }
      dest.append(fraction.data(), end);
    }
    dest.append(offset_.data(), offset_.data() + offset_.size());
    dest.push_back(' ');
    const auto level = level_name(msg.level);
    dest.append(level.data(), level.data() + level.size());
    dest.push_back(' ');
    dest.append(msg.logger_name.begin(), msg.logger_name.end());
    dest.append(std::string_view(" - "));
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.append(std::string_view("\r\n"));
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }

 private:
  void cache_second(std::int64_t epoch_second) {
    const os::LocalTime tm = os::local_time(epoch_second);
    // Years outside 0..9999 cannot be four digits; they are clamped rather than widening the
    // field.
    const int year = tm.year;
    char* p = date_time_.data();
    p = put_digits(p, static_cast<std::uint32_t>(year < 0 ? 0 : year > 9999 ? 9999 : year), 4);
    *p++ = '-';
    p = put_digits(p, static_cast<std::uint32_t>(tm.month), 2);
    *p++ = '-';
    p = put_digits(p, static_cast<std::uint32_t>(tm.day), 2);
    *p++ = 'T';
    p = put_digits(p, static_cast<std::uint32_t>(tm.hour), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<std::uint32_t>(tm.minute), 2);
    *p++ = ':';
    put_digits(p, static_cast<std::uint32_t>(tm.second), 2);

    const long gmtoff = tm.utc_offset_seconds;
    const auto magnitude = static_cast<std::uint32_t>(gmtoff < 0 ? -gmtoff : gmtoff);
    offset_[0] = gmtoff < 0 ? '-' : '+';
    put_digits(offset_.data() + 1, magnitude / 3600 % 100, 2);
    offset_[3] = ':';
    put_digits(offset_.data() + 4, magnitude % 3600 / 60, 2);

    cached_second_ = epoch_second;
    cached_ = true;
  }

  bool cached_ = false;
  std::int64_t cached_second_ = 0;
  std::array<char, 19> date_time_{};  // YYYY-MM-DDTHH:MM:SS
  std::array<char, 6> offset_{};      // +hh:mm
};

// Every target's logger writes through this one fan-out sink, so replacing the appenders behind
// it reaches loggers that modules created and cached before installation. Records pass one at a
// time; the line is formatted once and handed to each of our appenders, while any other sink
// (tests capture records this way) gets the record itself.
class Fanout final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    bool formatted = false;
    for (const auto& [sink, line_sink] : sinks_) {
      if (!sink->should_log(msg.level)) continue;
      if (line_sink == nullptr) {
        sink->log(msg);
        continue;
      }
      if (!formatted) {
        line_.clear();
        formatter_.format(msg, line_);
        formatted = true;
      }
      line_sink->write_record(line_);
    }
  }

  // Our appenders hold nothing back; only other sinks may have something to flush.
  void flush() override {
    std::lock_guard lock(mutex_);
    for (const auto& [sink, line_sink] : sinks_) {
      if (line_sink == nullptr) sink->flush();
    }
  }

  // The line format is fixed.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
    std::vector<std::pair<spdlog::sink_ptr, LineSink*>> entries;
    entries.reserve(sinks.size());
    for (auto& sink : sinks) {
      auto* line_sink = dynamic_cast<LineSink*>(sink.get());
      entries.emplace_back(std::move(sink), line_sink);
    }
    std::lock_guard lock(mutex_);
    sinks_.swap(entries);
  }

 private:
  std::mutex mutex_;
  LineFormatter formatter_;
  spdlog::memory_buf_t line_;
  std::vector<std::pair<spdlog::sink_ptr, LineSink*>> sinks_;
};

const std::shared_ptr<Fanout>& fanout() {
  static const auto sink = std::make_shared<Fanout>();
  return sink;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  return std::make_unique<LineFormatter>();
}

std::string cut_for_log(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return fmt::format("{} [cut: {} bytes in all]", text::utf8_prefix(text, max_bytes), text.size());
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), fanout());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) { fanout()->set_sinks(std::move(sinks)); }

}  // namespace tessarune::loggers
