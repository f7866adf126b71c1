#include "platform/listen_socket.hpp"

#include <thread>

namespace tessarune::listen_socket {

tl::expected<std::intptr_t, os::ErrorCode> open_once(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const bool dual_stack = address.is_v6() && address.is_unspecified();
  return os::open_listening_socket(endpoint.data(), endpoint.size(), dual_stack);
}

tl::expected<std::intptr_t, os::ErrorCode> open(const asio::ip::tcp::endpoint& endpoint) {
  constexpr auto pause = std::chrono::milliseconds(200);
  const auto give_up = std::chrono::steady_clock::now() + in_use_patience;
  for (;;) {
    auto socket = open_once(endpoint);
    if (socket || !os::is_address_in_use(socket.error()) ||
        std::chrono::steady_clock::now() + pause > give_up) {
      return socket;
    }
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace tessarune::listen_socket
