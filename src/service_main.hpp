// service_main: the service's own part of the host, the same on every platform: the program
// entry, the service main that sets up the log and runs the application on its runtime, and the
// control handler that turns a stop request into the stop signal. The platform's dispatcher
// (host.hpp) calls them.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "base/stop_signal.hpp"
#include "platform/host.hpp"
#include "platform/host_status.hpp"

namespace tessarune::host {

// The control handler's context: it owns the stop signal's sender, which is released (and so
// raised) after STOP, SHUTDOWN or PRESHUTDOWN, and, while the service main runs, its status
// reporter, which reports STOP_PENDING at once. The context object itself stays alive for the
// whole dispatcher run, so a control that arrives after the release finds an empty sender and
// no reporter, not freed memory.
struct HandlerContext {
  std::mutex mutex;
  std::optional<stop_signal::StopSender> sender;
  StatusReporter* reporter = nullptr;
};

// The control handler of tessarune; `context` is the HandlerContext that owns the stop sender.
[[nodiscard]] std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type,
                                            void* event_data, void* context);

// Builds the log configuration from the environment and installs it; the error's text otherwise.
using LogSetUp = tl::expected<void, std::string> (*)();
[[nodiscard]] tl::expected<void, std::string> set_up_log();

// The body of the service main, with the log set up by `set_up`: the manager sees START_PENDING,
// RUNNING once the application has started, and STOPPED last, after the runtime and its threads
// are gone. A start that fails ends STOPPED with ERROR_SERVICE_SPECIFIC_ERROR and code 2 without
// ever having been RUNNING; a log that cannot be set up, with code 1 ("Error: " and the reason
// on standard error as well).
void run_service(LogSetUp set_up);

// The service main of tessarune: run_service with the log of the environment.
void service_main(std::uint32_t argc, char** argv);

// Where the service runs: under the platform's service manager, or in a console (`--console`),
// which on Windows takes the console's Ctrl+C and its closing as the stop.
enum class RunIn { service_manager, console };

// Runs `main` under the platform's dispatcher and returns the program's exit status: the
// service-specific code of the last report (0 after a requested stop, 2 after the application
// failed, 1 when the log could not be set up), or 1 with "Error: " on standard error when the
// dispatcher cannot start (as from a console on Windows without `--console`).
[[nodiscard]] int dispatch(ServiceMainFunction main, RunIn where = RunIn::service_manager);

// Program entry: the dispatcher with the service main above.
[[nodiscard]] int program_main(RunIn where = RunIn::service_manager);

}  // namespace tessarune::host
