#include "service/client.hpp"

namespace tessarune::service {

asio::awaitable<restapi::Outcome> ClientService::call(restapi::ApiAlarm alarm) {
  // Blocking, by design: back-end calls never overlap and go out in the order the alarms came.
  co_return client_->post_alarm(std::move(alarm));
}

asio::awaitable<restapi::Outcome> ClientService::call(restapi::ApiWatchdog watchdog) {
  // Blocking like post_alarm, so a kick never overtakes an alarm that came before it.
  co_return client_->kick_watchdog(watchdog);
}

}  // namespace tessarune::service
