#include "service/watchdog.hpp"

namespace tessarune::service {

WatchdogService::WatchdogService(std::shared_ptr<const restapi::RestClient> client)
    : next_(std::make_shared<Next>(std::make_shared<ClientService>(std::move(client)))) {}

asio::awaitable<restapi::Outcome> WatchdogService::call(std::uint32_t seconds) {
  co_return co_await next_->call(restapi::ApiWatchdog{seconds});
}

}  // namespace tessarune::service
