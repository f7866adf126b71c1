#include "sim_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "sim_script.hpp"

namespace tessarune::tools {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Short enough that a stop request ends a hold promptly, long enough to cost nothing.
constexpr milliseconds poll_slice{200};

std::string error_text(int error) { return std::strerror(error); }

int poll_timeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, milliseconds(0), poll_slice).count());
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The non-blocking connect lets --timeout bound a connect to a host that never answers.
tl::expected<Socket, int> connect_one(const addrinfo& address, milliseconds timeout) {
  Socket socket(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address.ai_protocol));
  if (socket.fd() < 0) return tl::make_unexpected(errno);
  if (::connect(socket.fd(), address.ai_addr, address.ai_addrlen) == 0) return socket;
  if (errno != EINPROGRESS) return tl::make_unexpected(errno);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{socket.fd(), POLLOUT, 0};
    int ready = ::poll(&p, 1, poll_timeout(deadline));
    if (ready < 0 && errno != EINTR) return tl::make_unexpected(errno);
    if (ready > 0) break;
    if (Clock::now() >= deadline) return tl::make_unexpected(ETIMEDOUT);
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return tl::make_unexpected(error);
  return socket;
}

tl::expected<Socket, std::string> connect_to(const SimOptions& options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found);
  if (status != 0) {
    return tl::make_unexpected(
        fmt::format("cannot resolve {}: {}", options.host, ::gai_strerror(status)));
  }
  int last_error = ECONNREFUSED;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto socket = connect_one(*a, options.timeout);
    if (socket) {
      ::freeaddrinfo(found);
      return std::move(*socket);
    }
    last_error = socket.error();
  }
  ::freeaddrinfo(found);
  return tl::make_unexpected(
      fmt::format("cannot connect to {}: {}", options.address(), error_text(last_error)));
}

struct Received {
  enum Kind { Reply, Timeout, Closed, Failed } kind;
  std::string text;  // the reply without its CR; for Failed the error text
};

class Link {
 public:
  explicit Link(Socket socket) : socket_(std::move(socket)) {}

