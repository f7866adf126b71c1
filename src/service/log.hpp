// service/log: the exchange log layer: writes each back-end request and its outcome to the log.
// Target `tessarune::service::log`. The log set-up is logger; the targets' loggers, base/loggers.
#pragma once
#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>
#include <utility>

#include "restapi/restclient.hpp"
#include "service/client.hpp"
#include "service/response.hpp"

namespace tessarune::service {

// "request = " + rendering and "response = " + rendering, target tessarune::service::log.
void log_request(std::string_view rendering);
void log_response(std::string_view rendering);

template <class Next = ClientService>
class LogService {
 public:
  explicit LogService(std::shared_ptr<Next> next) : next_(std::move(next)) {}

  // Passes the outcome up unchanged; the request is logged as the caller built it, before the
  // back end's own cuts and clean-up.
  template <class Request>
  requires Service<Next, Request> asio::awaitable<restapi::Outcome> call(Request request) {
    log_request(request.debug());
    restapi::Outcome outcome = co_await next_->call(std::move(request));
    log_response(restapi::debug(outcome));
    co_return outcome;
  }

 private:
  std::shared_ptr<Next> next_;
};

}  // namespace tessarune::service
