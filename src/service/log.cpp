#include "service/log.hpp"

#include <spdlog/logger.h>

#include "base/loggers.hpp"

namespace tessarune::service {
namespace {

const std::shared_ptr<spdlog::logger>& exchange_log() {
  static const auto log = loggers::get("tessarune::service::log");
  return log;
}

}  // namespace

void log_request(std::string_view rendering) { exchange_log()->info("request = {}", rendering); }

void log_response(std::string_view rendering) { exchange_log()->info("response = {}", rendering); }

}  // namespace tessarune::service
