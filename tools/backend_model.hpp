// backend_model: the state and routes of tessarune-backend: locations, categories, alarms, kicks.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend_faults.hpp"

namespace tessarune::tools {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct HttpRequest {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::string body;
  std::optional<std::string> authorization;  // the header's value, when sent
  std::optional<std::string> content_type;   // likewise
  bool from_loopback = true;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // The server holds the answer back this long; the request has already been applied.
  std::chrono::milliseconds delay{0};
};

// Where the stand-in serves the description of the API it stands in for.
inline constexpr std::string_view api_document_path = "/openapi.yaml";

// True for 127.0.0.0/8 and ::1, also written as IPv4-mapped IPv6 addresses.
bool is_loopback_address(std::string_view address);

struct BackendConfig {
  std::string base = "/api";  // path prefix of the API; "" or "/" for none
  std::string token;
  // Serve the status pages to every peer, not only to loopback ones.
  bool public_status = false;
  // tessarune's own status listener ("http://127.0.0.1:9469"), linked from the page; "" for none.
  std::string service_status;
  // The API description served at api_document_path to every peer; empty: not served.
  std::string_view api_document;
  WallClock clock = [] { return std::chrono::system_clock::now(); };
};

// The in-memory back end: its state, the bearer-token check, the request history and the routes.
// It knows nothing of sockets: the server hands it each request and sends back the reply it
// decides. Thread-safe: the server calls handle() from its worker threads.
class Backend {
 public:
  explicit Backend(BackendConfig config);

  // The path prefix the API is served under: the configured one with a leading and without a
  // trailing slash ("" for none).
  const std::string& base() const { return config_.base; }

  // Decides the reply to one request and applies the request to the state.
  HttpReply handle(const HttpRequest& request);
  void add_fault(Fault fault);
  // Everything it holds, as GET /state shows it.
  nlohmann::json state() const;
  // One exchange as a line of JSON, for checking what the service sent (and what it was answered)
  // against the API description: none for the stand-in's own pages. Of the Authorization header
  // only the scheme is kept, never the token. `api_path` is the path after the base (null when
  // the request missed the base); `body_utf8` is false for a body that is not UTF-8, whose bytes
  // are then shown with replacement characters.
  std::optional<std::string> exchange_record(const HttpRequest& request,
                                             const HttpReply& reply) const;

  // Histories keep only their newest entries, so a long demo run stays small.
  static constexpr std::size_t max_history = 1000;

 private:
  struct Stamp {
    std::uint64_t seq;
    std::chrono::system_clock::time_point time;
  };
  struct Event {
    Stamp stamp;
    nlohmann::json alarm;  // the six members as received
  };
  struct Kick {
    Stamp stamp;
    std::uint32_t next_kick_before_secs;
  };
  struct Logged {
    Stamp stamp;
    std::string method;
    std::string path;
    int status;
  };
  using CategoryKey = std::pair<std::string, std::string>;  // location custom_id, topic

  HttpReply route(const HttpRequest& request, Stamp stamp);
  HttpReply locations(const HttpRequest& request, const std::vector<std::string_view>& parts);
  HttpReply categories(const HttpRequest& request, const std::vector<std::string_view>& parts);
  HttpReply post_alarm(const HttpRequest& request, Stamp stamp);
  HttpReply post_watchdog(const HttpRequest& request, Stamp stamp);
  HttpReply faults_resource(const HttpRequest& request);
  bool authorized(const HttpRequest& request) const;
  nlohmann::json state_locked() const;

  const BackendConfig config_;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> locations_;  // custom_id -> name
  std::map<CategoryKey, std::string> categories_;
  std::deque<Event> events_;
  std::map<std::string, Event> active_;  // unique_id -> the event that raised it
  std::deque<Kick> kicks_;
  std::optional<Kick> last_kick_;
  std::deque<Logged> requests_;
  FaultList faults_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace tessarune::tools
