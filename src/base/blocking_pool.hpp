// blocking_pool: runs blocking work (file reads and parses, fsyncs, name lookups) off the runtime
// thread and resumes the awaiting task on its own executor with the result.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace tessarune::blocking_pool {

// Runs `work` on `pool` (an executor of the service's blocking pool). Pass `work` as a named
// variable, not a lambda written inside the co_await: GCC 12 destroys such temporaries twice.
// The work is not cancelled with the awaiting task: a cancellation would reach the pool's thread
// from the runtime's, unsynchronised. A cancelled task gets the result and ends at its next await.
template <class Executor, class F>
asio::awaitable<std::invoke_result_t<F&>> run(const Executor& pool, F work) {
  return asio::co_spawn(
      pool,
      [work = std::move(work)]() mutable -> asio::awaitable<std::invoke_result_t<F&>> {
        co_return work();
      },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// The same on the blocking pool itself, as the run holds it.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run(asio::thread_pool& pool, F work) {
  return run(pool.get_executor(), std::move(work));
}

}  // namespace tessarune::blocking_pool
