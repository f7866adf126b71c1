#include "soak/soak_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>

namespace tessarune::soak {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A record without its time stamp.
std::string unstamped(std::string_view record) {
  auto space = record.find(' ');
  return std::string(space == std::string_view::npos ? record : record.substr(space + 1));
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Every value is the test's own: no markup to escape.
std::string settings_xml(const std::string& server_address, const std::string& api_url,
                         const fs::path& zef_file) {
  return "<Settings>\n  <ServerAddress>" + server_address + "</ServerAddress>\n  <RestApiUrl>" +
         api_url + "</RestApiUrl>\n  <BearerToken>" + BackendProcess::token +
         "</BearerToken>\n  <ZefFile>" + e2e::native_path(zef_file) + "</ZefFile>\n</Settings>\n";
}

}  // namespace

double load_scale() {
  if (const char* text = std::getenv("TESSARUNE_SOAK_SCALE")) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end != text && *end == '\0' && value > 0) return value;
  }
  return TESSARUNE_SOAK_INSTRUMENTED ? 0.5 : 1.0;
}

std::size_t scaled(std::size_t full) {
  auto value = static_cast<std::size_t>(static_cast<double>(full) * load_scale());
  return std::max<std::size_t>(value, 1);
}

Service::Service(fs::path dir, std::string api_url, fs::path zef_file)
    : dir_(std::move(dir)),
      api_url_(std::move(api_url)),
      zef_file_(std::move(zef_file)),
      port_(e2e::free_port()) {}

::testing::AssertionResult Service::start() {
  e2e::write_file(dir_ / "settings.xml",
                  settings_xml("127.0.0.1:" + std::to_string(port_), api_url_, zef_file_));
  process_.emplace(
      e2e::service_command(),
      std::vector<std::string>{"TESSARUNE_CONFIG_FILE=" + e2e::native_path(dir_ / "settings.xml"),
                               "TESSARUNE_LOG_LOCATION=" + e2e::native_path(dir_ / "log")},
      dir_ / "service.out", dir_ / "service.err");
  bool accepting = e2e::eventually(
      [&] {
        return count_records("INFO tessarune::app - starting accept loop") > 0 ||
               !process_->running();
      },
      start_limit);
  if (accepting && process_->running()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "tessarune did not start:\n"
                                       << log_text() << e2e::read_file(dir_ / "service.err");
}

std::optional<Ended> Service::stop() {
  process_->stop();
  return process_->wait(30s);
}

std::string Service::log_text() const {
  // A long run may have rolled the log once already.
  return e2e::read_file(dir_ / "log" / "tessarune1.log.old") +
         e2e::read_file(dir_ / "log" / "tessarune.log");
}

std::vector<std::string> Service::records() const {
  std::vector<std::string> out;
  for (const auto& record : e2e::log_records(log_text())) out.push_back(unstamped(record));
  return out;
}

std::size_t Service::count_records(std::string_view prefix) const {
  auto all = records();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(),
                    [&](const std::string& record) { return record.starts_with(prefix); }));
}

std::size_t Service::open_descriptors() const {
  std::error_code ec;
  fs::directory_iterator entries("/proc/" + std::to_string(process_->pid()) + "/fd", ec);
  if (ec) return 0;
  return static_cast<std::size_t>(std::distance(entries, fs::directory_iterator{}));
}

::testing::AssertionResult BackendProcess::start(int port) {
  auto out = dir_ / "backend.out";
  process_.emplace(std::vector<std::string>{TESSARUNE_BACKEND_BIN, "--listen",
                                            "127.0.0.1:" + std::to_string(port), "--quiet"},
                   std::vector<std::string>{std::string("TESSARUNE_BACKEND_TOKEN=") + token}, out,
                   dir_ / "backend.err");
  constexpr std::string_view marker = "listening on http://127.0.0.1:";
  bool listening = e2e::eventually(
      [&] {
        auto text = e2e::read_file(out);
        auto at = text.find(marker);
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        port_ = std::stoi(text.substr(at + marker.size()));
        return true;
      },
      start_limit);
  if (listening) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "tessarune-backend did not start: " << e2e::read_file(dir_ / "backend.err");
}

