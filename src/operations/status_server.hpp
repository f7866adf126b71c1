// status_server: the optional HTTP listener (StatusAddress) for health checks and Prometheus
// metrics. It runs on threads of its own: the runtime's thread is held for up to 5 s by every
// back-end call, and a health check must still be answered then. Its limits (status_server.cpp)
// bound the descriptors, memory and time any clients can take from it, so that it never starves
// the alarm path or holds up a stop.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "base/health.hpp"
#include "base/metrics.hpp"

namespace tessarune::status_server {

// Reads StatusAddress: "host:port", "a.b.c.d:port" or "[v6]:port" with a port from 0 to 65535
// (0: any free port). Fails with "StatusAddress: invalid address `<text>`: <reason>".
tl::expected<std::pair<std::string, std::uint16_t>, std::string> parse_status_address(
    std::string_view text);

// Answers, to GET and HEAD only (any other method: 405), one request per connection:
//   /health/live   200 {"status":"live"}, 503 {"status":"stopping"} once the service stops;
//   /health/ready  200 when the listener is bound and the back end takes calls, else 503; the
//                  JSON body names each check (listener, backend, definitions) with its state
//                  and last error text;
//   /metrics       the Prometheus text exposition.
// Malformed or oversized requests get a 4xx answer or a close and the server goes on. No answer
// ever holds the bearer token or a request body.
class StatusServer {
 public:
  // Binds `address` (parse_status_address) and starts serving. Fails with the address error or
  // "StatusAddress: cannot listen on <text>".
  static tl::expected<std::unique_ptr<StatusServer>, std::string> start(std::string_view address,
                                                                        health::Health& health,
                                                                        metrics::Metrics& metrics);

  // Stops listening, closes every connection and waits for the threads, at once.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // The bound port (the chosen one when the address asked for port 0).
  std::uint16_t port() const { return port_; }

 private:
  class Impl;
  explicit StatusServer(std::unique_ptr<Impl> impl, std::uint16_t port);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

}  // namespace tessarune::status_server
