#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/eventually.hpp"
#include "support/tls_backend.hpp"

namespace tessarune::testing {

class TlsBackEnd::Server {
 public:
  Server(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response&) { ++served_; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    eventually([this] { return server_.is_running(); }, std::chrono::seconds(5));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }

  httplib::SSLServer server_;
  int port_ = 0;
  std::atomic<int> served_ = 0;
  std::thread thread_;
};

TlsBackEnd::TlsBackEnd(const std::string& cert, const std::string& key)
    : server_(std::make_unique<Server>(cert, key)) {}

TlsBackEnd::~TlsBackEnd() = default;

bool TlsBackEnd::ok() const { return server_->port_ > 0 && server_->server_.is_running(); }

std::string TlsBackEnd::url() const {
  return "https://127.0.0.1:" + std::to_string(server_->port_);
}

int TlsBackEnd::served() const { return server_->served_.load(); }

}  // namespace tessarune::testing
