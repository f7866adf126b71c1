// listen_socket: the one way both listeners (ZefVX's and the status listener) take their port,
// so that they bind alike on every platform.
#pragma once
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <tl/expected.hpp>

#include "platform/os.hpp"

namespace tessarune::listen_socket {

// How long a port in use is tried again: a previous instance may still be closing.
inline constexpr auto in_use_patience = std::chrono::seconds(2);

// A bound, listening socket for `endpoint` (a native handle the caller owns), exclusive to this
// process (see os::open_listening_socket). An unspecified IPv6 address ("::") takes IPv4
// clients too; any other address only its own family. A port in use is tried again for up to
// `in_use_patience` before its error is returned; this blocks the calling thread meanwhile, which
// is only ever done at start-up.
[[nodiscard]] tl::expected<std::intptr_t, os::ErrorCode> open(
    const asio::ip::tcp::endpoint& endpoint);
// One try, for a caller that waits between tries itself.
[[nodiscard]] tl::expected<std::intptr_t, os::ErrorCode> open_once(
    const asio::ip::tcp::endpoint& endpoint);

}  // namespace tessarune::listen_socket
