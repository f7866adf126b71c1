// service/response: the handler shape shared by every layer, the two replies ZefVX understands,
// and the layer that turns a handler's outcome into one of them.
#pragma once
#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>
#include <utility>

namespace tessarune::service {

// A handler: one `call` taking a request and completing later (an asio::awaitable) with an
// outcome. Layers hold the next handler by shared pointer, so copying a layer only copies pointers.
template <class S, class Request>
concept Service = requires(S& s, Request r) {
  {s.call(std::move(r))};
};

// The bytes written back for a decoded message, carriage return included.
inline constexpr std::string_view reply_ok = "OK\r";
inline constexpr std::string_view reply_error = "ERROR\r";

template <class Next>
class ResponseService {
 public:
  explicit ResponseService(std::shared_ptr<Next> next) : next_(std::move(next)) {}

  // Never fails: any success of the wrapped handler is `reply_ok`, any failure `reply_error`.
  template <class Request>
  requires Service<Next, Request> asio::awaitable<std::string_view> call(Request request) {
    // The failure was logged where it happened; ZefVX only needs to know it failed.
    auto outcome = co_await next_->call(std::move(request));
    co_return outcome ? reply_ok : reply_error;
  }

 private:
  std::shared_ptr<Next> next_;
};

}  // namespace tessarune::service
