// event_log: the few events an administrator looks for outside our own log file, above all when
// that file is what failed. On Windows they go to the Application event log under the source
// "tessarune" (registered by the MSI, texts from the message table built into the exe); on
// Linux the journal already holds every line of standard output, so these do nothing.
//
// Never throws and never blocks for long: a failing event log must not stop the service.
#pragma once
#include <string_view>

namespace tessarune::event_log {

void service_started();
void service_stopped();
// The service could not start: `reason` is the text also written to the log, when there is one.
void start_failed(std::string_view reason);
// Our own log file could not be written (or rolled); `reason` says why. The log calls it once
// per failing stretch, at most once a minute, so that the Application log, whose size the whole
// machine shares, is not flooded.
void log_write_failed(std::string_view reason);

}  // namespace tessarune::event_log
