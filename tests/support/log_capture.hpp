// log_capture: collects log records in memory so a test can assert on the lines a module wrote.
#pragma once
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

namespace tessarune::testing {

struct CapturedRecord {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

// Installs itself behind every target's logger for the lifetime of the object and restores an
// empty sink list afterwards. Records are kept unformatted: level, target, message.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // Only the messages, in order; with a target, only that target's.
  std::vector<std::string> messages(const std::string& target = "") const;
  // True when some message equals `message` exactly.
  bool contains(const std::string& message) const;
  // Messages starting with `prefix`.
  std::vector<std::string> starting_with(const std::string& prefix) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tessarune::testing
