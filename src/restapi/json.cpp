/*
 * Turns small records into JSON request bodies and reads JSON list answers back into rows of text.
 * Flat objects are normally put together by hand, with a json value and its dump as the route for
 * text that is not valid UTF-8. Reading is event driven: the nlohmann parser pulls the body
 * through an iterator and calls a handler, whose state decides which value may come next and what
 * is skipped. Iterator and handler share one pointer to the furthest byte read, from which faults
 * get their line and column.
 */
#include "restapi/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/text.hpp"

namespace tessarune::restapi {

// The json object keeps its members in a sorted map, which gives the byte order. For dump, -1
// means no line breaks or indentation, and false leaves non-ASCII characters as plain UTF-8.
std::string write_json(const nlohmann::json& value) {
  // Every text that reaches a body is valid UTF-8 by construction (cuts back off to whole
  // characters, names come from a parsed XML file); should a stray byte still get through, U+FFFD
  // keeps the body well-formed instead of failing the call.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Copies runs of plain bytes in one go and breaks a run only at a byte that needs escaping: for a,
// newline, b it appends "a", then \n as two characters, then "b" from the tail append after the
// loop. Bytes from 0x80 up pass through unchecked, so the caller must have tested the text. The
// escapes have to match those of dump.
void append_json_text(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character without this cast.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    out += '\\';
    switch (c) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '\b':
        out += 'b';
        break;
      case '\t':
        out += 't';
        break;
      case '\n':
        out += 'n';
        break;
      case '\f':
        out += 'f';
        break;
      case '\r':
        out += 'r';
        break;
      default:
        out += "u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
  }
  out.append(text, plain);
  out += '"';
}

}  // namespace

// The fast path writes members in the order given, while the fallback's map sorts them, so the two
// agree only if the names arrive sorted and without duplicates.
std::string write_flat_json(std::initializer_list<JsonMember> members) {
  const bool all_utf8 = std::all_of(members.begin(), members.end(), [](const JsonMember& m) {
    const auto* text = std::get_if<std::string_view>(&m.value);
    return text == nullptr || text::is_valid_utf8(*text);
  });
  if (!all_utf8) {
    // The rare stray byte takes the long way, for write_json's replacement of it.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& m : members) {
      std::visit([&](const auto& v) { object[std::string(m.name)] = v; }, m.value);
    }
    return write_json(object);
  }
  std::string out;
  out.reserve(256);
  out += '{';
  for (const auto& m : members) {
    // A size above 1 means a member already follows the brace; an empty list gives {}.
    if (out.size() > 1) out += ',';
    append_json_text(out, m.name);
    out += ':';
    if (const auto* text = std::get_if<std::string_view>(&m.value)) {
      append_json_text(out, *text);
    } else if (const auto* flag = std::get_if<bool>(&m.value)) {
      out += *flag ? "true" : "false";
    } else {
      out += std::to_string(std::get<std::uint32_t>(m.value));
    }
  }
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading list answers.

