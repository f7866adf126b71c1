#include "logger.hpp"

#include <spdlog/sinks/dist_sink.h>

#include <map>
#include <mutex>

namespace tessarune::logger {
namespace {

// Every target's logger writes through this one fan-out sink, so replacing the appenders behind
// it reaches loggers that modules created and cached before installation.
std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout() {
  static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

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

tl::expected<LogConfig, LogError> build_log_config() {
  return tl::make_unexpected(LogError{"log set-up not implemented"});
}

tl::expected<void, LogError> install_logger(const LogConfig&) {
  return tl::make_unexpected(LogError{"log set-up not implemented"});
}

}  // namespace tessarune::logger
