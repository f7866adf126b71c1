#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/os.hpp"

namespace tessarune::os {

std::string error_text(ErrorCode error) { return std::strerror(error); }

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

LocalTime local_time(std::int64_t epoch_second) {
  std::tm tm{};
  const auto t = static_cast<std::time_t>(epoch_second);
  // A time localtime_r cannot represent keeps the zeroed fields: a wrong stamp beats no line.
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,  tm.tm_hour,
          tm.tm_min,         tm.tm_sec,     tm.tm_gmtoff};
}

bool is_resource_shortage(ErrorCode error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

tl::expected<void, ErrorCode> enable_keep_alive(std::intptr_t socket, KeepAlive timing) {
  const int fd = static_cast<int>(socket);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &timing.idle_seconds,
                   sizeof timing.idle_seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &timing.interval_seconds,
                   sizeof timing.interval_seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &timing.probes, sizeof timing.probes) != 0) {
    return tl::make_unexpected(errno);
  }
  return {};
}

void File::close() {
  if (handle_ != closed) ::close(static_cast<int>(handle_));
  handle_ = closed;
}

tl::expected<File, ErrorCode> File::open_for_append(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return tl::make_unexpected(errno);
  return File(fd);
}

tl::expected<File, ErrorCode> File::open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tl::make_unexpected(errno);
  return File(fd);
}

tl::expected<FileKind, ErrorCode> File::kind() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return tl::make_unexpected(errno);
  if (S_ISREG(info.st_mode)) return FileKind::Regular;
  if (S_ISDIR(info.st_mode)) return FileKind::Directory;
  return FileKind::Other;
}

tl::expected<bool, ErrorCode> File::is_at(const std::string& path) const {
  struct stat open_file {};
  if (::fstat(static_cast<int>(handle_), &open_file) != 0) return tl::make_unexpected(errno);
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return tl::make_unexpected(errno);
  }
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

tl::expected<std::uint64_t, ErrorCode> File::size() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return tl::make_unexpected(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

tl::expected<std::size_t, ErrorCode> File::write_some(const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(static_cast<int>(handle_), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::make_unexpected(errno);
  }
}

tl::expected<std::size_t, ErrorCode> File::read_some(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::make_unexpected(errno);
  }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

bool write_standard_output(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is `fd`, since the ones below it are open by now. Without
    // /dev/null (a bare chroot) nothing better can stand in its place.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

tl::expected<void, ErrorCode> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return tl::make_unexpected(errno);
  return {};
}

tl::expected<void, ErrorCode> rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return tl::make_unexpected(errno);
  return {};
}

tl::expected<void, ErrorCode> write_file_atomically(const std::string& path,
                                                    std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tl::make_unexpected(errno);
  auto failed = [&](int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return tl::make_unexpected(error);
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // On the disk before the rename: otherwise a power cut may leave the new name on empty blocks.
  if (::fsync(fd) != 0) return failed(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return failed(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(errno);
  // The rename itself lives in the directory, which must reach the disk too.
  const auto slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return tl::make_unexpected(errno);
  const int synced = ::fsync(dir_fd);
  const int sync_error = errno;
  ::close(dir_fd);
  if (synced != 0) return tl::make_unexpected(sync_error);
  return {};
}

tl::expected<std::intptr_t, ErrorCode> open_listening_socket(const void* address, std::size_t size,
                                                             bool dual_stack) {
  const auto family = static_cast<const sockaddr*>(address)->sa_family;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return tl::make_unexpected(errno);
  const int on = 1;
  const int v6_only = 0;
  // Any other address keeps the system's default: a v4-mapped one needs it off on Linux.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (dual_stack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0) ||
      ::bind(fd, static_cast<const sockaddr*>(address), static_cast<socklen_t>(size)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return tl::make_unexpected(error);
  }
  return fd;
}

void close_socket(std::intptr_t socket) { ::close(static_cast<int>(socket)); }

bool is_address_in_use(ErrorCode error) { return error == EADDRINUSE; }

bool is_missing(ErrorCode error) { return error == ENOENT || error == ENOTDIR; }

bool is_held_by_another(ErrorCode /*error*/) { return false; }

bool bind_may_succeed_later(ErrorCode error) { return error == EADDRINUSE; }

std::string bind_error_text(ErrorCode error, std::uint16_t /*port*/) { return error_text(error); }

void skip_time_wait_at_close(std::intptr_t /*socket*/) {}

// The C library's texts in the service's C locale are ASCII already.
std::string library_text(std::string text) { return text; }

// A server does not go to sleep by itself.
std::shared_ptr<void> keep_system_awake(std::string* /*refused*/) { return nullptr; }

}  // namespace tessarune::os
