// status_client: raw connections to the status listener, for the tests of its limits. Each comes
// from a chosen loopback address (the listener counts addresses apart), sends what it is told,
// and keeps reading in the background: what arrived, and when the listener closed it.
#pragma once
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarune::testing {

class StatusClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects at once from `source` (any 127.x.y.z); connected() tells whether it worked. Reading
  // goes on as `io` runs.
  StatusClient(asio::io_context& io, std::uint16_t port, const std::string& source = "127.0.0.1");
  ~StatusClient();
  StatusClient(const StatusClient&) = delete;
  StatusClient& operator=(const StatusClient&) = delete;

  bool connected() const { return connected_; }
  // False when the bytes could not be written (the listener closed or reset the connection).
  bool send(std::string_view bytes);
  const std::string& received() const { return state_->received; }
  // The answer's status code, 0 when no status line arrived.
  int status() const;
  Clock::time_point connected_at() const { return connected_at_; }
  // When the listener closed or reset the connection, if it has.
  std::optional<Clock::time_point> closed_at() const { return state_->closed_at; }

 private:
  // Shared with the pending read, which may complete after the client is gone.
  struct State {
    explicit State(asio::io_context& io) : socket(io) {}
    asio::ip::tcp::socket socket;
    std::string received;
    std::optional<Clock::time_point> closed_at;
    std::array<char, 4096> buffer{};
  };
  static void read_more(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  bool connected_ = false;
  Clock::time_point connected_at_;
};

// Runs `io` until every client in `clients` is closed or `limit` has passed; true when all are.
bool run_until_closed(asio::io_context& io,
                      const std::vector<std::unique_ptr<StatusClient>>& clients,
                      std::chrono::milliseconds limit);

// One request on a fresh connection from `source`: the client after the listener closed it, or
// after `limit`.
std::unique_ptr<StatusClient> exchange(asio::io_context& io, std::uint16_t port,
                                       std::string_view request, std::chrono::milliseconds limit,
                                       const std::string& source = "127.0.0.1");

// A request for `path` as a health checker sends it.
std::string get_request(std::string_view path);

}  // namespace tessarune::testing
