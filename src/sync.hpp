// sync: the waiting primitives of the single-threaded runtime: a reader/writer lock whose waits
// suspend the task instead of the thread, and the stop signal that crosses from another thread.
#pragma once
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace tessarune::sync {

inline constexpr auto use_nothrow_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// A reader/writer lock for tasks of one single-threaded executor. Grants are first come, first
// served: a waiting writer holds back readers that arrive after it, so writers never starve.
// Not for use across threads; every caller must run on the same executor.
template <class T>
class RwLock {
 public:
  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  class ReadGuard {
   public:
    explicit ReadGuard(RwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_) lock_->release_read();
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    RwLock* lock_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(RwLock* lock) : lock_(lock) {}
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (lock_) lock_->release_write();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    RwLock* lock_;
  };

  asio::awaitable<ReadGuard> read() {
    if (!writer_ && waiters_.empty()) {
      ++readers_;
    } else {
      co_await wait(false);  // the releaser counted us in before waking us
    }
    co_return ReadGuard(this);
  }

  asio::awaitable<WriteGuard> write() {
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
    } else {
      co_await wait(true);
    }
    co_return WriteGuard(this);
  }

  // For tests and diagnostics.
  std::size_t readers() const { return readers_; }
  bool writer() const { return writer_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;
    bool writer = false;
  };

  template <class Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
    void wake() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    Handler handler;
  };

  asio::awaitable<void> wait(bool writer) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, writer](auto handler) {
          auto waiter =
              std::make_unique<HandlerWaiter<std::decay_t<decltype(handler)>>>(std::move(handler));
          waiter->writer = writer;
          waiters_.push_back(std::move(waiter));
        },
        asio::use_awaitable);
  }

  void release_read() {
    --readers_;
    grant();
  }
  void release_write() {
    writer_ = false;
    grant();
  }

  // Wakes the longest waiting writer alone, or the run of readers at the head of the queue.
  void grant() {
    while (!waiters_.empty() && !writer_) {
      auto& head = waiters_.front();
      if (head->writer) {
        if (readers_ != 0) return;
        writer_ = true;
      } else {
        ++readers_;
      }
      auto waiter = std::move(head);
      waiters_.pop_front();
      waiter->wake();
    }
  }

  T value_{};
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

// The single-slot stop signal: raised by the service control handler on its own thread and
// awaited by the top-level task. Destroying the sender counts as raising it.
class StopSender;
class StopReceiver;
std::pair<StopSender, StopReceiver> make_stop_signal();

namespace detail {

struct StopState {
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(asio::error_code ec) = 0;
  };

  template <class Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
    void complete(asio::error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
  };

  void raise() {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex);
      raised = true;
      waiter = std::move(this->waiter);
    }
    if (waiter) waiter->complete({});
  }

  std::mutex mutex;
  bool raised = false;
  std::unique_ptr<Waiter> waiter;
};

}  // namespace detail

class StopSender {
 public:
  StopSender() = default;
  explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      raise();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~StopSender() { raise(); }

  // Safe from any thread; raising twice is harmless.
  void raise() {
    if (state_) state_->raise();
  }

 private:
  std::shared_ptr<detail::StopState> state_;
};

class StopReceiver {
 public:
  StopReceiver() = default;
  explicit StopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}

  // Completes when the sender raises the signal or is destroyed. Cancellable (the wait is
  // abandoned when the other branch of a race finishes first).
  asio::awaitable<void> wait() {
    if (!state_) co_return;
    auto token = use_nothrow_awaitable;
    // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
    auto initiation = [state = state_](auto handler) {
      using Handler = std::decay_t<decltype(handler)>;
      std::lock_guard lock(state->mutex);
      if (state->raised) {
        detail::StopState::HandlerWaiter<Handler>(std::move(handler)).complete({});
        return;
      }
      auto slot = asio::get_associated_cancellation_slot(handler);
      state->waiter =
          std::make_unique<detail::StopState::HandlerWaiter<Handler>>(std::move(handler));
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr(state)](asio::cancellation_type) {
          auto state = weak.lock();
          if (!state) return;
          std::unique_ptr<detail::StopState::Waiter> waiter;
          {
            std::lock_guard lock(state->mutex);
            waiter = std::move(state->waiter);
          }
          if (waiter) waiter->complete(asio::error::operation_aborted);
        });
      }
    };
    co_await asio::async_initiate<decltype(token), void(asio::error_code)>(initiation, token);
  }

 private:
  std::shared_ptr<detail::StopState> state_;
};

inline std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto state = std::make_shared<detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

}  // namespace tessarune::sync
