// host: the platform's service dispatcher, the one part of the program a port replaces. The
// declarations here are platform-neutral and shaped like the Windows service control manager: a
// dispatcher started with a one-entry table, a control handler registered with a context, status
// reports and a last-error value. Each platform implements them in host_<platform>.cpp;
// service_main.hpp holds the service's own main and program entry, which are the same everywhere.
//
// Linux has no service control manager, so host_linux.cpp is our own with that shape: it runs
// the service main on a thread of its own, turns SIGTERM and SIGINT into STOP, and tells systemd
// about the running and stopping states when NOTIFY_SOCKET is set.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tessarune::host {

inline constexpr const char* service_name = "tessarune";

// Values of the service status record and control codes, as the Windows manager defines them.
inline constexpr std::uint32_t service_win32_own_process = 0x10;
inline constexpr std::uint32_t service_stopped = 1;
inline constexpr std::uint32_t service_start_pending = 2;
inline constexpr std::uint32_t service_stop_pending = 3;
inline constexpr std::uint32_t service_running = 4;
inline constexpr std::uint32_t service_accept_stop = 0x1;
inline constexpr std::uint32_t service_accept_shutdown = 0x4;

inline constexpr std::uint32_t control_stop = 1;
inline constexpr std::uint32_t control_pause = 2;
inline constexpr std::uint32_t control_continue = 3;
inline constexpr std::uint32_t control_interrogate = 4;
inline constexpr std::uint32_t control_shutdown = 5;
inline constexpr std::uint32_t control_preshutdown = 15;

inline constexpr std::uint32_t no_error = 0;
inline constexpr std::uint32_t error_call_not_implemented = 120;
inline constexpr std::uint32_t error_service_specific_error = 1066;

struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

using ServiceMainFunction = void (*)(std::uint32_t argc, char** argv);
using HandlerFunction = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type,
                                          void* event_data, void* context);

struct ServiceTableEntry {
  const char* service_name;
  ServiceMainFunction service_main;
};

// Opaque handle of a registered control handler; never 0 on success.
using StatusHandle = std::uintptr_t;

// Made first in the program, before any other thread exists. On Linux: blocks SIGTERM and
// SIGINT in the calling thread (and so in every thread it starts later) so that only the
// dispatcher takes them, ignores SIGPIPE so a peer that vanished cannot kill us, and SIGXFSZ so
// a file-size limit only fails the log's writes.
void prepare_process();

// Runs the service of the table's first entry (the table ends with an entry of nulls): starts its
// service main on a new thread and delivers STOP to the registered handler, on this thread, when
// the platform asks the service to stop (on Linux: for every SIGTERM or SIGINT). Returns true once
// the service main has returned; false (with the last error set) when the table is malformed or
// the platform's stop requests cannot be taken over.
[[nodiscard]] bool start_service_ctrl_dispatcher(const ServiceTableEntry* table);
// The same run in a console, for an operator at a site: no service manager is involved, status
// reports are only recorded, and the console's own ways to end a program (Ctrl+C, Ctrl+Break,
// closing the console, a log-off or shutdown) are delivered as STOP. On Linux the dispatcher above
// already runs in the foreground and takes Ctrl+C: the same call.
[[nodiscard]] bool start_console_dispatcher(const ServiceTableEntry* table);
// 0 (with the last error set) when the name is not the service's or the handler is null.
[[nodiscard]] StatusHandle register_service_ctrl_handler_ex(const char* name,
                                                            HandlerFunction handler, void* context);
// Records the status and passes it on to the platform (on Linux: to systemd, as READY=1 for
// running and STOPPING=1 for stop pending, each once; the stopped report carries EXIT_STATUS).
// False (with the last error set) for a handle that was not registered.
[[nodiscard]] bool set_service_status(StatusHandle handle, const ServiceStatus& status);
// The error code of this thread's last failed call above, and the platform's text for a code.
[[nodiscard]] std::uint32_t get_last_error();
[[nodiscard]] std::string error_text(std::uint32_t error);
// How long the start tries its port again while it is in use (or its address not yet assigned).
// Under Windows's service manager as long as TIME_WAIT can last (4 minutes): a restart while
// ZefVX is connected meets the last run's connections there, and a boot may start the service
// before its LAN address is up. Elsewhere (Linux, a console run) a moment.
[[nodiscard]] std::chrono::milliseconds start_bind_patience();
// True when the platform's service manager runs the service (on Windows, not a console run): what
// only a service asks of the system (to keep it awake) is asked then.
[[nodiscard]] bool under_service_manager();
// Called with every status that set_service_status passed on, on the reporting thread, after the
// platform took it; an empty function stops it. For tests that must see a report the moment it
// is made, not only the last one.
void observe_status_reports(std::function<void(const ServiceStatus&)> observer);

}  // namespace tessarune::host
