#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "support/eventually.hpp"
#include "support/tinyproxy.hpp"

extern char** environ;

namespace tessarune::testing {
namespace {

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

Tinyproxy::Tinyproxy(std::optional<Credentials> credentials) {
  // Another process may take the port between the probe and tinyproxy's bind: a few tries.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    port_ = free_loopback_port();
    std::ostringstream config;
    config << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 10\nLogLevel Info\n"
           << "MaxClients 16\nAllow 127.0.0.1\n";
    if (credentials)
      config << "BasicAuth " << credentials->user << " " << credentials->password << "\n";
    const auto config_path = dir_.write("tinyproxy.conf", config.str());
    const auto log_path = dir_.file("tinyproxy.log");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {"tinyproxy", "-d", "-c", config_path.c_str(), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "tinyproxy", &actions, nullptr,
                                       const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    // Until it accepts, or has ended (another tinyproxy took the port first, say).
    eventually(
        [this] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
          }
          ready_ = accepts_connections(port_);
          return ready_;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(20));
    if (!ready_) stop();
  }
}

Tinyproxy::~Tinyproxy() { stop(); }

void Tinyproxy::stop() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  pid_ = -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
  if (eventually(ended, std::chrono::seconds(5), std::chrono::milliseconds(20))) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::log() const {
  std::ifstream file(dir_.file("tinyproxy.log"));
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace tessarune::testing
