// Not written yet: the Application event log entries come with their message table.
#include "event_log.hpp"

namespace tessarune::event_log {

void service_started() {}
void service_stopped() {}
void start_failed(std::string_view) {}
void log_write_failed(std::string_view) {}

}  // namespace tessarune::event_log
