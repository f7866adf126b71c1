/*
 * Splits an address into host and port and joins the two again, adding or removing the brackets
 * that keep an IPv6 host's colons apart from the port's.
 */
#include "base/host_port.hpp"

#include "base/text.hpp"

namespace tessarune::host_port {

tl::expected<HostPort, std::string> split_host_port(std::string_view address) {
  // The last colon, since an IPv6 host has its own: "[::1]:80" splits into "[::1]" and "80".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return tl::make_unexpected("invalid socket address");
  auto host = address.substr(0, colon);
  auto port_text = address.substr(colon + 1);
  // parse_u32 takes a leading "+", which no port notation has.
  auto port = text::parse_u32(port_text);
  if (!port || *port > 65535 || port_text.starts_with('+')) {
    return tl::make_unexpected("invalid port value");
  }
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return tl::make_unexpected("invalid socket address");
    // Both brackets were found, so the size is at least 2; "[]" gives an empty host.
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(*port)};
}

std::string join_host_port(std::string_view host, std::string_view port) {
  std::string joined;
  joined.reserve(host.size() + port.size() + 3);
  bool bracketed = host.find(':') != std::string_view::npos;
  if (bracketed) joined += '[';
  joined += host;
  if (bracketed) joined += ']';
  joined += ':';
  joined += port;
  return joined;
}

}  // namespace tessarune::host_port
