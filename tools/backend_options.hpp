// backend_options: the command line of tessarune-backend.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "backend_faults.hpp"
#include "backend_model.hpp"

namespace tessarune::tools {

struct BackendOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 7380;  // 0: any free port
  BackendConfig config;
  std::vector<Fault> faults;  // from --fail and --delay, in the order given
  std::string record;         // "" for none
  bool quiet = false;
  bool help = false;
};

// The command-line help text.
extern const char* const backend_usage;

// Reads the arguments after the program name; `token_from_env` is TESSARUNE_BACKEND_TOKEN's value
// when it is set. Returns the options, or the text of a usage error (without the program name)
// for an unknown option, a missing or malformed value, or a listening address other than
// loopback without a token.
tl::expected<BackendOptions, std::string> parse_backend_args(
    const std::vector<std::string>& args, std::optional<std::string> token_from_env);

}  // namespace tessarune::tools
