// host_port: the "host:port" notation both site tools take on their command lines.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "text.hpp"

namespace tessarune::tools {

// Splits "host:port" or "[v6]:port" at the last colon, dropping the brackets. Nullopt when the
// host is empty or the port is not a number from 1 to 65535 (or 0 when `allow_any_port`).
inline std::optional<std::pair<std::string, std::string>> split_host_port(
    std::string_view address, bool allow_any_port = false) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = address.substr(0, colon);
  auto port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto number = text::parse_u32(port);
  if (host.empty() || !number || port.starts_with('+') || *number > 65535 ||
      (*number == 0 && !allow_any_port)) {
    return std::nullopt;
  }
  return std::pair{std::string(host), std::to_string(*number)};
}

// The inverse, with brackets around an IPv6 host.
inline std::string join_host_port(const std::string& host, const std::string& port) {
  return host.find(':') == std::string::npos ? host + ":" + port : "[" + host + "]:" + port;
}

}  // namespace tessarune::tools
