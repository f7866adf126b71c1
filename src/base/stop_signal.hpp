// stop_signal: the single-slot signal that carries a stop request from the service control
// handler's thread to the top-level task on the runtime thread.
#pragma once
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <utility>

namespace tessarune::stop_signal {

// Raised on any thread, awaited by one task. Destroying the sender counts as raising it.
class StopSender;
class StopReceiver;
class StopFlag;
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

  bool is_raised() {
    std::lock_guard lock(mutex);
    return raised;
  }

  std::mutex mutex;
  bool raised = false;
  std::unique_ptr<Waiter> waiter;
};

}  // namespace detail

// Whether the stop was asked, readable from any thread. For work that holds the runtime thread
// (a mirror's run of synchronous requests): the receiver's wait cannot complete meanwhile, but
// the work can look between two requests. A default StopFlag is never raised.
class StopFlag {
 public:
  StopFlag() = default;
  explicit StopFlag(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}

  [[nodiscard]] bool raised() const { return state_ && state_->is_raised(); }

 private:
  std::shared_ptr<detail::StopState> state_;
};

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

  [[nodiscard]] StopFlag flag() const { return StopFlag(state_); }

  // Completes when the sender raises the signal or is destroyed. Cancellable (the wait is
  // abandoned when the other branch of a race finishes first).
  asio::awaitable<void> wait() {
    if (!state_) co_return;
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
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

}  // namespace tessarune::stop_signal
