// service/alarm: turns each decoded alarm into back-end alarm events: names it from the
// definitions, keeps the active alarms of grouped categories, and restores them all at once.
#pragma once
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/stop_signal.hpp"
#include "restapi/restclient.hpp"
#include "service/client.hpp"
#include "service/log.hpp"
#include "service/message.hpp"
#include "service/zefdef.hpp"
#include "zefdef/zefdef.hpp"

namespace spdlog {
class logger;
}

namespace tessarune::service {

// The logger of target `tessarune::service::alarm`: the alarm service's lines, and those of the
// file that keeps its grouped alarms.
const std::shared_ptr<spdlog::logger>& alarm_log();

// A stored active alarm with the category it was named from.
struct AlarmInfo {
  Alarm alarm;
  zefdef::ZefCategory category;
  bool operator==(const AlarmInfo&) const = default;
};

// (location id, category id)
using GroupKey = zefdef::CategoryKey;

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    return std::hash<std::uint64_t>{}(std::uint64_t{key.first} << 32 | key.second);
  }
};

// Per key, the active alarms of a grouped category in arrival order, waiting for their Recover.
using GroupMap = std::unordered_map<GroupKey, std::vector<AlarmInfo>, GroupKeyHash>;

// Shared by every connection's alarm service, and only ever touched on the runtime thread, so a
// change made between two co_awaits is whole to every other task. The rule that keeps it so:
// never co_await while holding a reference or iterator into the map; take what you need out
// first (as a Recover does with its list) and put back what is left after the awaits.
using GroupAlarms = std::shared_ptr<GroupMap>;

[[nodiscard]] inline GroupAlarms make_group_alarms() { return std::make_shared<GroupMap>(); }

class GroupStateFile;

// Bounds of the store, whatever a peer sends: a key holds at most max_group_alarms_per_key
// alarms and the store max_group_alarms in all (each takes a few hundred bytes in memory and in
// the state file). A real group holds the detectors of one zone, tens at most.
inline constexpr std::size_t max_group_alarms_per_key = 1000;
inline constexpr std::size_t max_group_alarms = 10000;

// Alarms stored in all keys.
[[nodiscard]] std::size_t stored_alarm_count(const GroupMap& groups);

// What the group step did with one alarm.
struct GroupOutcome {
  enum Kind { Restore, Pass, Added, NotGrouped, Full };
  Kind kind = Pass;
  std::vector<AlarmInfo> stored;  // Restore only: the list taken out for the key
};

// Multi-line debug renderings, as the group log lines show them.
[[nodiscard]] std::string pretty_debug(const Alarm& alarm);
[[nodiscard]] std::string pretty_debug(const std::vector<AlarmInfo>& alarms);

// The location text followed by the name, every space and hyphen-minus made an underscore, so
// an active alarm and its restore carry the same identifier.
[[nodiscard]] std::string unique_id(std::string_view location_text, std::string_view name);

// Why an alarm is answered ERROR: the back end did not take an event, or the store was too full
// to keep an active grouped alarm (which is then not sent either: sent and not kept, it would
// stay active on the back end for ever; refused, ZefVX sends it again later).
struct AlarmError {
  enum class Kind { Backend, StoreFull };
  Kind kind = Kind::Backend;
  std::optional<restapi::RestError> backend;  // Backend only
};

class AlarmService {
 public:
  using Next = LogService<ClientService>;
  using Result = tl::expected<void, AlarmError>;

  // With a `state_file`, every change of `groups` is written to it before the call completes.
  // Once `stop` is raised, a restore under way sends nothing more.
  AlarmService(SharedDefinitions definitions, GroupAlarms groups, std::shared_ptr<Next> next,
               std::shared_ptr<GroupStateFile> state_file = nullptr,
               stop_signal::StopFlag stop = {})
      : definitions_(std::move(definitions)),
        groups_(std::move(groups)),
        next_(std::move(next)),
        state_file_(std::move(state_file)),
        stop_(std::move(stop)) {}

  // Success when every event it sent was accepted (or none was due: ZefVX's report about
  // itself). A failure is the back end's, or a full store's; the alarm is not retried, but a
  // stored alarm whose restore failed stays stored, ahead of any added since, for the key's next
  // Recover. A Recover restores what its key has stored even if the category is no longer
  // grouped; a restore stops at the first failure that reached no back end, keeping that alarm
  // and the ones after it. A restore gives way to other connections' messages between two of its
  // posts (between_calls). A change of the store is in the state file before the call completes;
  // other tasks do not wait for that write.
  asio::awaitable<Result> call(Alarm alarm);

 private:
  using Sent = tl::expected<void, restapi::RestError>;

  zefdef::ZefCategory find_category(const Alarm& alarm) const;
  GroupOutcome group_step(const AlarmInfo& info);
  // The event of the alarm itself: named from its text, else from its category.
  restapi::ApiAlarm own_event(const AlarmInfo& info, const std::string& location_text) const;
  asio::awaitable<Sent> restore(GroupKey key, std::string location_text,
                                std::vector<AlarmInfo> stored);
  asio::awaitable<Sent> send(restapi::ApiAlarm event);
  asio::awaitable<void> store_changed();
  // The store as the state file is to hold it: the map, with what each restore under way has
  // still to send ahead of its key's alarms.
  GroupMap state_to_keep() const;
  // Whether an alarm with identifier `id` is stored for `key` again.
  bool raised_again(const GroupKey& key, const std::string& location_text,
                    const std::string& id) const;
  // Alarms kept for `key` (all keys when null), those of restores under way included.
  std::size_t kept_count(const GroupKey* key) const;

  SharedDefinitions definitions_;
  GroupAlarms groups_;
  std::shared_ptr<Next> next_;
  std::shared_ptr<GroupStateFile> state_file_;
  stop_signal::StopFlag stop_;
  // The restores under way, each with what it has still to send (what it kept, then the alarms
  // from its next on): out of the store while they run, but in every state file written
  // meanwhile, so that a stop or a crash during a restore never loses what it did not send.
  struct RestoreState {
    GroupKey key;
    const std::vector<AlarmInfo>* stored;
    std::size_t next = 0;
    const std::vector<AlarmInfo>* kept;
  };
  std::vector<const RestoreState*> restoring_;
  // When the full store was last said: at most once a minute.
  std::optional<std::chrono::steady_clock::time_point> full_logged_;
};

}  // namespace tessarune::service
