#include "service/alarm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/recording_server.hpp"

namespace tessarune::service {
namespace {

using restapi::ApiAlarm;
using testing::LogCapture;
using testing::RecordingServer;
using testing::Reply;

constexpr auto active = AlarmKind::Active;
constexpr auto general = AlarmKind::General;
constexpr auto recover = AlarmKind::Recover;

template <class T>
T run(asio::awaitable<T> task) {
  return testing::run_task(std::move(task));
}

zefdef::ZefConfig definitions(std::uint32_t group_delay) {
  zefdef::ZefConfig config;
  config.locations[12] = {12, "Hal"};
  config.categories[{12, 3}] = {12, 3, "Brandmelding", 0};
  config.categories[{12, 4}] = {12, 4, "Liftalarm", group_delay};
  config.categories[{13, 4}] = {13, 4, "Liftalarm", group_delay};
  return config;
}

// A back end on loopback, the service in front of it, and the group store they share. With
// `back_end_url`, the service talks to that address instead of the recording server, within
// `call_limit` per call.
struct AlarmFixture {
  explicit AlarmFixture(std::uint32_t group_delay = 1, std::string back_end_url = {},
                        std::chrono::milliseconds call_limit = restapi::default_call_limit)
      : defs(make_shared_definitions()),
        client(std::make_shared<restapi::RestClient>(
            back_end_url.empty() ? server.url() : back_end_url, "token", restapi::SiteNetwork{},
            call_limit)),
        groups(make_group_alarms()),
        service(defs, groups,
                std::make_shared<AlarmService::Next>(std::make_shared<ClientService>(client))) {
    defs->publish(std::make_shared<const zefdef::ZefConfig>(definitions(group_delay)));
  }

  bool call(Alarm alarm) { return run(service.call(std::move(alarm))).has_value(); }

  // Every alarm event the back end received since the last look, as posted.
  std::vector<ApiAlarm> posted() {
    std::vector<ApiAlarm> out;
    for (const auto& request : server.requests()) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, "/Categories/Alarm");
      auto json = nlohmann::json::parse(request.body);
      out.push_back({json.at("alarm_value"), json.at("category_topic"),
                     json.at("location_custom_id"), json.at("message"), json.at("name"),
                     json.at("unique_id")});
    }
    server.clear();
    return out;
  }

  // The back end refuses the events with these names.
  void refuse(std::set<std::string> names) {
    server.set_handler([names](const testing::RecordedRequest& request) {
      auto name = nlohmann::json::parse(request.body).at("name").get<std::string>();
      Reply reply;
      reply.status = names.contains(name) ? 500 : 200;
      return reply;
    });
  }

  std::vector<std::string> stored_texts(GroupKey key) {
    std::vector<std::string> texts;
    for (const auto& info : stored(key)) texts.push_back(info.alarm.message);
    return texts;
  }

  std::vector<AlarmInfo> stored(GroupKey key) {
    auto found = groups->find(key);
    return found == groups->end() ? std::vector<AlarmInfo>{} : found->second;
  }
  bool has_key(GroupKey key) { return groups->contains(key); }

  RecordingServer server;
  SharedDefinitions defs;
  std::shared_ptr<restapi::RestClient> client;
  GroupAlarms groups;
  AlarmService service;
};

