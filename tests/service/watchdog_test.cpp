/*
 * Runs watchdog and alarm segments through the complete chain that build_message_service
 * assembles, with a real REST client and a recording server on loopback. A segment goes in as
 * text; the tests then compare the reply, the lines of the exchange log and the HTTP request that
 * arrived. This shows the order of the layers, such as the log seeing an interval before it is
 * limited, which tests of single layers cannot show.
 */
#include "service/watchdog.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/chains.hpp"
#include "service/message.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/recording_server.hpp"

namespace tessarune::service {
namespace {

using testing::LogCapture;
using testing::RecordingServer;

// Blocks until the coroutine has finished, so the requests it caused can be inspected directly
// afterwards.
template <class T>
T run(asio::awaitable<T> task) {
  return testing::run_task(std::move(task));
}

// The router wired as the service wires it, in front of a back end on loopback.
struct WiredRouter {
  // The client needs the server's address, so the router is filled in here and is an optional
  // until then. Being declared after the server, it is also destroyed before it.
  WiredRouter() {
    auto client = std::make_shared<restapi::RestClient>(server.url(), "token");
    router.emplace(build_message_service(make_shared_definitions(), make_group_alarms(), client));
  }

  // Without a reply the error text is returned in its place, so a failing comparison shows the
  // reason.
  std::string answer(std::string_view segment) {
    auto outcome = run(router->call(segment));
    EXPECT_TRUE(outcome);
    return outcome ? std::string(*outcome) : outcome.error();
  }

  RecordingServer server;
  std::optional<MessageService> router;
};

// The interval is limited to 30 to 3600 seconds below the log layer. For 120 minutes the log shows
// the announced 7200 while the body carries 3600; for 0 it shows 0 and the body carries 30.
TEST(WatchdogService, IntervalIsLoggedAsAnnouncedAndSentWithinBounds) {
  struct Case {
    const char* segment;
    const char* logged;
    const char* body;
  };
  const Case cases[] = {
      {"[ZEF WD 5 ", "300", "{\"next_kick_before_secs\":300}"},
      {"[ZEF WD 0 ", "0", "{\"next_kick_before_secs\":30}"},
      {"[ZEF WD 120 ", "7200", "{\"next_kick_before_secs\":3600}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    WiredRouter f;
    LogCapture log;
    EXPECT_EQ(f.answer(c.segment), "OK\r");
    EXPECT_EQ(log.messages("tessarune::service::log"),
              (std::vector<std::string>{
                  std::string("request = ApiWatchdog { next_kick_before_secs: ") + c.logged + " }",
                  "response = Ok(Response[status: 200, status_text: OK, url: " + f.server.url() +
                      "/Interface/Watchdog])",
              }));
    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/Interface/Watchdog");
    EXPECT_EQ(requests[0].body, c.body);
  }
}

TEST(WatchdogService, RefusedKickIsAnsweredWithError) {
  struct Case {
    int status;
    const char* reason;
  };
  const Case cases[] = {{404, "Not Found"}, {500, "Internal Server Error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    WiredRouter f;
    testing::Reply refused;
    refused.status = c.status;
    // The refusal is tied to this method and path, so setting a default reply for the same pair
    // further down lifts it again.
    f.server.set_reply("POST", "/Interface/Watchdog", refused);
    LogCapture log;
    EXPECT_EQ(f.answer("[ZEF WD 5 "), "ERROR\r");
    auto status = std::to_string(c.status);
    EXPECT_EQ(log.messages("tessarune::service::log"),
              (std::vector<std::string>{
                  "request = ApiWatchdog { next_kick_before_secs: 300 }",
                  "response = Err(Status(" + status + ", Response[status: " + status +
                      ", status_text: " + c.reason + ", url: " + f.server.url() +
                      "/Interface/Watchdog]))",
              }));
    // The next kick is tried afresh.
    f.server.set_reply("POST", "/Interface/Watchdog", {});
    EXPECT_EQ(f.answer("[ZEF WD 5 "), "OK\r");
  }
}

// The unique_id is the location number followed by the name with the space and the hyphen turned
// into underscores: 12 and "Brand hal-2" give "12Brand_hal_2". Message and name keep the original
// characters.
TEST(WiredRouter, AlarmSegmentReachesTheBackEndThroughTheExchangeLog) {
  WiredRouter f;
  LogCapture log;
  EXPECT_EQ(f.answer("[ZEF RCVALARM,12,3,T,1,Brand hal-2]"), "OK\r");
  auto exchange = log.messages("tessarune::service::log");
  ASSERT_EQ(exchange.size(), 2u);
  EXPECT_TRUE(exchange[0].starts_with("request = ApiAlarm { "));
  EXPECT_TRUE(exchange[1].starts_with("response = Ok("));
  auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/Categories/Alarm");
  EXPECT_EQ(
      requests[0].body,
      "{\"alarm_value\":true,\"category_topic\":\"3\",\"location_custom_id\":\"12\","
      "\"message\":\"Brand hal-2\",\"name\":\"Brand hal-2\",\"unique_id\":\"12Brand_hal_2\"}");
}

}  // namespace
}  // namespace tessarune::service
