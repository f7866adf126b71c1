// sim_script: what zefvx-sim is asked to do: its command line, the escaped segment notation and
// the script file, kept apart from the socket code so they can be tested as plain text rules.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tessarune::tools {

// One segment to send, without its line end.
struct SimStep {
  std::string segment;
  // False for a segment the peer must not answer (one it cannot decode).
  bool expect_reply = true;

  friend bool operator==(const SimStep&, const SimStep&) = default;
};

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

// Turns the escaped notation into raw bytes: \r \n \t \\ and \xHH (two hex digits, any case);
// every other byte stands for itself. Returns an error text for an unknown escape, a lone
// trailing backslash or a \x without two hex digits.
tl::expected<std::string, std::string> unescape_segment(std::string_view text);

// The inverse of unescape_segment for display: printable ASCII stays, the backslash and the
// control characters of the notation get their escapes, every other byte becomes \xHH.
std::string escape_segment(std::string_view bytes);

// Reads a script: one segment per line in the escaped notation; a line starting with "~" holds a
// segment that must get no reply (the rest of the line); lines that are empty, hold only spaces
// and tabs, or start with "#" are skipped; a CR before the LF is dropped. Returns an error text
// naming the line number of the first bad line.
tl::expected<std::vector<SimStep>, std::string> parse_script(std::string_view text);

// The watchdog message for `minutes`, as ZefVX writes it (with its trailing space).
std::string watchdog_segment(std::uint32_t minutes);

}  // namespace tessarune::tools
