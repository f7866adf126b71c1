// tessarune-backend: a stand-in for the back-end REST API, for demos, site tests and end-to-end
// tests. Keeps everything in memory; GET /state and GET / show it.
#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend_model.hpp"
#include "backend_options.hpp"
#include "base/host_port.hpp"

// docs/backend-api.yaml, built in by xxd.
extern "C" unsigned char tessarune_api_document[];
extern "C" unsigned int tessarune_api_document_len;

namespace {

using tessarune::tools::Backend;

constexpr int usage_status = 2;
constexpr std::size_t max_body_bytes = 1 << 20;

int usage_error(const std::string& text) {
  std::fprintf(stderr, "tessarune-backend: %s\nTry 'tessarune-backend --help'.\n", text.c_str());
  return usage_status;
}

// Everything a request handler shares with the signal thread.
struct Stopping {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;

  // Holds a delayed answer back; cut short by a stop so shutdown never waits on a fault.
  void wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, delay, [&] { return stopping; });
  }
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
  }
};

void print_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  std::optional<std::string> token_from_env;
  if (const char* token = std::getenv("TESSARUNE_BACKEND_TOKEN")) token_from_env = token;
  auto parsed = tessarune::tools::parse_backend_args(
      std::vector<std::string>(argv + 1, argv + argc), std::move(token_from_env));
  if (!parsed) return usage_error(parsed.error());
  auto& options = *parsed;
  if (options.help) {
    std::fputs(tessarune::tools::backend_usage, stdout);
    return 0;
  }

  // Blocked before any thread starts, so every thread inherits the mask and only the signal
  // thread below ever takes these signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> record(nullptr, &std::fclose);
  if (!options.record.empty()) {
    record.reset(std::fopen(options.record.c_str(), "a"));
    if (!record) {
      std::fprintf(stderr, "tessarune-backend: cannot write %s: %s\n", options.record.c_str(),
                   std::strerror(errno));
      return usage_status;
    }
  }
  std::mutex record_mutex;
  options.config.api_document = std::string_view(
      reinterpret_cast<const char*>(tessarune_api_document), tessarune_api_document_len);
  Backend backend(std::move(options.config));
  for (auto& fault : options.faults) backend.add_fault(std::move(fault));

  httplib::Server server;
  Stopping stopping;
  server.set_payload_max_length(max_body_bytes);
  // Answers go out at once: with Nagle's delay every request would wait for a delayed ACK.
  server.set_tcp_nodelay(true);
  // httplib's default adds SO_REUSEPORT, which lets a second instance bind the same port and
  // silently take half the requests; a busy port must be an error instead.
  server.set_socket_options([](int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto serve = [&](const httplib::Request& req, httplib::Response& res) {
    tessarune::tools::HttpRequest request{
        req.method,   req.path,     req.body,
        std::nullopt, std::nullopt, tessarune::tools::is_loopback_address(req.remote_addr)};
    if (req.has_header("Authorization"))
      request.authorization = req.get_header_value("Authorization");
    if (req.has_header("Content-Type")) request.content_type = req.get_header_value("Content-Type");
    auto reply = backend.handle(request);
    if (record) {
      if (auto line = backend.exchange_record(request, reply)) {
        // One write per line, flushed at once: a checker may read the file while we run.
        line->push_back('\n');
        std::lock_guard lock(record_mutex);
        std::fwrite(line->data(), 1, line->size(), record.get());
        std::fflush(record.get());
      }
    }
    if (reply.delay.count() > 0) stopping.wait(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_header("Cache-Control", "no-store");
    if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
  };
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Delete(".*", serve);
  server.Patch(".*", serve);
  if (!options.quiet) {
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      print_line(fmt::format("{} {} {}", req.method, req.path, res.status));
    });
  }

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
  } else if (!server.bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(
        stderr, "tessarune-backend: cannot listen on %s: %s\n",
        tessarune::host_port::join_host_port(options.host, std::to_string(options.port)).c_str(),
        std::strerror(errno));
    return usage_status;
  }
  auto address = tessarune::host_port::join_host_port(options.host, std::to_string(port));
  print_line(fmt::format("tessarune-backend: listening on http://{} (API under {}/, status at /)",
                         address, backend.base()));

  std::thread signal_thread([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    stopping.stop();
    server.stop();
  });
  server.listen_after_bind();
  // The listener can also end on its own; then the signal thread is still waiting and is woken
  // with a signal of its own set, which it takes like an operator's.
  bool signalled;
  {
    std::lock_guard lock(stopping.mutex);
    signalled = stopping.stopping;
  }
  if (!signalled) pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  print_line("tessarune-backend: stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessarune-backend: %s\n", e.what());
    return 1;
  }
}
