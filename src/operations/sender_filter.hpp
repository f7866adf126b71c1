// sender_filter: the AllowedSenders list (addresses and CIDR ranges) that the accept loop checks
// every peer against, and the limiter that keeps refusals from flooding the log.
#pragma once
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/log_limit.hpp"

namespace tessarune::sender_filter {

// One allowed range: the network's bytes (host bits cleared) and its prefix length.
struct Network {
  asio::ip::address address;
  unsigned prefix = 0;
};

// The senders a ZefVX connection may come from. Empty means every sender is allowed.
class AllowedSenders {
 public:
  // Reads entries separated by commas and/or white space: "192.0.2.10", "10.20.0.0/16",
  // "2001:db8::1", "2001:db8::/32". An IPv4-mapped IPv6 entry stands for its IPv4 address.
  // Host bits below the prefix are ignored. Fails with "AllowedSenders: invalid entry `<entry>`:
  // <reason>" for the first entry that is not one of these forms.
  static tl::expected<AllowedSenders, std::string> parse(std::string_view text);

  // True when the list is empty or one of its ranges holds `peer`. An IPv4-mapped IPv6 peer (a
  // dual-stack listener's view of an IPv4 client) is compared as that IPv4 address.
  bool allows(const asio::ip::address& peer) const;
  bool allows_everyone() const { return networks_.empty(); }
  const std::vector<Network>& networks() const { return networks_; }

 private:
  std::vector<Network> networks_;
};

// Decides whether a refusal of `peer` is logged: at most once per `interval` per address, so a
// scanner cannot fill the log. The clock is injectable for tests. Used from one thread (the
// accept loop's); it holds at most `max_addresses` addresses and logs nothing new for other
// addresses while it is full of recent ones.
class RefusalLog {
 public:
  using Limit = log_limit::OncePerInterval<asio::ip::address>;
  using Clock = Limit::Clock;
  static constexpr std::chrono::seconds interval = Limit::interval;
  static constexpr std::size_t max_addresses = Limit::max_keys;

  explicit RefusalLog(std::function<Clock::time_point()> now = &Clock::now)
      : limit_(std::move(now)) {}

  // True when this refusal is to be logged (and remembers that it was).
  bool should_log(const asio::ip::address& peer);

 private:
  Limit limit_;
};

// The address as the allow-list sees it: an IPv4-mapped IPv6 address becomes IPv4.
asio::ip::address unmapped(const asio::ip::address& address);

}  // namespace tessarune::sender_filter