  // Sends everything before `deadline`; the error text on failure.
  std::optional<std::string> send_all(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
      auto n = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return error_text(errno);
      if (Clock::now() >= deadline) return error_text(ETIMEDOUT);
      pollfd p{socket_.fd(), POLLOUT, 0};
      ::poll(&p, 1, poll_timeout(deadline));
    }
    return std::nullopt;
  }

  // The next CR-ended reply, waiting until `deadline` at the latest. `stop` (when given) ends
  // the wait early as a timeout.
  Received next_reply(Clock::time_point deadline, const std::atomic<bool>* stop = nullptr) {
    for (;;) {
      // Keep what follows the CR: the next reply may have come in the same read.
      if (auto cr = buffer_.find('\r'); cr != std::string::npos) {
        Received reply{Received::Reply, buffer_.substr(0, cr)};
        buffer_.erase(0, cr + 1);
        return reply;
      }
      if (Clock::now() >= deadline || (stop && stop->load())) return {Received::Timeout, {}};
      pollfd p{socket_.fd(), POLLIN, 0};
      int ready = ::poll(&p, 1, poll_timeout(deadline));
      if (ready < 0 && errno != EINTR) return {Received::Failed, error_text(errno)};
      if (ready <= 0) continue;
      char chunk[4096];
      auto n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
      if (n == 0) return {Received::Closed, {}};
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return {Received::Failed, error_text(errno)};
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Bytes received without a CR after them yet.
  const std::string& pending() const { return buffer_; }

 private:
  Socket socket_;
  std::string buffer_;
};

std::string shown_segment(std::string_view bytes) { return "\"" + escape_segment(bytes) + "\""; }

std::string shown_reply(const std::string& reply) {
  return reply == "OK" || reply == "ERROR" ? reply : shown_segment(reply);
}

double as_ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class Session {
 public:
  Session(const SimOptions& options, unsigned index, const SimOutput& output,
          const std::atomic<bool>& stop, Link link)
      : options_(options),
        output_(output),
        stop_(stop),
        link_(std::move(link)),
        prefix_(options.connections > 1 ? fmt::format("connection {}: ", index) : "") {}

  SimResult run() {
    auto next_kick = Clock::now();
    auto kick_if_due = [&] {
      if (!options_.watchdog_minutes || Clock::now() < next_kick) return true;
      // Counted from this kick, so a slow reply never makes kicks bunch up.
      next_kick = Clock::now() + options_.watchdog_every;
      return exchange({watchdog_segment(*options_.watchdog_minutes), true});
    };

    for (const auto& step : options_.steps) {
      if (stop_.load()) {
        error("interrupted before every segment was sent");
        fail();
        return result_;
      }
      if (!kick_if_due() || !exchange(step)) return result_;
    }
    if (!kick_if_due()) return result_;

    auto hold_end = Clock::now() + options_.hold;
    while (!stop_.load() && Clock::now() < hold_end) {
      auto until = options_.watchdog_minutes ? std::min(hold_end, next_kick) : hold_end;
      auto received = link_.next_reply(until, &stop_);
      if (received.kind == Received::Timeout) {
        if (!kick_if_due()) return result_;
        continue;
      }
      if (!judge_unasked(received)) return result_;
    }
    return result_;
  }

 private:
  // Sends one segment and judges what comes back; false when the connection is gone.
  bool exchange(const SimStep& step) {
    std::string bytes = step.segment + (options_.crlf ? "\r\n" : "\r");
    auto sent_at = Clock::now();
    if (auto failure = link_.send_all(bytes, sent_at + options_.timeout)) {
      error(fmt::format("connection to {} lost while sending {}: {}", options_.address(),
                        shown_segment(step.segment), *failure));
      return broken();
    }
    ++result_.tally.sent;
    auto wait = step.expect_reply ? options_.timeout : options_.grace;
    auto received = link_.next_reply(sent_at + wait);
    auto latency = as_ms(Clock::now() - sent_at);
    auto shown = shown_segment(step.segment);

    switch (received.kind) {
      case Received::Reply:
        if (!step.expect_reply) {
          ++result_.tally.unexpected;
          report(fmt::format("{} -> {} ({:.1f} ms): UNEXPECTED, no reply was due", shown,
                             shown_reply(received.text), latency));
          fail();
        } else if (received.text == "OK") {
          ++result_.tally.ok;
          if (!options_.quiet) report(fmt::format("{} -> OK ({:.1f} ms)", shown, latency));
        } else {
          ++result_.tally.error;
          auto note = received.text == "ERROR" ? "" : ": neither OK nor ERROR";
          report(fmt::format("{} -> {} ({:.1f} ms){}", shown, shown_reply(received.text), latency,
                             note));
          fail();
        }
        return true;
      case Received::Timeout:
        if (!step.expect_reply) {
          if (!options_.quiet) report(fmt::format("{} -> no reply, as expected", shown));
          return true;
        }
        ++result_.tally.missing;
        report(fmt::format("{} -> no reply within {} ms{}: MISSING", shown, wait.count(),
                           link_.pending().empty()
                               ? std::string()
                               : " (got " + shown_segment(link_.pending()) + " without CR)"));
        fail();
        return true;
      case Received::Closed:
        error(
            fmt::format("connection to {} closed by the peer after {}", options_.address(), shown));
        return broken();
      case Received::Failed:
        error(fmt::format("connection to {} lost after {}: {}", options_.address(), shown,
                          received.text));
        return broken();
    }
    return broken();
  }

  // Something arrived while nothing was asked: a reply out of turn, or the peer's close.
  bool judge_unasked(const Received& received) {
    switch (received.kind) {
      case Received::Reply:
        ++result_.tally.unexpected;
        report(fmt::format("(holding) -> {}: UNEXPECTED, no reply was due",
                           shown_reply(received.text)));
        fail();
        return true;
      case Received::Closed:
        error(fmt::format("connection to {} closed by the peer", options_.address()));
        return broken();
      case Received::Failed:
        error(fmt::format("connection to {} lost: {}", options_.address(), received.text));
        return broken();
      case Received::Timeout:
        return true;
    }
    return true;
  }

  void report(const std::string& line) { output_.report(prefix_ + line); }
  void error(const std::string& text) { output_.error("zefvx-sim: " + prefix_ + text); }
  void fail() { result_.status = std::max(result_.status, SimStatus::Failed); }
  bool broken() {
    result_.status = SimStatus::ConnectionError;
    return false;
  }

  const SimOptions& options_;
  const SimOutput& output_;
  const std::atomic<bool>& stop_;
  Link link_;
  std::string prefix_;
  SimResult result_;
};

}  // namespace

SimTally& SimTally::operator+=(const SimTally& other) {
  sent += other.sent;
  ok += other.ok;
  error += other.error;
  missing += other.missing;
  unexpected += other.unexpected;
  return *this;
}

SimResult run_connection(const SimOptions& options, unsigned index, const SimOutput& output,
                         const std::atomic<bool>& stop) {
  try {
    auto socket = connect_to(options);
    if (!socket) {
      auto prefix = options.connections > 1 ? fmt::format("connection {}: ", index) : "";
      output.error("zefvx-sim: " + prefix + socket.error());
      return {SimStatus::ConnectionError, {}};
    }
    return Session(options, index, output, stop, Link(std::move(*socket))).run();
  } catch (const std::exception& e) {
    output.error(fmt::format("zefvx-sim: {}", e.what()));
    return {SimStatus::ConnectionError, {}};
  }
}

}  // namespace tessarune::tools
