// awaiting: how the service awaits an operation whose failure it handles as a value (an error
// code beside the result) rather than as an exception thrown into the coroutine.
#pragma once
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace tessarune::awaiting {

inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace tessarune::awaiting
