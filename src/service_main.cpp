#include "service_main.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>

#include "app.hpp"
#include "logger.hpp"
#include "platform/event_log.hpp"
#include "platform/os.hpp"

namespace tessarune::host {
namespace {

// A fixed text that others rely on, written for every failed call to the platform's service
// manager: on Linux too, although there is no winapi there.
constexpr const char* manager_call_failed = "IO error in winapi call";

// The codes of a STOPPED report, and so the program's exit status, as the process's own record
// (and systemd's) must say the same as the manager's.
constexpr std::uint32_t stopped_cleanly = 0;
constexpr std::uint32_t log_set_up_failed = 1;
constexpr std::uint32_t start_or_run_failed = 2;

std::atomic<int> exit_status{0};

// Lives for the rest of the process: the manager may still call the handler after the service
// main returned.
HandlerContext& handler_context() {
  static HandlerContext context;
  return context;
}

void attach_reporter(StatusReporter* reporter) {
  std::lock_guard lock(handler_context().mutex);
  handler_context().reporter = reporter;
}

}  // namespace

std::uint32_t control_handler(std::uint32_t control, std::uint32_t /*event_type*/,
                              void* /*event_data*/, void* context) {
  auto* handler_context = static_cast<HandlerContext*>(context);
  const bool stops =
      control == control_stop || control == control_shutdown || control == control_preshutdown;
  if (handler_context && stops) {
    std::lock_guard lock(handler_context->mutex);
    // Before the stop itself, so that the manager never sees the stop's effects as RUNNING.
    if (handler_context->reporter) handler_context->reporter->stopping();
    // A shutdown of the machine is a stop: the run winds down as for STOP, within the time the
    // system gives services.
    if (control != control_preshutdown && handler_context->sender) handler_context->sender->raise();
  }
  std::uint32_t reply;
  switch (control) {
    case control_stop:
    case control_shutdown:
    case control_interrogate:
      reply = no_error;
      break;
    default:
      reply = error_call_not_implemented;
      break;
  }
  if (handler_context && stops) {
    std::lock_guard lock(handler_context->mutex);
    handler_context->sender.reset();
  }
  return reply;
}

tl::expected<void, std::string> set_up_log() {
  auto config = logger::build_log_config();
  if (!config) return tl::make_unexpected(config.error().text);
  if (auto installed = logger::install_logger(*config); !installed) {
    return tl::make_unexpected(installed.error().text);
  }
  return {};
}

void run_service(LogSetUp set_up) {
  auto [sender, receiver] = stop_signal::make_stop_signal();
  auto& context = handler_context();
  {
    std::lock_guard lock(context.mutex);
    context.sender.emplace(std::move(sender));
  }

  // Set up here, after the manager was reached, so that a log that cannot be set up is still
  // reported to it rather than seen as a service that never answered.
  if (auto logged = set_up(); !logged) {
    const auto& reason = logged.error();
    std::fprintf(stderr, "Error: %s\n", reason.c_str());
    event_log::start_failed(reason);
    exit_status = log_set_up_failed;
    auto handle = register_service_ctrl_handler_ex(service_name, control_handler, &context);
    if (handle != 0) {
      StatusReporter reporter(handle);
      [[maybe_unused]] bool reported = reporter.stopped(log_set_up_failed);
    }
    return;
  }

  const auto log = loggers::get("tessarune");
  log->info("Registering event handler");
  auto handle = register_service_ctrl_handler_ex(service_name, control_handler, &context);
  if (handle == 0) {
    log->error(manager_call_failed);
    exit_status = start_or_run_failed;
    return;
  }
  StatusReporter reporter(handle);
  attach_reporter(&reporter);
  // The last report, and the exit status with it; the reporter leaves the context first, since
  // it is gone once this returns.
  const auto finish = [&](std::uint32_t specific) {
    attach_reporter(nullptr);
    exit_status = static_cast<int>(specific);
    if (!reporter.stopped(specific)) log->error(manager_call_failed);
  };
  if (!reporter.starting()) {
    log->error(manager_call_failed);
    finish(start_or_run_failed);
    return;
  }

  log->info("Initializing runtime");
  std::optional<asio::io_context> runtime;
  std::optional<asio::thread_pool> blocking;
  try {
    runtime.emplace(1);
    blocking.emplace(2);
  } catch (const std::exception& e) {
    log->error("{}", e.what());
    event_log::start_failed(e.what());
    finish(start_or_run_failed);
    return;
  }
  log->info("Runtime initialized");

  // Held while the service runs: an idle machine must not sleep with the relay.
  std::shared_ptr<void> awake;
  app::RunEvents events;
  events.started = [&] {
    if (reporter.running()) {
      event_log::service_started();
    } else if (reporter.state() == service_start_pending) {
      log->error(manager_call_failed);
    }
    if (!under_service_manager()) return;
    std::string refused;
    awake = os::keep_system_awake(&refused);
    if (!awake && !refused.empty()) {
      log->warn("The system may go to sleep while the service runs: {}", refused);
    }
  };
  events.still_starting = [&reporter] { reporter.still_starting(); };
  events.bind_patience = start_bind_patience();
  app::RunResult result;
  asio::co_spawn(*runtime,
                 app::serve_until_stopped(std::move(receiver), *blocking, std::move(events)),
                 [&](std::exception_ptr e, app::RunResult ended) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log->error("{}", ex.what());
                       result.reason = ex.what();
                     }
                   } else {
                     result = std::move(ended);
                   }
                   // Tasks still alive are not driven any further.
                   runtime->stop();
                 });
  runtime->run();

  // A run that gave up by itself after RUNNING is stopping too, while it is torn down.
  if (reporter.state() == service_running) reporter.stopping();
  // Torn down before the last report: once it says STOPPED, the manager may end the process at
  // any moment. Shutting the runtime down destroys the client and update tasks and closes their
  // sockets.
  blocking->stop();
  blocking->join();
  // Before the runtime: work the pool never started holds tasks of the runtime, whose timers
  // and sockets must go while their runtime is still there.
  blocking.reset();
  runtime.reset();
  awake.reset();

  if (result.end == app::RunEnd::Stopped) {
    event_log::service_stopped();
    finish(stopped_cleanly);
    return;
  }
  // A failure before RUNNING is a start that failed; later, the log has said why already.
  if (reporter.state() == service_start_pending) event_log::start_failed(result.reason);
  finish(start_or_run_failed);
}

void service_main(std::uint32_t /*argc*/, char** /*argv*/) { run_service(set_up_log); }

int dispatch(ServiceMainFunction main, RunIn where) {
  exit_status = 0;
  const ServiceTableEntry table[] = {{service_name, main}, {nullptr, nullptr}};
  const bool dispatched = where == RunIn::console ? start_console_dispatcher(table)
                                                  : start_service_ctrl_dispatcher(table);
  if (!dispatched) {
    auto error = get_last_error();
    std::fprintf(stderr, "Error: failed to start the service dispatcher (os error %u: %s)\n", error,
                 error_text(error).c_str());
    return 1;
  }
  return exit_status;
}

int program_main(RunIn where) {
  prepare_process();
  const int status = dispatch(service_main, where);
  // Bounded: a reader that does not read must not hold the stop.
  logger::drain_standard_output(std::chrono::seconds(1));
  return status;
}

}  // namespace tessarune::host
