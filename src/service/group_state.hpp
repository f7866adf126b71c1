// service/group_state: the grouped alarms kept in a file as well as in memory (the StateFile
// setting), so that a restart does not forget which alarms a Recover has to restore.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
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
// confirms the change, so that an "OK" never stands for a change a crash could lose. load() and
// save() block; the service calls them on its blocking pool (save_off_thread), never on the
// runtime thread, where an fsync or a replace that waits for a virus scanner would hold every
// connection.
class GroupStateFile : public std::enable_shared_from_this<GroupStateFile> {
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

  // Where save_off_thread writes: the service's blocking pool. Without one it writes in place.
  void write_on(asio::any_io_executor blocking) { blocking_ = std::move(blocking); }

  // The store to write, taken on the runtime thread when a write starts.
  using Snapshot = std::function<GroupMap()>;

  // Writes what `snapshot` gives when the write starts, on the blocking pool, one write at a
  // time, and completes (on the caller's executor) with the result of a write that started after
  // this call. Saves asked while a write is under way share the next write, which carries every
  // change made until it starts: a burst of alarms costs two writes, not one each. Only the
  // caller waits; other tasks go on meanwhile.
  asio::awaitable<bool> save_off_thread(Snapshot snapshot);

 private:
  struct Batch;
  static asio::awaitable<void> write_batches(std::shared_ptr<GroupStateFile> self);

  std::string path_;
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> error_logged_;  // touched by one write at a time
  asio::any_io_executor blocking_;
  // The runtime thread's side: the next write's waiters and the store it is to write.
  std::shared_ptr<Batch> next_;
  Snapshot latest_;
  bool writing_ = false;
};

}  // namespace tessarune::service
