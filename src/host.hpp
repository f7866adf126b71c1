// host: the service host. On Linux there is no service control manager, so this module is our
// own with the same shape: a dispatcher started with a one-entry table, a control handler
// registered with a context, status reports and a last-error value. The dispatcher runs the
// service main on a thread of its own, turns SIGTERM and SIGINT into STOP, and tells systemd
// about the running and stopping states when NOTIFY_SOCKET is set.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "stop_signal.hpp"

namespace tessarune::host {

inline constexpr const char* service_name = "tessarune";

// Values of the service status record and control codes, as the Windows manager defines them.
inline constexpr std::uint32_t service_win32_own_process = 0x10;
inline constexpr std::uint32_t service_stopped = 1;
inline constexpr std::uint32_t service_running = 4;
inline constexpr std::uint32_t service_accept_stop = 0x1;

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

// Runs the service of the table's first entry (the table ends with an entry of nulls): starts its
// service main on a new thread and delivers STOP to the registered handler, on this thread, for
// every SIGTERM or SIGINT. Returns true once the service main has returned; false (with the last
// error set) when the table is malformed or signals cannot be taken over. The calling thread must
// block SIGTERM and SIGINT before any other thread exists (block_stop_signals does).
bool start_service_ctrl_dispatcher(const ServiceTableEntry* table);
StatusHandle register_service_ctrl_handler_ex(const char* name, HandlerFunction handler,
                                              void* context);
// Records the status and, under systemd, reports READY=1 for running and STOPPING=1 for stopped.
bool set_service_status(StatusHandle handle, const ServiceStatus& status);
std::uint32_t get_last_error();
// The last status reported through set_service_status, if any.
std::optional<ServiceStatus> last_reported_status();

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread it starts later) so that
// only the dispatcher takes them, and ignores SIGPIPE so a peer that vanished cannot kill us.
void block_stop_signals();

// The control handler's context: it owns the stop signal's sender, which is released (and so
// raised) after STOP, SHUTDOWN or PRESHUTDOWN. The context object itself stays alive for the whole
// dispatcher run, so a control that arrives after the release finds an empty sender, not freed
// memory.
struct HandlerContext {
  std::mutex mutex;
  std::optional<stop_signal::StopSender> sender;
};

// The control handler of tessarune; `context` is the HandlerContext that owns the stop sender.
std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                              void* context);

// The service main of tessarune.
void service_main(std::uint32_t argc, char** argv);

// Program entry: log set-up, then the dispatcher. 0 after a requested stop, 2 after the
// application failed by itself, 1 when logging or the dispatcher could not be set up.
int program_main();

}  // namespace tessarune::host
