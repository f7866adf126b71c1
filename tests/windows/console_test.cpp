// `tessarune --console` on Windows: the console's own stop events must reach the service's control
// handler as STOP, and the run must end the way a service's does. The events are raised on a
// console of this program's own, as a user's Ctrl+C or Ctrl+Break would.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host.hpp"
#include "support/platform.hpp"

namespace tessarune::host {
namespace {

using namespace std::chrono_literals;

std::atomic<std::uint32_t> control_seen{0};
std::atomic<bool> running{false};

std::uint32_t record_control(std::uint32_t control, std::uint32_t, void*, void*) {
  control_seen = control;
  return no_error;
}

// Registers, reports RUNNING, waits (bounded) for a control and reports STOPPED.
void waiting_service_main(std::uint32_t, char**) {
  const StatusHandle handle =
      register_service_ctrl_handler_ex(service_name, record_control, nullptr);
  if (handle == 0) return;
  ServiceStatus status{service_win32_own_process, service_running, service_accept_stop};
  if (!set_service_status(handle, status)) return;
  running = true;
  for (int i = 0; i < 500 && control_seen == 0; ++i) std::this_thread::sleep_for(20ms);
  status.current_state = service_stopped;
  status.controls_accepted = 0;
  [[maybe_unused]] const bool reported = set_service_status(handle, status);
}

TEST(ConsoleRun, CtrlCAndCtrlBreakStopTheRun) {
  if (testing::under_wine()) {
    // The end-to-end suite stops tessarune.exe with Wine's own Ctrl+C (SIGINT) instead.
    GTEST_SKIP() << "Wine delivers no event raised with GenerateConsoleCtrlEvent";
  }
  // The test program may have no console (under Wine it has none): one of its own, then.
  if (::GetConsoleWindow() == nullptr) ::AllocConsole();
  const ServiceTableEntry table[] = {{service_name, waiting_service_main}, {nullptr, nullptr}};
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    SCOPED_TRACE(event == CTRL_C_EVENT ? "Ctrl+C" : "Ctrl+Break");
    control_seen = 0;
    running = false;
    std::vector<std::uint32_t> states;
    observe_status_reports(
        [&](const ServiceStatus& status) { states.push_back(status.current_state); });
    std::thread user([event] {
      for (int i = 0; i < 500 && !running; ++i) std::this_thread::sleep_for(20ms);
      ::GenerateConsoleCtrlEvent(event, 0);
    });
    EXPECT_TRUE(start_console_dispatcher(table)) << get_last_error();
    user.join();
    observe_status_reports({});
    EXPECT_EQ(control_seen, control_stop);
    EXPECT_EQ(states, (std::vector<std::uint32_t>{service_running, service_stopped}));
  }
}

TEST(ConsoleRun, OnlyItsOwnServiceNameRegisters) {
  static std::uint32_t wrong_name_handle = 1;
  static std::uint32_t error = 0;
  const ServiceTableEntry table[] = {
      {service_name,
       [](std::uint32_t, char**) {
         wrong_name_handle = static_cast<std::uint32_t>(
             register_service_ctrl_handler_ex("other", record_control, nullptr));
         error = get_last_error();
       }},
      {nullptr, nullptr}};
  EXPECT_TRUE(start_console_dispatcher(table));
  EXPECT_EQ(wrong_name_handle, 0u);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
}

}  // namespace
}  // namespace tessarune::host
