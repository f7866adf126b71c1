#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tessarune::text {
namespace {

TEST(ParseU32, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"0", 0u},
      {"+7", 7u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", {}},
      {"", {}},
      {"+", {}},
      {"++1", {}},
      {"-1", {}},
      {" 1", {}},
      {"1 ", {}},
      {"0x10", {}},
      {"00000000000000000000004294967295", 4294967295u},
      {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u32(c.text), c.expected);
  }
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quoted("Hall"), "\"Hall\"");
  EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quoted("t\tr\rn\n"), "\"t\\tr\\rn\\n\"");
  EXPECT_EQ(debug_quoted(std::string("\x01\x7f", 2)), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(debug_quoted("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x94\xA5", true},
      {"\xE9", false},              // ISO 8859-1 e-acute
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
  }
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
  EXPECT_EQ(utf8_prefix("abcdef", 4), "abcd");
  EXPECT_EQ(utf8_prefix("abc", 4), "abc");
  // "a" then e-acute (2 bytes): a cut at 2 would split it.
  EXPECT_EQ(utf8_prefix("a\xC3\xA9z", 2), "a");
  EXPECT_EQ(utf8_prefix("a\xC3\xA9z", 3), "a\xC3\xA9");
  // A 4-byte character cut anywhere inside backs off to before it.
  EXPECT_EQ(utf8_prefix("\xF0\x9F\x94\xA5", 3), "");
}

TEST(Latin1, HighBytesBecomeTwoByteUtf8) {
  std::string out;
  append_latin1_as_utf8(out, "\xE9\xEB!");
  EXPECT_EQ(out, "\xC3\xA9\xC3\xAB!");
}

}  // namespace
}  // namespace tessarune::text
