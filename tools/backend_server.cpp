#include "backend_server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>

namespace tessarune::tools {
namespace {

constexpr std::size_t max_body_bytes = 1 << 20;

}  // namespace

BackendServer::BackendServer(Backend& backend, std::FILE* record, LineSink log_request)
    : backend_(backend), record_(record), server_(std::make_unique<httplib::Server>()) {
  server_->set_payload_max_length(max_body_bytes);
  // Answers go out at once: with Nagle's delay every request would wait for a delayed ACK.
  server_->set_tcp_nodelay(true);
  // httplib's default adds SO_REUSEPORT, which lets a second instance bind the same port and
  // silently take half the requests; a busy port must be an error instead.
  server_->set_socket_options([](int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    this->serve(req, res);
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Delete(".*", serve);
  server_->Patch(".*", serve);
  if (log_request) {
    server_->set_logger([log_request = std::move(log_request)](const httplib::Request& req,
                                                               const httplib::Response& res) {
      log_request(fmt::format("{} {} {}", req.method, req.path, res.status));
    });
  }
}

BackendServer::~BackendServer() = default;

tl::expected<std::uint16_t, int> BackendServer::bind(const std::string& host, std::uint16_t port) {
  int bound = port;
  if (port == 0) {
    bound = server_->bind_to_any_port(host);
  } else if (!server_->bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) return tl::make_unexpected(errno);
  return static_cast<std::uint16_t>(bound);
}

void BackendServer::run() { server_->listen_after_bind(); }

void BackendServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
}

bool BackendServer::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void BackendServer::hold(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void BackendServer::serve(const httplib::Request& req, httplib::Response& res) {
  HttpRequest request{req.method,   req.path,     req.body,
                      std::nullopt, std::nullopt, is_loopback_address(req.remote_addr)};
  if (req.has_header("Authorization")) {
    request.authorization = req.get_header_value("Authorization");
  }
  if (req.has_header("Content-Type")) request.content_type = req.get_header_value("Content-Type");
  auto reply = backend_.handle(request);
  if (record_) {
    if (auto line = backend_.exchange_record(request, reply)) {
      // One write per line, flushed at once: a checker may read the file while we run.
      line->push_back('\n');
      std::lock_guard lock(record_mutex_);
      std::fwrite(line->data(), 1, line->size(), record_);
      std::fflush(record_);
    }
  }
  if (reply.delay.count() > 0) hold(reply.delay);
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  res.set_header("Cache-Control", "no-store");
  if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
}

}  // namespace tessarune::tools
