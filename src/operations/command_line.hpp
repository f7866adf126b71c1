// command_line: what the program does when started with arguments: the settings check
// (--check-config), --help and --version; `--console` alone is the service itself.
#pragma once
#include <iosfwd>
#include <span>
#include <string_view>

namespace tessarune::command_line {

inline constexpr int exit_valid = 0;
inline constexpr int exit_invalid = 2;  // the status of a start-up that failed
inline constexpr int exit_usage = 64;
inline constexpr int exit_unavailable = 69;  // --online: the back end did not answer as it should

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

}  // namespace tessarune::command_line
