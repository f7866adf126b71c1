#include "service/watchdog.hpp"

namespace tessarune::service {

asio::awaitable<restapi::Outcome> WatchdogService::call(std::uint32_t seconds) {
  co_return co_await next_->call(restapi::ApiWatchdog{seconds});
}

}  // namespace tessarune::service
