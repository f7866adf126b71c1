#include "service/zefdef.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <exception>
#include <iterator>
#include <string_view>

#include "base/between_calls.hpp"
#include "base/blocking_pool.hpp"
#include "base/health.hpp"
#include "base/loggers.hpp"
#include "base/metrics.hpp"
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

// The progress of the mirror under way, in readiness and the metrics.
void show_progress(std::size_t made, std::size_t planned) {
  health::global().mirror_progress(made, planned);
  metrics::global().mirror_requests_made.set(static_cast<std::int64_t>(made));
  metrics::global().mirror_requests_planned.set(static_cast<std::int64_t>(planned));
}

// Clears the progress however the mirror ends, its task's destruction at shutdown included.
struct ProgressShown {
  ProgressShown() = default;
  ProgressShown(const ProgressShown&) = delete;
  ProgressShown& operator=(const ProgressShown&) = delete;
  ~ProgressShown() { show_progress(0, 0); }
};

// Gives way to alarms before the next request; false when the mirror is to end there.
// (GCC 12 miscompiles a co_await inside && or ||: each stands alone here.)
asio::awaitable<bool> next_turn(RequestTally& tally, const stop_signal::StopFlag& stop) {
  if (tally.stopped) co_return false;
  const bool go_on = co_await between_calls::yield_between_calls();
  if (!go_on || stop.raised()) tally.stopped = true;
  co_return !tally.stopped;
}

// One request of a synchronisation. A post failure is logged with the error's debug form, the
// others with its display text.
template <class Record>
void send(std::string_view verb, const Record& record,
          restapi::Outcome (restapi::RestClient::*operation)(Record) const,
          const restapi::RestClient& client, RequestTally& tally) {
  static const auto log = loggers::get(log_target);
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
  if (outcome.error().may_pass()) tally.may_pass = true;
  if (outcome.error().kind() == restapi::RestErrorKind::Transport) tally.unreachable = true;
}

template <class Key, class Record>
asio::awaitable<void> apply(const restapi::RestClient& client, const ChangeSet<Key>& changes,
                            restapi::Outcome (restapi::RestClient::*remove)(Record) const,
                            restapi::Outcome (restapi::RestClient::*update)(Record) const,
                            restapi::Outcome (restapi::RestClient::*create)(Record) const,
                            RequestTally& tally, const stop_signal::StopFlag& stop) {
  const std::pair<std::string_view, const std::map<Key, std::string>*> sets[] = {
      {"delete", &changes.deletions}, {"put", &changes.updates}, {"post", &changes.creations}};
  const decltype(remove) operations[] = {remove, update, create};
  for (std::size_t set = 0; set < std::size(sets); ++set) {
    const auto& [verb, entries] = sets[set];
    for (const auto& [key, name] : *entries) {
      // Each request holds the runtime thread until it is answered: alarms go in between.
      bool go_on = !tally.unreachable;
      if (go_on) go_on = co_await next_turn(tally, stop);
      if (!go_on) {
        ++tally.skipped;
        continue;
      }
      send(verb, make_record(key, name), operations[set], client, tally);
      show_progress(tally.made, tally.planned);
    }
  }
}

std::size_t request_count(const auto& changes) {
  return changes.deletions.size() + changes.updates.size() + changes.creations.size();
}

}  // namespace

asio::awaitable<void> apply_changes(const restapi::RestClient& client,
                                    const LocationChanges& changes, RequestTally& tally,
                                    const stop_signal::StopFlag& stop) {
  if (tally.planned == 0) tally.planned = tally.made + request_count(changes);
  co_await apply(client, changes, &restapi::RestClient::delete_location,
                 &restapi::RestClient::update_location, &restapi::RestClient::create_location,
                 tally, stop);
}

asio::awaitable<void> apply_changes(const restapi::RestClient& client,
                                    const CategoryChanges& changes, RequestTally& tally,
                                    const stop_signal::StopFlag& stop) {
  if (tally.planned == 0) tally.planned = tally.made + request_count(changes);
  co_await apply(client, changes, &restapi::RestClient::delete_category,
                 &restapi::RestClient::update_category, &restapi::RestClient::create_category,
                 tally, stop);
}

