#include "sim_script.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>

namespace tessarune::tools {
namespace {

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

tl::expected<std::string, std::string> unescape_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return tl::make_unexpected(std::string("lone backslash at the end"));
    switch (text[i]) {
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'x': {
        auto high = i + 1 < text.size() ? hex_digit(text[i + 1]) : std::nullopt;
        auto low = i + 2 < text.size() ? hex_digit(text[i + 2]) : std::nullopt;
        if (!high || !low) return tl::make_unexpected(std::string("\\x needs two hex digits"));
        out.push_back(static_cast<char>(*high * 16 + *low));
        i += 2;
        break;
      }
      default:
        return tl::make_unexpected(fmt::format("unknown escape \\{}", text[i]));
    }
  }
  return out;
}

std::string escape_segment(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02X}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

tl::expected<std::vector<SimStep>, std::string> parse_script(std::string_view text) {
  std::vector<SimStep> steps;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A script saved with Windows line ends must not send a stray CR in every segment; a CR that
    // belongs to the segment is written \r.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;
    bool expect_reply = true;
    if (line.front() == '~') {
      expect_reply = false;
      line.remove_prefix(1);
    }
    auto segment = unescape_segment(line);
    if (!segment) {
      return tl::make_unexpected(fmt::format("line {}: {}", line_number, segment.error()));
    }
    steps.push_back({std::move(*segment), expect_reply});
  }
  return steps;
}

std::string watchdog_segment(std::uint32_t minutes) { return fmt::format("[ZEF WD {} ", minutes); }

}  // namespace tessarune::tools
