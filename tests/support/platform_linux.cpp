#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/os.hpp"
#include "support/platform.hpp"

namespace tessarune::testing {

bool on_windows() { return false; }

bool under_wine() { return false; }

std::string failure_text(Failure failure) {
  // In the order of Failure's values.
  constexpr os::ErrorCode codes[] = {ENOENT, ENOENT, EISDIR, EADDRINUSE};
  return os::error_text(codes[static_cast<std::size_t>(failure)]);
}

bool runs_as_root() { return ::geteuid() == 0; }

Fifo::Fifo(const std::filesystem::path& path) : path_(path.string()) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo " + path_ + ": " + std::strerror(errno));
  }
}

Fifo::~Fifo() { ::unlink(path_.c_str()); }

Pipe::Pipe() {
  std::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  // Only the test reads, so the flag on the reading end changes nobody else's pipe.
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  read_ = ends[0];
  write_ = ends[1];
}

Pipe::~Pipe() {
  close_reader();
  ::close(static_cast<int>(write_));
}

bool Pipe::write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(static_cast<int>(write_), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string Pipe::read_available() {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(read_), buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

void Pipe::close_reader() {
  if (read_ >= 0) ::close(static_cast<int>(read_));
  read_ = -1;
}

std::string device_path() { return "/dev/zero"; }

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  // The C library reads TZ once and caches its rules.
  if (name == "TZ") ::tzset();
}

DescriptorsExhausted::DescriptorsExhausted() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  saved_soft_limit_ = limit.rlim_cur;
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  limit.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  for (rlim_t i = 0; i < limit.rlim_cur; ++i) {
    const int fd = ::dup(STDIN_FILENO);
    if (fd < 0) break;
    taken_.push_back(fd);
  }
}

DescriptorsExhausted::~DescriptorsExhausted() {
  for (int fd : taken_) ::close(fd);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(saved_soft_limit_);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool DescriptorsExhausted::complete() const {
  const int fd = ::open("/", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

}  // namespace tessarune::testing
