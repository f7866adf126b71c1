// backend_json: the JSON rules the parts of tessarune-backend share: bodies read, values written.
#pragma once
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace tessarune::tools {

// `value` as JSON text; bytes that are not UTF-8 become replacement characters, never a throw.
std::string dump(const nlohmann::json& value, int indent = -1);

// Parses `body` as one JSON object. Returns the parser's text, or "the body is not a JSON
// object", on failure.
tl::expected<nlohmann::json, std::string> parse_object(const std::string& body);

// Reads the named string members of `object` in order. Returns the text of the first failure
// (`missing member "x"`, `member "x" is not a string`) otherwise.
tl::expected<std::vector<std::string>, std::string> string_members(
    const nlohmann::json& object, std::initializer_list<const char*> names);

}  // namespace tessarune::tools
