// The Linux dispatcher behind host.hpp: the service main on a thread of its own, SIGTERM and SIGINT
// taken through a signalfd on the dispatcher's thread, systemd told through sd_notify. A Windows
// build puts the service control manager's calls in place of this file.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/host.hpp"
#include "platform/listen_socket.hpp"

namespace tessarune::host {
namespace {

// The dispatcher's state: one service per process, as with the Windows manager.
struct Dispatcher {
  std::mutex mutex;
  HandlerFunction handler = nullptr;
  void* context = nullptr;
  std::optional<ServiceStatus> last_status;
  std::function<void(const ServiceStatus&)> observer;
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

}  // namespace

void prepare_process() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // A write past a file-size limit (LimitFSIZE=, an inherited ulimit -f) must fail as any write
  // error does: the log says so on standard error and the alarms go on.
  std::signal(SIGXFSZ, SIG_IGN);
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

bool start_console_dispatcher(const ServiceTableEntry* table) {
  return start_service_ctrl_dispatcher(table);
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
  std::function<void(const ServiceStatus&)> observer;
  bool changed;
  {
    std::lock_guard lock(dispatcher().mutex);
    auto& d = dispatcher();
    // Checkpoints only repeat the state; systemd hears of each state once.
    changed = !d.last_status || d.last_status->current_state != status.current_state;
    d.last_status = status;
    observer = d.observer;
  }
  // Without NOTIFY_SOCKET this is a no-op; a failing notification must not stop the service.
  // A start that fails sends no STOPPING=1: the exit status alone tells systemd it failed.
  if (changed) {
    switch (status.current_state) {
      case service_start_pending:
        sd_notify(0, "STATUS=Starting");
        break;
      case service_running:
        sd_notify(0, "READY=1\nSTATUS=Running");
        break;
      case service_stop_pending:
        sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
        break;
      case service_stopped:
        sd_notifyf(0, "STATUS=Stopped\nEXIT_STATUS=%u", status.service_specific_exit_code);
        break;
      default:
        break;
    }
  }
  if (observer) observer(status);
  return true;
}

std::uint32_t get_last_error() { return last_error; }

// Linux binds past the last run's TIME_WAIT, and systemd orders the start after the network.
std::chrono::milliseconds start_bind_patience() { return listen_socket::in_use_patience; }

// systemd is one, but nothing that only a service asks of the system is asked on Linux.
bool under_service_manager() { return false; }

std::string error_text(std::uint32_t error) { return std::strerror(static_cast<int>(error)); }

void observe_status_reports(std::function<void(const ServiceStatus&)> observer) {
  std::lock_guard lock(dispatcher().mutex);
  dispatcher().observer = std::move(observer);
}

}  // namespace tessarune::host
