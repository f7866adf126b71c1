#include "restapi/category.hpp"

#include <array>

#include "base/text.hpp"
#include "restapi/json.hpp"

namespace tessarune::restapi {
namespace {

constexpr std::array<std::string_view, 3> category_fields = {"location_custom_id", "topic", "name"};
constexpr ListShape categories_shape = {"Categories", "categories", "Category", category_fields};

}  // namespace

std::string Category::debug() const {
  return text::debug_record(
      "Category", {{"location_custom_id", location_custom_id}, {"topic", topic}, {"name", name}});
}

Category prepare_category(Category category) {
  text::cut_utf8(category.location_custom_id, category_location_custom_id_max_bytes);
  text::cut_utf8(category.topic, category_topic_max_bytes);
  text::cut_utf8(category.name, category_name_max_bytes);
  return category;
}

std::string category_body(const Category& prepared) {
  return write_flat_json({{"location_custom_id", prepared.location_custom_id},
                          {"name", prepared.name},
                          {"topic", prepared.topic}});
}

std::string category_path(const Category& category) {
  return "/Categories/Locations/CustomId/" + category.location_custom_id + "/Topic/" +
         category.topic;
}

tl::expected<Categories, std::string> read_categories(std::string_view body) {
  return read_list(body, categories_shape).map([](std::vector<std::vector<std::string>> rows) {
    Categories result;
    result.categories.reserve(rows.size());
    for (auto& row : rows) {
      result.categories.push_back({std::move(row[0]), std::move(row[1]), std::move(row[2])});
    }
    return result;
  });
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> category_numbers(const Category& category) {
  auto location = text::parse_u32(category.location_custom_id);
  auto topic = text::parse_u32(category.topic);
  if (!location || !topic) return std::nullopt;
  return std::pair{*location, *topic};
}

Category make_category(std::uint32_t location_id, std::uint32_t id, std::string name) {
  return {std::to_string(location_id), std::to_string(id), std::move(name)};
}

}  // namespace tessarune::restapi
