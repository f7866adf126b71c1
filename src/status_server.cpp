#include "status_server.hpp"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "host_port.hpp"

namespace tessarune::status_server {
namespace {

// Few threads: the answers are small and cheap, and a flood of requests must not take CPU
// from the relay. Short time limits so that slow clients cannot hold them for long.
constexpr std::size_t worker_threads = 4;
constexpr auto read_limit = std::chrono::seconds(2);
constexpr auto write_limit = std::chrono::seconds(2);
constexpr std::size_t max_body_bytes = 1024;
constexpr auto start_limit = std::chrono::seconds(5);

std::string_view listener_text(health::ListenerState state) {
  switch (state) {
    case health::ListenerState::Starting:
      return "starting";
    case health::ListenerState::Bound:
      return "bound";
    case health::ListenerState::Stopping:
      return "stopping";
  }
  return "unknown";
}

std::string_view backend_text(health::BackendState state) {
  switch (state) {
    case health::BackendState::Idle:
      return "idle";
    case health::BackendState::Ok:
      return "ok";
    case health::BackendState::Failing:
      return "failing";
  }
  return "unknown";
}

std::string_view definitions_text(health::DefinitionsState state) {
  switch (state) {
    case health::DefinitionsState::Pending:
      return "pending";
    case health::DefinitionsState::Ok:
      return "ok";
    case health::DefinitionsState::Failed:
      return "failed";
  }
  return "unknown";
}

nlohmann::json check(std::string_view state, const std::optional<std::string>& error) {
  nlohmann::json out{{"state", state}, {"last_error", nullptr}};
  if (error) out["last_error"] = *error;
  return out;
}

std::string ready_body(const health::Report& report) {
  nlohmann::json body{
      {"status", report.status},
      {"checks",
       {{"listener", check(listener_text(report.listener), std::nullopt)},
        {"backend", check(backend_text(report.backend), report.backend_error)},
        {"definitions", check(definitions_text(report.definitions), report.definitions_error)}}}};
  // Error texts come from outside (status lines, OS messages): never let one stop the answer.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

tl::expected<std::pair<std::string, std::uint16_t>, std::string> parse_status_address(
    std::string_view text) {
  const auto invalid = [text](std::string_view reason) {
    return tl::make_unexpected("StatusAddress: invalid address `" + std::string(text) +
                               "`: " + std::string(reason));
  };
  auto split = host_port::split_host_port(text);
  if (!split) return invalid(split.error());
  if (split->host.empty()) return invalid("no host");
  // "::1:9469" would read as host "::1"; only the bracketed form says where the port starts.
  if (split->host.find(':') != std::string::npos && !text.starts_with('[')) {
    return invalid("an IPv6 address goes in brackets: [address]:port");
  }
  return std::pair{std::move(split->host), split->port};
}

class StatusServer::Impl {
 public:
  Impl(health::Health& health, metrics::Metrics& metrics) : health_(health), metrics_(metrics) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
    server_.set_read_timeout(read_limit);
    server_.set_write_timeout(write_limit);
    server_.set_keep_alive_timeout(5);
    server_.set_payload_max_length(max_body_bytes);
    // The library's default adds SO_REUSEPORT, which would let a second instance share the port
    // unnoticed; address reuse alone lets a restart bind while old connections linger.
    server_.set_socket_options([](socket_t socket) {
      int yes = 1;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes),
                   sizeof yes);
    });
    server_.set_pre_routing_handler(
        [](const httplib::Request& request, httplib::Response& response) {
          // Refused before any body is read, and the connection closed after the answer, so that an
          // unread body is never taken for the next request.
          if (request.method != "GET") {
            response.status = 405;
            response.set_header("Allow", "GET");
          } else if (request.has_header("Transfer-Encoding") ||
                     request.get_header_value<std::uint64_t>("Content-Length") > 0) {
            response.status = 400;
          } else {
            return httplib::Server::HandlerResponse::Unhandled;
          }
          response.set_header("Connection", "close");
          response.set_content(
              response.status == 405 ? "only GET is served here\n" : "a GET carries no body\n",
              "text/plain; charset=utf-8");
          return httplib::Server::HandlerResponse::Handled;
        });
    server_.Get("/health/live", [this](const httplib::Request&, httplib::Response& response) {
      const bool live = health_.report().live;
      response.status = live ? 200 : 503;
      response.set_header("Cache-Control", "no-store");
      response.set_content(live ? "{\"status\":\"live\"}\n" : "{\"status\":\"stopping\"}\n",
                           "application/json");
    });
    server_.Get("/health/ready", [this](const httplib::Request&, httplib::Response& response) {
      const auto report = health_.report();
      response.status = report.ready ? 200 : 503;
      response.set_header("Cache-Control", "no-store");
      response.set_content(ready_body(report), "application/json");
    });
    server_.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(metrics_.exposition(), metrics::exposition_content_type);
    });
    server_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
          response.status = 500;
          response.set_content("internal error\n", "text/plain; charset=utf-8");
        });
  }

  ~Impl() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  tl::expected<std::uint16_t, std::string> start(const std::string& host, std::uint16_t port,
                                                 std::string_view address) {
    const auto cannot = [address] {
      return tl::make_unexpected("StatusAddress: cannot listen on " + std::string(address));
    };
    int bound = port;
    if (port == 0) {
      bound = server_.bind_to_any_port(host);
      if (bound <= 0) return cannot();
    } else if (!server_.bind_to_port(host, port)) {
      return cannot();
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would be lost and the join would wait for ever.
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server_.is_running()) return cannot();
    return static_cast<std::uint16_t>(bound);
  }

 private:
  health::Health& health_;
  metrics::Metrics& metrics_;
  httplib::Server server_;
  std::thread thread_;
};

tl::expected<std::unique_ptr<StatusServer>, std::string> StatusServer::start(
    std::string_view address, health::Health& health, metrics::Metrics& metrics) {
  auto parsed = parse_status_address(address);
  if (!parsed) return tl::make_unexpected(parsed.error());
  auto impl = std::make_unique<Impl>(health, metrics);
  auto port = impl->start(parsed->first, parsed->second, address);
  if (!port) return tl::make_unexpected(port.error());
  return std::unique_ptr<StatusServer>(new StatusServer(std::move(impl), *port));
}

StatusServer::StatusServer(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

StatusServer::~StatusServer() = default;

}  // namespace tessarune::status_server
