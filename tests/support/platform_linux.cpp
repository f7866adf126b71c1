#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
