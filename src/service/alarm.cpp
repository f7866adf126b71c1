#include "service/alarm.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <utility>

#include "base/between_calls.hpp"
#include "base/health.hpp"
#include "base/loggers.hpp"
#include "base/metrics.hpp"
#include "base/text.hpp"
#include "service/group_state.hpp"

namespace tessarune::service {
namespace {

// ZefVX's report about itself; the back end has no use for it.
constexpr std::uint32_t self_category = 50;
constexpr std::string_view unknown_category = "Onbekend categorie";

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 4, ' '); }

void open_field(std::string& out, int level, std::string_view name) {
  indent(out, level);
  out += name;
  out += ": ";
}

void field(std::string& out, int level, std::string_view name, std::string_view value) {
  open_field(out, level, name);
  out += value;
  out += ",\n";
}

// Each record starts where the cursor is and ends with its closing brace at `level`; the caller
// writes what follows it.
void pretty_alarm(std::string& out, const Alarm& alarm, int level) {
  out += "Alarm {\n";
  field(out, level + 1, "location_id", std::to_string(alarm.location_id));
  field(out, level + 1, "category_id", std::to_string(alarm.category_id));
  field(out, level + 1, "alarm_kind", kind_name(alarm.alarm_kind));
  field(out, level + 1, "message", text::debug_quoted(alarm.message));
  indent(out, level);
  out += '}';
}

void pretty_category(std::string& out, const zefdef::ZefCategory& category, int level) {
  out += "ZefCategory {\n";
  field(out, level + 1, "location_id", std::to_string(category.location_id));
  field(out, level + 1, "id", std::to_string(category.id));
  field(out, level + 1, "name", text::debug_quoted(category.name));
  field(out, level + 1, "group_delay", std::to_string(category.group_delay));
  indent(out, level);
  out += '}';
}

void pretty_info(std::string& out, const AlarmInfo& info, int level) {
  out += "AlarmInfo {\n";
  open_field(out, level + 1, "alarm");
  pretty_alarm(out, info.alarm, level + 1);
  out += ",\n";
  open_field(out, level + 1, "category");
  pretty_category(out, info.category, level + 1);
  out += ",\n";
  indent(out, level);
  out += '}';
}

// The message when there is one, else what the definitions call the category.
std::string_view name_of(const AlarmInfo& info) {
  return info.alarm.message.empty() ? std::string_view(info.category.name)
                                    : std::string_view(info.alarm.message);
}

}  // namespace

const std::shared_ptr<spdlog::logger>& alarm_log() {
  static const auto log = loggers::get("tessarune::service::alarm");
  return log;
}

std::string pretty_debug(const Alarm& alarm) {
  std::string out;
  pretty_alarm(out, alarm, 0);
  return out;
}

std::string pretty_debug(const std::vector<AlarmInfo>& alarms) {
  if (alarms.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& info : alarms) {
    indent(out, 1);
    pretty_info(out, info, 1);
    out += ",\n";
  }
  out += ']';
  return out;
}

std::string unique_id(std::string_view location_text, std::string_view name) {
  std::string id(location_text);
  id.reserve(location_text.size() + name.size());
  std::transform(name.begin(), name.end(), std::back_inserter(id),
                 [](char c) { return c == ' ' || c == '-' ? '_' : c; });
  return id;
}

asio::awaitable<AlarmService::Result> AlarmService::call(Alarm alarm) {
  if (alarm.location_id == zefdef::zefvx_location_id && alarm.category_id == self_category) {
    alarm_log()->info("Ignoring alarm: Received alarm {} location {}", self_category,
                      zefdef::zefvx_location_id);
    co_return Result{};
  }
  const auto backend_failure = [](Sent sent) -> Result {
    if (sent) return {};
    return tl::make_unexpected(AlarmError{AlarmError::Kind::Backend, std::move(sent.error())});
  };

  auto location_text = std::to_string(alarm.location_id);
  auto category = find_category(alarm);
  AlarmInfo info{std::move(alarm), std::move(category)};
  auto group = group_step(info);
  if (group.kind == GroupOutcome::Full) {
    co_return tl::make_unexpected(AlarmError{AlarmError::Kind::StoreFull, std::nullopt});
  }
  // Stored before it is sent: a crash in between leaves at worst a restore of an alarm the back
  // end never saw, which is harmless; the other way round it would leave one it never loses.
  if (group.kind == GroupOutcome::Added) co_await store_changed();
  if (group.kind != GroupOutcome::Restore) {
    co_return backend_failure(co_await send(own_event(info, location_text)));
  }

  GroupKey key{info.alarm.location_id, info.alarm.category_id};
  // A category no longer grouped may also have an alarm of its own raised since (sent, never
  // stored): this Recover ends that one too, or it would stay active once the stored ones are
  // restored. Unless a restore already carries its identifier.
  std::optional<restapi::ApiAlarm> own;
  if (info.category.group_delay == 0) {
    auto event = own_event(info, location_text);
    bool carried = std::any_of(group.stored.begin(), group.stored.end(), [&](const auto& stored) {
      return unique_id(location_text, name_of(stored)) == event.unique_id;
    });
    if (!carried) own = std::move(event);
  }
  auto restored = co_await restore(key, location_text, std::move(group.stored));
  // A back end that could not be reached is not asked again within this Recover.
  if (!own || (!restored && restored.error().kind() == restapi::RestErrorKind::Transport)) {
    co_return backend_failure(std::move(restored));
  }
  auto sent = co_await send(std::move(*own));
  co_return backend_failure(restored ? std::move(sent) : std::move(restored));
}

