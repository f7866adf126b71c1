// sim_script: what zefvx-sim sends: the escaped segment notation, the script file, the watchdog.
#pragma once
#include <cstdint>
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
