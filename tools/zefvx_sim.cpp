// zefvx-sim: a command-line stand-in for the ZefVX alarm system, for demos and site checks.
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "sim_options.hpp"
#include "sim_run.hpp"
#include "sim_script.hpp"

namespace {

using tessarune::tools::SimResult;
using tessarune::tools::SimStatus;

std::atomic<bool> stop_requested{false};

extern "C" void on_stop_signal(int) { stop_requested.store(true); }

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::mutex output_mutex;

void write_line(std::FILE* stream, const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

int input_error(const std::string& text) {
  write_line(stderr, "zefvx-sim: " + text);
  return static_cast<int>(SimStatus::ConnectionError);
}

int usage_error(const std::string& text) {
  input_error(text);
  write_line(stderr, "Try 'zefvx-sim --help'.");
  return static_cast<int>(SimStatus::ConnectionError);
}

int run(int argc, char** argv) {
  auto options = tessarune::tools::parse_sim_args(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) return usage_error(options.error());
  if (options->help) {
    std::fputs(tessarune::tools::sim_usage, stdout);
    return 0;
  }
  if (options->script_path) {
    std::ifstream file(*options->script_path, std::ios::binary);
    if (!file.is_open()) {
      return usage_error(
          fmt::format("cannot read {}: {}", *options->script_path, std::strerror(errno)));
    }
    std::ostringstream content;
    content << file.rdbuf();
    auto steps = tessarune::tools::parse_script(content.str());
    if (!steps) return input_error(fmt::format("{}: {}", *options->script_path, steps.error()));
    options->steps.insert(options->steps.end(), steps->begin(), steps->end());
  }

  install_signal_handlers();
  tessarune::tools::SimOutput output{
      [](const std::string& line) { write_line(stdout, line); },
      [](const std::string& line) { write_line(stderr, line); },
  };
  std::vector<SimResult> results(options->connections);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < options->connections; ++i) {
    threads.emplace_back([&, i] {
      results[i] = tessarune::tools::run_connection(*options, i + 1, output, stop_requested);
    });
  }
  for (auto& thread : threads) thread.join();

  SimResult total;
  for (const auto& result : results) {
    total.status = std::max(total.status, result.status);
    total.tally += result.tally;
  }
  // A run that never got to send anything has only its connection error to say.
  if (!options->quiet && (total.tally.sent > 0 || total.status != SimStatus::ConnectionError)) {
    const auto& t = total.tally;
    write_line(stdout, fmt::format("zefvx-sim: {} sent, {} OK, {} ERROR, {} missing, {} unexpected",
                                   t.sent, t.ok, t.error, t.missing, t.unexpected));
  }
  return static_cast<int>(total.status);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    write_line(stderr, fmt::format("zefvx-sim: {}", e.what()));
    return static_cast<int>(SimStatus::ConnectionError);
  }
}
