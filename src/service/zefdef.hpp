// service/zefdef: publishes a freshly loaded model and mirrors it into the back end.
#pragma once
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
  // The back end's failures may pass by themselves; a bad file does not, and after a stop
  // nothing is tried again.
  [[nodiscard]] bool worth_retrying() const { return kind == Kind::List || kind == Kind::Requests; }
};

// Loads the file, publishes the model, then mirrors it into the back end. It never yields: the
// file is read and every request made on the runtime thread, so two updates never interleave and
// no other task moves until it is done. Once `stop` is raised the mirror makes no further request
// (see sync_definitions).
asio::awaitable<tl::expected<void, UpdateError>> update_definitions(
    std::string path, SharedDefinitions definitions, std::shared_ptr<restapi::RestClient> client,
    stop_signal::StopFlag stop = {});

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
  bool unreachable = false;   // a request failed without an answer (refused, silent, cut)
  bool stopped = false;       // the stop was asked: the rest were skipped
  std::string first_failure;  // the display text of the first failed request
};

// Sends every deletion, then every update, then every creation, one request each, logging each
// request and its outcome, and counts them into `tally`. A request the back end answered with a
// failure is logged and the next one is made regardless; after one that reached no back end (or
// when `tally` already holds one) the rest are only counted as skipped: each would block the
// runtime for the call's whole time limit, and the next attempt makes them all. Likewise once
// `stop` is raised (looked at before each request): the rest are skipped and `tally.stopped` set.
void apply_changes(const restapi::RestClient& client, const LocationChanges& changes,
                   RequestTally& tally, const stop_signal::StopFlag& stop = {});
void apply_changes(const restapi::RestClient& client, const CategoryChanges& changes,
                   RequestTally& tally, const stop_signal::StopFlag& stop = {});

// Makes the back end's locations and categories match `config`. Fails when a list cannot be
// fetched (kind List, nothing sent) or when any request failed (kind Requests: "<n> of <total>
// back-end requests failed, the first: <text>", and "; <m> more not sent: the back end did not
// answer" when it stopped early), each failure logged where it happens. Back-end records whose
// identifiers are not unsigned 32-bit decimals match no definition: each is logged once and left
// alone. Once `stop` is raised, no further request is made and it fails with kind Stopped ("<n>
// of <total> back-end requests made", with "; <m> of them failed" when some did, or "no back-end
// request made" when the stop came before the lists were fetched).
[[nodiscard]] tl::expected<void, UpdateError> sync_definitions(
    const restapi::RestClient& client, const zefdef::ZefConfig& config,
    const stop_signal::StopFlag& stop = {});

}  // namespace tessarune::service
