// service/client: the innermost layer of both chains, where a record becomes a back-end call.
#pragma once
#include <asio/awaitable.hpp>
#include <memory>

#include "restapi/restclient.hpp"

namespace tessarune::service {

class ClientService {
 public:
  explicit ClientService(std::shared_ptr<const restapi::RestClient> client)
      : client_(std::move(client)) {}

  // The outcome of post_alarm / kick_watchdog, unchanged. Completes without ever yielding: the
  // request blocks the runtime thread until the back end answers (at most about 5 s).
  asio::awaitable<restapi::Outcome> call(restapi::ApiAlarm alarm);
  asio::awaitable<restapi::Outcome> call(restapi::ApiWatchdog watchdog);

 private:
  std::shared_ptr<const restapi::RestClient> client_;
};

}  // namespace tessarune::service
