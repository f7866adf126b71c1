#include "restapi/restclient.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "base/health.hpp"
#include "base/metrics.hpp"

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

// One call of `agent`, counted by operation and outcome, and told to the readiness check: a few
// relaxed atomics on success, a lock only on failure.
[[nodiscard]] HttpResult observed_call(HttpAgent& agent, metrics::BackendOperation operation,
                                       Method method, std::string_view path,
                                       std::string body = {}) {
  const auto start = std::chrono::steady_clock::now();
  HttpResult result = agent.call(method, path, std::move(body));
  const auto end = std::chrono::steady_clock::now();
  auto outcome_class = result.transport_class;
  if (result.outcome) {
    if (!result.body_failure) outcome_class = metrics::status_class(result.outcome->status);
  } else if (result.outcome.error().kind() == RestErrorKind::Status) {
    outcome_class = metrics::status_class(result.outcome.error().status());
  }
  metrics::global().backend_call(operation, outcome_class, end - start);
  if (!result.outcome) {
    health::global().backend_failed(result.outcome.error().text(), end);
  } else if (result.body_failure) {
    health::global().backend_failed(result.outcome->url + ": " + *result.body_failure, end);
  } else {
    health::global().backend_succeeded(end);
  }
  return result;
}

}  // namespace

RestClient::RestClient(std::string base_url, std::string token, SiteNetwork network,
                       std::chrono::milliseconds call_limit)
    : agent_(std::move(base_url), std::move(token), std::move(network), call_limit) {}

RestClient::~RestClient() = default;

using Operation = metrics::BackendOperation;

tl::expected<Categories, ListError> RestClient::get_categories() const {
  return read_answer(observed_call(agent_, Operation::GetCategories, Method::Get, "/Categories"),
                     read_categories);
}

tl::expected<Locations, ListError> RestClient::get_locations() const {
  return read_answer(observed_call(agent_, Operation::GetLocations, Method::Get, "/Locations"),
                     read_locations);
}

Outcome RestClient::create_category(Category category) const {
  return observed_call(agent_, Operation::CreateCategory, Method::Post, "/Categories",
                       category_body(prepare_category(std::move(category))))
      .outcome;
}

Outcome RestClient::update_category(Category category) const {
  auto path = category_path(category);
  return observed_call(agent_, Operation::UpdateCategory, Method::Put, path,
                       category_body(prepare_category(std::move(category))))
      .outcome;
}

Outcome RestClient::delete_category(Category category) const {
  return observed_call(agent_, Operation::DeleteCategory, Method::Delete, category_path(category))
      .outcome;
}

Outcome RestClient::create_location(Location location) const {
  return observed_call(agent_, Operation::CreateLocation, Method::Post, "/Locations",
                       location_body(prepare_location(std::move(location))))
      .outcome;
}

Outcome RestClient::update_location(Location location) const {
  auto path = location_path(location);
  return observed_call(agent_, Operation::UpdateLocation, Method::Put, path,
                       location_body(prepare_location(std::move(location))))
      .outcome;
}

Outcome RestClient::delete_location(Location location) const {
  return observed_call(agent_, Operation::DeleteLocation, Method::Delete, location_path(location))
      .outcome;
}

Outcome RestClient::post_alarm(ApiAlarm alarm) const {
  return observed_call(agent_, Operation::PostAlarm, Method::Post, "/Categories/Alarm",
                       alarm_body(prepare_alarm(std::move(alarm))))
      .outcome;
}

Outcome RestClient::kick_watchdog(ApiWatchdog watchdog) const {
  auto outcome = observed_call(agent_, Operation::KickWatchdog, Method::Post, "/Interface/Watchdog",
                               watchdog_body(prepare_watchdog(watchdog)))
                     .outcome;
  if (outcome) metrics::global().watchdog_last_kick.set_now();
  return outcome;
}

}  // namespace tessarune::restapi
