#include "service/client.hpp"

namespace tessarune::service {

asio::awaitable<restapi::Outcome> ClientService::call(restapi::ApiAlarm alarm) {
  co_return client_->post_alarm(std::move(alarm));
}

asio::awaitable<restapi::Outcome> ClientService::call(restapi::ApiWatchdog watchdog) {
  co_return client_->kick_watchdog(watchdog);
}

}  // namespace tessarune::service
