#include "listen_socket.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <thread>

namespace tessarune::listen_socket {
namespace {

using asio::ip::tcp;

// Owns a socket from open() for the length of a test.
struct Held {
  std::intptr_t socket;
  ~Held() { os::close_socket(socket); }
};

std::uint16_t port_of(std::intptr_t socket, const tcp::endpoint& endpoint) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  asio::error_code ec;
  // A duplicate view would need platform calls; assigning and releasing keeps it simple.
  acceptor.assign(endpoint.protocol(), static_cast<tcp::acceptor::native_handle_type>(socket), ec);
  if (ec) return 0;
  const auto port = acceptor.local_endpoint().port();
  acceptor.release(ec);
  return port;
}

Held open_or_fail(const tcp::endpoint& endpoint) {
  auto socket = open(endpoint);
  EXPECT_TRUE(socket) << os::error_text(socket.error());
  return Held{socket.value_or(-1)};
}

// Another process's socket, bound with SO_REUSEADDR as many programs do: on Windows it could
// share a port whose owner did not claim it exclusively, and take a share of its connections.
TEST(ListenSocket, NoOtherSocketTakesItsPort) {
  const tcp::endpoint any_port(asio::ip::make_address("127.0.0.1"), 0);
  auto held = open_or_fail(any_port);
  const tcp::endpoint taken(any_port.address(), port_of(held.socket, any_port));
  ASSERT_NE(taken.port(), 0);

  asio::io_context io;
  tcp::acceptor other(io);
  other.open(tcp::v4());
  other.set_option(tcp::acceptor::reuse_address(true));
  asio::error_code ec;
  other.bind(taken, ec);
  EXPECT_EQ(ec, asio::error::address_in_use) << ec.message();

  // A second listener of ours (a second instance) fails too, once its patience is out.
  auto second = open(taken);
  ASSERT_FALSE(second);
  EXPECT_TRUE(os::is_address_in_use(second.error())) << os::error_text(second.error());
}

// A previous instance that is still closing: its port comes free within the patience.
TEST(ListenSocket, APortFreedWhileWaitingIsTaken) {
  const tcp::endpoint any_port(asio::ip::make_address("127.0.0.1"), 0);
  auto first = open(any_port);
  ASSERT_TRUE(first);
  const tcp::endpoint taken(any_port.address(), port_of(*first, any_port));
  std::thread closer([socket = *first] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    os::close_socket(socket);
  });
  auto second = open(taken);
  closer.join();
  ASSERT_TRUE(second) << os::error_text(second.error());
  os::close_socket(*second);
}

// Which clients reach a listener: "::" takes both families (Windows' default would be IPv6
// only), any other address only its own.
TEST(ListenSocket, OnlyTheUnspecifiedIpv6AddressIsDualStack) {
  struct Case {
    const char* listen;
    const char* client;
    bool reached;
  };
  const Case cases[] = {
      {"::", "127.0.0.1", true},      {"::", "::1", true},
      {"::1", "::1", true},           {"::1", "127.0.0.1", false},
      {"0.0.0.0", "127.0.0.1", true}, {"127.0.0.1", "::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " <- " + c.client);
    const tcp::endpoint endpoint(asio::ip::make_address(c.listen), 0);
    auto held = open_or_fail(endpoint);
    const auto port = port_of(held.socket, endpoint);
    ASSERT_NE(port, 0);
    asio::io_context io;
    tcp::socket client(io);
    asio::error_code ec;
    client.connect(tcp::endpoint(asio::ip::make_address(c.client), port), ec);
    EXPECT_EQ(!ec, c.reached) << ec.message();
  }
}

}  // namespace
}  // namespace tessarune::listen_socket
