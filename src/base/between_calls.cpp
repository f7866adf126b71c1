#include "base/between_calls.hpp"

#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "base/awaiting.hpp"

namespace tessarune::between_calls {
namespace {

using awaiting::use_nothrow;

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

MessageInHand::MessageInHand(Turns& turns) : turns_(&turns) { turns.acquire(); }

MessageInHand::MessageInHand(MessageInHand&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)) {}

MessageInHand& MessageInHand::operator=(MessageInHand&& other) noexcept {
  if (this != &other) {
    release();
    turns_ = std::exchange(other.turns_, nullptr);
  }
  return *this;
}

void MessageInHand::release() {
  if (auto* turns = std::exchange(turns_, nullptr)) turns->release();
}

void Turns::release() {
  if (held_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting = waiting_;
  }
  // Every holder and waiter is on the runtime thread: the timers can be woken from here.
  for (auto& timer : waiting) timer->cancel();
}

asio::awaitable<bool> Turns::yield_between_calls(Yielder yielder) {
  auto executor = co_await asio::this_coro::executor;
  // A restore's own message must not hold up the restore; it is taken back before the next call.
  if (yielder == Yielder::MessageHandling) release();
  struct TakeBack {
    Turns& turns;
    bool active;
    ~TakeBack() {
      if (active) turns.acquire();
    }
  } take_back{*this, yielder == Yielder::MessageHandling};

  std::optional<asio::steady_timer::time_point> gave_way_since;
  for (;;) {
    // Twice round the runtime's queue: the first lets run what was queued during the call, and
    // the reactor look at the sockets; the second lets run what the reactor found ready, so a
    // connection whose bytes came during the call has taken its MessageInHand before we look.
    try {
      co_await asio::post(executor, asio::use_awaitable);
      co_await asio::post(executor, asio::use_awaitable);
    } catch (const asio::system_error&) {
      // A cancelled task's next co_await throws: the work ends here, and says how far it came.
      co_return false;
    }
    const bool cancelled_now = co_await cancelled();
    if (cancelled_now) co_return false;
    if (held() <= 0) co_return true;
    const auto now = asio::steady_timer::clock_type::now();
    if (!gave_way_since) gave_way_since = now;
    if (now - *gave_way_since >= patience) co_return true;
    auto timer = std::make_shared<asio::steady_timer>(executor, *gave_way_since + patience);
    {
      std::lock_guard lock(mutex_);
      // Let go of meanwhile: look again at once rather than wait for a wake that has passed.
      if (held() <= 0) continue;
      waiting_.push_back(timer);
    }
    // Out of the list however the wait ends, the task's destruction at shutdown included.
    struct Unlist {
      Turns& turns;
      const std::shared_ptr<asio::steady_timer>& timer;
      ~Unlist() {
        std::lock_guard lock(turns.mutex_);
        std::erase(turns.waiting_, timer);
      }
    } unlist{*this, timer};
    try {
      co_await timer->async_wait(use_nothrow);
    } catch (const asio::system_error&) {
      co_return false;
    }
  }
}

Turns& global() {
  static Turns turns;
  return turns;
}

}  // namespace tessarune::between_calls
