// The service host's calls on Windows: the service control manager itself.
#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host.hpp"
#include "os.hpp"
#include "utf16.hpp"

namespace tessarune::host {
namespace {

thread_local std::uint32_t last_error = 0;

void remember_last_error() { last_error = static_cast<std::uint32_t>(::GetLastError()); }

// One service per process: the table's entry and the registered handler, for the trampolines
// that turn the manager's calling convention and wide texts into ours.
struct Registration {
  std::mutex mutex;
  ServiceMainFunction service_main = nullptr;
  std::string name;
  HandlerFunction handler = nullptr;
  std::function<void(const ServiceStatus&)> observer;
};

Registration& registration() {
  static Registration r;
  return r;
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

}  // namespace

// Nothing to take over: the manager delivers stop requests as controls, not signals.
void prepare_process() {}

bool start_service_ctrl_dispatcher(const ServiceTableEntry* table) {
  if (table == nullptr || table[0].service_name == nullptr || table[0].service_main == nullptr) {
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

StatusHandle register_service_ctrl_handler_ex(const char* name, HandlerFunction handler,
                                              void* context) {
  auto wide = name ? utf16::from_utf8(name) : std::nullopt;
  if (!wide || handler == nullptr) {
    last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  {
    std::lock_guard lock(registration().mutex);
    registration().handler = handler;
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
  SERVICE_STATUS record{};
  record.dwServiceType = status.service_type;
  record.dwCurrentState = status.current_state;
  record.dwControlsAccepted = status.controls_accepted;
  record.dwWin32ExitCode = status.win32_exit_code;
  record.dwServiceSpecificExitCode = status.service_specific_exit_code;
  record.dwCheckPoint = status.check_point;
  record.dwWaitHint = status.wait_hint;
  if (!::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &record)) {
    remember_last_error();
    return false;
  }
  std::function<void(const ServiceStatus&)> observer;
  {
    std::lock_guard lock(registration().mutex);
    observer = registration().observer;
  }
  if (observer) observer(status);
  return true;
}

std::uint32_t get_last_error() { return last_error; }

std::string error_text(std::uint32_t error) {
  return os::error_text(static_cast<os::ErrorCode>(error));
}

void observe_status_reports(std::function<void(const ServiceStatus&)> observer) {
  std::lock_guard lock(registration().mutex);
  registration().observer = std::move(observer);
}

}  // namespace tessarune::host
