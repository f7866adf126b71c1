// tinyproxy: Debian's tinyproxy as the site's forward proxy in tests: started on a free loopback
// port with its own configuration in a temp directory, stopped by its pid. A Linux program: in
// the Windows program it never becomes ready, and the tests that use it skip there.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

#include "support/fixtures.hpp"
#include "support/loopback.hpp"

namespace tessarune::testing {

class Tinyproxy {
 public:
  struct Credentials {
    std::string user;
    std::string password;
  };

  // With `credentials`, every request without them is answered 407. Check ready() before use.
  explicit Tinyproxy(std::optional<Credentials> credentials = std::nullopt);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  // True once the proxy accepts connections (waited for up to 5 s at start).
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>", without credentials.
  std::string url() const;
  // What the proxy wrote about its work, for a failing test's message.
  std::string log() const;

 private:
  void stop();

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace tessarune::testing
