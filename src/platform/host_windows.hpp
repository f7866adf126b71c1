// host_windows: what the Windows host has beyond host.hpp, shown for its tests: the routine the
// console calls, on a thread of its own, for each of its events during a `--console` run.
#pragma once
#include <windows.h>

namespace tessarune::host {

// How long the routine waits after a close, log-off or shutdown event's run has ended, so that
// the program's own exit, with its status, comes before the system ends the process.
inline constexpr DWORD console_exit_grace_ms = 5000;

// Ctrl+C and Ctrl+Break: STOP to the registered handler (or to the handler registered next, when
// there is none yet), and TRUE. A close, log-off or shutdown: the same, returning only once the
// run has ended (or 20 s have passed) and the grace above with it. Any other event: FALSE.
BOOL WINAPI console_control(DWORD event);

}  // namespace tessarune::host
