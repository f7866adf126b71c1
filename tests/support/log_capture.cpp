#include "support/log_capture.hpp"

#include "logger.hpp"

namespace tessarune::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                        std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedRecord> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { loggers::set_sinks({sink_}); }

LogCapture::~LogCapture() { loggers::set_sinks({}); }

std::vector<CapturedRecord> LogCapture::records() const { return sink_->records(); }

std::vector<std::string> LogCapture::messages(const std::string& target) const {
  std::vector<std::string> out;
  for (auto& r : sink_->records()) {
    if (target.empty() || r.target == target) out.push_back(r.message);
  }
  return out;
}

bool LogCapture::contains(const std::string& message) const {
  for (auto& r : sink_->records()) {
    if (r.message == message) return true;
  }
  return false;
}

std::vector<std::string> LogCapture::starting_with(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& r : sink_->records()) {
    if (r.message.starts_with(prefix)) out.push_back(r.message);
  }
  return out;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace tessarune::testing
