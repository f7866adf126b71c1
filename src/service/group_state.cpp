#include "service/group_state.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "base/awaiting.hpp"
#include "base/blocking_pool.hpp"
#include "platform/os.hpp"

namespace tessarune::service {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::uint64_t format_version = 1;

// Members in a fixed order, the order a reader expects: who, what, then the naming.
ordered_json alarm_json(const AlarmInfo& info) {
  ordered_json category;
  category["location_id"] = info.category.location_id;
  category["id"] = info.category.id;
  category["name"] = info.category.name;
  category["group_delay"] = info.category.group_delay;
  ordered_json alarm;
  alarm["location_id"] = info.alarm.location_id;
  alarm["category_id"] = info.alarm.category_id;
  alarm["alarm_kind"] = std::string(kind_name(info.alarm.alarm_kind));
  alarm["message"] = info.alarm.message;
  alarm["category"] = std::move(category);
  return alarm;
}

// Thrown only inside parse_group_state, which turns it into its failure.
struct BadState {
  std::string reason;
};

const json& member(const json& object, const char* name, const std::string& where) {
  auto found = object.find(name);
  if (found == object.end()) throw BadState{where + " has no \"" + name + "\""};
  return *found;
}

std::uint32_t number(const json& object, const char* name, const std::string& where) {
  const auto& value = member(object, name, where);
  if (!value.is_number_unsigned() ||
      value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    throw BadState{where + "." + name + " is not a number from 0 to 4294967295"};
  }
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

std::string text_of(const json& object, const char* name, const std::string& where) {
  const auto& value = member(object, name, where);
  if (!value.is_string()) throw BadState{where + "." + name + " is not a text"};
  return value.get<std::string>();
}

const json& object_at(const json& value, const std::string& where) {
  if (!value.is_object()) throw BadState{where + " is not an object"};
  return value;
}

const json& array_of(const json& object, const char* name, const std::string& where) {
  const auto& value = member(object, name, where);
  if (!value.is_array()) throw BadState{where + "." + name + " is not a list"};
  return value;
}

AlarmKind kind(const json& object, const std::string& where) {
  const auto name = text_of(object, "alarm_kind", where);
  for (auto candidate : {AlarmKind::Active, AlarmKind::General, AlarmKind::Recover}) {
    if (name == kind_name(candidate)) return candidate;
  }
  throw BadState{where + ".alarm_kind \"" + name + "\" is not Active, General or Recover"};
}

AlarmInfo read_alarm(const json& value, const std::string& where) {
  const auto& object = object_at(value, where);
  AlarmInfo info;
  info.alarm.location_id = number(object, "location_id", where);
  info.alarm.category_id = number(object, "category_id", where);
  info.alarm.alarm_kind = kind(object, where);
  info.alarm.message = text_of(object, "message", where);
  const auto category_where = where + ".category";
  const auto& category = object_at(member(object, "category", where), category_where);
  info.category.location_id = number(category, "location_id", category_where);
  info.category.id = number(category, "id", category_where);
  info.category.name = text_of(category, "name", category_where);
  info.category.group_delay = number(category, "group_delay", category_where);
  return info;
}

GroupMap read_groups(const json& document) {
  const auto& root = object_at(document, "the file");
  const auto& version = member(root, "version", "the file");
  if (!version.is_number_unsigned()) throw BadState{"version is not a whole number"};
  if (version.get<std::uint64_t>() != format_version) {
    throw BadState{"version " + std::to_string(version.get<std::uint64_t>()) +
                   (version.get<std::uint64_t>() > format_version
                        ? " is from a later release; this one reads version 1"
                        : " is unknown; this release reads version 1")};
  }
  GroupMap groups;
  const auto& list = array_of(root, "groups", "the file");
  for (std::size_t g = 0; g < list.size(); ++g) {
    const auto where = "groups[" + std::to_string(g) + "]";
    const auto& group = object_at(list[g], where);
    GroupKey key{number(group, "location_id", where), number(group, "category_id", where)};
    const auto& alarms = array_of(group, "alarms", where);
    std::vector<AlarmInfo> stored;
    for (std::size_t a = 0; a < alarms.size(); ++a) {
      stored.push_back(read_alarm(alarms[a], where + ".alarms[" + std::to_string(a) + "]"));
    }
    // An empty list would make the key's next Recover restore nothing and send nothing.
    if (stored.empty()) continue;
    auto& kept = groups[key];
    kept.insert(kept.end(), std::make_move_iterator(stored.begin()),
                std::make_move_iterator(stored.end()));
  }
  return groups;
}

std::size_t alarm_count(const GroupMap& groups) {
  std::size_t count = 0;
  for (const auto& [key, list] : groups) count += list.size();
  return count;
}

// "20261217T112233Z": sorts as it reads, and holds no character a file name cannot.
std::string utc_stamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(at);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return out;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(os::path_from_utf8(path), ec).type() != fs::file_type::not_found;
}

// A name beside `path` that nothing holds yet; two bad starts within a second get two names.
std::string aside_name(const std::string& path) {
  const auto base = path + ".bad." + utc_stamp(std::chrono::system_clock::now());
  if (!exists(base)) return base;
  for (int n = 2; n < 1000; ++n) {
    auto candidate = base + "-" + std::to_string(n);
    if (!exists(candidate)) return candidate;
  }
  return base + "-last";
}

}  // namespace

