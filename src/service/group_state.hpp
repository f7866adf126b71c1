// service/group_state: the grouped alarms kept in a file as well as in memory (the StateFile
// setting), so that a restart does not forget which alarms a Recover has to restore.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "service/alarm.hpp"

namespace tessarune::service {

// The file's text: JSON an operator can read, the same for the same store. Version first, then
// the keys in ascending order, each with its alarms in arrival order and the category each was
// named from.
[[nodiscard]] std::string group_state_text(const GroupMap& groups);

// Reads that text back. Fails with the reason: not JSON, a member missing or of the wrong type,
// a version other than 1. Keys that the definitions no longer hold are kept: a restore needs
// only what is stored.
[[nodiscard]] tl::expected<GroupMap, std::string> parse_group_state(std::string_view text);

// The file of one run, written after every change of the store and before the reply that
// confirms the change, so that an "OK" never stands for a change a crash could lose. Reads and
// writes are synchronous on the runtime thread: the file is small, and the back-end calls block
// that thread anyway.
class GroupStateFile {
 public:
  using Clock = std::chrono::steady_clock;
  // While writes keep failing, one ERROR line per interval; the first failure after a success
  // is always logged.
  static constexpr std::chrono::seconds error_interval{60};

  explicit GroupStateFile(std::string path, std::function<Clock::time_point()> now = &Clock::now);

  const std::string& path() const { return path_; }

  // The store as the file holds it. A missing file is an empty store. A file that cannot be read
  // or parsed is moved aside to "<path>.bad.<UTC time>" (a WARN line says so and why) and the
  // store starts empty: an operator can still look at what it held.
  GroupMap load();

  // Replaces the file with `groups`, crash-safely. A failure is logged (see error_interval) and
  // leaves the previous file in place; the store in memory is the caller's and stays right.
  bool save(const GroupMap& groups);

 private:
  std::string path_;
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> error_logged_;
};

}  // namespace tessarune::service
