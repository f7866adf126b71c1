// sim_run: one zefvx-sim connection: connect, kick, send every segment, judge replies, hold on.
#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "sim_options.hpp"

namespace tessarune::tools {

// Exit statuses, worst last, so the worst of several connections is the maximum.
enum class SimStatus { Pass = 0, Failed = 1, ConnectionError = 2 };

struct SimTally {
  unsigned sent = 0;
  unsigned ok = 0;
  unsigned error = 0;       // "ERROR", or a reply that is neither OK nor ERROR
  unsigned missing = 0;     // no reply within the timeout
  unsigned unexpected = 0;  // a reply where none was due

  SimTally& operator+=(const SimTally& other);
};

struct SimResult {
  SimStatus status = SimStatus::Pass;
  SimTally tally;
};

// Where a connection's lines go. Called from the connection's thread, so with several
// connections both must be safe to call from several threads at once.
struct SimOutput {
  std::function<void(const std::string&)> report;  // one line per segment sent
  std::function<void(const std::string&)> error;   // connection failures, "zefvx-sim: ..."
};

// Runs options.steps on a new connection to options.host and options.port, on blocking POSIX
// sockets with poll, in the caller's thread (zefvx-sim gives each connection one). `index`
// (from 1) names the connection in its lines when options.connections is above 1. `stop` cuts the
// hold short and, between segments, ends the run as failed. Never throws.
SimResult run_connection(const SimOptions& options, unsigned index, const SimOutput& output,
                         const std::atomic<bool>& stop);

}  // namespace tessarune::tools
