#include "support/loopback.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tessarune::testing {

int free_loopback_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0}, false);
  return probe.local_endpoint().port();
}

}  // namespace tessarune::testing
