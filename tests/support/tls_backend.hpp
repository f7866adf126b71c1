// tls_backend: an HTTPS back end on 127.0.0.1 with a given certificate, served by httplib's
// OpenSSL server on a thread of its own. The Windows program's httplib has no TLS: there it
// never becomes ok(), and the tests that use it skip (tests/restapi/tls_windows_test.cpp tries Schannel
// against a server outside Wine instead).
#pragma once
#include <memory>
#include <string>

namespace tessarune::testing {

// Answers every POST with 200 and counts them.
class TlsBackEnd {
 public:
  TlsBackEnd(const std::string& cert, const std::string& key);
  ~TlsBackEnd();
  TlsBackEnd(const TlsBackEnd&) = delete;
  TlsBackEnd& operator=(const TlsBackEnd&) = delete;

  bool ok() const;
  std::string url() const;
  int served() const;

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace tessarune::testing
