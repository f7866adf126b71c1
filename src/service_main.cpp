#include "service_main.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <exception>

#include "app.hpp"
#include "logger.hpp"

namespace tessarune::host {
namespace {

// A fixed text that others rely on, written for every failed call to the platform's service
// manager: on Linux too, although there is no winapi there.
constexpr const char* manager_call_failed = "IO error in winapi call";

ServiceStatus running_status() {
  return {service_win32_own_process, service_running, service_accept_stop, 0, 0, 0, 2000};
}

ServiceStatus stopped_status(app::RunEnd end) {
  ServiceStatus status{service_win32_own_process, service_stopped, 0, 0, 0, 0, 0};
  if (end == app::RunEnd::Failed) {
    // The application gave up by itself: a failure, so the host must not report a clean stop.
    // The code is the program's exit status for such a run, so the manager's record (and
    // systemd's) says the same as the process.
    status.win32_exit_code = error_service_specific_error;
    status.service_specific_exit_code = 2;
  }
  return status;
}

}  // namespace

std::uint32_t control_handler(std::uint32_t control, std::uint32_t /*event_type*/,
                              void* /*event_data*/, void* context) {
  auto* handler_context = static_cast<HandlerContext*>(context);
  std::uint32_t reply;
  switch (control) {
    case control_stop:
      if (handler_context) {
        std::lock_guard lock(handler_context->mutex);
        if (handler_context->sender) handler_context->sender->raise();
      }
      reply = no_error;
      break;
    case control_interrogate:
      reply = no_error;
      break;
    default:
      reply = error_call_not_implemented;
      break;
  }
  if (handler_context &&
      (control == control_stop || control == control_shutdown || control == control_preshutdown)) {
    std::lock_guard lock(handler_context->mutex);
    handler_context->sender.reset();
  }
  return reply;
}

void service_main(std::uint32_t /*argc*/, char** /*argv*/) {
  const auto log = logger::get("tessarune");
  auto [sender, receiver] = stop_signal::make_stop_signal();
  // Lives for the rest of the process: the manager may still call the handler after we return.
  static HandlerContext context;
  {
    std::lock_guard lock(context.mutex);
    context.sender.emplace(std::move(sender));
  }

  log->info("Registering event handler");
  auto handle = register_service_ctrl_handler_ex(service_name, control_handler, &context);
  if (handle == 0) {
    log->error(manager_call_failed);
    return;
  }
  if (!set_service_status(handle, running_status())) {
    log->error(manager_call_failed);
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
    // Tell the manager instead of leaving it believing we still run. Should that fail too, the
    // error above already says why the service ends.
    [[maybe_unused]] bool reported =
        set_service_status(handle, stopped_status(app::RunEnd::Failed));
    return;
  }
  log->info("Runtime initialized");

  auto end = app::RunEnd::Failed;
  asio::co_spawn(*runtime, app::serve_until_stopped(std::move(receiver), *blocking),
                 [&](std::exception_ptr e, app::RunEnd result) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log->error("{}", ex.what());
                     }
                   } else {
                     end = result;
                   }
                   // Tasks still alive are not driven any further.
                   runtime->stop();
                 });
  runtime->run();

  bool reported = set_service_status(handle, stopped_status(end));
  // Shutting the runtime down destroys the client and update tasks and closes their sockets.
  blocking->stop();
  blocking->join();
  runtime.reset();
  if (!reported) log->error(manager_call_failed);
}

int program_main() {
  prepare_process();
  auto config = logger::build_log_config();
  if (!config) {
    std::fprintf(stderr, "Error: %s\n", config.error().text.c_str());
    return 1;
  }
  if (auto installed = logger::install_logger(*config); !installed) {
    std::fprintf(stderr, "Error: %s\n", installed.error().text.c_str());
    return 1;
  }
  const ServiceTableEntry table[] = {{service_name, service_main}, {nullptr, nullptr}};
  if (!start_service_ctrl_dispatcher(table)) {
    auto error = get_last_error();
    std::fprintf(stderr, "Error: failed to start the service dispatcher (os error %u: %s)\n", error,
                 error_text(error).c_str());
    return 1;
  }
  auto status = last_reported_status();
  if (status && status->service_specific_exit_code != 0) return 2;
  return 0;
}

}  // namespace tessarune::host
