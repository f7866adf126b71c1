#include "platform/host.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>

#include "service_main.hpp"
#include "support/eventually.hpp"

namespace tessarune::host {
namespace {

// Drives a stop receiver's wait on its own io_context and tells whether it completed.
struct StopWatch {
  explicit StopWatch(stop_signal::StopReceiver receiver) {
    asio::co_spawn(
        io, [r = std::move(receiver)]() mutable -> asio::awaitable<void> { co_await r.wait(); },
        [this](std::exception_ptr) { stopped = true; });
  }
  bool poll() {
    io.run_for(std::chrono::milliseconds(20));
    return stopped;
  }
  asio::io_context io;
  bool stopped = false;
};

TEST(ControlHandler, ReturnCodesAndStopEffect) {
  struct Case {
    const char* name;
    std::uint32_t control;
    std::uint32_t expected_reply;
    bool stops;
  };
  const Case cases[] = {
      {"stop", control_stop, no_error, true},
      {"interrogate", control_interrogate, no_error, false},
      {"pause", control_pause, error_call_not_implemented, false},
      {"continue", control_continue, error_call_not_implemented, false},
      // A reboot is a stop.
      {"shutdown", control_shutdown, no_error, true},
      // Not accepted, but it releases the context and with it the sender.
      {"preshutdown", control_preshutdown, error_call_not_implemented, true},
      {"unknown code", 0xDEAD, error_call_not_implemented, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = stop_signal::make_stop_signal();
    // The runtime outlives the context, as in the service: a sender released last must not
    // post to a runtime that is gone.
    StopWatch watch(std::move(receiver));
    HandlerContext context;
    context.sender.emplace(std::move(sender));
    EXPECT_FALSE(watch.poll());
    EXPECT_EQ(control_handler(c.control, 0, nullptr, &context), c.expected_reply);
    EXPECT_EQ(watch.poll(), c.stops);
  }
}

// Regression: a stop that arrives after the context was released must not touch freed memory.
TEST(ControlHandler, StopAfterReleaseIsStillAnswered) {
  auto [sender, receiver] = stop_signal::make_stop_signal();
  HandlerContext context;
  context.sender.emplace(std::move(sender));
  EXPECT_EQ(control_handler(control_stop, 0, nullptr, &context), no_error);
  EXPECT_FALSE(context.sender.has_value());
  EXPECT_EQ(control_handler(control_stop, 0, nullptr, &context), no_error);
  EXPECT_EQ(control_handler(control_interrogate, 0, nullptr, &context), no_error);
}

TEST(StopSignal, RaisedFromAnotherThreadWakesTheTask) {
  auto [sender, receiver] = stop_signal::make_stop_signal();
  StopWatch watch(std::move(receiver));
  EXPECT_FALSE(watch.poll());
  std::thread([s = std::move(sender)]() mutable { s.raise(); }).join();
  // Each poll runs the runtime for a while itself.
  EXPECT_TRUE(testing::eventually([&] { return watch.poll(); }, std::chrono::seconds(5),
                                  std::chrono::milliseconds(0)));
}

TEST(Dispatcher, RejectsAMalformedTable) {
  const ServiceTableEntry empty[] = {{nullptr, nullptr}};
  EXPECT_FALSE(start_service_ctrl_dispatcher(empty));
  EXPECT_NE(get_last_error(), 0u);
  EXPECT_EQ(register_service_ctrl_handler_ex("other", control_handler, nullptr), 0u);
}

}  // namespace
}  // namespace tessarune::host
