// text: the small text rules that several modules share (numbers on the wire, quoting in log
// lines, UTF-8 checks and byte cuts, white space at the ends), kept in one place so they cannot
// drift apart.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tessarune::text {

// Reads an unsigned 32-bit decimal number: an optional single "+", then one or more ASCII digits
// and nothing else. Leading zeros are allowed. Returns nullopt for anything else, including
// values above 4294967295, spaces, signs other than one leading "+", and the empty text.
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view text);

// Writes `text` in double quotes for a debug rendering: the quotation mark and the backslash are
// escaped with a backslash, tab, carriage return, line feed and NUL as \t \r \n \0, other ASCII
// control characters and DEL as \u{hex}. Everything else (UTF-8 included) is copied unchanged.
std::string debug_quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// One field of a record's text in the log: its value quoted as by append_quoted, or as given.
struct DebugField {
  std::string_view name;
  std::string_view value;
  bool quoted = true;
};
// `Type { name: "value", flag: true }`, the form every record the log shows takes.
std::string debug_record(std::string_view type, std::initializer_list<DebugField> fields);

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The longest prefix of `utf8` that is at most `max_bytes` long and does not end inside a
// multi-byte character, so the result stays valid UTF-8 when the input was.
[[nodiscard]] std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes);
// Shortens `text` in place to its utf8_prefix: the one cut of every length limit on a record.
void cut_utf8(std::string& text, std::size_t max_bytes);

// `text` without the spaces, tabs, carriage returns and line feeds at either end: XML's white
// space, which is also all that can pad an HTTP header line and its line end.
[[nodiscard]] std::string_view trim(std::string_view text);

// True when `a` and `b` are equal with ASCII letters compared without case: the rule of URL
// schemes and HTTP header names, which no locale may change.
[[nodiscard]] bool equals_ignoring_case(std::string_view a, std::string_view b);

// Reads every byte as the character with the same code point (ISO 8859-1) and writes it as UTF-8.
void append_latin1_as_utf8(std::string& out, std::string_view bytes);

// True when `value` may stand in an HTTP header as it is: tab and printable ASCII only, so that it
// can neither end its header line nor smuggle bytes a peer might misread.
[[nodiscard]] bool is_sendable_header_value(std::string_view value);

}  // namespace tessarune::text