namespace {

// `offset` counts the bytes consumed, so the column is that of the last one, counted in bytes from
// 1. With a newline at index 1 and offset 5, the line is 2, line_start is 2 and the column is 3.
// An offset just after a newline would give column 0 and is raised to 1; one past the end is
// clamped.
std::string with_position(std::string_view description, std::string_view body, std::size_t offset) {
  offset = std::min(offset, body.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (body[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = std::max<std::size_t>(1, offset - line_start);
  return fmt::format("Failed to read JSON: {} at line {} column {}", description, line, column);
}

// Counts how far the JSON lexer has read, so that semantic errors can name a position too.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at;
  // Points outside the iterator because the parser works on its own copies; all of them report to
  // the same place, and it never moves backwards.
  const char** furthest;

  reference operator*() const { return *at; }
  TrackingIterator& operator++() {
    ++at;
    if (at > *furthest) *furthest = at;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const TrackingIterator& other) const { return at == other.at; }
};

// SAX handler for {"<list>":[{"<field>":"<text>",...},...]}. It stops at the first fault and
// keeps its description; the lexer's own errors come through parse_error.
class ListReader {
 public:
  using json = nlohmann::json;

  ListReader(const ListShape& shape, std::string_view body, const char** furthest)
      : shape_(shape),
        body_(body),
        furthest_(furthest),
        row_(shape.fields.size()),
        seen_(shape.fields.size()) {}

  std::vector<std::vector<std::string>>& rows() { return rows_; }
  const std::optional<std::string>& error() const { return error_; }

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(json::number_integer_t value) {
    return number(fmt::format("integer `{}`", value));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return number(fmt::format("integer `{}`", value));
  }
  bool number_float(json::number_float_t, const std::string& raw) {
    return number(fmt::format("floating point `{}`", raw));
  }
  bool binary(json::binary_t&) { return scalar("bytes"); }

  bool string(std::string& value) {
    if (skipping()) return true;
    if (state_ == State::Field) {
      row_[field_] = std::move(value);
      state_ = State::ItemKeys;
      return true;
    }
    return scalar("string " + text::debug_quoted(value));
  }

  bool start_object(std::size_t) {
    if (enter_skipped()) return true;
    switch (state_) {
      case State::Root:
        state_ = State::RootKeys;
        return true;
      case State::Items:
        // Only the marks are reset. Old texts in row_ can stay, since end_object rejects an item
        // unless each field was seen again.
        std::fill(seen_.begin(), seen_.end(), false);
        state_ = State::ItemKeys;
        return true;
      default:
        return wrong_type("map");
    }
  }

  bool start_array(std::size_t) {
    if (enter_skipped()) return true;
    if (state_ != State::List) return wrong_type("sequence");
    state_ = State::Items;
    return true;
  }

  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
    if (state_ == State::RootKeys) {
      // Unknown members may repeat freely; the duplicate checks cover known names only.
      if (name != shape_.list_member) return skip_next();
      if (list_seen_) return fail(fmt::format("duplicate field `{}`", name));
      list_seen_ = true;
      state_ = State::List;
      return true;
    }
    auto it = std::find(shape_.fields.begin(), shape_.fields.end(), name);
    if (it == shape_.fields.end()) return skip_next();
    field_ = static_cast<std::size_t>(it - shape_.fields.begin());
    if (seen_[field_]) return fail(fmt::format("duplicate field `{}`", name));
    seen_[field_] = true;
    state_ = State::Field;
    return true;
  }

  bool end_object() {
    if (skip_depth_ > 0) return leave_skipped();
    if (state_ == State::RootKeys) {
      if (!list_seen_) return fail(fmt::format("missing field `{}`", shape_.list_member));
      state_ = State::Done;
      return true;
    }
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      if (!seen_[i]) return fail(fmt::format("missing field `{}`", shape_.fields[i]));
    }
    // Copied, not moved: row_ must keep its size, because string() writes the next item's fields
    // by index.
    rows_.push_back(row_);
    state_ = State::Items;
    return true;
  }

  bool end_array() {
    if (skip_depth_ > 0) return leave_skipped();
    // Just the list itself gets here unskipped. Further root members may follow it.
    state_ = State::RootKeys;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    // nlohmann prefixes its own position ("parse error at line 1, column 2: "); ours follows.
    std::string_view what = e.what();
    std::string_view detail = what;
    // The library's bracketed tag spells parse_error with an underscore, so this finds the
    // sentence after it. A text without the phrase, such as a number overflow, is kept whole.
    if (auto at = what.find("parse error"); at != std::string_view::npos) {
      if (auto colon = what.find(": ", at); colon != std::string_view::npos) {
        detail = what.substr(colon + 2);
      }
    }
    // The lexer quotes what it last read, which may be the very bytes that are not UTF-8; the
    // text goes to the log, so that part is left out then.
    if (!text::is_valid_utf8(detail)) detail = detail.substr(0, detail.find("; last read:"));
    error_ = with_position(detail, body_, position);
    return false;
  }

 private:
  enum class State { Root, RootKeys, List, Items, ItemKeys, Field, Done };

  // Asking uses up skip_next_, so each value may ask once. For an unknown member holding
  // [1,{"y":2}], key() sets the flag, the array clears it and raises the depth to 1, and the
  // object raises it to 2. Everything inside is ignored by depth, and the closing brackets bring
  // it back to 0, where the next key counts again.
  bool skipping() {
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    return false;
  }
  bool skip_next() {
    skip_next_ = true;
    return true;
  }
  bool enter_skipped() {
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    return false;
  }
  bool leave_skipped() {
    --skip_depth_;
    return true;
  }

  bool scalar(std::string_view what) { return skipping() || wrong_type(what); }

  // The lexer has read one character past a number to see where it ends; the number's own
  // position is one earlier unless the input ended right after it.
  bool number(const std::string& what) {
    if (skipping()) return true;
    // For {"locations":7} the lexer has read all 15 bytes; the last is a brace, so the offset
    // drops to 14, the column of the 7. A bare 7 ends the input, and its offset stays 1.
    std::size_t offset = consumed();
    if (offset > 0) {
      char last = body_[offset - 1];
      bool part_of_number = (last >= '0' && last <= '9') || last == '.' || last == 'e' ||
                            last == 'E' || last == '+' || last == '-';
      if (!part_of_number) --offset;
    }
    return fail(describe_wrong_type(what), offset);
  }

  bool wrong_type(std::string_view what) { return fail(describe_wrong_type(what)); }

  std::string describe_wrong_type(std::string_view what) const {
    std::string expected;
    switch (state_) {
      case State::Root:
        expected = fmt::format("struct {}", shape_.record_name);
        break;
      case State::List:
        expected = "a sequence";
        break;
      case State::Items:
        expected = fmt::format("struct {}", shape_.item_name);
        break;
      default:
        expected = "a string";
        break;
    }
    return fmt::format("invalid type: {}, expected {}", what, expected);
  }

  std::size_t consumed() const { return static_cast<std::size_t>(*furthest_ - body_.data()); }

  bool fail(std::string description) { return fail(std::move(description), consumed()); }
  bool fail(std::string description, std::size_t offset) {
    error_ = with_position(description, body_, offset);
    return false;
  }

  // Held by reference, like body_'s bytes and furthest_, so all three must outlive the reader.
  const ListShape& shape_;
  std::string_view body_;
  const char** furthest_;
  State state_ = State::Root;
  bool list_seen_ = false;
  bool skip_next_ = false;
  std::size_t skip_depth_ = 0;
  // Index into row_ and seen_, meaningful only while the state is Field.
  std::size_t field_ = 0;
  std::vector<std::string> row_;
  std::vector<bool> seen_;
  std::vector<std::vector<std::string>> rows_;
  std::optional<std::string> error_;
};

}  // namespace

tl::expected<std::vector<std::vector<std::string>>, std::string> read_list(std::string_view body,
                                                                           const ListShape& shape) {
  const char* furthest = body.data();
  ListReader reader(shape, body, &furthest);
  TrackingIterator first{body.data(), &furthest};
  TrackingIterator last{body.data() + body.size(), &furthest};
  bool ok = false;
  try {
    // The parser is strict by default: text after the closing brace is reported through
    // parse_error. A handler that returns false stops it at once, which keeps the first fault's
    // description.
    ok = nlohmann::json::sax_parse(first, last, &reader);
  } catch (const std::exception& e) {
    return tl::make_unexpected(with_position(e.what(), body, body.size()));
  }
  if (!ok || reader.error()) {
    return tl::make_unexpected(
        reader.error().value_or(with_position("unexpected end of input", body, body.size())));
  }
  // rows() returns a reference, so without the move the whole table would be copied.
  return std::move(reader.rows());
}

}  // namespace tessarune::restapi
