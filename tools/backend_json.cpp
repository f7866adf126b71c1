/*
 * Wraps the JSON library so that a malformed body or a missing or mistyped member comes back as an
 * error text a handler can send, not as an exception.
 */
#include "backend_json.hpp"

#include <fmt/format.h>

namespace tessarune::tools {

using nlohmann::json;

// Paths and bodies may hold bytes that are not UTF-8; the state must still be writable.
std::string dump(const json& value, int indent) {
  // The false leaves non-ASCII characters unescaped; a negative indent puts everything on one
  // line.
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

tl::expected<json, std::string> parse_object(const std::string& body) {
  json value;
  try {
    value = json::parse(body);
  } catch (const json::exception& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
  // Arrays, numbers and null parse as valid JSON, so they need this check before callers look up
  // members.
  if (!value.is_object()) return tl::make_unexpected(std::string("the body is not a JSON object"));
  return value;
}

tl::expected<std::vector<std::string>, std::string> string_members(
    const json& object, std::initializer_list<const char*> names) {
  std::vector<std::string> values;
  for (const char* name : names) {
    auto it = object.find(name);
    if (it == object.end()) return tl::make_unexpected(fmt::format("missing member \"{}\"", name));
    if (!it->is_string()) {
      return tl::make_unexpected(fmt::format("member \"{}\" is not a string", name));
    }
    values.push_back(it->get<std::string>());
  }
  return values;
}

}  // namespace tessarune::tools
