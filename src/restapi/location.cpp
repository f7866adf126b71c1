#include "restapi/location.hpp"

#include <array>

#include "base/text.hpp"
#include "restapi/json.hpp"

namespace tessarune::restapi {
namespace {

constexpr std::array<std::string_view, 2> location_fields = {"custom_id", "name"};
constexpr ListShape locations_shape = {"Locations", "locations", "Location", location_fields};

}  // namespace

std::string Location::debug() const {
  return text::debug_record("Location", {{"custom_id", custom_id}, {"name", name}});
}

Location prepare_location(Location location) {
  text::cut_utf8(location.custom_id, location_custom_id_max_bytes);
  text::cut_utf8(location.name, location_name_max_bytes);
  if (location.name.size() <= 1) location.name = "Undefined name";
  return location;
}

std::string location_body(const Location& prepared) {
  return write_flat_json({{"custom_id", prepared.custom_id}, {"name", prepared.name}});
}

std::string location_path(const Location& location) {
  return "/Locations/CustomId/" + location.custom_id;
}

tl::expected<Locations, std::string> read_locations(std::string_view body) {
  return read_list(body, locations_shape).map([](std::vector<std::vector<std::string>> rows) {
    Locations result;
    result.locations.reserve(rows.size());
    for (auto& row : rows) result.locations.push_back({std::move(row[0]), std::move(row[1])});
    return result;
  });
}

std::optional<std::uint32_t> location_number(const Location& location) {
  return text::parse_u32(location.custom_id);
}

Location make_location(std::uint32_t id, std::string name) {
  return {std::to_string(id), std::move(name)};
}

}  // namespace tessarune::restapi
