// The back end's list answers ("/Locations", "/Categories"): any body a back end may send.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "restapi/category.hpp"
#include "restapi/location.hpp"

namespace {

using nlohmann::json;
using tessarune::fuzz::check;
using namespace tessarune::restapi;

using Rows = std::vector<std::vector<std::string>>;

// What an independent reading of the body as a whole JSON value says the list holds, or nullopt
// when the body is no such list. This reading cannot see a member given twice (the last one
// wins), which the list reader refuses.
std::optional<Rows> rows_by_tree(std::string_view body, const char* list,
                                 std::vector<const char*> fields) {
  json tree = json::parse(body.begin(), body.end(), nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) return std::nullopt;
  auto items = tree.find(list);
  if (items == tree.end() || !items->is_array()) return std::nullopt;
  Rows rows;
  for (const auto& item : *items) {
    if (!item.is_object()) return std::nullopt;
    auto& row = rows.emplace_back();
    for (const char* field : fields) {
      auto value = item.find(field);
      if (value == item.end() || !value->is_string()) return std::nullopt;
      row.push_back(value->get<std::string>());
    }
  }
  return rows;
}

void check_error(std::string_view body, const std::string& error) {
  check(error.starts_with("Failed to read JSON: "), "a read error lacks its prefix");
  check(tessarune::text::is_valid_utf8(error), "a read error is not UTF-8");
  auto at = error.rfind(" at line ");
  auto column_at = error.rfind(" column ");
  check(at != std::string::npos && column_at != std::string::npos && column_at > at,
        "a read error has no position");
  auto line = tessarune::text::parse_u32(error.substr(at + 9, column_at - at - 9));
  auto column = tessarune::text::parse_u32(error.substr(column_at + 8));
  std::size_t lines = 1;
  for (char c : body) lines += c == '\n';
  check(line && column && *line >= 1 && *line <= lines && *column >= 1,
        "a read error's position is outside the body");
}

template <class Read, class ToRows>
void check_reader(std::string_view body, Read read, ToRows to_rows, const char* list,
                  std::vector<const char*> fields) {
  auto result = read(body);
  auto expected = rows_by_tree(body, list, fields);
  if (!result) {
    check_error(body, result.error());
    check(!expected || result.error().find("duplicate field `") != std::string::npos,
          "a well-formed list was refused");
    return;
  }
  check(expected.has_value(), "a body that is no such list was accepted");
  check(to_rows(*result) == *expected, "the list reader and the tree disagree on the records");
}

Rows location_rows(const Locations& answer) {
  Rows rows;
  for (const auto& l : answer.locations) rows.push_back({l.custom_id, l.name});
  return rows;
}

Rows category_rows(const Categories& answer) {
  Rows rows;
  for (const auto& c : answer.categories) rows.push_back({c.location_custom_id, c.topic, c.name});
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  check_reader(body, read_locations, location_rows, "locations", {"custom_id", "name"});
  check_reader(body, read_categories, category_rows, "categories",
               {"location_custom_id", "topic", "name"});
  return 0;
}
