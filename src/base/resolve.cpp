/*
 * Tries the host as a literal address first and asks the resolver only when that parse fails; a
 * failed lookup comes back as text.
 */
#include "base/resolve.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include "platform/os.hpp"

namespace tessarune::resolve {

tl::expected<std::vector<asio::ip::tcp::endpoint>, std::string> resolve(const std::string& host,
                                                                        std::uint16_t port) {
  using asio::ip::tcp;
  asio::error_code ec;
  // An error here only means the host is not a literal; the lookup below overwrites ec.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  // The resolver needs a context, but the synchronous resolve works without running it.
  asio::io_context context;
  tcp::resolver resolver(context);
  // With numeric_service the port's digits, such as "8080", are not looked up as a service name.
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return tl::make_unexpected(os::error_text(ec));
  std::vector<tcp::endpoint> found;
  for (const auto& entry : results) found.push_back(entry.endpoint());
  if (found.empty()) return tl::make_unexpected(std::string("could not resolve to any address"));
  return found;
}

}  // namespace tessarune::resolve
