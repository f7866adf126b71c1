#include "host.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "app.hpp"
#include "logger.hpp"

namespace tessarune::host {
namespace {

// The dispatcher's state: one service per process, as with the Windows manager.
struct Dispatcher {
  std::mutex mutex;
  HandlerFunction handler = nullptr;
  void* context = nullptr;
  std::optional<ServiceStatus> last_status;
  int wake_fd = -1;           // eventfd: a handler was registered or the service main returned
  bool finished = false;      // the service main has returned
  bool stop_pending = false;  // a stop signal arrived before a handler was registered
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

thread_local std::uint32_t last_error = 0;

constexpr StatusHandle the_handle = 1;

void wake_dispatcher() {
  auto& d = dispatcher();
  if (d.wake_fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(d.wake_fd, &one, sizeof one);
  }
}

// Delivers a control to the registered handler, on the dispatcher's thread.
void deliver(std::uint32_t control) {
  auto& d = dispatcher();
  HandlerFunction handler;
  void* context;
  {
    std::lock_guard lock(d.mutex);
    handler = d.handler;
    context = d.context;
    if (!handler) {
      d.stop_pending = d.stop_pending || control == control_stop;
      return;
    }
  }
  handler(control, 0, nullptr, context);
}

ServiceStatus running_status() {
  return {service_win32_own_process, service_running, service_accept_stop, 0, 0, 0, 2000};
}

ServiceStatus stopped_status(app::RunEnd end) {
  ServiceStatus status{service_win32_own_process, service_stopped, 0, 0, 0, 0, 0};
  if (end == app::RunEnd::Failed) {
    // The application gave up by itself: a failure, so the host must not report a clean stop.
    status.win32_exit_code = error_service_specific_error;
    status.service_specific_exit_code = 1;
  }
  return status;
}

}  // namespace

void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

bool start_service_ctrl_dispatcher(const ServiceTableEntry* table) {
  if (table == nullptr || table[0].service_name == nullptr || table[0].service_main == nullptr) {
    last_error = EINVAL;
    return false;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd < 0) {
    last_error = static_cast<std::uint32_t>(errno);
    return false;
  }
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    last_error = static_cast<std::uint32_t>(errno);
    ::close(signal_fd);
    return false;
  }
  auto& d = dispatcher();
  {
    std::lock_guard lock(d.mutex);
    d.wake_fd = wake_fd;
    d.finished = false;
    d.stop_pending = false;
  }

  auto service_main_function = table[0].service_main;
  std::thread service_thread([service_main_function] {
    char name[] = "tessarune";
    char* argv[] = {name, nullptr};
    service_main_function(1, argv);
    std::lock_guard lock(dispatcher().mutex);
    dispatcher().finished = true;
    wake_dispatcher();
  });

  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(signal_fd, &info, sizeof info) == sizeof info) deliver(control_stop);
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
      bool finished;
      bool redeliver = false;
      {
        std::lock_guard lock(d.mutex);
        finished = d.finished;
        if (d.handler && d.stop_pending) {
          d.stop_pending = false;
          redeliver = true;
        }
      }
      if (redeliver) deliver(control_stop);
      if (finished) break;
    }
  }
  service_thread.join();
  {
    std::lock_guard lock(d.mutex);
    d.handler = nullptr;
    d.context = nullptr;
    d.wake_fd = -1;
  }
  ::close(wake_fd);
  ::close(signal_fd);
  return true;
}

StatusHandle register_service_ctrl_handler_ex(const char* name, HandlerFunction handler,
                                              void* context) {
  if (name == nullptr || handler == nullptr || std::strcmp(name, service_name) != 0) {
    last_error = EINVAL;
    return 0;
  }
  auto& d = dispatcher();
  std::lock_guard lock(d.mutex);
  d.handler = handler;
  d.context = context;
  // A stop that came in before registration is handed over now, by the dispatcher's thread.
  if (d.stop_pending) wake_dispatcher();
  return the_handle;
}

bool set_service_status(StatusHandle handle, const ServiceStatus& status) {
  if (handle != the_handle) {
    last_error = EINVAL;
    return false;
  }
  {
    std::lock_guard lock(dispatcher().mutex);
    dispatcher().last_status = status;
  }
  // Without NOTIFY_SOCKET this is a no-op; a failing notification must not stop the service.
  if (status.current_state == service_running) {
    sd_notify(0, "READY=1\nSTATUS=Running");
  } else if (status.current_state == service_stopped) {
    sd_notifyf(0, "STOPPING=1\nSTATUS=Stopped\nEXIT_STATUS=%u", status.service_specific_exit_code);
  }
  return true;
}

std::uint32_t get_last_error() { return last_error; }

std::optional<ServiceStatus> last_reported_status() {
  std::lock_guard lock(dispatcher().mutex);
  return dispatcher().last_status;
}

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
    log->error("IO error in winapi call");
    return;
  }
  if (!set_service_status(handle, running_status())) {
    log->error("IO error in winapi call");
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
    // Tell the manager instead of leaving it believing we still run.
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
  if (!reported) log->error("IO error in winapi call");
}

int program_main() {
  block_stop_signals();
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
    std::fprintf(stderr, "Error: failed to start the service dispatcher (os error %u: %s)\n",
                 get_last_error(), std::strerror(static_cast<int>(get_last_error())));
    return 1;
  }
  auto status = last_reported_status();
  if (status && status->service_specific_exit_code != 0) return 2;
  return 0;
}

}  // namespace tessarune::host
