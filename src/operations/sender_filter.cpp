#include "operations/sender_filter.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace tessarune::sender_filter {
namespace {

constexpr std::string_view separators = ", \t\r\n";
constexpr unsigned mapped_prefix_bits = 96;

// Clears every bit of `bytes` after the first `prefix`.
template <std::size_t N>
std::array<unsigned char, N> masked(std::array<unsigned char, N> bytes, unsigned prefix) {
  for (std::size_t i = 0; i < N; ++i) {
    const unsigned bit = static_cast<unsigned>(i) * 8;
    if (bit >= prefix) {
      bytes[i] = 0;
    } else if (prefix - bit < 8) {
      bytes[i] &= static_cast<unsigned char>(0xFF << (8 - (prefix - bit)));
    }
  }
  return bytes;
}

asio::ip::address masked(const asio::ip::address& address, unsigned prefix) {
  if (address.is_v4()) return asio::ip::make_address_v4(masked(address.to_v4().to_bytes(), prefix));
  return asio::ip::make_address_v6(masked(address.to_v6().to_bytes(), prefix));
}

// Windows' address parser also takes "[v6]", a port after the address, and shortened or octal
// IPv4 forms ("10.1", "010.0.0.1"); the list names plain addresses on every platform, so the
// text is held to them before it is parsed. A scope ("%eth0") names an interface, not a sender.
bool is_plain_address_text(std::string_view text) {
  constexpr auto npos = std::string_view::npos;
  if (text.find(':') != npos) return text.find_first_not_of("0123456789abcdefABCDEF:.") == npos;
  int parts = 0;
  for (;;) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != npos ||
        (part.size() > 1 && part.front() == '0')) {
      return false;
    }
    ++parts;
    if (dot == npos) return parts == 4;
    text.remove_prefix(dot + 1);
  }
}

tl::expected<Network, std::string> parse_entry(std::string_view entry) {
  const auto invalid = [entry](std::string_view reason) {
    return tl::make_unexpected("AllowedSenders: invalid entry `" + std::string(entry) +
                               "`: " + std::string(reason));
  };
  const auto slash = entry.find('/');
  const auto address_text = entry.substr(0, slash);
  if (!is_plain_address_text(address_text)) return invalid("not an IPv4 or IPv6 address");
  // One family per text: a failed IPv6 parse must not fall back to IPv4, which on Windows takes
  // "a.b.c.d:port".
  asio::error_code ec;
  auto address = address_text.find(':') == std::string_view::npos
                     ? asio::ip::address(asio::ip::make_address_v4(address_text, ec))
                     : asio::ip::address(asio::ip::make_address_v6(address_text, ec));
  if (ec) return invalid("not an IPv4 or IPv6 address");
  const unsigned width = address.is_v4() ? 32 : 128;
  unsigned prefix = width;
  if (slash != std::string_view::npos) {
    const auto prefix_text = entry.substr(slash + 1);
    auto number = text::parse_u32(prefix_text);
    if (!number || prefix_text.starts_with('+') || *number > width) {
      return invalid(address.is_v4() ? "prefix length is not a number from 0 to 32"
                                     : "prefix length is not a number from 0 to 128");
    }
    prefix = *number;
  }
  if (address.is_v6() && address.to_v6().is_v4_mapped() && prefix >= mapped_prefix_bits) {
    address = unmapped(address);
    prefix -= mapped_prefix_bits;
  }
  return Network{masked(address, prefix), prefix};
}

}  // namespace

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

tl::expected<AllowedSenders, std::string> AllowedSenders::parse(std::string_view text) {
  AllowedSenders senders;
  while (!text.empty()) {
    const auto start = text.find_first_not_of(separators);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const auto entry = text.substr(0, text.find_first_of(separators));
    text.remove_prefix(entry.size());
    auto network = parse_entry(entry);
    if (!network) return tl::make_unexpected(std::move(network.error()));
    senders.networks_.push_back(std::move(*network));
  }
  return senders;
}

bool AllowedSenders::allows(const asio::ip::address& peer) const {
  if (networks_.empty()) return true;
  const auto address = unmapped(peer);
  return std::any_of(networks_.begin(), networks_.end(), [&](const Network& network) {
    if (network.address.is_v4() != address.is_v4()) return false;
    return masked(address, network.prefix) == network.address;
  });
}

bool RefusalLog::should_log(const asio::ip::address& peer) {
  return limit_.should_log(unmapped(peer));
}

}  // namespace tessarune::sender_filter
