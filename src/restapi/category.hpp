// category: the back end's category record, how it is prepared and written for a request, read
// from a list answer, and converted to and from the numbered categories of the definitions.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tessarune::restapi {

struct Category {
  std::string location_custom_id;
  std::string topic;
  std::string name;

  // Category { location_custom_id: "12", topic: "3", name: "Hall" }, as the caller built it.
  std::string debug() const;
  bool operator==(const Category&) const = default;
};

struct Categories {
  std::vector<Category> categories;
  bool operator==(const Categories&) const = default;
};

inline constexpr std::size_t category_location_custom_id_max_bytes = 50;
inline constexpr std::size_t category_topic_max_bytes = 50;
inline constexpr std::size_t category_name_max_bytes = 40;

// The copy a create or update sends: location_custom_id and topic cut to 50 bytes, name to 40
// bytes (an empty name stays empty). Cuts never split a UTF-8 character.
Category prepare_category(Category category);

// The request body for an already prepared category:
// {"location_custom_id":"..","name":"..","topic":".."}.
std::string category_body(const Category& prepared);

// The path of update_category and delete_category, from the unprepared identifiers, unencoded.
std::string category_path(const Category& category);

// Decodes a whole "/Categories" answer. On failure returns the complete error text
// ("Failed to read JSON: " + description + " at line L column C").
[[nodiscard]] tl::expected<Categories, std::string> read_categories(std::string_view body);

// (location number, category number) of a back-end category: location_custom_id and topic read
// as unsigned 32-bit decimals. nullopt when either is no such number: the record matches no
// definition and must be left alone.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> category_numbers(
    const Category& category);

// The back-end record for a numbered category: both identifiers in decimal without leading zeros.
Category make_category(std::uint32_t location_id, std::uint32_t id, std::string name);

}  // namespace tessarune::restapi
