// service/watchdog: relays ZefVX's watchdog kicks to the back end, so that the back end notices
// when ZefVX falls silent.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "restapi/restclient.hpp"
#include "service/client.hpp"
#include "service/log.hpp"

namespace tessarune::service {

class WatchdogService {
 public:
  using Next = LogService<ClientService>;

  explicit WatchdogService(std::shared_ptr<Next> next) : next_(std::move(next)) {}

  // The outcome of the kick, unchanged. The interval is passed on as announced; the back-end
  // client holds it within its own bounds.
  asio::awaitable<restapi::Outcome> call(std::uint32_t seconds);

 private:
  std::shared_ptr<Next> next_;
};

}  // namespace tessarune::service
