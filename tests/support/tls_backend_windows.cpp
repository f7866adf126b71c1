#include "support/tls_backend.hpp"

namespace tessarune::testing {

class TlsBackEnd::Server {};

TlsBackEnd::TlsBackEnd(const std::string&, const std::string&) {}

TlsBackEnd::~TlsBackEnd() = default;

bool TlsBackEnd::ok() const { return false; }

std::string TlsBackEnd::url() const { return "https://127.0.0.1:0"; }

int TlsBackEnd::served() const { return 0; }

}  // namespace tessarune::testing
