// `tessarune --console` on Windows: each of the console's stop events must reach the service's
// control handler as STOP, whenever it comes, and the run must end the way a service's does. The
// events are handed to the console's routine as the system would, on a thread of their own; the
// end-to-end suite sends the real Ctrl+C to tessarune.exe under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/host.hpp"
#include "platform/host_windows.hpp"
#include "support/eventually.hpp"

namespace tessarune::host {
namespace {

using namespace std::chrono_literals;

// What the service main below saw and did; reset before each run.
struct RunState {
  std::atomic<bool> register_after_event{false};
  std::atomic<bool> entered{false};  // the service main runs
  std::atomic<bool> event_handed_over{false};
  std::atomic<bool> running{false};
  std::atomic<std::uint32_t> control{0};
};
RunState state;

std::uint32_t record_control(std::uint32_t control, std::uint32_t, void*, void*) {
  state.control = control;
  return no_error;
}

// Registers (after the event, when told to), reports RUNNING, waits (bounded) for a control and
// reports STOPPED.
void service_main(std::uint32_t, char**) {
  state.entered = true;
  if (state.register_after_event)
    testing::eventually([] { return state.event_handed_over.load(); }, 10s);
  const StatusHandle handle =
      register_service_ctrl_handler_ex(service_name, record_control, nullptr);
  if (handle == 0) return;
  ServiceStatus status{service_win32_own_process, service_running, service_accept_stop};
  if (!set_service_status(handle, status)) return;
  state.running = true;
  testing::eventually([] { return state.control != 0; }, 10s);
  status.current_state = service_stopped;
  status.controls_accepted = 0;
  [[maybe_unused]] const bool reported = set_service_status(handle, status);
}

TEST(ConsoleRun, EachStopEventStopsTheRunWheneverItComes) {
  struct Case {
    const char* name;
    DWORD event;
    bool before_registration;  // while the service main is still starting
  };
  const Case cases[] = {
      {"Ctrl+C", CTRL_C_EVENT, false},
      {"Ctrl+Break", CTRL_BREAK_EVENT, false},
      {"console closed", CTRL_CLOSE_EVENT, false},
      {"Ctrl+C while starting", CTRL_C_EVENT, true},
  };
  const ServiceTableEntry table[] = {{service_name, service_main}, {nullptr, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.register_after_event = c.before_registration;
    state.entered = false;
    state.event_handed_over = false;
    state.running = false;
    state.control = 0;
    std::vector<std::uint32_t> states;
    observe_status_reports(
        [&](const ServiceStatus& status) { states.push_back(status.current_state); });
    std::atomic<bool> dispatcher_returned{false};
    BOOL answer = FALSE;
    bool run_over_at_answer = false;
    std::thread console([&] {
      // The event comes during the run: while the service main starts, or once it runs. (Before
      // the dispatcher starts, no console routine is installed yet to be called.)
      if (c.before_registration) {
        testing::eventually([] { return state.entered.load(); }, 10s);
      } else {
        testing::eventually([] { return state.running.load(); }, 10s);
      }
      answer = console_control(c.event);
      run_over_at_answer = dispatcher_returned;
      state.event_handed_over = true;
    });
    EXPECT_TRUE(start_console_dispatcher(table)) << get_last_error();
    dispatcher_returned = true;
    console.join();
    observe_status_reports({});
    EXPECT_EQ(answer, TRUE);
    EXPECT_EQ(state.control, control_stop);
    EXPECT_EQ(states, (std::vector<std::uint32_t>{service_running, service_stopped}));
    // The system ends the process once a close event's routine returns: not before the run did.
    if (c.event == CTRL_CLOSE_EVENT) {
      EXPECT_TRUE(run_over_at_answer);
    }
  }
  // After the run an event is only answered; one the console does not stop for is left to others.
  EXPECT_EQ(console_control(CTRL_C_EVENT), TRUE);
  EXPECT_EQ(console_control(0x7f), FALSE);
}

TEST(ConsoleRun, OnlyItsOwnServiceNameRegisters) {
  static std::uintptr_t wrong_name_handle = 1;
  static std::uint32_t error = 0;
  const ServiceTableEntry table[] = {{service_name,
                                      [](std::uint32_t, char**) {
                                        wrong_name_handle = register_service_ctrl_handler_ex(
                                            "other", record_control, nullptr);
                                        error = get_last_error();
                                      }},
                                     {nullptr, nullptr}};
  EXPECT_TRUE(start_console_dispatcher(table));
  EXPECT_EQ(wrong_name_handle, 0u);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
}

}  // namespace
}  // namespace tessarune::host
