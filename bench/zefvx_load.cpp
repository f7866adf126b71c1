// zefvx-load: the ZefVX side of the benchmarks, on plain blocking sockets so that its own cost
// stays small and easy to see.
//
//   zefvx-load pipeline ADDRESS SEGMENT COUNT
//     One connection; COUNT copies of SEGMENT (each followed by a CR) are written as fast as the
//     socket takes them while the replies are read on another thread. Prints
//     "replies=<n> ok=<n> seconds=<s>" (connect to last reply) and exits 0 only when all COUNT
//     replies came and every one was "OK\r". SEGMENT may hold several segments joined by CRs (an
//     active alarm and its recover, say): each copy then gets a reply per segment.
//
//   zefvx-load sequential ADDRESS SEGMENT COUNT
//     One connection; SEGMENT and a CR are written COUNT times, each only after the reply to the
//     previous one has come, as a ZefVX that waits for every answer. Prints and exits as pipeline.
//
//   zefvx-load paced ADDRESS SEGMENT COUNT INTERVAL_MS
//     As sequential, with INTERVAL_MS between a reply and the next message, as a ZefVX that
//     sends now and then. Prints the first line of sequential's, then
//     "reply_ms median=<ms> p99=<ms> max=<ms>": each message's time from its send to its reply.
//
//   zefvx-load idle ADDRESS COUNT [HOLD_SECONDS]
//     Opens COUNT connections that send nothing, prints "connected=<n>", and holds them until
//     SIGTERM or SIGINT, or HOLD_SECONDS (default 600) have passed.
//
// ADDRESS is an IPv4 literal and a port, such as 127.0.0.1:7300.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// No reply for this long means the service is stuck; the run fails instead of hanging.
constexpr int reply_silence_limit_ms = 30000;
constexpr auto reply_batch_pause = std::chrono::milliseconds(1);

int usage() {
  std::fputs(
      "usage: zefvx-load pipeline ADDRESS SEGMENT COUNT\n"
      "       zefvx-load sequential ADDRESS SEGMENT COUNT\n"
      "       zefvx-load paced ADDRESS SEGMENT COUNT INTERVAL_MS\n"
      "       zefvx-load idle ADDRESS COUNT [HOLD_SECONDS]\n",
      stderr);
  return 2;
}

