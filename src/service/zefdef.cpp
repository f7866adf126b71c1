#include "service/zefdef.hpp"

#include <fmt/format.h>

#include <string_view>

#include "base/log_targets.hpp"
#include "restapi/restclient.hpp"

namespace tessarune::service {
namespace {

constexpr std::string_view log_target = "tessarune::service::zefdef";

restapi::Location make_record(std::uint32_t id, const std::string& name) {
  return restapi::make_location(id, name);
}

restapi::Category make_record(const zefdef::CategoryKey& key, const std::string& name) {
  return restapi::make_category(key.first, key.second, name);
}

// One request of a synchronisation. A post failure is logged with the error's debug form, the
// others with its display text.
template <class Record>
void send(std::string_view verb, const Record& record,
          restapi::Outcome (restapi::RestClient::*operation)(Record) const,
          const restapi::RestClient& client, RequestTally& tally) {
  auto log = logger::get(log_target);
  log->info("Rest API {} {}", verb, record.debug());
  auto outcome = (client.*operation)(record);
  ++tally.made;
  if (outcome) {
    log->info("Rest API {} success", verb);
    return;
  }
  log->error("Rest API {} failure: {}", verb,
             verb == "post" ? outcome.error().debug() : outcome.error().text());
  if (tally.failed++ == 0) tally.first_failure = outcome.error().text();
  if (outcome.error().kind() == restapi::RestErrorKind::Transport) tally.unreachable = true;
}

template <class Key, class Record>
void apply(const restapi::RestClient& client, const ChangeSet<Key>& changes,
           restapi::Outcome (restapi::RestClient::*remove)(Record) const,
           restapi::Outcome (restapi::RestClient::*update)(Record) const,
           restapi::Outcome (restapi::RestClient::*create)(Record) const, RequestTally& tally,
           const stop_signal::StopFlag& stop) {
  auto each = [&](std::string_view verb, const std::map<Key, std::string>& entries,
                  restapi::Outcome (restapi::RestClient::*operation)(Record) const) {
    for (const auto& [key, name] : entries) {
      // Each request may hold the runtime for seconds: a stop must not wait for the whole run.
      if (!tally.stopped && stop.raised()) tally.stopped = true;
      if (tally.unreachable || tally.stopped) {
        ++tally.skipped;
      } else {
        send(verb, make_record(key, name), operation, client, tally);
      }
    }
  };
  each("delete", changes.deletions, remove);
  each("put", changes.updates, update);
  each("post", changes.creations, create);
}

}  // namespace

void apply_changes(const restapi::RestClient& client, const LocationChanges& changes,
                   RequestTally& tally, const stop_signal::StopFlag& stop) {
  apply(client, changes, &restapi::RestClient::delete_location,
        &restapi::RestClient::update_location, &restapi::RestClient::create_location, tally, stop);
}

void apply_changes(const restapi::RestClient& client, const CategoryChanges& changes,
                   RequestTally& tally, const stop_signal::StopFlag& stop) {
  apply(client, changes, &restapi::RestClient::delete_category,
        &restapi::RestClient::update_category, &restapi::RestClient::create_category, tally, stop);
}

tl::expected<void, UpdateError> sync_definitions(const restapi::RestClient& client,
                                                 const zefdef::ZefConfig& config,
                                                 const stop_signal::StopFlag& stop) {
  const auto stopped_before_requests = [] {
    return tl::make_unexpected(UpdateError{"no back-end request made", UpdateError::Kind::Stopped});
  };
  if (stop.raised()) return stopped_before_requests();
  auto fetched_locations = client.get_locations();
  if (!fetched_locations) {
    return tl::make_unexpected(UpdateError{
        "Failed to get locations: " + fetched_locations.error().text(), UpdateError::Kind::List});
  }
  if (stop.raised()) return stopped_before_requests();
  auto fetched_categories = client.get_categories();
  if (!fetched_categories) {
    return tl::make_unexpected(UpdateError{
        "Failed to get categories: " + fetched_categories.error().text(), UpdateError::Kind::List});
  }

  auto log = logger::get(log_target);
  // A record without a usable number could only be paired with a definition by guessing; it is
  // left on the back end as it is.
  std::map<std::uint32_t, std::string> back_end_locations;
  for (const auto& location : fetched_locations->locations) {
    if (auto id = restapi::location_number(location)) {
      back_end_locations.insert_or_assign(*id, location.name);
    } else {
      log->warn("Skipping back-end location with an unusable identifier: {}", location.debug());
    }
  }
  std::map<zefdef::CategoryKey, std::string> back_end_categories;
  for (const auto& category : fetched_categories->categories) {
    if (auto key = restapi::category_numbers(category)) {
      back_end_categories.insert_or_assign(*key, category.name);
    } else {
      log->warn("Skipping back-end category with an unusable identifier: {}", category.debug());
    }
  }

  std::map<std::uint32_t, std::string> model_locations;
  for (const auto& [id, location] : config.locations) model_locations.emplace(id, location.name);
  std::map<zefdef::CategoryKey, std::string> model_categories;
  for (const auto& [key, category] : config.categories) {
    model_categories.emplace(key, category.name);
  }

  auto location_changes = compute_changes(model_locations, back_end_locations);
  auto category_changes = compute_changes(model_categories, back_end_categories);
  // Deleting a location takes its categories with it on the back end.
  std::erase_if(category_changes.deletions, [&](const auto& entry) {
    return location_changes.deletions.contains(entry.first.first);
  });

  // The categories are sent even when locations were refused: each request stands on its own,
  // and the next attempt makes again only what is still missing.
  RequestTally tally;
  apply_changes(client, location_changes, tally, stop);
  apply_changes(client, category_changes, tally, stop);
  if (tally.stopped) {
    auto text =
        fmt::format("{} of {} back-end requests made", tally.made, tally.made + tally.skipped);
    if (tally.failed > 0) text += fmt::format("; {} of them failed", tally.failed);
    return tl::make_unexpected(UpdateError{std::move(text), UpdateError::Kind::Stopped});
  }
  if (tally.failed > 0) {
    auto text = fmt::format("{} of {} back-end requests failed, the first: {}", tally.failed,
                            tally.made, tally.first_failure);
    if (tally.skipped > 0) {
      text += fmt::format("; {} more not sent: the back end did not answer", tally.skipped);
    }
    return tl::make_unexpected(UpdateError{std::move(text), UpdateError::Kind::Requests});
  }
  return {};
}

asio::awaitable<tl::expected<void, UpdateError>> update_definitions(
    std::string path, SharedDefinitions definitions, std::shared_ptr<restapi::RestClient> client,
    stop_signal::StopFlag stop) {
  auto config = zefdef::load_definitions(path);
  if (!config) co_return tl::make_unexpected(UpdateError{config.error().text()});
  // Published before the mirror and kept whatever its outcome: alarms are named from the file,
  // not from the back end.
  auto model = std::make_shared<const zefdef::ZefConfig>(std::move(*config));
  logger::get(log_target)
      ->info("new zefdefs: {}",
             logger::cut_for_log(zefdef::dump(*model), logger::max_logged_definitions_bytes));
  definitions->publish(model);
  // Blocks the runtime thread until the last request is answered, by design: the requests go one
  // at a time and in order, and alarms wait for the mirror to end.
  co_return sync_definitions(*client, *model, stop);
}

}  // namespace tessarune::service
