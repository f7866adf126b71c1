// host_port: the "host:port" notation of ServerAddress, of peers in log lines and of the site
// tools' command lines.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tessarune::host_port {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 address; may be empty
  std::uint16_t port = 0;
};

// Splits "host:port" or "[v6]:port" at the last colon. The port is a decimal number up to 65535
// (0 included) without a sign. Fails with "invalid socket address" when there is no colon or a
// host starts with "[" without ending with "]", and with "invalid port value" for any other port;
// the port is checked first. The host is not checked further: callers that need one test for
// the empty host themselves.
[[nodiscard]] tl::expected<HostPort, std::string> split_host_port(std::string_view address);

// The inverse: an IPv6 address (any host holding a colon) goes in brackets.
[[nodiscard]] std::string join_host_port(std::string_view host, std::string_view port);

}  // namespace tessarune::host_port
