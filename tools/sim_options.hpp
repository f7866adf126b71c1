// sim_options: the command line of zefvx-sim.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "sim_script.hpp"

namespace tessarune::tools {

struct SimOptions {
  std::string host;
  std::string port;
  std::vector<SimStep> steps;  // from the command line, in the order given
  std::optional<std::string> script_path;
  bool crlf = false;
  std::chrono::milliseconds timeout{7000};
  std::chrono::milliseconds grace{300};
  std::optional<std::uint32_t> watchdog_minutes;
  std::chrono::milliseconds watchdog_every{60'000};
  std::chrono::milliseconds hold{0};
  unsigned connections = 1;
  bool quiet = false;
  bool help = false;

  // "HOST:PORT" as the user wrote it, for messages.
  std::string address() const;
};

// The command-line help text.
extern const char* const sim_usage;

// Reads the arguments after the program name. Returns the options, or the text of a usage error
// (without the program name) for an unknown option, a missing or malformed value or a missing
// HOST:PORT.
tl::expected<SimOptions, std::string> parse_sim_args(const std::vector<std::string>& args);

}  // namespace tessarune::tools
