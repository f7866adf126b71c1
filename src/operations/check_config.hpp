// check_config: the command line (--check-config, --help, --version): checks the settings and
// the files they name before a restart, so that a typo shows as a finding and not as a stopped
// service.
#pragma once
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"

namespace tessarune::check_config {

inline constexpr int exit_valid = 0;
inline constexpr int exit_invalid = 2;  // the status of a start-up that failed
inline constexpr int exit_usage = 64;
inline constexpr int exit_unavailable = 69;  // --online: the back end did not answer as it should

// The example settings a fresh install carries; the check asks for them to be replaced.
inline constexpr std::string_view example_token = "change-me";
inline constexpr std::string_view example_rest_api_url = "http://127.0.0.1:7380/api";

// What the checks found: one text per problem, never holding the bearer token.
struct Report {
  std::string settings_path;                   // as named (or "settings" when unknown)
  std::optional<settings::Settings> settings;  // when the file could be read and parsed
  std::vector<std::string> findings;
};

// Reads the settings at `settings_path` (TESSARUNE_CONFIG_FILE when absent) with the start-up's
// reader and parser and checks every value: ServerAddress parses and resolves, RestApiUrl is an
// http or https URL with a host, the token is sendable as a header and not the example, ZefFile
// loads as definitions, the log directory (TESSARUNE_LOG_LOCATION, when set) exists or can be
// made and takes a file, AllowedSenders and StatusAddress are valid, TrustedCaFile holds only
// certificates (and a root among them where the TLS library trusts nothing short of one),
// ProxyUrl is an http proxy's URL and StateFile's directory exists (or can be made) and takes a
// file.
Report check_settings(const std::optional<std::string>& settings_path);

// Runs the command line given after the program name (not empty) and returns the exit status:
//   --check-config [--settings PATH] [--online]
//       findings on `err`, one line each, a one-line summary on `out`; 0 when valid, 2 when not.
//       --online also reads the back end's locations once with the token and prints the outcome;
//       69 when that fails.
//   --help, --version
// Anything else (`--console` with anything beside it included): the fault and the usage on `err`,
// 64.
int run_command_line(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

// True for the one command line that is not a command but the service itself: `--console`, alone.
bool is_console_run(std::span<const std::string_view> args);

}  // namespace tessarune::check_config