int connect_to(const sockaddr_in& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection whose small writes go out at once, as ZefVX's messages do; -1 (reported) on failure.
int connect_sending_at_once(const sockaddr_in& address) {
  int fd = connect_to(address);
  if (fd < 0) {
    std::perror("zefvx-load: connect");
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Counts the CR-ended replies in what arrives and how many of them were "OK".
struct ReplyCounter {
  long replies = 0;
  long ok = 0;
  std::string reply;

  void feed(const char* data, ssize_t size) {
    for (ssize_t i = 0; i < size; ++i) {
      if (data[i] != '\r') {
        reply.push_back(data[i]);
        continue;
      }
      ++replies;
      if (reply == "OK") ++ok;
      reply.clear();
    }
  }
};

int pipeline(const sockaddr_in& address, std::string_view segment, long count) {
  const long replies_due = count * (1 + std::count(segment.begin(), segment.end(), '\r'));
  std::string stream;
  stream.reserve((segment.size() + 1) * static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    stream += segment;
    stream += '\r';
  }

  const auto start = Clock::now();
  int fd = connect_sending_at_once(address);
  if (fd < 0) return 1;

  bool written = true;
  std::thread writer([&] { written = loopback::write_all(fd, stream.data(), stream.size()); });

  ReplyCounter counter;
  char buffer[65536];
  while (counter.replies < replies_due) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, reply_silence_limit_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      std::fprintf(stderr, "zefvx-load: no reply for %d ms after %ld replies\n",
                   reply_silence_limit_ms, counter.replies);
      break;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "zefvx-load: connection ended after %ld replies\n", counter.replies);
      break;
    }
    counter.feed(buffer, n);
    // ZefVX runs on a machine of its own; here it shares the cores with the service and the back
    // end. Waking for every 3-byte reply would take CPU from them, so replies are collected in
    // batches: the socket holds them meanwhile and the service never waits for this reader.
    if (counter.replies < replies_due) std::this_thread::sleep_for(reply_batch_pause);
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;

  // Unblocks the writer should the service have stopped reading.
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  std::printf("replies=%ld ok=%ld seconds=%.6f\n", counter.replies, counter.ok, elapsed.count());
  return written && counter.replies == replies_due && counter.ok == replies_due ? 0 : 1;
}

// Each message waits for its reply; with a `pause`, the next one goes that long after it, and the
// time of every reply is kept in `reply_times`.
int sequential(const sockaddr_in& address, std::string_view segment, long count,
               std::chrono::milliseconds pause = {},
               std::vector<std::chrono::duration<double>>* reply_times = nullptr) {
  std::string message(segment);
  message += '\r';

  const auto start = Clock::now();
  int fd = connect_sending_at_once(address);
  if (fd < 0) return 1;

  ReplyCounter counter;
  char buffer[4096];
  while (counter.replies < count) {
    if (pause.count() > 0 && counter.replies > 0) std::this_thread::sleep_for(pause);
    const auto sent = Clock::now();
    if (!loopback::write_all(fd, message.data(), message.size())) {
      std::perror("zefvx-load: send");
      break;
    }
    const long expected = counter.replies + 1;
    while (counter.replies < expected) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, reply_silence_limit_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      counter.feed(buffer, n);
    }
    if (counter.replies < expected) {
      std::fprintf(stderr, "zefvx-load: no reply after %ld replies\n", counter.replies);
      break;
    }
    if (reply_times) reply_times->push_back(Clock::now() - sent);
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  ::close(fd);
  std::printf("replies=%ld ok=%ld seconds=%.6f\n", counter.replies, counter.ok, elapsed.count());
  return counter.replies == count && counter.ok == count ? 0 : 1;
}

int paced(const sockaddr_in& address, std::string_view segment, long count, long interval_ms) {
  std::vector<std::chrono::duration<double>> times;
  int status = sequential(address, segment, count, std::chrono::milliseconds(interval_ms), &times);
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  const auto at = [&times](double share) {
    auto index = static_cast<std::size_t>(share * static_cast<double>(times.size() - 1) + 0.5);
    return times[index].count() * 1000;
  };
  std::printf("reply_ms median=%.1f p99=%.1f max=%.1f\n", at(0.5), at(0.99),
              times.back().count() * 1000);
  return status;
}

int idle(const sockaddr_in& address, long count, long hold_seconds) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::vector<int> sockets;
  sockets.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    int fd = connect_to(address);
    if (fd < 0) {
      std::fprintf(stderr, "zefvx-load: connection %ld: %s\n", i + 1, std::strerror(errno));
      break;
    }
    sockets.push_back(fd);
  }
  std::printf("connected=%zu\n", sockets.size());
  std::fflush(stdout);

  timespec limit{hold_seconds, 0};
  sigtimedwait(&stop, nullptr, &limit);
  for (int fd : sockets) ::close(fd);
  return static_cast<long>(sockets.size()) == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  sockaddr_in address{};
  if (!loopback::parse_address(argv[2], address)) return usage();
  std::string_view mode(argv[1]);
  if ((mode == "pipeline" || mode == "sequential") && argc == 5) {
    long count = std::strtol(argv[4], nullptr, 10);
    if (count < 1) return usage();
    return mode == "pipeline" ? pipeline(address, argv[3], count)
                              : sequential(address, argv[3], count);
  }
  if (mode == "paced" && argc == 6) {
    long count = std::strtol(argv[4], nullptr, 10);
    long interval = std::strtol(argv[5], nullptr, 10);
    if (count < 1 || interval < 0) return usage();
    return paced(address, argv[3], count, interval);
  }
  if (mode == "idle" && (argc == 4 || argc == 5)) {
    long count = std::strtol(argv[3], nullptr, 10);
    long hold = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 600;
    if (count < 1 || hold < 1) return usage();
    return idle(address, count, hold);
  }
  return usage();
}
