/*
 * Checks the path of one received segment through MessageService: it is logged, decoded, handed to
 * the alarm or watchdog handler, and answered with "OK\r" or "ERROR\r". Fake handlers record what
 * they get and succeed or fail on request, so these tests need no network. The builder is checked
 * for refusing to build with an empty slot. The LogService tests at the end stand a fake client
 * behind it and compare the request and response lines, and check that the outcome reaches the
 * caller.
 */
#include "service/message.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "restapi/restclient.hpp"
#include "service/log.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace tessarune::service {
namespace {

using testing::LogCapture;
using namespace std::string_view_literals;

// Lets an ordinary test body wait for a coroutine and use its result as a plain value.
template <class T>
T run(asio::awaitable<T> task) {
  return testing::run_task(std::move(task));
}

// Stands in for the alarm service or the watchdog relay: records each request and succeeds or
// fails as told.
template <class Request>
struct FakeHandler {
  std::vector<Request> seen;
  bool succeed = true;

  asio::awaitable<tl::expected<void, std::string>> call(Request request) {
    // Recorded before the outcome is chosen, so refused requests appear in the list too. Failure
    // is returned as a value, never thrown.
    seen.push_back(std::move(request));
    if (succeed) co_return tl::expected<void, std::string>{};
    co_return tl::make_unexpected(std::string("back end down"));
  }
};

// The handlers are declared before the service because its initializer wraps them. The service
// shares them by pointer, so a test can set succeed after construction and read seen after a call.
struct Router {
  std::shared_ptr<FakeHandler<Alarm>> alarms = std::make_shared<FakeHandler<Alarm>>();
  std::shared_ptr<FakeHandler<std::uint32_t>> watchdogs =
      std::make_shared<FakeHandler<std::uint32_t>>();
  MessageService service =
      MessageServiceBuilder()
          .alarm_service(std::make_shared<ResponseService<FakeHandler<Alarm>>>(alarms))
          .watchdog_service(
              std::make_shared<ResponseService<FakeHandler<std::uint32_t>>>(watchdogs))
          .build();
};

TEST(MessageService, RoutesEachKindAndRepliesWithItsOutcome) {
  struct Case {
    const char* segment;
    bool succeed;
    std::string_view reply;
    std::size_t alarms, watchdogs;
  };
  // Each segment appears once with a succeeding and once with a failing handler. The counts show
  // that the request reached its own handler both times and the other one never.
  const Case cases[] = {
      {"[ZEF RCVALARM,12,3,T,1,Brand hal 2]", true, "OK\r", 1, 0},
      {"[ZEF RCVALARM,12,3,T,1,Brand hal 2]", false, "ERROR\r", 1, 0},
      {"[ZEF WD 5 ", true, "OK\r", 0, 1},
      {"[ZEF WD 5 ", false, "ERROR\r", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.segment) + (c.succeed ? " ok" : " failing"));
    Router router;
    router.alarms->succeed = router.watchdogs->succeed = c.succeed;
    LogCapture log;
    auto outcome = run(router.service.call(c.segment));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.reply);
    EXPECT_EQ(router.alarms->seen.size(), c.alarms);
    EXPECT_EQ(router.watchdogs->seen.size(), c.watchdogs);
    // The handler's failure is logged where it happens, never by the router.
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Received from ZefVX: " + std::string(c.segment)});
  }
  // A new router, so that the lists hold just these two requests. The watchdog segment gives 5 and
  // the handler gets 300: minutes on the wire become seconds.
  Router router;
  run(router.service.call("[ZEF RCVALARM,12,3,T,1,Brand hal 2]"));
  run(router.service.call("[ZEF WD 5 "));
  EXPECT_EQ(router.alarms->seen, (std::vector<Alarm>{{12, 3, AlarmKind::Active, "Brand hal 2"}}));
  EXPECT_EQ(router.watchdogs->seen, std::vector<std::uint32_t>{300});
}

