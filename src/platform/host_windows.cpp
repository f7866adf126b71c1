// The service host's calls on Windows: the service control manager itself.
#include "platform/host_windows.hpp"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.hpp"
#include "platform/listen_socket.hpp"
#include "platform/os.hpp"
#include "platform/utf16.hpp"

namespace tessarune::host {
namespace {

thread_local std::uint32_t last_error = 0;

void remember_last_error() { last_error = static_cast<std::uint32_t>(::GetLastError()); }

// One service per process: the table's entry and the registered handler, for the trampolines
// that turn the manager's calling convention and wide texts into ours. A console run keeps the
// handler's context itself, since no manager does.
struct Registration {
  std::mutex mutex;
  std::condition_variable changed;
  ServiceMainFunction service_main = nullptr;
  std::string name;
  HandlerFunction handler = nullptr;
  std::function<void(const ServiceStatus&)> observer;
  bool console = false;
  void* context = nullptr;
  bool stop_pending = false;  // a console stop that came before the handler was registered
  bool finished = false;      // the console run's service main has returned
};

// Never destroyed: a console event's thread may still wait on it while the process exits.
Registration& registration() {
  static auto* r = new Registration;
  return *r;
}

void WINAPI service_main_trampoline(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> texts;
  for (DWORD i = 0; i < argc && argv != nullptr; ++i) {
    texts.push_back(utf16::to_utf8(argv[i] ? argv[i] : L"").value_or(std::string()));
  }
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  ServiceMainFunction service_main;
  {
    std::lock_guard lock(registration().mutex);
    service_main = registration().service_main;
  }
  if (service_main) service_main(static_cast<std::uint32_t>(texts.size()), pointers.data());
}

DWORD WINAPI handler_trampoline(DWORD control, DWORD event_type, LPVOID event_data,
                                LPVOID context) {
  HandlerFunction handler;
  {
    std::lock_guard lock(registration().mutex);
    handler = registration().handler;
  }
  if (!handler) return ERROR_CALL_NOT_IMPLEMENTED;
  return handler(control, event_type, event_data, context);
}

void notify_observer(const ServiceStatus& status) {
  std::function<void(const ServiceStatus&)> observer;
  {
    std::lock_guard lock(registration().mutex);
    observer = registration().observer;
  }
  if (observer) observer(status);
}

// A console run has no manager to hand out handles: there is this one.
constexpr StatusHandle console_handle = 1;

void deliver_console_stop() {
  HandlerFunction handler;
  void* context;
  {
    std::lock_guard lock(registration().mutex);
    if (registration().handler == nullptr) {
      registration().stop_pending = true;
      return;
    }
    handler = registration().handler;
    context = registration().context;
  }
  handler(control_stop, 0, nullptr, context);
}

}  // namespace

BOOL WINAPI console_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      deliver_console_stop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // The system ends the process once this returns (or after its own few seconds): the stop
      // is run to its end first, and the program's own exit, with its status, gets a moment to
      // come first.
      deliver_console_stop();
      std::unique_lock lock(registration().mutex);
      registration().changed.wait_for(lock, std::chrono::seconds(20),
                                      [] { return registration().finished; });
      lock.unlock();
      ::Sleep(console_exit_grace_ms);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

namespace {

bool valid_table(const ServiceTableEntry* table) {
  return table != nullptr && table[0].service_name != nullptr && table[0].service_main != nullptr;
}

}  // namespace

// Nothing to take over: the manager delivers stop requests as controls, not signals.
void prepare_process() {}

bool start_service_ctrl_dispatcher(const ServiceTableEntry* table) {
  if (!valid_table(table)) {
    last_error = ERROR_INVALID_PARAMETER;
    return false;
  }
  auto name = utf16::from_utf8(table[0].service_name);
  if (!name) {
    last_error = ERROR_INVALID_PARAMETER;
    return false;
  }
  {
    std::lock_guard lock(registration().mutex);
    registration().service_main = table[0].service_main;
    registration().name = table[0].service_name;
  }
  SERVICE_TABLE_ENTRYW entries[] = {{name->data(), service_main_trampoline}, {nullptr, nullptr}};
  // Blocks until the service has stopped; from a console it fails at once (1063).
  if (!::StartServiceCtrlDispatcherW(entries)) {
    remember_last_error();
    return false;
  }
  return true;
}

bool start_console_dispatcher(const ServiceTableEntry* table) {
  if (!valid_table(table)) {
    last_error = ERROR_INVALID_PARAMETER;
    return false;
  }
  auto& r = registration();
  {
    std::lock_guard lock(r.mutex);
    r.service_main = table[0].service_main;
    r.name = table[0].service_name;
    r.console = true;
    r.stop_pending = false;
    r.finished = false;
  }
  // A console started with Ctrl+C ignored (a new process group, or a parent that ignores it)
  // would pass it on to no handler: taken back first.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  if (!::SetConsoleCtrlHandler(console_control, TRUE)) {
    remember_last_error();
    return false;
  }
  // The log's lines are UTF-8 (alarm texts are not all ASCII): the console shows them as such
  // while the service runs in it, and the code page it had is given back afterwards.
  const UINT code_page = ::GetConsoleOutputCP();
  if (code_page != 0 && code_page != CP_UTF8) ::SetConsoleOutputCP(CP_UTF8);
  std::string name = table[0].service_name;
  char* argv[] = {name.data(), nullptr};
  table[0].service_main(1, argv);
  if (code_page != 0 && code_page != CP_UTF8) ::SetConsoleOutputCP(code_page);
  // The routine stays registered: an event from now on finds the run over and is only answered,
  // and taking it out would wait for a close event's routine, which waits for the exit.
  {
    std::lock_guard lock(r.mutex);
    r.finished = true;
    r.handler = nullptr;
    r.context = nullptr;
    r.console = false;
  }
  r.changed.notify_all();
  return true;
}

