// tessarune-backend: a stand-in for the back-end REST API, for demos, site tests and end-to-end
// tests. Keeps everything in memory; GET /state and GET / show it.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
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
#include "backend_server.hpp"
#include "base/host_port.hpp"

// docs/backend-api.yaml, built in by xxd.
extern "C" unsigned char tessarune_api_document[];
extern "C" unsigned int tessarune_api_document_len;

namespace {

using tessarune::host_port::join_host_port;

constexpr int usage_status = 2;

int usage_error(const std::string& text) {
  std::fprintf(stderr, "tessarune-backend: %s\nTry 'tessarune-backend --help'.\n", text.c_str());
  return usage_status;
}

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
  options.config.api_document = std::string_view(
      reinterpret_cast<const char*>(tessarune_api_document), tessarune_api_document_len);
  tessarune::tools::Backend backend(std::move(options.config));
  for (auto& fault : options.faults) backend.add_fault(std::move(fault));

  tessarune::tools::BackendServer server(backend, record.get(),
                                         options.quiet ? nullptr : print_line);
  auto port = server.bind(options.host, options.port);
  if (!port) {
    std::fprintf(stderr, "tessarune-backend: cannot listen on %s: %s\n",
                 join_host_port(options.host, std::to_string(options.port)).c_str(),
                 std::strerror(port.error()));
    return usage_status;
  }
  print_line(fmt::format("tessarune-backend: listening on http://{} (API under {}/, status at /)",
                         join_host_port(options.host, std::to_string(*port)), backend.base()));

  std::thread signal_thread([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
  });
  server.run();
  // The listener can also end on its own; then the signal thread is still waiting and is woken
  // with a signal of its own set, which it takes like an operator's.
  if (!server.stopping()) pthread_kill(signal_thread.native_handle(), SIGTERM);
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
