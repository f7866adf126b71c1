// watcher: notices changes of a file on a thread of its own and carries them, through a bounded
// channel, to the tasks of the single-threaded runtime.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tessarune::watcher {

// A bounded first-in, first-out queue from threads outside the runtime to one receiving task on
// `executor`. A copy is another handle to the same queue. Senders block their own thread, never
// the runtime's: the receiver is woken by a completion posted to its executor. Like any asio
// object, no handle may outlive the executor's context.
template <class T>
class EventChannel {
 public:
  EventChannel(asio::any_io_executor executor, std::size_t capacity)
      : state_(std::make_shared<State>(std::move(executor), capacity)) {}

  // Queues `value` unless the channel is full or closed; never waits. Safe from any thread.
  bool try_send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->queue.size() >= state_->capacity) return false;
    state_->queue.push_back(std::move(value));
    state_->wake_receiver(state_);
    return true;
  }

  // Queues `value`, blocking the calling thread while the channel is full. Fails with "channel
  // closed" once the channel is closed, also when it closes during the wait. Never call it from
  // the receiver's executor: it would wait for itself.
  tl::expected<void, std::string> send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(
        lock, [&] { return state_->closed || state_->queue.size() < state_->capacity; });
    if (state_->closed) return tl::make_unexpected(std::string("channel closed"));
    state_->queue.push_back(std::move(value));
    state_->wake_receiver(state_);
    return {};
  }

  // The next value, or nullopt once the channel is closed and empty. Run on the channel's
  // executor by one task at a time. Cancellation (for instance by the losing side of the
  // awaitable `||` operator) also ends the wait with nullopt and takes no value from the queue.
  asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty()) {
          std::optional<T> value(std::move(state->queue.front()));
          state->queue.pop_front();
          state->not_full.notify_one();
          co_return value;
        }
        if (state->closed) co_return std::nullopt;
        state->waiting = true;
      }
      // Also cleared when the runtime destroys this task mid-wait, so that a sender does not
      // post a wake-up for a receiver that no longer exists.
      WaitingMark mark{*state};
      auto [ec, ring] =
          co_await state->doorbell.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      // Cancelled after the ring came (the other side of an awaitable `||` won meanwhile): a
      // value taken now would be thrown away with this wait's result.
      auto cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    }
  }

  // Refuses further values, lets the receiver drain what is queued, and releases every blocked
  // sender. Safe from any thread; closing twice is harmless.
  void close() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->not_full.notify_all();
    state_->wake_receiver(state_);
  }

 private:
  struct State {
    State(asio::any_io_executor ex, std::size_t cap)
        : executor(ex), capacity(cap), doorbell(std::move(ex), 1) {}

    // Called with `mutex` held. The doorbell belongs to the executor's thread, so a sender only
    // posts the ring there; at most one ring is in flight, and a ring that finds the queue empty
    // again merely makes the receiver look once more.
    void wake_receiver(const std::shared_ptr<State>& self) {
      if (!waiting || ring_posted) return;
      ring_posted = true;
      asio::post(executor, [self] {
        {
          std::lock_guard lock(self->mutex);
          self->ring_posted = false;
        }
        self->doorbell.try_send(asio::error_code{}, true);
      });
    }

    asio::any_io_executor executor;
    std::size_t capacity;
    std::mutex mutex;
    std::condition_variable not_full;
    std::deque<T> queue;
    bool closed = false;
    bool waiting = false;
    bool ring_posted = false;
    // Touched only on `executor`. An asio channel rather than a stored handler, so that the
    // runtime's shutdown destroys a receiver still waiting here instead of leaking it. (The
    // bool is unused: asio 1.22 cannot instantiate a channel of void(error_code) alone.)
    asio::experimental::channel<void(asio::error_code, bool)> doorbell;
  };

  struct WaitingMark {
    State& state;
    ~WaitingMark() {
      std::lock_guard lock(state.mutex);
      state.waiting = false;
    }
  };

  std::shared_ptr<State> state_;
};

enum class ChangeKind { Any, Create, Remove, RenameFrom, RenameTo, Modify, Metadata, CloseWrite };

// One notification about a watched path. The start-up notification names no paths.
struct ChangeEvent {
  ChangeKind kind = ChangeKind::Any;
  std::vector<std::string> paths;
};

// A problem of the watcher itself, not of a watched file.
struct WatchError {
  enum class Kind {
    LostChanges,  // the system dropped notifications; watching goes on
    Stopped,      // a watch ended (its directory removed, moved or unmounted, or the watcher's
                  // thread failed): nothing more comes for it until it is watched again
  };
  std::string text;
  Kind kind = Kind::LostChanges;
};

using WatchResult = tl::expected<ChangeEvent, WatchError>;

// Watches files and directories on a thread of its own (inotify on Linux, ReadDirectoryChangesW on
// Windows: watcher_linux.cpp, watcher_windows.cpp) and hands every result to the handler on that
// thread, one at a time, in the order they came.
class FileWatcher {
 public:
  using Handler = std::function<void(WatchResult)>;

  // Starts the watcher's thread. `release` is called once by the destructor before it waits for
  // that thread: give it what frees a handler blocked in a send (closing its channel), or the
  // destructor waits as long as the handler does. Fails when the system refuses a watcher
  // instance or a thread, with a text that names the cause.
  static tl::expected<std::unique_ptr<FileWatcher>, std::string> create(
      Handler handler, std::function<void()> release = {});

  // Stops delivering results, calls `release`, and joins the thread. The handler is not called
  // again once this has begun, apart from a call already in progress.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Whether `watch` accepts a file that does not exist (yet) in an existing directory.
  enum class Absent { Fails, Watched };

  // Watches `path`, resolved against the working directory now. A directory passes on every
  // notification about its entries and itself (not those of subdirectories). A file is watched
  // through its directory, and only notifications naming that exact file pass (on Windows
  // compared as Windows compares names, ignoring case): creation,
  // removal, renaming to or from the name, writes, closing after a write and changes of its
  // properties; so the file may be replaced by rename or removed and created again. When its
  // directory is removed, moved away or unmounted, a Stopped error says so and the watch ends.
  // Fails when the path names neither an existing file nor an existing directory (with
  // Absent::Watched: when its directory does not exist), or the system refuses the watch; the
  // text names the path and the cause.
  tl::expected<void, std::string> watch(const std::string& path, Absent absent = Absent::Fails);

 private:
  struct Impl;
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessarune::watcher