restapi::ApiAlarm AlarmService::own_event(const AlarmInfo& info,
                                          const std::string& location_text) const {
  auto name = name_of(info);
  return restapi::ApiAlarm{
      .alarm_value = info.alarm.alarm_kind != AlarmKind::Recover,
      .category_topic = std::to_string(info.alarm.category_id),
      .location_custom_id = location_text,
      .message = info.alarm.message,
      .name = std::string(name),
      .unique_id = unique_id(location_text, name),
  };
}

zefdef::ZefCategory AlarmService::find_category(const Alarm& alarm) const {
  auto config = definitions_->current();
  auto found = config->categories.find({alarm.location_id, alarm.category_id});
  if (found != config->categories.end()) return found->second;
  return zefdef::ZefCategory{alarm.location_id, alarm.category_id, std::string(unknown_category),
                             0};
}

GroupOutcome AlarmService::group_step(const AlarmInfo& info) {
  GroupKey key{info.alarm.location_id, info.alarm.category_id};
  // Any non-zero delay marks the category as grouped; the value itself means nothing here.
  const bool grouped = info.category.group_delay != 0;
  if (info.alarm.alarm_kind == AlarmKind::Recover) {
    // What is stored is restored whatever the definitions say now: a category made ungrouped,
    // removed, or not loaded after a restart must not leave its stored alarms raised for ever.
    auto node = groups_->extract(key);
    if (!node) return GroupOutcome{grouped ? GroupOutcome::Pass : GroupOutcome::NotGrouped, {}};
    alarm_log()->info("location id={} category id={} restore: {}", key.first, key.second,
                      pretty_debug(node.mapped()));
    return GroupOutcome{GroupOutcome::Restore, std::move(node.mapped())};
  }
  if (!grouped) return GroupOutcome{GroupOutcome::NotGrouped, {}};
  if (info.alarm.alarm_kind == AlarmKind::General) return GroupOutcome{GroupOutcome::Pass, {}};
  // What restores under way have still to send counts too: it comes back when they fail.
  const auto in_key = kept_count(&key);
  const auto in_all = kept_count(nullptr);
  if (in_key >= max_group_alarms_per_key || in_all >= max_group_alarms) {
    metrics::global().group_alarms_refused.add();
    const auto now = std::chrono::steady_clock::now();
    if (!full_logged_ || now - *full_logged_ >= std::chrono::minutes(1)) {
      full_logged_ = now;
      alarm_log()->warn(
          "Group alarms full: location id={} category id={} holds {} of at most {}, the store {} "
          "of at most {}; active grouped alarms are answered ERROR until a Recover makes room",
          key.first, key.second, in_key, max_group_alarms_per_key, in_all, max_group_alarms);
    }
    return GroupOutcome{GroupOutcome::Full, {}};
  }
  auto& list = (*groups_)[key];
  alarm_log()->info("Adding {} to group alarms", pretty_debug(info.alarm));
  list.push_back(info);
  return GroupOutcome{GroupOutcome::Added, {}};
}