TEST(AlarmService, NamesEachEventFromTheDefinitions) {
  struct Case {
    const char* name;
    Alarm alarm;
    ApiAlarm expected;
  };
  const Case cases[] = {
      {"no text: the category's name",
       {12, 3, active, ""},
       {true, "3", "12", "", "Brandmelding", "12Brandmelding"}},
      {"text wins, spaces and hyphens in the id",
       {12, 3, active, "Brand hal-2"},
       {true, "3", "12", "Brand hal-2", "Brand hal-2", "12Brand_hal_2"}},
      {"general is a raised alarm too", {12, 3, general, "x"}, {true, "3", "12", "x", "x", "12x"}},
      {"recover lowers it",
       {12, 3, recover, ""},
       {false, "3", "12", "", "Brandmelding", "12Brandmelding"}},
      {"unknown category",
       {7, 8, active, ""},
       {true, "8", "7", "", "Onbekend categorie", "7Onbekend_categorie"}},
      {"ZefVX's other self-reports pass",
       {9999, 51, active, ""},
       {true, "51", "9999", "", "Onbekend categorie", "9999Onbekend_categorie"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlarmFixture f;
    EXPECT_TRUE(f.call(c.alarm));
    EXPECT_EQ(f.posted(), std::vector<ApiAlarm>{c.expected});
    EXPECT_FALSE(f.has_key({c.alarm.location_id, c.alarm.category_id}));
  }
}

// Guards against a service that keeps the model it was built with: an update publishes while the
// connections, and their copies of the service, live on.
TEST(AlarmService, NamesFromTheModelPublishedLast) {
  AlarmFixture f;
  EXPECT_TRUE(f.call({12, 3, active, ""}));
  auto renamed = definitions(1);
  renamed.categories[{12, 3}].name = "Brand";
  f.defs->publish(std::make_shared<const zefdef::ZefConfig>(renamed));
  EXPECT_TRUE(f.call({12, 3, active, ""}));
  EXPECT_EQ(f.posted(),
            (std::vector<ApiAlarm>{{true, "3", "12", "", "Brandmelding", "12Brandmelding"},
                                   {true, "3", "12", "", "Brand", "12Brand"}}));
}

TEST(AlarmService, SelfReportIsIgnoredWithoutBackEndCall) {
  AlarmFixture f;
  LogCapture log;
  EXPECT_TRUE(f.call({9999, 50, active, "x"}));
  auto records = log.records();
  EXPECT_TRUE(f.call({9999, 51, active, "x"}));
  EXPECT_EQ(f.posted(), (std::vector<ApiAlarm>{{true, "51", "9999", "x", "x", "9999x"}}));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Ignoring alarm: Received alarm 50 location 9999");
  EXPECT_EQ(records[0].target, "tessarune::service::alarm");
  EXPECT_EQ(records[0].level, spdlog::level::info);
}

TEST(AlarmService, RefusedEventIsAFailure) {
  AlarmFixture f;
  f.refuse({"Brandmelding"});
  EXPECT_FALSE(f.call({12, 3, active, ""}));
  EXPECT_EQ(f.posted().size(), 1u);
}

TEST(AlarmService, RecoverRestoresEveryStoredAlarmOfTheGroup) {
  for (std::uint32_t delay : {1u, 3600u}) {
    SCOPED_TRACE(delay);
    AlarmFixture f(delay);
    EXPECT_TRUE(f.call({12, 4, active, "A"}));
    EXPECT_TRUE(f.call({12, 4, active, "B"}));
    EXPECT_TRUE(f.call({12, 4, general, "G"}));
    EXPECT_TRUE(f.call({12, 4, active, ""}));
    EXPECT_EQ(f.posted(), (std::vector<ApiAlarm>{
                              {true, "4", "12", "A", "A", "12A"},
                              {true, "4", "12", "B", "B", "12B"},
                              {true, "4", "12", "G", "G", "12G"},
                              {true, "4", "12", "", "Liftalarm", "12Liftalarm"},
                          }));

    // The Recover's own text names nothing: each stored alarm is restored under its own name.
    EXPECT_TRUE(f.call({12, 4, recover, "Z"}));
    EXPECT_EQ(f.posted(), (std::vector<ApiAlarm>{
                              {false, "4", "12", "A", "A", "12A"},
                              {false, "4", "12", "B", "B", "12B"},
                              {false, "4", "12", "Liftalarm", "Liftalarm", "12Liftalarm"},
                          }));
    EXPECT_FALSE(f.has_key({12, 4}));

    EXPECT_TRUE(f.call({12, 4, recover, "Z"}));
    EXPECT_EQ(f.posted(), (std::vector<ApiAlarm>{{false, "4", "12", "Z", "Z", "12Z"}}));
  }
}

TEST(AlarmService, GroupsAreKeptPerLocationAndCategory) {
  AlarmFixture f;
  EXPECT_TRUE(f.call({12, 4, active, "A"}));
  EXPECT_TRUE(f.call({13, 4, active, "B"}));
  f.posted();
  EXPECT_TRUE(f.call({13, 4, recover, ""}));
  EXPECT_EQ(f.posted(), (std::vector<ApiAlarm>{{false, "4", "13", "B", "B", "13B"}}));
  EXPECT_EQ(f.stored({12, 4}).size(), 1u);
}

// A restore reported as success while some of its events were lost: every failure must answer
// "ERROR", and the alarms whose restore failed must stay stored for ZefVX's next Recover.
TEST(AlarmService, FailedRestoresStayStoredInTheirOrder) {
  struct Case {
    std::set<std::string> refused;
    bool ok;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {{}, true, {}},
      {{"B"}, false, {"B"}},
      {{"C"}, false, {"C"}},
      {{"A", "C"}, false, {"A", "C"}},
      {{"A", "B", "C"}, false, {"A", "B", "C"}},
  };
  for (const auto& c : cases) {
    AlarmFixture f;
    for (const char* text : {"A", "B", "C"}) EXPECT_TRUE(f.call({12, 4, active, text}));
    f.posted();
    f.refuse(c.refused);

    EXPECT_EQ(f.call({12, 4, recover, ""}), c.ok);
    EXPECT_EQ(f.posted().size(), 3u);  // a failure does not stop the others
    EXPECT_EQ(f.stored_texts({12, 4}), c.left);
    EXPECT_EQ(f.has_key({12, 4}), !c.left.empty());

    // Once the back end is back, the next Recover restores exactly what was left.
    f.refuse({});
    EXPECT_TRUE(f.call({12, 4, recover, ""}));
    std::vector<std::string> restored;
    for (const auto& event : f.posted()) restored.push_back(event.name);
    EXPECT_EQ(restored, c.left.empty() ? std::vector<std::string>{"Liftalarm"} : c.left);
    EXPECT_FALSE(f.has_key({12, 4}));
  }
}

// Stored alarms left raised on the back end for ever: the definitions decide whether a new
// Active is kept, never whether what is kept gets restored.
TEST(AlarmService, RecoverRestoresWhatIsStoredWhateverTheDefinitionsSayNow) {
  struct Case {
    const char* name;
    std::function<void(zefdef::ZefConfig&)> change;
    ApiAlarm next_recover;  // once the list is gone: a single event, named as the model says now
  };
  const Case cases[] = {
      {"category made ungrouped",
       [](zefdef::ZefConfig& c) {
         c.categories[{12, 4}].group_delay = 0;
       },
       {false, "4", "12", "", "Liftalarm", "12Liftalarm"}},
      {"category removed",
       [](zefdef::ZefConfig& c) {
         c.categories.erase({12, 4});
       },
       {false, "4", "12", "", "Onbekend categorie", "12Onbekend_categorie"}},
      {"no definitions (a restart whose file did not load)",
       [](zefdef::ZefConfig& c) { c = zefdef::ZefConfig{}; },
       {false, "4", "12", "", "Onbekend categorie", "12Onbekend_categorie"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlarmFixture f;
    EXPECT_TRUE(f.call({12, 4, active, "A"}));
    EXPECT_TRUE(f.call({12, 4, active, ""}));
    f.posted();
    auto changed = definitions(1);
    c.change(changed);
    f.defs->publish(std::make_shared<const zefdef::ZefConfig>(changed));
    // Raised on its own now, sent but not stored: the Recover must end it as well.
    EXPECT_TRUE(f.call({12, 4, active, ""}));
    f.posted();

    EXPECT_TRUE(f.call({12, 4, recover, ""}));
    std::vector<ApiAlarm> expected = {
        {false, "4", "12", "A", "A", "12A"},
        {false, "4", "12", "Liftalarm", "Liftalarm", "12Liftalarm"},
    };
    // Unless a restore already ended it under the same identifier.
    if (c.next_recover.unique_id != "12Liftalarm") expected.push_back(c.next_recover);
    EXPECT_EQ(f.posted(), expected);
    EXPECT_FALSE(f.has_key({12, 4}));

    EXPECT_TRUE(f.call({12, 4, recover, ""}));
    EXPECT_EQ(f.posted(), std::vector<ApiAlarm>{c.next_recover});
    // Nor does the changed model store anything new.
    EXPECT_TRUE(f.call({12, 4, active, "B"}));
    EXPECT_FALSE(f.has_key({12, 4}));
  }
}

// A back end that is down or silent costs the call's whole time limit per request, during which
// no connection moves: a restore must give up after the first such failure, not try each stored
// alarm in turn, and keep them all for the next Recover.
TEST(AlarmService, RestoreStopsAtTheFirstFailureThatReachedNoBackEnd) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  silent.listen();  // never accepts: the kernel completes the handshake, nobody answers
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto refused_port = closed.local_endpoint().port();
  closed.close();

  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(refused_port)},
      {"silent", "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A short limit: the service's 5 s would stop the restore the same way.
    AlarmFixture f(1, c.url, std::chrono::milliseconds(500));
    for (const char* text : {"A", "B", "C"}) {
      (*f.groups)[{12, 4}].push_back({{12, 4, active, text}, {12, 4, "Liftalarm", 1}});
    }
    LogCapture log;
    EXPECT_FALSE(f.call({12, 4, recover, ""}));
    auto messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("request = "); }),
              1);
    EXPECT_EQ(f.stored_texts({12, 4}), (std::vector<std::string>{"A", "B", "C"}));
  }
}