std::string group_state_text(const GroupMap& groups) {
  std::vector<GroupKey> keys;
  keys.reserve(groups.size());
  for (const auto& [key, list] : groups) {
    if (!list.empty()) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  ordered_json list = ordered_json::array();
  for (const auto& key : keys) {
    ordered_json group;
    group["location_id"] = key.first;
    group["category_id"] = key.second;
    ordered_json alarms = ordered_json::array();
    for (const auto& info : groups.at(key)) alarms.push_back(alarm_json(info));
    group["alarms"] = std::move(alarms);
    list.push_back(std::move(group));
  }
  ordered_json document;
  document["version"] = format_version;
  document["groups"] = std::move(list);
  return document.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

tl::expected<GroupMap, std::string> parse_group_state(std::string_view text) {
  try {
    return read_groups(json::parse(text));
  } catch (const BadState& bad) {
    return tl::make_unexpected(bad.reason);
  } catch (const json::exception& e) {
    // nlohmann's own words start with its exception's id; the position and cause follow it.
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return tl::make_unexpected(std::string(what));
  } catch (const std::exception& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
}

GroupStateFile::GroupStateFile(std::string path, std::function<Clock::time_point()> now)
    : path_(std::move(path)), now_(std::move(now)) {}

GroupMap GroupStateFile::load() {
  const auto& log = alarm_log();
  if (!exists(path_)) {
    // Made now, so that the first write finds it; a failure shows then, with its reason.
    std::error_code ec;
    const auto parent = os::path_from_utf8(path_).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    log->info("No state file {} yet: starting with no stored group alarms", path_);
    return {};
  }
  std::string reason;
  bool directory = false;
  if (auto file = os::File::open_for_reading(path_); !file) {
    reason = os::error_text(file.error());
  } else {
    directory = file->kind().value_or(os::FileKind::Other) == os::FileKind::Directory;
    auto content = os::read_regular_file(*file);
    if (!content) {
      reason = content.error();
    } else if (auto groups = parse_group_state(*content); !groups) {
      reason = groups.error();
    } else {
      log->info("Loaded {} stored group alarms from {}", alarm_count(*groups), path_);
      return std::move(*groups);
    }
  }
  // A directory in its place is the operator's to sort out; moving it would hide it.
  if (directory) {
    log->warn("State file {} could not be read ({}); started with no stored group alarms", path_,
              reason);
    return {};
  }
  const auto aside = aside_name(path_);
  if (auto moved = os::rename_file(path_, aside); !moved) {
    log->warn(
        "State file {} could not be read ({}) nor moved aside ({}); started with no stored group "
        "alarms",
        path_, reason, os::error_text(moved.error()));
    return {};
  }
  log->warn(
      "State file {} could not be read ({}); moved it to {} and started with no stored "
      "group alarms",
      path_, reason, aside);
  return {};
}

bool GroupStateFile::save(const GroupMap& groups) {
  auto written = os::write_file_atomically(path_, group_state_text(groups));
  if (written) {
    error_logged_.reset();
    return true;
  }
  const auto now = now_();
  if (!error_logged_ || now - *error_logged_ >= error_interval) {
    alarm_log()->error("Failed to write state file {}: {}", path_, os::error_text(written.error()));
    error_logged_ = now;
  }
  return false;
}

struct GroupStateFile::Batch {
  explicit Batch(const asio::any_io_executor& executor)
      : done(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;  // cancelled when the write has ended
  bool finished = false;
  bool written = false;
};

asio::awaitable<bool> GroupStateFile::save_off_thread(Snapshot snapshot) {
  if (!blocking_) co_return save(snapshot());
  auto executor = co_await asio::this_coro::executor;
  if (!next_) next_ = std::make_shared<Batch>(executor);
  auto batch = next_;
  latest_ = std::move(snapshot);
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(executor, write_batches(shared_from_this()), asio::detached);
  }
  while (!batch->finished) {
    co_await batch->done.async_wait(awaiting::use_nothrow);
  }
  co_return batch->written;
}

asio::awaitable<void> GroupStateFile::write_batches(std::shared_ptr<GroupStateFile> self) {
  // However the loop ends (a copy that throws, the pool gone), no waiter sleeps for ever: its
  // batch ends unwritten, and the next save starts a writer again.
  struct Idle {
    GroupStateFile& file;
    std::shared_ptr<Batch> current;
    ~Idle() {
      file.writing_ = false;
      for (auto* batch : {&current, &file.next_}) {
        if (auto left = std::exchange(*batch, nullptr); left && !left->finished) {
          left->finished = true;
          left->done.cancel();
        }
      }
    }
  } idle{*self, nullptr};
  while (auto batch = std::exchange(self->next_, nullptr)) {
    idle.current = batch;
    // Copied here, on the runtime thread that changes the store; turned into text and written
    // on the pool.
    auto write = [self, groups = self->latest_()] { return self->save(groups); };
    batch->written = co_await blocking_pool::run(self->blocking_, std::move(write));
    batch->finished = true;
    batch->done.cancel();
  }
}

}  // namespace tessarune::service
