#include "restapi/restclient.hpp"

#include <string_view>
#include <utility>

namespace tessarune::restapi {

namespace {

template <class Record>
[[nodiscard]] tl::expected<Record, ListError> read_answer(
    HttpResult result, tl::expected<Record, std::string> (*read)(std::string_view)) {
  if (!result.outcome) return tl::make_unexpected(ListError{std::move(result.outcome.error())});
  if (result.body_failure) return tl::make_unexpected(ListError{ReadError{*result.body_failure}});
  return read(result.outcome->body).map_error([](std::string text) {
    return ListError{ReadError{std::move(text)}};
  });
}

}  // namespace

RestClient::RestClient(std::string base_url, std::string token)
    : agent_(std::move(base_url), std::move(token)) {}

RestClient::~RestClient() = default;

tl::expected<Categories, ListError> RestClient::get_categories() const {
  return read_answer(agent_.call(Method::Get, "/Categories", {}), read_categories);
}

tl::expected<Locations, ListError> RestClient::get_locations() const {
  return read_answer(agent_.call(Method::Get, "/Locations", {}), read_locations);
}

Outcome RestClient::create_category(Category category) const {
  return agent_
      .call(Method::Post, "/Categories", category_body(prepare_category(std::move(category))))
      .outcome;
}

Outcome RestClient::update_category(Category category) const {
  auto path = category_path(category);
  return agent_.call(Method::Put, path, category_body(prepare_category(std::move(category))))
      .outcome;
}

Outcome RestClient::delete_category(Category category) const {
  return agent_.call(Method::Delete, category_path(category), {}).outcome;
}

Outcome RestClient::create_location(Location location) const {
  return agent_
      .call(Method::Post, "/Locations", location_body(prepare_location(std::move(location))))
      .outcome;
}

Outcome RestClient::update_location(Location location) const {
  auto path = location_path(location);
  return agent_.call(Method::Put, path, location_body(prepare_location(std::move(location))))
      .outcome;
}

Outcome RestClient::delete_location(Location location) const {
  return agent_.call(Method::Delete, location_path(location), {}).outcome;
}

Outcome RestClient::post_alarm(ApiAlarm alarm) const {
  return agent_.call(Method::Post, "/Categories/Alarm", alarm_body(prepare_alarm(std::move(alarm))))
      .outcome;
}

Outcome RestClient::kick_watchdog(ApiWatchdog watchdog) const {
  return agent_.call(Method::Post, "/Interface/Watchdog", watchdog_body(prepare_watchdog(watchdog)))
      .outcome;
}

}  // namespace tessarune::restapi
