#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tessarune::e2e {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

bool windows_program() { return std::getenv("TESSARUNE_E2E_WINDOWS_EXE") != nullptr; }

std::vector<std::string> program_command(std::vector<std::string> args) {
  std::vector<std::string> argv;
  if (const char* exe = std::getenv("TESSARUNE_E2E_WINDOWS_EXE")) {
    argv = {"/usr/bin/wine", exe};
  } else {
    argv = {TESSARUNE_BIN};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> service_command() {
  // Without an argument the Windows program waits for a service manager that never calls.
  return windows_program() ? program_command({"--console"}) : program_command({});
}

std::string native_path(const std::filesystem::path& path) {
  if (!windows_program()) return path.string();
  auto text = "Z:" + std::filesystem::absolute(path).string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessarune-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string example(const char* name) {
  return read_file(std::filesystem::path(TESSARUNE_EXAMPLES_DIR) / name);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string Ended::text() const {
  if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& out, const std::filesystem::path& err,
                 const Launch& launch) {
  // Everything the child touches is prepared here: between fork and exec only async-signal-safe
  // calls are allowed, and the test process has threads.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TESSARUNE_", 10) != 0) environment.emplace_back(*entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> argv_c;
  for (const auto& arg : argv) argv_c.push_back(const_cast<char*>(arg.c_str()));
  argv_c.push_back(nullptr);
  std::vector<char*> env_c;
  for (const auto& entry : environment) env_c.push_back(const_cast<char*>(entry.c_str()));
  env_c.push_back(nullptr);
  std::string out_path = out.string();
  std::string err_path = err.string();
  pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // A test process killed by a time-out must not leave services holding ports behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(launch.out_fd >= 0 ? launch.out_fd : o, 1);
    ::dup2(e, 2);
    for (int fd : launch.closed) ::close(fd);
    if (launch.file_size_limit) {
      const rlimit limit{*launch.file_size_limit, *launch.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    ::execve(argv_c[0], argv_c.data(), env_c.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
}

bool Process::running() { return !wait(0ms).has_value(); }

void Process::signal(int number) {
  if (!ended_) ::kill(pid_, number);
}

void Process::stop() { signal(windows_program() ? SIGINT : SIGTERM); }

std::optional<Ended> Process::wait(std::chrono::milliseconds limit) {
  if (ended_) return ended_;
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ended_ = Ended{status};
      return ended_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

namespace {

// True when nothing holds `port` on 127.0.0.1 (0: any port), which is then set to the port.
bool bindable(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback(port);
  socklen_t size = sizeof address;
  const bool bound = fd >= 0 &&
                     ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (bound) port = ntohs(address.sin_port);
  if (fd >= 0) ::close(fd);
  return bound;
}

}  // namespace

int free_port() {
  // The port is handed to a program that binds it a moment later (under Wine, a second or two):
  // taken below the range the system picks "any port" from, it cannot be given meanwhile to
  // another test's socket that asked for any port.
  std::istringstream range(read_file("/proc/sys/net/ipv4/ip_local_port_range"));
  int low = 0;
  if (range >> low && low > 12000) {
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> below(low - 10000, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      int port = below(random);
      if (bindable(port)) return port;
    }
  }
  int port = 0;
  if (!bindable(port)) throw std::runtime_error("no free port on 127.0.0.1");
  return port;
}

BusyPort::BusyPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback(0);
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
}

BusyPort::~BusyPort() { ::close(fd_); }

NotifySocket::NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto text = path_.string();
  if (text.size() >= sizeof address.sun_path) throw std::runtime_error("notify path too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(std::string("cannot bind the notify socket: ") + std::strerror(errno));
  }
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

const std::vector<std::string>& NotifySocket::messages() {
  char buffer[4096];
  for (;;) {
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) break;
    messages_.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  return messages_;
}

bool NotifySocket::has_line(const std::string& line) {
  for (const auto& message : messages()) {
    std::istringstream lines(message);
    for (std::string each; std::getline(lines, each);) {
      if (each == line) return true;
    }
  }
  return false;
}

bool NotifySocket::wait_for_line(const std::string& line, std::chrono::milliseconds limit) {
  return eventually([&] { return has_line(line); }, limit);
}

PeerSocket::PeerSocket(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback(port);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PeerSocket::~PeerSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool PeerSocket::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string PeerSocket::read(std::size_t count, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string got;
  while (got.size() < count) {
    pollfd ready{fd_, POLLIN, 0};
    int polled = ::poll(&ready, 1, remaining_ms(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char buffer[256];
    auto n = ::recv(fd_, buffer, std::min(sizeof buffer, count - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

PeerSocket::Drained PeerSocket::drain(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  Drained drained;
  for (;;) {
    pollfd ready{fd_, POLLIN, 0};
    int polled = ::poll(&ready, 1, remaining_ms(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return drained;
    char buffer[256];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      drained.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    drained.closed = n == 0 || errno == ECONNRESET;
    return drained;
  }
}

std::string PeerSocket::read_any(std::chrono::milliseconds limit) { return drain(limit).bytes; }

bool PeerSocket::closed_by_peer(std::chrono::milliseconds limit) { return drain(limit).closed; }

std::vector<std::string> log_records(const std::string& text) {
  std::vector<std::string> records;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto end = text.find("\r\n", begin);
    if (end == std::string::npos) {
      records.push_back(text.substr(begin));
      break;
    }
    records.push_back(text.substr(begin, end - begin));
    begin = end + 2;
  }
  return records;
}

}  // namespace tessarune::e2e