TEST(MessageService, UndecodableSegmentIsLoggedAndGetsNoReply) {
  struct Case {
    const char* segment;
    const char* error;
  };
  // One segment fails in each decoder and one matches neither kind. The alarm segment fails on its
  // empty second number.
  const Case cases[] = {
      {"[ZEF WD x", "Failed to decode watchdog: WatchdogDecodeError"},
      {"hello there", "Received invalid input"},
      {"[ZEF RCVALARM,12,,T,1,x", "Failed to decode alarm: AlarmDecodeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    Router router;
    LogCapture log;
    auto outcome = run(router.service.call(c.segment));
    // An error outcome means that there is nothing to send back, which differs from "ERROR\r", the
    // answer to a request that was decoded but failed in its handler.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_TRUE(router.alarms->seen.empty());
    EXPECT_TRUE(router.watchdogs->seen.empty());
    auto records = log.records();
    // Must hold before the two records are indexed below.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, std::string("Received from ZefVX: ") + c.segment);
    EXPECT_EQ(records[1].message, std::string("Failed to decode message: ") + c.error);
    for (const auto& r : records) {
      EXPECT_EQ(r.level, spdlog::level::info);
      EXPECT_EQ(r.target, "tessarune::service::message");
    }
  }
}

TEST(MessageService, SegmentThatIsNotUtf8IsAnsweredButNotLogged) {
  Router router;
  LogCapture log;
  // The byte E9 is no valid UTF-8 by itself. It is read as Latin-1, where it is é, and the handler
  // receives the UTF-8 form C3 A9. The received line is left out of the log, but the alarm is
  // handled as usual.
  auto outcome = run(router.service.call("[ZEF RCVALARM,12,3,T,1,Caf\xE9]"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "OK\r");
  ASSERT_EQ(router.alarms->seen.size(), 1u);
  EXPECT_EQ(router.alarms->seen[0].message, "Caf\xC3\xA9");
  EXPECT_TRUE(log.messages().empty());
}

// Log forging: a segment carrying a line feed must not be able to start a log line of its own.
TEST(MessageService, ControlCharactersAreEscapedInTheReceivedLine) {
  Router router;
  LogCapture log;
  // The sv suffix keeps the full length. As a plain C string the text would end at the embedded
  // zero, and neither that character nor the "y" after it would be tested.
  run(router.service.call("x\nERROR fake\r\t\x01\x1f\x7f\0y"sv));
  EXPECT_EQ(log.messages()[0], "Received from ZefVX: x\\nERROR fake\\r\\t\\x01\\x1f\\x7f\\x00y");
}

TEST(MessageService, CopiesShareTheHandlersBehindThem) {
  Router router;
  // Held in an optional so that the copy can be destroyed at a chosen moment while the first
  // service lives on.
  std::optional<MessageService> copy = router.service;
  run(copy->call("[ZEF WD 1 "));
  copy.reset();  // a finished connection must not take the handlers with it
  run(router.service.call("[ZEF WD 2 "));
  EXPECT_EQ(router.watchdogs->seen, (std::vector<std::uint32_t>{60, 120}));
}

// The threadsafe style runs each dying statement in a freshly started process, which matters once
// the test program has threads. The alarm slot is checked first: with both slots empty the message
// names alarm_service.
TEST(MessageServiceBuilderDeathTest, EmptySlotStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto alarms =
      std::make_shared<ResponseService<FakeHandler<Alarm>>>(std::make_shared<FakeHandler<Alarm>>());
  auto watchdogs = std::make_shared<ResponseService<FakeHandler<std::uint32_t>>>(
      std::make_shared<FakeHandler<std::uint32_t>>());
  EXPECT_DEATH((void)MessageServiceBuilder().build(), "No value for alarm_service!");
  EXPECT_DEATH((void)MessageServiceBuilder().watchdog_service(watchdogs).build(),
               "No value for alarm_service!");
  EXPECT_DEATH((void)MessageServiceBuilder().alarm_service(alarms).build(),
               "No value for watdog_service!");
}

// Stands in for the client layer: answers every request with a fixed outcome.
struct FakeClient {
  // Returned by copy at each call, so one fake can answer repeatedly with the same outcome.
  restapi::Outcome outcome;
  int calls = 0;

  asio::awaitable<restapi::Outcome> call(restapi::ApiWatchdog) {
    ++calls;
    co_return outcome;
  }
  asio::awaitable<restapi::Outcome> call(restapi::ApiAlarm) {
    ++calls;
    co_return outcome;
  }
};

TEST(LogService, LogsRequestAndFailedResponseAndPassesTheFailureUp) {
  // The address is only text for the log line; the fake client opens no connection.
  restapi::Response failed{500, "Internal Server Error", "http://127.0.0.1:1/Interface/Watchdog",
                           std::nullopt, ""};
  auto client =
      std::make_shared<FakeClient>(FakeClient{tl::make_unexpected(restapi::RestError(failed)), 0});
  LogService<FakeClient> exchange(client);
  LogCapture log;

  auto outcome = run(exchange.call(restapi::ApiWatchdog{10}));

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().status(), 500);
  EXPECT_EQ(client->calls, 1);
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "request = ApiWatchdog { next_kick_before_secs: 10 }");
  EXPECT_EQ(records[1].message,
            "response = Err(Status(500, Response[status: 500, status_text: Internal Server Error, "
            "url: http://127.0.0.1:1/Interface/Watchdog]))");
  for (const auto& r : records) {
    EXPECT_EQ(r.level, spdlog::level::info);
    EXPECT_EQ(r.target, "tessarune::service::log");
  }
}

// The quotation marks inside the fields must come out escaped, so that the end of each value in
// the line stays recognisable. A success is written as Ok(...) where the test above sees Err(...).
TEST(LogService, LogsTheRequestAsTheCallerBuiltIt) {
  auto client = std::make_shared<FakeClient>(FakeClient{
      restapi::Response{201, "Created", "http://127.0.0.1:1/Categories/Alarm", std::nullopt, ""},
      0});
  LogService<FakeClient> exchange(client);
  LogCapture log;

  auto outcome = run(exchange.call(restapi::ApiAlarm{true, "3", "12", "Brand \"hal\" 2",
                                                     "Brand \"hal\" 2", "12Brand_\"hal\"_2"}));

  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, 201);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "request = ApiAlarm { alarm_value: true, category_topic: \"3\", "
                "location_custom_id: \"12\", message: \"Brand \\\"hal\\\" 2\", name: "
                "\"Brand \\\"hal\\\" 2\", unique_id: \"12Brand_\\\"hal\\\"_2\" }",
                "response = Ok(Response[status: 201, status_text: Created, "
                "url: http://127.0.0.1:1/Categories/Alarm])",
            }));
}

}  // namespace
}  // namespace tessarune::service