asio::awaitable<AlarmService::Sent> AlarmService::restore(GroupKey key, std::string location_text,
                                                          std::vector<AlarmInfo> stored) {
  // Shown while it runs; cleared however it ends, its task's destruction at shutdown included.
  struct Shown {
    std::ptrdiff_t pending;
    explicit Shown(std::size_t alarms) : pending(static_cast<std::ptrdiff_t>(alarms)) {
      change(1, pending);
    }
    ~Shown() { change(-1, -pending); }
    void sent_one() {
      --pending;
      change(0, -1);
    }
    static void change(std::ptrdiff_t restores, std::ptrdiff_t alarms) {
      health::global().restore_progress(restores, alarms);
      metrics::global().restores_running.add(restores);
      metrics::global().restore_alarms_pending.add(alarms);
    }
  } shown(stored.size());

  // Not sent, in their order: refused ones, those after a back end that did not answer or after
  // the stop, and those raised again meanwhile.
  std::vector<AlarmInfo> kept;
  RestoreState state{key, &stored, 0, &kept};
  restoring_.push_back(&state);
  struct Unlisted {
    std::vector<const RestoreState*>& list;
    const RestoreState* state;
    ~Unlisted() { std::erase(list, state); }
  } unlisted{restoring_, &state};
  std::optional<restapi::RestError> last_failure;
  const auto keep_the_rest = [&](std::vector<AlarmInfo>::iterator from) {
    kept.insert(kept.end(), std::make_move_iterator(from), std::make_move_iterator(stored.end()));
    state.next = stored.size();
  };
  for (auto item = stored.begin(); item != stored.end(); ++item) {
    // Between two posts the other connections' messages go first: a restore of thousands must
    // not hold them. What is still to send stays in this task meanwhile, and in the state file.
    if (item != stored.begin()) {
      co_await between_calls::yield_between_calls(between_calls::Yielder::MessageHandling);
    }
    if (stop_.raised()) {
      // Ended within one call, like a back end that does not answer: the rest stays kept.
      keep_the_rest(item);
      last_failure = restapi::RestError(restapi::TransportError{
          restapi::TransportKind::Io, std::string("not sent: the service is stopping"), {}, {}});
      break;
    }
    auto name = name_of(*item);
    const auto id = unique_id(location_text, name);
    if (raised_again(key, location_text, id)) {
      // ZefVX raised it again while the restore gave way: a restore sent now would clear an
      // alarm that is active. It stays kept, behind nothing, for the key's next Recover.
      kept.push_back(std::move(*item));
      state.next = static_cast<std::size_t>(std::next(item) - stored.begin());
      continue;
    }
    restapi::ApiAlarm event{
        .alarm_value = false,
        .category_topic = std::to_string(item->alarm.category_id),
        .location_custom_id = std::to_string(item->alarm.location_id),
        .message = std::string(name),
        .name = std::string(name),
        .unique_id = id,
    };
    auto outcome = co_await send(std::move(event));
    shown.sent_one();
    state.next = static_cast<std::size_t>(std::next(item) - stored.begin());
    if (outcome) continue;
    const bool unreachable = outcome.error().kind() == restapi::RestErrorKind::Transport;
    last_failure = std::move(outcome.error());
    kept.push_back(std::move(*item));
    if (unreachable) {
      // Each call blocks every connection for up to the call's time limit: against a back end
      // that is down or silent, one wait is enough to know, and the rest stay for the next
      // Recover. A back end that answers (4xx/5xx) may still take the others.
      keep_the_rest(std::next(item));
      break;
    }
  }
  // Written only now, after the sends, and by other alarms' changes meanwhile with what this
  // restore has still to send (state_to_keep): a crash or a stop during them leaves in the file
  // at least what was not sent, and restoring an alarm twice is harmless where never restoring
  // it is not.
  std::erase(restoring_, &state);
  if (!kept.empty()) {
    // Whatever did not reach the back end must still be restorable by ZefVX's next Recover.
    // Alarms stored for the key while the restore gave way are younger, so ours go first.
    auto& list = (*groups_)[key];
    list.insert(list.begin(), std::make_move_iterator(kept.begin()),
                std::make_move_iterator(kept.end()));
  }
  co_await store_changed();
  if (last_failure) co_return tl::make_unexpected(std::move(*last_failure));
  co_return Sent{};
}

bool AlarmService::raised_again(const GroupKey& key, const std::string& location_text,
                                const std::string& id) const {
  auto found = groups_->find(key);
  if (found == groups_->end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](const AlarmInfo& info) {
    return unique_id(location_text, name_of(info)) == id;
  });
}

std::size_t AlarmService::kept_count(const GroupKey* key) const {
  std::size_t count = 0;
  if (key) {
    auto found = groups_->find(*key);
    if (found != groups_->end()) count = found->second.size();
  } else {
    count = stored_alarm_count(*groups_);
  }
  for (const auto* restore : restoring_) {
    if (key && restore->key != *key) continue;
    count += restore->kept->size() + (restore->stored->size() - restore->next);
  }
  return count;
}

asio::awaitable<void> AlarmService::store_changed() {
  metrics::global().group_alarms_stored.set(
      static_cast<std::int64_t>(stored_alarm_count(*groups_)));
  // A failed write is logged there; the reply stays the back end's, the store in memory is right.
  if (!state_file_) co_return;
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
  GroupStateFile::Snapshot snapshot = [this] { return state_to_keep(); };
  (void)co_await state_file_->save_off_thread(std::move(snapshot));
}

GroupMap AlarmService::state_to_keep() const {
  GroupMap kept = *groups_;
  for (const auto* restore : restoring_) {
    std::vector<AlarmInfo> ahead(*restore->kept);
    ahead.insert(ahead.end(), restore->stored->begin() + static_cast<std::ptrdiff_t>(restore->next),
                 restore->stored->end());
    auto& list = kept[restore->key];
    list.insert(list.begin(), ahead.begin(), ahead.end());
  }
  return kept;
}

asio::awaitable<AlarmService::Sent> AlarmService::send(restapi::ApiAlarm event) {
  auto outcome = co_await next_->call(std::move(event));
  if (!outcome) co_return tl::make_unexpected(std::move(outcome.error()));
  co_return Sent{};
}

std::size_t stored_alarm_count(const GroupMap& groups) {
  std::size_t count = 0;
  for (const auto& [key, list] : groups) count += list.size();
  return count;
}

}  // namespace tessarune::service
