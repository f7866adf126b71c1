// A Windows test program runs under Wine, without Debian's Python beside it: the comparison with
// the Prometheus project's parser is left to the Linux tests.
#include "support/exposition.hpp"

namespace tessarune::testing {

std::optional<tl::expected<std::string, std::string>> python_parse(const std::string&) {
  return std::nullopt;
}

}  // namespace tessarune::testing
