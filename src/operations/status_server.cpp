#include "operations/status_server.hpp"

#include <microhttpd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "base/host_port.hpp"
#include "base/resolve.hpp"
#include "platform/listen_socket.hpp"
#include "platform/os.hpp"

namespace tessarune::status_server {
namespace {

// The listener's limits. Together they bound what any number of clients can take: descriptors
// (the alarm listener shares the process's open-file limit), memory, and the time a stop waits.
//
// Connections at once: a monitor and a load balancer need a handful. Past the cap a new
// connection is closed as soon as it is accepted, so the listener holds at most this many
// sockets plus the listening one and the library's wake-up and poll descriptors.
constexpr std::size_t max_connections = 32;
// From one address: a single misbehaving client (a scanner, a proxy retrying) cannot take the
// whole cap from the others.
constexpr unsigned max_connections_per_address = 8;
// The request line and headers: a health check's head is a few hundred bytes; 8 KiB is the
// customary limit of proxies. Past it: 431, and the connection is closed.
constexpr std::size_t max_head_bytes = 8 * 1024;
// The library's memory for one connection: the head as read, its parsed headers and the answer's
// headers (the answer's body is held apart). Twice the head limit so that every head up to the
// limit is read whole and measured; a longer one fills it, and the library answers 431 (414
// when the request line alone overflows it) and closes the connection.
constexpr std::size_t connection_memory = 2 * max_head_bytes;
// The whole head must arrive within this time of the connection, however slowly it trickles in.
constexpr auto head_deadline = std::chrono::seconds(2);
// Seconds without a byte either way (a client that stops reading its answer, a half-open one).
constexpr unsigned idle_limit_seconds = 2;
// How often the head deadline is checked: the deadline holds within this much.
constexpr auto deadline_check_interval = std::chrono::milliseconds(100);
// The library's own cap stays above ours, so that it never stops accepting (new connections
// would wait in the backlog, ahead of the next health check, instead of being closed).
constexpr unsigned library_connection_limit = max_connections + 1;
// shutdown()'s "both directions": SHUT_RDWR on Linux and SD_BOTH on Windows are both 2.
constexpr int shut_both = 2;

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
  // Long work under way is shown, not counted against readiness: alarms pass between its calls.
  if (report.mirror_requests_planned > 0) {
    body["checks"]["definitions"]["mirror"] = {
        {"requests_made", report.mirror_requests_made},
        {"requests_planned", report.mirror_requests_planned}};
  }
  if (report.restores_running > 0) {
    body["checks"]["restores"] = {{"running", report.restores_running},
                                  {"alarms_pending", report.restore_alarms_pending}};
  }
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

namespace {

// The answer to one request, built before it is handed to the library.
struct Answer {
  unsigned status = 200;
  std::string body;
  const char* content_type = "text/plain; charset=utf-8";
  bool no_store = false;
  bool allow = false;  // with the methods served (405)
};

Answer text_answer(unsigned status, std::string body) { return {status, std::move(body)}; }

// The head as the library parsed it: request line, header lines and the empty line. Percent
// escapes in the path are counted decoded, so a head can be a little longer on the wire.
std::size_t head_size(MHD_Connection* connection, std::string_view method, std::string_view url,
                      std::string_view version) {
  std::size_t size = method.size() + 1 + url.size() + 1 + version.size() + 2 + 2;
  const auto add = [](void* total, MHD_ValueKind kind, const char* key,
                      const char* value) -> MHD_Result {
    auto& sum = *static_cast<std::size_t*>(total);
    const std::size_t separators = kind == MHD_HEADER_KIND ? 4 : 2;  // ": " CR LF, or "?" "="
    sum += std::strlen(key) + (value != nullptr ? std::strlen(value) : 0) + separators;
    return MHD_YES;
  };
  MHD_get_connection_values(connection, MHD_HEADER_KIND, add, &size);
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, add, &size);
  return size;
}

}  // namespace

class StatusServer::Impl {
 public:
  Impl(health::Health& health, metrics::Metrics& metrics) : health_(health), metrics_(metrics) {}

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    // Closes the listening socket and every connection at once, whatever state they are in, and
    // joins the library's thread: nothing a client does can hold this up.
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  }