std::string BackendProcess::api_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api";
}

nlohmann::json BackendProcess::state() const {
  httplib::Client http("127.0.0.1", port_);
  http.set_read_timeout(10, 0);
  auto reply = http.Get("/state");
  if (!reply || reply->status != 200) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

nlohmann::json BackendProcess::mirror() const {
  auto now = state();
  return {{"locations", now.value("locations", nlohmann::json::array())},
          {"categories", now.value("categories", nlohmann::json::array())}};
}

std::vector<ClientOutcome> drive_clients(int port, const std::vector<ClientPlan>& plans,
                                         std::chrono::milliseconds limit, unsigned seed) {
  struct Client {
    int fd = -1;
    std::string bytes;                // every unit, in order
    std::vector<std::size_t> ends;    // where each unit ends in `bytes`
    std::vector<std::size_t> before;  // replies owed for the units before each one
    bool lockstep = false;
    std::size_t sent = 0;
    bool shut = false;
    std::mt19937 random;
  };
  std::vector<Client> clients(plans.size());
  std::vector<ClientOutcome> outcomes(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    auto& client = clients[i];
    std::size_t owed = 0;
    for (const auto& unit : plans[i].units) {
      client.bytes += unit.bytes;
      client.ends.push_back(client.bytes.size());
      client.before.push_back(owed);
      owed += unit.replies;
    }
    client.lockstep = plans[i].lockstep;
    client.random.seed(seed + static_cast<unsigned>(i));
    client.fd = connect_loopback(port);
    outcomes[i].connected = client.fd >= 0;
    if (client.fd >= 0) ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);
  }

  // How far a client may send now: everything, or in lockstep the units whose earlier replies
  // have all come.
  auto allowed = [&](std::size_t i) {
    const auto& client = clients[i];
    if (!client.lockstep) return client.bytes.size();
    auto replies = static_cast<std::size_t>(
        std::count(outcomes[i].received.begin(), outcomes[i].received.end(), '\r'));
    std::size_t end = 0;
    for (std::size_t u = 0; u < client.ends.size() && client.before[u] <= replies; ++u) {
      end = client.ends[u];
    }
    return end;
  };

  auto deadline = Clock::now() + limit;
  std::vector<pollfd> ready;
  std::vector<std::size_t> index;
  while (Clock::now() < deadline) {
    ready.clear();
    index.clear();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto& client = clients[i];
      if (client.fd < 0) continue;
      short events = POLLIN;
      if (!client.shut && client.sent < allowed(i)) events |= POLLOUT;
      ready.push_back({client.fd, events, 0});
      index.push_back(i);
    }
    if (ready.empty()) break;
    if (::poll(ready.data(), ready.size(), 100) < 0 && errno != EINTR) break;
    for (std::size_t r = 0; r < ready.size(); ++r) {
      auto i = index[r];
      auto& client = clients[i];
      if (ready[r].revents & POLLOUT) {
        // Small pieces of random size, so that segments reach the service cut anywhere.
        std::size_t piece = std::uniform_int_distribution<std::size_t>(1, 48)(client.random);
        piece = std::min(piece, allowed(i) - client.sent);
        auto n = ::send(client.fd, client.bytes.data() + client.sent, piece, MSG_NOSIGNAL);
        if (n > 0) client.sent += static_cast<std::size_t>(n);
      }
      if (!client.shut && client.sent == client.bytes.size()) {
        ::shutdown(client.fd, SHUT_WR);
        client.shut = true;
      }
      if (ready[r].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        for (;;) {
          auto n = ::recv(client.fd, buffer, sizeof buffer, 0);
          if (n > 0) {
            outcomes[i].received.append(buffer, static_cast<std::size_t>(n));
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
          outcomes[i].ended = n == 0;
          outcomes[i].reset = n < 0;
          ::close(client.fd);
          client.fd = -1;
          break;
        }
      }
    }
  }
  for (auto& client : clients) {
    if (client.fd >= 0) ::close(client.fd);
  }
  return outcomes;
}

}  // namespace tessarune::soak
