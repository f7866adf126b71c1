// service/zefdef: the definitions mirror: publishes each model read and syncs the back end to it.
// Named after its log target, `tessarune::service::zefdef`; the file and the model are zefdef/.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "base/stop_signal.hpp"
#include "zefdef/zefdef.hpp"

namespace tessarune::restapi {
class RestClient;
}

namespace tessarune::service {

// The current definitions: read by the alarm service for every alarm, replaced whole by each
// update. A published model is never changed, so an alarm sees the one it took as a whole,
// whatever an update publishes meanwhile. The rule for this shared state: never co_await while
// holding a reference into the slot; hold the model that `current()` returns instead.
class CurrentDefinitions {
 public:
  // Empty (no locations, no categories) until the first update publishes.
  [[nodiscard]] std::shared_ptr<const zefdef::ZefConfig> current() const { return current_; }
  void publish(std::shared_ptr<const zefdef::ZefConfig> model) { current_ = std::move(model); }

 private:
  std::shared_ptr<const zefdef::ZefConfig> current_ = std::make_shared<const zefdef::ZefConfig>();
};

using SharedDefinitions = std::shared_ptr<CurrentDefinitions>;

[[nodiscard]] inline SharedDefinitions make_shared_definitions() {
  return std::make_shared<CurrentDefinitions>();
}

// An update's failure; `text` is what the update task logs after "Updating zefdefs error: ".
struct UpdateError {
  enum class Kind {
    Load,      // the file could not be read or is invalid: only a change of it can mend that
    List,      // a back-end list could not be fetched: nothing was changed there
    Requests,  // some requests of the mirror failed: the back end is partly out of line
    Stopped,   // the service is stopping: the mirror ended early, not for any fault
  };
  std::string text;
  Kind kind = Kind::Load;
  // A back-end failure that may pass by itself (no answer, 5xx, 408, 429) was among the
  // failures. One the back end refuses for good (another 4xx) is not asked again until the file
  // changes.
  bool may_pass = false;
  [[nodiscard]] bool worth_retrying() const {
    return (kind == Kind::List || kind == Kind::Requests) && may_pass;
  }
};

// Loads the file on `blocking` (never on the runtime thread: a big file is parsed there while
// alarms go on), publishes the model, then mirrors it into the back end, one request at a time
// and giving way to alarms between two of them (between_calls). Once `stop` is raised, or the
// task is cancelled, the mirror makes no further request (see sync_definitions).
asio::awaitable<tl::expected<void, UpdateError>> update_definitions(
    std::string path, SharedDefinitions definitions, std::shared_ptr<restapi::RestClient> client,
    asio::any_io_executor blocking, stop_signal::StopFlag stop = {});

// What one kind of record needs on the back end, each map keyed like the model's map of that kind
// and in ascending key order, holding the name that goes with the request.
template <class Key>
struct ChangeSet {
  std::map<Key, std::string> creations;  // in the model only: the model's name
  std::map<Key, std::string> deletions;  // on the back end only: the back end's name
  std::map<Key, std::string> updates;    // on both with names that differ: the model's name
  bool operator==(const ChangeSet&) const = default;
};

using LocationChanges = ChangeSet<std::uint32_t>;
using CategoryChanges = ChangeSet<zefdef::CategoryKey>;

// Compares names byte for byte; keys with equal names on both sides appear nowhere.
template <class Key>
[[nodiscard]] ChangeSet<Key> compute_changes(const std::map<Key, std::string>& model,
                                             const std::map<Key, std::string>& back_end) {
  ChangeSet<Key> changes;
  for (const auto& [key, name] : model) {
    auto found = back_end.find(key);
    if (found == back_end.end()) {
      changes.creations.emplace(key, name);
    } else if (found->second != name) {
      changes.updates.emplace(key, name);
    }
  }
  for (const auto& [key, name] : back_end) {
    if (!model.contains(key)) changes.deletions.emplace(key, name);
  }
  return changes;
}

// How the requests of a mirror fared.
struct RequestTally {
  std::size_t made = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;    // not made: an earlier request reached no back end, or the stop
  std::size_t planned = 0;    // what the whole mirror has to make, for its progress
  bool unreachable = false;   // a request failed without an answer (refused, silent, cut)
  bool may_pass = false;      // a failure may pass by itself (see UpdateError::may_pass)
  bool stopped = false;       // the stop was asked: the rest were skipped
  std::string first_failure;  // the display text of the first failed request
};

// Sends every deletion, then every update, then every creation, one request each, logging each
// request and its outcome, and counts them into `tally`. Between two requests it gives way to
// alarms (between_calls::yield_between_calls). A request the back end answered with a failure
// is logged and the next one is made regardless; after one that reached no back end (or when
// `tally` already holds one) the rest are only counted as skipped: the next attempt makes them
// all. Likewise once `stop` is raised or the task is cancelled (looked at before each request):
// the rest are skipped and `tally.stopped` set. `client`, `changes` and `tally` must outlive it.
asio::awaitable<void> apply_changes(const restapi::RestClient& client,
                                    const LocationChanges& changes, RequestTally& tally,
                                    const stop_signal::StopFlag& stop = {});
asio::awaitable<void> apply_changes(const restapi::RestClient& client,
                                    const CategoryChanges& changes, RequestTally& tally,
                                    const stop_signal::StopFlag& stop = {});

// Makes the back end's locations and categories match `config`. Fails when a list cannot be
// fetched (kind List, nothing sent) or when any request failed (kind Requests: "<n> of <total>
// back-end requests failed, the first: <text>", and "; <m> more not sent: the back end did not
// answer" when it stopped early), each failure logged where it happens. Back-end records whose
// identifiers are not unsigned 32-bit decimals match no definition: each is logged once and left
// alone. Once `stop` is raised, no further request is made and it fails with kind Stopped ("<n>
// of <total> back-end requests made", with "; <m> of them failed" when some did, or "no back-end
// request made" when the stop came before the lists were fetched). Its progress is shown in
// readiness and the metrics while it runs. `client` and `config` must outlive it.
[[nodiscard]] asio::awaitable<tl::expected<void, UpdateError>> sync_definitions(
    const restapi::RestClient& client, const zefdef::ZefConfig& config,
    const stop_signal::StopFlag& stop = {});

}  // namespace tessarune::service
