// service_main: the service's own part of the host, the same on every platform: the program
// entry, the service main that runs the application on its runtime, and the control handler
// that turns a stop request into the stop signal. The platform's dispatcher (host.hpp) calls
// them.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>

#include "host.hpp"
#include "stop_signal.hpp"

namespace tessarune::host {

// The control handler's context: it owns the stop signal's sender, which is released (and so
// raised) after STOP, SHUTDOWN or PRESHUTDOWN. The context object itself stays alive for the whole
// dispatcher run, so a control that arrives after the release finds an empty sender, not freed
// memory.
struct HandlerContext {
  std::mutex mutex;
  std::optional<stop_signal::StopSender> sender;
};

// The control handler of tessarune; `context` is the HandlerContext that owns the stop sender.
[[nodiscard]] std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type,
                                            void* event_data, void* context);

// The service main of tessarune.
void service_main(std::uint32_t argc, char** argv);

// Program entry: log set-up, then the dispatcher. 0 after a requested stop, 2 after the
// application failed by itself, 1 when logging or the dispatcher could not be set up.
[[nodiscard]] int program_main();

}  // namespace tessarune::host
