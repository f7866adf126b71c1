// resolve: the one way a host of the settings (ServerAddress, StatusAddress) becomes addresses,
// so that the run and the settings check cannot come to different answers.
#pragma once
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace tessarune::resolve {

// The addresses of `host` at `port`: a literal address as it is, without a lookup; a name as the
// system's resolver finds it, which may block. Fails with the resolver's error text, or with
// "could not resolve to any address" when it finds none.
[[nodiscard]] tl::expected<std::vector<asio::ip::tcp::endpoint>, std::string> resolve(
    const std::string& host, std::uint16_t port);

}  // namespace tessarune::resolve
