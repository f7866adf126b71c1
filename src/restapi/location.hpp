// location: the back end's location record, how it is prepared and written for a request, read
// from a list answer, and converted to and from the numbered locations of the definitions.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tessarune::restapi {

struct Location {
  std::string custom_id;
  std::string name;

  // Location { custom_id: "7", name: "Hall" }, the record as the caller built it.
  std::string debug() const;
  bool operator==(const Location&) const = default;
};

struct Locations {
  std::vector<Location> locations;
  bool operator==(const Locations&) const = default;
};

inline constexpr std::size_t location_custom_id_max_bytes = 50;
inline constexpr std::size_t location_name_max_bytes = 20;

// The copy a create or update sends: custom_id cut to 50 bytes, name cut to 20 bytes, and a name
// of 0 or 1 byte replaced by "Undefined name". Cuts never split a UTF-8 character.
Location prepare_location(Location location);

// The request body for an already prepared location: {"custom_id":"..","name":".."}.
std::string location_body(const Location& prepared);

// The path of update_location and delete_location, from the unprepared custom_id, unencoded.
std::string location_path(const Location& location);

// Decodes a whole "/Locations" answer. On failure returns the complete error text
// ("Failed to read JSON: " + description + " at line L column C").
[[nodiscard]] tl::expected<Locations, std::string> read_locations(std::string_view body);

// The definitions' number of a back-end location: custom_id read as an unsigned 32-bit decimal
// ("012" and "+12" read as 12). nullopt when it is no such number: the record matches no
// definition and must be left alone.
[[nodiscard]] std::optional<std::uint32_t> location_number(const Location& location);

// The back-end record for a numbered location: custom_id in decimal without leading zeros.
Location make_location(std::uint32_t id, std::string name);

}  // namespace tessarune::restapi