StatusHandle register_service_ctrl_handler_ex(const char* name, HandlerFunction handler,
                                              void* context) {
  auto wide = name ? utf16::from_utf8(name) : std::nullopt;
  if (!wide || handler == nullptr) {
    last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  bool console;
  bool stop_pending;
  {
    std::lock_guard lock(registration().mutex);
    registration().handler = handler;
    console = registration().console;
    if (console) {
      if (registration().name != name) {
        registration().handler = nullptr;
        last_error = ERROR_SERVICE_DOES_NOT_EXIST;
        return 0;
      }
      registration().context = context;
    }
    stop_pending = std::exchange(registration().stop_pending, false);
  }
  if (console) {
    // A Ctrl+C while the service main was still starting is not lost.
    if (stop_pending) handler(control_stop, 0, nullptr, context);
    return console_handle;
  }
  SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(wide->c_str(), handler_trampoline, context);
  if (handle == nullptr) {
    remember_last_error();
    return 0;
  }
  return reinterpret_cast<StatusHandle>(handle);
}

bool set_service_status(StatusHandle handle, const ServiceStatus& status) {
  bool console;
  {
    std::lock_guard lock(registration().mutex);
    console = registration().console;
  }
  if (console) {
    if (handle != console_handle) {
      last_error = ERROR_INVALID_HANDLE;
      return false;
    }
    notify_observer(status);
    return true;
  }
  SERVICE_STATUS record{status.service_type,
                        status.current_state,
                        status.controls_accepted,
                        status.win32_exit_code,
                        status.service_specific_exit_code,
                        status.check_point,
                        status.wait_hint};
  if (!::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &record)) {
    remember_last_error();
    return false;
  }
  notify_observer(status);
  return true;
}

std::uint32_t get_last_error() { return last_error; }

bool under_service_manager() {
  std::lock_guard lock(registration().mutex);
  return !registration().console;
}

std::chrono::milliseconds start_bind_patience() {
  if (!under_service_manager()) return listen_socket::in_use_patience;
  return std::chrono::minutes(4);
}

std::string error_text(std::uint32_t error) {
  return os::error_text(static_cast<os::ErrorCode>(error));
}

void observe_status_reports(std::function<void(const ServiceStatus&)> observer) {
  std::lock_guard lock(registration().mutex);
  registration().observer = std::move(observer);
}

}  // namespace tessarune::host
