// tinyproxy is a Linux program, which a Windows program under Wine does not start: the proxy
// never becomes ready here, and the tests that need it skip in the Windows program.
#include "support/tinyproxy.hpp"

namespace tessarune::testing {

Tinyproxy::Tinyproxy(std::optional<Credentials>) {}

Tinyproxy::~Tinyproxy() = default;

void Tinyproxy::stop() {}

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::log() const { return "tinyproxy is not started in the Windows program"; }

}  // namespace tessarune::testing
