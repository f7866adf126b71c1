#include "support/status_client.hpp"

#include <asio/write.hpp>

namespace tessarune::testing {

StatusClient::StatusClient(asio::io_context& io, std::uint16_t port, const std::string& source)
    : state_(std::make_shared<State>(io)) {
  asio::error_code ec;
  const auto from = asio::ip::make_address(source, ec);
  if (ec) return;
  auto& socket = state_->socket;
  socket.open(asio::ip::tcp::v4(), ec);
  if (!ec) socket.bind({from, 0}, ec);
  if (!ec) socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return;
  connected_ = true;
  connected_at_ = Clock::now();
  read_more(state_);
}

StatusClient::~StatusClient() {
  asio::error_code ignored;
  state_->socket.close(ignored);
}

void StatusClient::read_more(const std::shared_ptr<State>& state) {
  state->socket.async_read_some(asio::buffer(state->buffer),
                                [state](asio::error_code ec, std::size_t n) {
                                  if (ec == asio::error::operation_aborted) return;
                                  state->received.append(state->buffer.data(), n);
                                  if (ec) {
                                    state->closed_at = Clock::now();
                                    return;
                                  }
                                  read_more(state);
                                });
}

bool StatusClient::send(std::string_view bytes) {
  if (!connected_ || state_->closed_at) return false;
  asio::error_code ec;
  asio::write(state_->socket, asio::buffer(bytes), ec);
  return !ec;
}

int StatusClient::status() const {
  constexpr std::string_view prefix = "HTTP/1.1 ";
  const auto& received = state_->received;
  if (received.size() < prefix.size() + 3 || !received.starts_with(prefix)) return 0;
  const auto code = received.substr(prefix.size(), 3);
  if (code.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(code);
}

bool run_until_closed(asio::io_context& io,
                      const std::vector<std::unique_ptr<StatusClient>>& clients,
                      std::chrono::milliseconds limit) {
  const auto deadline = StatusClient::Clock::now() + limit;
  const auto all_closed = [&clients] {
    for (const auto& client : clients) {
      if (client->connected() && !client->closed_at()) return false;
    }
    return true;
  };
  while (!all_closed() && StatusClient::Clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  return all_closed();
}

std::unique_ptr<StatusClient> exchange(asio::io_context& io, std::uint16_t port,
                                       std::string_view request, std::chrono::milliseconds limit,
                                       const std::string& source) {
  std::vector<std::unique_ptr<StatusClient>> one;
  one.push_back(std::make_unique<StatusClient>(io, port, source));
  one.front()->send(request);
  run_until_closed(io, one, limit);
  return std::move(one.front());
}

std::string get_request(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: probe\r\n\r\n";
}

}  // namespace tessarune::testing
