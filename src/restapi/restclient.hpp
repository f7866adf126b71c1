// restclient: the one client of the back end: its ten operations, each a prepared record sent
// through the HTTP agent, with the outcome callers log.
#pragma once
#include <string>
#include <tl/expected.hpp>

#include "restapi/alarm.hpp"
#include "restapi/category.hpp"
#include "restapi/error.hpp"
#include "restapi/http_agent.hpp"
#include "restapi/location.hpp"

namespace tessarune::restapi {

// The one client of the back end. Calls are synchronous, bounded by the call limit each, safe from
// any thread, and never overlap (a second caller waits for the first). Nothing is logged.
class RestClient {
 public:
  // Removes at most one trailing "/" from `base_url`. Opens no connection and cannot fail.
  // `network`: the site's extra roots and proxy (none by default). `call_limit` bounds each call,
  // redirects and connecting included; the service keeps the default, 5 s.
  RestClient(std::string base_url, std::string token, SiteNetwork network = {},
             std::chrono::milliseconds call_limit = default_call_limit);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  [[nodiscard]] tl::expected<Categories, ListError> get_categories() const;
  [[nodiscard]] tl::expected<Locations, ListError> get_locations() const;
  [[nodiscard]] Outcome create_category(Category category) const;
  [[nodiscard]] Outcome update_category(Category category) const;
  [[nodiscard]] Outcome delete_category(Category category) const;
  [[nodiscard]] Outcome create_location(Location location) const;
  [[nodiscard]] Outcome update_location(Location location) const;
  [[nodiscard]] Outcome delete_location(Location location) const;
  [[nodiscard]] Outcome post_alarm(ApiAlarm alarm) const;
  [[nodiscard]] Outcome kick_watchdog(ApiWatchdog watchdog) const;

 private:
  // The calls change the agent's connection, never what a caller can see of the client; the
  // agent takes one call at a time.
  mutable HttpAgent agent_;
};

}  // namespace tessarune::restapi
