// json: the JSON rules the back end's records share: request bodies written byte for byte as the
// back end has always received them, and list answers read with a position in every failure.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace tessarune::restapi {

// Compact, members in ascending byte order, only '"', '\\' and controls below U+0020 escaped.
std::string write_json(const nlohmann::json& value);

// One member of a flat object for write_flat_json: a text, a truth value or a number.
struct JsonMember {
  std::string_view name;
  std::variant<std::string_view, bool, std::uint32_t> value;
};
// The bytes write_json gives for the object of `members`, whose names come in ascending byte
// order. Written straight out: every alarm's body goes through here, and building a json value
// to dump it cost more than the rest of the relaying around the back-end call.
std::string write_flat_json(std::initializer_list<JsonMember> members);

// The shape of a list answer: {"<list_member>":[{"<field>":"<text>", ...}, ...]}. The names
// of the record types only appear in error descriptions.
struct ListShape {
  std::string_view record_name;  // "Locations"
  std::string_view list_member;  // "locations"
  std::string_view item_name;    // "Location"
  std::span<const std::string_view> fields;
};

// Reads a list answer into rows of field texts, in `shape.fields` order. Unknown members are
// skipped at every level. On failure returns the complete "Failed to read JSON: " text.
[[nodiscard]] tl::expected<std::vector<std::vector<std::string>>, std::string> read_list(
    std::string_view body, const ListShape& shape);

}  // namespace tessarune::restapi
