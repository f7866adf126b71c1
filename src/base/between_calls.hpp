// between_calls: where long work gives the runtime thread to alarms between two of its back-end
// calls.
//
// Back-end calls are synchronous and never overlap: each holds the runtime thread until it is
// answered. Work made of many calls (the definitions mirror, the restore of a big group) would so
// hold every connection until its last call. Instead it calls `yield_between_calls` after each
// call: that returns only once every message that was in hand, or whose bytes had already
// arrived, has been handled. An alarm thus waits at most for the one call in flight.
//
// A connection task marks the time it has a message in hand with a `MessageInHand` (from the
// moment its read completes to the moment it waits for the peer again); long work holds none
// while it yields. All of this runs on the runtime thread; the counts are atomic only so that a
// test's second runtime on another thread stays well defined.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tessarune::between_calls {

class Turns;

// Held while a connection has a message in hand; moved, never copied.
class MessageInHand {
 public:
  MessageInHand() = default;
  explicit MessageInHand(Turns& turns);
  MessageInHand(MessageInHand&& other) noexcept;
  MessageInHand& operator=(MessageInHand&& other) noexcept;
  MessageInHand(const MessageInHand&) = delete;
  MessageInHand& operator=(const MessageInHand&) = delete;
  ~MessageInHand() { release(); }

  // Lets go early, while the task waits for its peer.
  void release();
  [[nodiscard]] bool held() const { return turns_ != nullptr; }

 private:
  Turns* turns_ = nullptr;
};

// Who yields: long work of its own (the mirror), or a message's handling that has become long
// (a restore), which gives up its own MessageInHand while it waits, so that two restores on two
// connections take turns rather than wait for each other.
enum class Yielder { Background, MessageHandling };

class Turns {
 public:
  // How long long work gives way at most before its next call: under a flood of messages that
  // never lets up (a fire's thousands of alarms, a hostile peer) the mirror still makes a call
  // a second, and a message waits for at most that one call.
  static constexpr std::chrono::seconds patience{1};

  [[nodiscard]] MessageInHand hold() { return MessageInHand(*this); }

  // Messages in hand now.
  [[nodiscard]] int held() const { return held_.load(std::memory_order_relaxed); }

  // Between two back-end calls of long work: completes once no message is in hand and what had
  // arrived meanwhile has been looked at, or after `patience`. False when the awaiting task was
  // cancelled (the run is being torn down): the work is to end there.
  asio::awaitable<bool> yield_between_calls(Yielder yielder = Yielder::Background);

 private:
  friend class MessageInHand;
  void acquire() { held_.fetch_add(1, std::memory_order_relaxed); }
  void release();

  std::atomic<int> held_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting_;
};

// The process's one instance, shared by the connections and the long work of the service.
Turns& global();

// The process-wide yield, as the mirror and the restores call it.
inline asio::awaitable<bool> yield_between_calls(Yielder yielder = Yielder::Background) {
  return global().yield_between_calls(yielder);
}

}  // namespace tessarune::between_calls
