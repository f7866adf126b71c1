#include "platform/listen_socket.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <thread>

namespace tessarune::listen_socket {
namespace {

using asio::ip::tcp;

// A socket from open(), owned by an acceptor of its own for the length of a test, as the ZefVX
// listener owns its socket.
struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};

  explicit Listener(const tcp::endpoint& endpoint) {
    auto socket = open(endpoint);
    if (!socket) {
      ADD_FAILURE() << os::error_text(socket.error());
      return;
    }
    acceptor.assign(endpoint.protocol(), static_cast<tcp::acceptor::native_handle_type>(*socket));
  }
  tcp::endpoint local() const { return acceptor.local_endpoint(); }
};

// Another process's socket, bound with SO_REUSEADDR as many programs do: on Windows it could
// share a port whose owner did not claim it exclusively, and take a share of its connections.
TEST(ListenSocket, NoOtherSocketTakesItsPort) {
  Listener held(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(held.acceptor.is_open());
  const tcp::endpoint taken = held.local();

  asio::io_context io;
  tcp::acceptor other(io);
  other.open(tcp::v4());
  other.set_option(tcp::acceptor::reuse_address(true));
  asio::error_code ec;
  other.bind(taken, ec);
  // Windows says "access denied" to a socket that asks to share an exclusive port.
  EXPECT_TRUE(ec == asio::error::address_in_use || ec == asio::error::access_denied)
      << ec.message();

  // A second listener of ours (a second instance) fails too, once its patience is out.
  auto second = open(taken);
  ASSERT_FALSE(second);
  EXPECT_TRUE(os::is_address_in_use(second.error())) << os::error_text(second.error());
}

// A previous instance that is still closing: its port comes free within the patience.
TEST(ListenSocket, APortFreedWhileWaitingIsTaken) {
  Listener first(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first.acceptor.is_open());
  const tcp::endpoint taken = first.local();
  std::thread closer([&first] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    first.acceptor.close();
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
    Listener held(tcp::endpoint(asio::ip::make_address(c.listen), 0));
    ASSERT_TRUE(held.acceptor.is_open());
    const auto port = held.local().port();
    tcp::socket client(held.io);
    asio::error_code ec;
    client.connect(tcp::endpoint(asio::ip::make_address(c.client), port), ec);
    EXPECT_EQ(!ec, c.reached) << ec.message();
  }
}

}  // namespace
}  // namespace tessarune::listen_socket