// A peer repeating one active alarm thousands of times grew the store, and the state file written
// at every alarm, without end. Full, the store refuses the alarm with ERROR and does not send it:
// sent and not kept, it could never be restored.
TEST(AlarmService, AFullStoreAnswersErrorAndSendsNothing) {
  struct Case {
    const char* name;
    std::size_t in_key;      // stored for (12, 4) before the alarm
    std::size_t other_keys;  // keys of other locations, each full
    bool taken;
  };
  const Case cases[] = {
      {"room for one more", max_group_alarms_per_key - 1, 0, true},
      {"the key full", max_group_alarms_per_key, 0, false},
      {"the store full", 0, max_group_alarms / max_group_alarms_per_key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlarmFixture f;
    const AlarmInfo stored{{12, 4, active, "old"}, {12, 4, "Liftalarm", 1}};
    if (c.in_key > 0) (*f.groups)[{12, 4}].assign(c.in_key, stored);
    for (std::uint32_t key = 0; key < c.other_keys; ++key) {
      (*f.groups)[{100 + key, 4}].assign(max_group_alarms_per_key, stored);
    }
    LogCapture cap;
    EXPECT_EQ(f.call({12, 4, active, "new"}), c.taken);
    EXPECT_EQ(f.posted().size(), c.taken ? 1u : 0u);
    EXPECT_EQ(f.stored({12, 4}).size(), c.in_key + (c.taken ? 1 : 0));
    // Said once a minute, not once per refused alarm.
    EXPECT_EQ(f.call({12, 4, active, "again"}), false);
    EXPECT_EQ(cap.starting_with("Group alarms full: ").size(), 1u);
    // Other kinds never need room.
    EXPECT_TRUE(f.call({12, 4, general, "g"}));
  }
}

// A restore gives way to other connections between its posts. ZefVX raising one of its alarms
// again meanwhile (a repeat after a lost reply) must not see that alarm cleared by the restore's
// later post: it stays kept for the next Recover.
TEST(AlarmService, AnAlarmRaisedAgainDuringItsRestoreIsNotCleared) {
  AlarmFixture f;
  for (const char* text : {"A", "B", "C"}) ASSERT_TRUE(f.call({12, 4, active, text}));
  f.posted();
  f.server.set_handler([](const testing::RecordedRequest&) {
    Reply reply;
    reply.delay = std::chrono::milliseconds(200);  // the first restore post is under way long
    return reply;
  });
  asio::io_context io;
  std::optional<bool> restored;
  asio::co_spawn(io, f.service.call({12, 4, recover, ""}),
                 [&](std::exception_ptr e, AlarmService::Result r) {
                   ASSERT_FALSE(e);
                   restored = r.has_value();
                 });
  asio::steady_timer later(io, std::chrono::milliseconds(50));
  later.async_wait([&](asio::error_code) {
    f.server.set_handler(nullptr);
    asio::co_spawn(io, f.service.call({12, 4, active, "B"}), asio::detached);
  });
  for (int i = 0; i < 2000 && !restored; ++i) io.run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(restored.has_value());
  EXPECT_TRUE(*restored);
  EXPECT_EQ(f.posted(), (std::vector<ApiAlarm>{{false, "4", "12", "A", "A", "12A"},
                                               {true, "4", "12", "B", "B", "12B"},
                                               {false, "4", "12", "C", "C", "12C"}}));
  EXPECT_EQ(f.stored_texts({12, 4}), (std::vector<std::string>{"B", "B"}));
}

TEST(AlarmService, LogsGroupChangesAndEveryExchange) {
  AlarmFixture f;
  LogCapture log;
  EXPECT_TRUE(f.call({12, 4, active, "A \"1\""}));
  EXPECT_TRUE(f.call({12, 4, active, ""}));
  EXPECT_TRUE(f.call({12, 4, recover, ""}));

  auto alarm_url = f.server.url() + "/Categories/Alarm";
  auto ok = "response = Ok(Response[status: 200, status_text: OK, url: " + alarm_url + "])";
  const std::vector<std::string> expected = {
      "Adding Alarm {\n"
      "    location_id: 12,\n"
      "    category_id: 4,\n"
      "    alarm_kind: Active,\n"
      "    message: \"A \\\"1\\\"\",\n"
      "} to group alarms",
      "request = ApiAlarm { alarm_value: true, category_topic: \"4\", location_custom_id: \"12\", "
      "message: \"A \\\"1\\\"\", name: \"A \\\"1\\\"\", unique_id: \"12A_\\\"1\\\"\" }",
      ok,
      "Adding Alarm {\n"
      "    location_id: 12,\n"
      "    category_id: 4,\n"
      "    alarm_kind: Active,\n"
      "    message: \"\",\n"
      "} to group alarms",
      "request = ApiAlarm { alarm_value: true, category_topic: \"4\", location_custom_id: \"12\", "
      "message: \"\", name: \"Liftalarm\", unique_id: \"12Liftalarm\" }",
      ok,
      "location id=12 category id=4 restore: [\n"
      "    AlarmInfo {\n"
      "        alarm: Alarm {\n"
      "            location_id: 12,\n"
      "            category_id: 4,\n"
      "            alarm_kind: Active,\n"
      "            message: \"A \\\"1\\\"\",\n"
      "        },\n"
      "        category: ZefCategory {\n"
      "            location_id: 12,\n"
      "            id: 4,\n"
      "            name: \"Liftalarm\",\n"
      "            group_delay: 1,\n"
      "        },\n"
      "    },\n"
      "    AlarmInfo {\n"
      "        alarm: Alarm {\n"
      "            location_id: 12,\n"
      "            category_id: 4,\n"
      "            alarm_kind: Active,\n"
      "            message: \"\",\n"
      "        },\n"
      "        category: ZefCategory {\n"
      "            location_id: 12,\n"
      "            id: 4,\n"
      "            name: \"Liftalarm\",\n"
      "            group_delay: 1,\n"
      "        },\n"
      "    },\n"
      "]",
      "request = ApiAlarm { alarm_value: false, category_topic: \"4\", location_custom_id: "
      "\"12\", message: \"A \\\"1\\\"\", name: \"A \\\"1\\\"\", unique_id: \"12A_\\\"1\\\"\" }",
      ok,
      "request = ApiAlarm { alarm_value: false, category_topic: \"4\", location_custom_id: "
      "\"12\", message: \"Liftalarm\", name: \"Liftalarm\", unique_id: \"12Liftalarm\" }",
      ok,
  };
  EXPECT_EQ(log.messages(), expected);
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.level, spdlog::level::info);
    bool exchange = r.message.starts_with("request = ") || r.message.starts_with("response = ");
    EXPECT_EQ(r.target, exchange ? "tessarune::service::log" : "tessarune::service::alarm");
  }
}

}  // namespace
}  // namespace tessarune::service