namespace {

asio::awaitable<tl::expected<void, UpdateError>> mirror(const restapi::RestClient& client,
                                                        const zefdef::ZefConfig& config,
                                                        const stop_signal::StopFlag& stop) {
  const auto stopped_before_requests = [] {
    return tl::make_unexpected(UpdateError{"no back-end request made", UpdateError::Kind::Stopped});
  };
  RequestTally tally;
  bool go_on = co_await next_turn(tally, stop);
  if (!go_on) co_return stopped_before_requests();
  auto fetched_locations = client.get_locations();
  if (!fetched_locations) {
    co_return tl::make_unexpected(
        UpdateError{"Failed to get locations: " + fetched_locations.error().text(),
                    UpdateError::Kind::List, fetched_locations.error().may_pass()});
  }
  go_on = co_await next_turn(tally, stop);
  if (!go_on) co_return stopped_before_requests();
  auto fetched_categories = client.get_categories();
  if (!fetched_categories) {
    co_return tl::make_unexpected(
        UpdateError{"Failed to get categories: " + fetched_categories.error().text(),
                    UpdateError::Kind::List, fetched_categories.error().may_pass()});
  }

  auto log = loggers::get(log_target);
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
  tally.planned = request_count(location_changes) + request_count(category_changes);
  ProgressShown shown;
  show_progress(0, tally.planned);
  co_await apply_changes(client, location_changes, tally, stop);
  co_await apply_changes(client, category_changes, tally, stop);
  if (tally.stopped) {
    auto text =
        fmt::format("{} of {} back-end requests made", tally.made, tally.made + tally.skipped);
    if (tally.failed > 0) text += fmt::format("; {} of them failed", tally.failed);
    co_return tl::make_unexpected(UpdateError{std::move(text), UpdateError::Kind::Stopped});
  }
  if (tally.failed > 0) {
    auto text = fmt::format("{} of {} back-end requests failed, the first: {}", tally.failed,
                            tally.made, tally.first_failure);
    if (tally.skipped > 0) {
      text += fmt::format("; {} more not sent: the back end did not answer", tally.skipped);
    }
    co_return tl::make_unexpected(
        UpdateError{std::move(text), UpdateError::Kind::Requests, tally.may_pass});
  }
  co_return tl::expected<void, UpdateError>{};
}

}  // namespace

asio::awaitable<tl::expected<void, UpdateError>> sync_definitions(
    const restapi::RestClient& client, const zefdef::ZefConfig& config,
    const stop_signal::StopFlag& stop) {
  // Cancelled (the run is torn down), the mirror is to end at its next turn and say how far it
  // came, not be thrown out of at its next co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  tl::expected<void, UpdateError> mirrored;
  std::exception_ptr failure;
  try {
    mirrored = co_await mirror(client, config, stop);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(true);
  if (failure) std::rethrow_exception(failure);
  co_return mirrored;
}

asio::awaitable<tl::expected<void, UpdateError>> update_definitions(
    std::string path, SharedDefinitions definitions, std::shared_ptr<restapi::RestClient> client,
    asio::any_io_executor blocking, stop_signal::StopFlag stop) {
  // Read, parsed and dumped on the blocking pool: a big file must not hold the alarms.
  struct Loaded {
    std::shared_ptr<const zefdef::ZefConfig> model;
    std::string dump;
  };
  auto load = [path = std::move(path)]() -> tl::expected<Loaded, UpdateError> {
    auto config = zefdef::load_definitions(path);
    if (!config) return tl::make_unexpected(UpdateError{config.error().text()});
    auto model = std::make_shared<const zefdef::ZefConfig>(std::move(*config));
    // A very large model is logged cut, with its size: its dump must not roll the log's history
    // away.
    return Loaded{model,
                  loggers::cut_for_log(zefdef::dump(*model), loggers::max_logged_definitions_bytes)};
  };
  auto loaded = co_await blocking_pool::run(blocking, std::move(load));
  if (!loaded) co_return tl::make_unexpected(std::move(loaded.error()));
  // Published before the mirror and kept whatever its outcome: alarms are named from the file,
  // not from the back end.
  loggers::get(log_target)->info("new zefdefs: {}", loaded->dump);
  definitions->publish(loaded->model);
  co_return co_await sync_definitions(*client, *loaded->model, stop);
}

}  // namespace tessarune::service
