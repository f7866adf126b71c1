// On Linux systemd's journal keeps standard output, where every one of these lines already goes.
#include "platform/event_log.hpp"

namespace tessarune::event_log {

void service_started() {}
void service_stopped() {}
void start_failed(std::string_view) {}
void log_write_failed(std::string_view) {}

}  // namespace tessarune::event_log