  tl::expected<std::uint16_t, std::string> start(const std::string& host, std::uint16_t port,
                                                 std::string_view address) {
    const auto cannot = [address] {
      return tl::make_unexpected("StatusAddress: cannot listen on " + std::string(address));
    };
    const auto endpoints = resolve::resolve(host, port);
    if (!endpoints) return cannot();
    for (const auto& endpoint : *endpoints) {
      // Our own socket rather than the library's: it binds as the ZefVX listener does (exclusive
      // on Windows, where the library's default would let another process share the port).
      auto socket = listen_socket::open(endpoint);
      if (!socket) continue;
      unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
      if (endpoint.address().is_v6()) flags |= MHD_USE_IPv6;
      daemon_ = MHD_start_daemon(
          flags, 0, &Impl::admit, this, &Impl::answer, this, MHD_OPTION_LISTEN_SOCKET,
          static_cast<MHD_socket>(*socket), MHD_OPTION_CONNECTION_LIMIT, library_connection_limit,
          MHD_OPTION_PER_IP_CONNECTION_LIMIT, max_connections_per_address,
          MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory, MHD_OPTION_CONNECTION_TIMEOUT,
          idle_limit_seconds, MHD_OPTION_NOTIFY_CONNECTION, &Impl::notify, this, MHD_OPTION_END);
      if (daemon_ != nullptr) break;
      os::close_socket(*socket);
    }
    if (daemon_ == nullptr) return cannot();
    const auto* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    if (info == nullptr || info->port == 0) return cannot();
    watchdog_ = std::thread([this] { enforce_head_deadline(); });
    return info->port;
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Open {
    MHD_socket socket;
    Clock::time_point head_deadline;
    bool head_complete = false;
  };

  // Runs on the library's thread, before a connection is taken in: past the cap it is closed at
  // once, so that a flood never waits in line ahead of a health check.
  static MHD_Result admit(void* self, const sockaddr*, socklen_t) {
    auto& impl = *static_cast<Impl*>(self);
    std::lock_guard lock(impl.mutex_);
    return impl.open_.size() < max_connections ? MHD_YES : MHD_NO;
  }

  static void notify(void* self, MHD_Connection* connection, void**,
                     MHD_ConnectionNotificationCode code) {
    auto& impl = *static_cast<Impl*>(self);
    std::lock_guard lock(impl.mutex_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info == nullptr) return;
      impl.open_.emplace(connection, Open{info->connect_fd, Clock::now() + head_deadline});
    } else {
      // Called before the library closes the socket: the watchdog never touches a number the
      // system may already have handed to someone else.
      impl.open_.erase(connection);
    }
  }

  // The library's inactivity time-out restarts with every byte; a client sending one byte a
  // second would hold its connection for ever. Here the head's deadline counts from the
  // connection: past it the socket is shut down, the library reads its end and closes it.
  void enforce_head_deadline() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, deadline_check_interval, [this] { return stopping_; })) {
      const auto now = Clock::now();
      for (auto& [connection, open] : open_) {
        if (open.head_complete || now < open.head_deadline) continue;
        open.head_complete = true;  // cut once
        ::shutdown(open.socket, shut_both);
      }
    }
  }

  static MHD_Result answer(void* self, MHD_Connection* connection, const char* url,
                           const char* method, const char* version, const char*,
                           std::size_t* upload_size, void** request_state) {
    auto& impl = *static_cast<Impl*>(self);
    // The answer goes out on the first call, with the head alone: a body is never read.
    if (*request_state != nullptr) {
      *upload_size = 0;
      return MHD_YES;
    }
    *request_state = &impl;
    {
      std::lock_guard lock(impl.mutex_);
      if (auto it = impl.open_.find(connection); it != impl.open_.end()) {
        it->second.head_complete = true;
      }
    }
    Answer out;
    try {
      out = impl.route(connection, url, method, version);
    } catch (...) {
      out = text_answer(500, "internal error\n");
    }
    return queue(connection, out);
  }

  Answer route(MHD_Connection* connection, std::string_view url, std::string_view method,
               std::string_view version) const {
    if (head_size(connection, method, url, version) > max_head_bytes) {
      return text_answer(431,
                         "the request head is over " + std::to_string(max_head_bytes) + " bytes\n");
    }
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
      auto out = text_answer(405, "only GET and HEAD are served here\n");
      out.allow = true;
      return out;
    }
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                    MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr) {
      return text_answer(400, "a GET carries no body\n");
    }
    if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        length != nullptr && std::string_view(length) != "0") {
      return text_answer(400, "a GET carries no body\n");
    }
    if (url == "/health/live") {
      const bool live = health_.report().live;
      return {live ? 200u : 503u, live ? "{\"status\":\"live\"}\n" : "{\"status\":\"stopping\"}\n",
              "application/json", true};
    }
    if (url == "/health/ready") {
      const auto report = health_.report();
      return {report.ready ? 200u : 503u, ready_body(report), "application/json", true};
    }
    if (url == "/metrics") {
      return {200, metrics_.exposition(), metrics::exposition_content_type};
    }
    return text_answer(404, "not found\n");
  }

  static MHD_Result queue(MHD_Connection* connection, const Answer& out) {
    auto* response = MHD_create_response_from_buffer(
        out.body.size(), const_cast<char*>(out.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;  // the library closes the connection
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, out.content_type);
    if (out.no_store) MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (out.allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    // One request per connection: a connection's whole life stays within the limits above.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const auto queued = MHD_queue_response(connection, out.status, response);
    MHD_destroy_response(response);
    return queued;
  }

  health::Health& health_;
  metrics::Metrics& metrics_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unordered_map<MHD_Connection*, Open> open_;
  MHD_Daemon* daemon_ = nullptr;
  std::thread watchdog_;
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
